#pragma once

#include "upload/BucketUploader.h"

#include <mutex>

namespace lumo {

class S3ImageHost;

// The uploader of Amazon S3 hosts. Each write of an S3 host starts a region
// discovery; a discovered region that differs goes into that host object and,
// alone, into the stored host of the same id. An upload signed without a
// region is retried with sharedUploadRetry() while the discovery may still
// finish. A bucket that refuses object ACLs gets the upload once more without
// "x-amz-acl".
//
// Make it with std::make_shared (the common flow's requests keep it alive).
class S3Uploader : public BucketUploader
{
public:
    static inline const QString notS3HostText = QStringLiteral("Not S3 image host.");
    static inline const QString failedToGetRegionText = QStringLiteral("Failed to get region.");

    S3Uploader();

    // The completion of a region discovery for host: a region that differs
    // is stored; none sends only the "Failed to get region." event.
    static void updateRegion(const std::optional<QString> &region, const std::shared_ptr<S3ImageHost> &host);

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
