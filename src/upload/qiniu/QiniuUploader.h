#pragma once

#include "model/hosts/QiniuImageHost.h"
#include "upload/BucketUploader.h"
#include "upload/RetryHelper.h"

#include <mutex>

namespace lumo {

// The service's answer codes that the uploader acts on. The negative ones are
// the codes that Qiniu's client libraries give a missing or malformed token.
enum class QiniuStatusCode : int {
    ok = 200,
    canceled = -999,
    fileExisted = 614,
    bucketNotExist = 631,
    invalidFormat = 400,
    badToken = 401,
    noToken = -3,
    invalidToken = -5,
};

// Uploads to a Qiniu bucket with the service's form upload: one multipart POST
// of the object key, an upload token and the file to the host's endpoint.
// Instead of probing names it reacts to the answer: "file exists" (614) sends
// the next free name at once, a bad token makes a new token and a rejected
// endpoint (400) moves to the next endpoint of the stored list, each followed
// by a delayed retry (at most 5 per upload); other failures are retried too.
//
// The uploader works on its own copy of the written host, so the stored host
// can be edited meanwhile; a new endpoint is written back into the stored host
// with the same id, and nothing else of the copy is.
class QiniuUploader : public BucketUploader
{
public:
    static std::shared_ptr<QiniuUploader> create();

    static inline const QString noStatusCodeText = QStringLiteral("Failed without status code.");

    // The current upload token; "" until a Qiniu host is written.
    QString token() const;
    // The uploader's copy of the last Qiniu host written (a default host before).
    std::shared_ptr<const QiniuImageHost> qiniuImageHost() const;
    // The uploader's own retry counter: 5 retries, 2-second step.
    RetryHelper &retry() { return m_retry; }

protected:
    QiniuUploader();

    void prepareForHost(const ImageHostPtr &host) override;
    ImageHostPtr uploadHost() const override;
    bool acceptsHost(const ImageHost &host) const override;
    QString wrongHostText() const override;
    RetryHelper *retryHelper() const override;
    void sendUpload(const UploadTaskPtr &task, HttpRequest request) override;
    bool isUploadSuccess(const UploadTask &task, const HttpResult &result) const override;
    void onUploadFailure(const UploadTaskPtr &task, const HttpResult &result) override;

private:
    void renewToken();
    void useNextUploadHost();

    mutable std::mutex m_qiniuMutex;
    QString m_token;
    // Replaced, never changed in place: requests in flight keep the copy they took.
    std::shared_ptr<QiniuImageHost> m_qiniuImageHost;
    mutable RetryHelper m_retry {5, 0, 2};
};

} // namespace lumo
