#pragma once

#include "upload/BucketUploader.h"
#include "upload/oss/AliOSSHelper.h"

#include <memory>
#include <optional>

namespace lumo {

class AliOSSImageHost;

// The uploader of Aliyun OSS hosts, on the common bucket flow. Its own parts:
// a host whose service host (`aliOSSHost`) is not valid for its bucket gets
// its bucket's region looked up as soon as it is written in (the service host
// found is used by this uploader's next requests and stored; the host object
// itself is not changed); an upload that
// fails while the service host is still not valid is retried with the shared
// retry counter, which gives that lookup time to finish; and the service's
// XML error codes map to the three OSS upload errors.
//
// Make it with std::make_shared (the flow keeps it alive through its requests).
class AliOSSUploader : public BucketUploader
{
public:
    AliOSSUploader() = default;

    static inline const QString wrongHostMessage = QStringLiteral("Not AliOSS image host.");
    static inline const QString noHostMessage = QStringLiteral("Failed to get host.");

    // The region lookup's handler, on the HTTP client's thread: a new service
    // host goes into the stored host with the same id (only that field, so
    // edits made since stay; the given host object stays as it is); with none,
    // only the analytics event "failed_info" / "Failed to get host." is sent.
    // True when there was a new service host.
    static bool updateHost(const std::optional<QString> &newHost, const std::shared_ptr<AliOSSImageHost> &host);

protected:
    void prepareForHost(const ImageHostPtr &host) override;
    bool acceptsHost(const ImageHost &host) const override;
    QString wrongHostText() const override { return wrongHostMessage; }
    RetryHelper *retryHelper() const override;
    void probeObject(const UploadTaskPtr &task, std::function<void(ProbeResult)> done) override;
    void sendUpload(const UploadTaskPtr &task, HttpRequest request) override;
    void onUploadFailure(const UploadTaskPtr &task, const HttpResult &result) override;
};

} // namespace lumo
