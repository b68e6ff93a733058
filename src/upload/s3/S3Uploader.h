#pragma once

#include "upload/BucketUploader.h"

#include <mutex>

namespace lumo {

class S3ImageHost;

// The uploader of Amazon S3 hosts. Each write of an S3 host starts a region
// discovery; a discovered region that differs is used by this uploader's next
// requests and goes, alone, into the stored host of the same id (the host
// object itself is not changed). An upload signed without a
// region is retried with sharedUploadRetry() while the discovery may still
// finish. A bucket that refuses object ACLs gets the upload once more without
// "x-amz-acl", and the host's later uploads in this run go without it at once.
//
// Make it with std::make_shared (the common flow's requests keep it alive).
class S3Uploader : public BucketUploader
{
public:
    static inline const QString notS3HostText = QStringLiteral("Not S3 image host.");
    static inline const QString failedToGetRegionText = QStringLiteral("Failed to get region.");

    S3Uploader();

    // The completion of a region discovery for host: a region that differs
    // from the host's is stored (the host object stays as it is) and true is
    // returned; none sends only the "Failed to get region." event.
    static bool updateRegion(const std::optional<QString> &region, const std::shared_ptr<S3ImageHost> &host);

protected:
    void prepareForHost(const ImageHostPtr &host) override;
    bool acceptsHost(const ImageHost &host) const override;
    QString wrongHostText() const override { return notS3HostText; }
    RetryHelper *retryHelper() const override;
    void probeObject(const UploadTaskPtr &task, std::function<void(ProbeResult)> done) override;
    void sendUpload(const UploadTaskPtr &task, HttpRequest request) override;
    void onUploadFailure(const UploadTaskPtr &task, const HttpResult &result) override;

private:
    // What the current upload's last attempt was sent with.
    struct Attempt
    {
        std::weak_ptr<UploadTask> task;
        bool withoutAcl = false;
        bool signedWithoutRegion = false;
    };
    Attempt attemptOf(const UploadTaskPtr &task);

    std::mutex m_attemptMutex;
    Attempt m_attempt;
};

} // namespace lumo
