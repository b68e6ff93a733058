#pragma once

#include "upload/BucketUploader.h"
#include "upload/oss/AliOSSHelper.h"

#include <memory>
#include <optional>

namespace lumo {

class AliOSSImageHost;

// The uploader of Aliyun OSS hosts, on the common bucket flow. Its own parts:
// a host whose service host (`aliOSSHost`) is not valid for its bucket gets
// its bucket's region looked up as soon as it is written in; an upload that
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

    // The region lookup's handler, on the HTTP client's thread: with a new
    // service host, the host takes it and so does the stored host with the
    // same id (only that field, so edits made since stay); with none, only the
    // analytics event "failed_info" / "Failed to get host." is sent.
    static void updateHost(const std::optional<QString> &newHost, const std::shared_ptr<AliOSSImageHost> &host);

    // A copy of the host taken under the lock that guards service hosts
    // written by a finished lookup, so a request is built from one consistent
    // state while a lookup on another thread may be writing it.
    static AliOSSImageHost snapshot(const AliOSSImageHost &host);
    static bool isServiceHostValid(const AliOSSImageHost &host);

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
