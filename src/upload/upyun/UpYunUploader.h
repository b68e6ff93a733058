#pragma once

#include "upload/BucketUploader.h"

#include <QDateTime>

namespace lumo {

class UpYunImageHost;

enum class UpYunRequestType { headObject, upload };

// Uploads to an UpYun bucket through the service's REST interface: a HEAD asks
// whether an object name is taken, a PUT stores the bytes. Both are signed
// with the operator name and the MD5 of the operator's password. No retries:
// an upload is zero or more probes and one PUT.
class UpYunUploader : public BucketUploader
{
public:
    // uploadURL: the REST endpoint, scheme and host without a trailing "/"
    // (the factory passes the UpYunRESTEndpoint setting).
    explicit UpYunUploader(QString uploadURL);

    const QString uploadURL;

    struct SignedRequest
    {
        QString url;
        HttpFields headers; // exactly Authorization and Date
    };
    // The URL and headers of a request for the object name, signed at `now`
    // with `length` bytes of body (0 for a probe).
    SignedRequest makeUpYunRequest(const UpYunImageHost &host, UpYunRequestType type, const QString &name,
                                   qint64 length, const QDateTime &now = QDateTime::currentDateTimeUtc()) const;
    // MD5 (lower-case hex) of "method&uri&date&length&passwordMD5"; uri is the
    // encoded path exactly as it ends the request URL, date the Date header.
    static QString makeUpYunSignature(const QString &method, const QString &uri, const QString &date, qint64 length,
                                      const QString &passwordMD5);

    // The error of an answer's JSON code, or none when the code is none of the four.
    static std::optional<ErrorValue> errorOfCode(qint64 code);

protected:
    bool acceptsHost(const ImageHost &host) const override;
    QString wrongHostText() const override;
    void probeObject(const UploadTaskPtr &task, std::function<void(ProbeResult)> done) override;
    void sendUpload(const UploadTaskPtr &task, HttpRequest request) override;
    void onUploadFailure(const UploadTaskPtr &task, const HttpResult &result) override;
};

} // namespace lumo
