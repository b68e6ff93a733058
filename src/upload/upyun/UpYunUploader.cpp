#include "upload/upyun/UpYunUploader.h"
#include "upload/HttpDate.h"

#include "model/Constants.h"
#include "model/hosts/UpYunImageHost.h"
#include "support/StringExtensions.h"

namespace lumo {

namespace {

const QString invalidJsonText = QStringLiteral("Invalid json format.");

} // namespace

UpYunUploader::UpYunUploader(QString uploadURL)
    : uploadURL(std::move(uploadURL))
{
}

QString UpYunUploader::makeUpYunSignature(const QString &method, const QString &uri, const QString &date, qint64 length,
                                          const QString &passwordMD5)
{
    const QChar amp = QLatin1Char('&');
    return md5String(method + amp + uri + amp + date + amp + QString::number(length) + amp + passwordMD5);
}

UpYunUploader::SignedRequest UpYunUploader::makeUpYunRequest(const UpYunImageHost &host, UpYunRequestType type,
                                                             const QString &name, qint64 length,
                                                             const QDateTime &now) const
{
    const QString slash = QStringLiteral("/");
    const QString uri = encodeForURL(slash + withSuffix(host.bucket, slash) + withSuffix(host.keyPrefix, slash) + name);
    // One instant for the header and the signature.
    const QString date = httpDate(now);
    const bool head = type == UpYunRequestType::headObject;
    const QString method = head ? QStringLiteral("HEAD") : QStringLiteral("PUT");
    const QString signature = makeUpYunSignature(method, uri, date, head ? 0 : length, host.passwordMD5);
    return {
        uploadURL + uri,
        {{QStringLiteral("Authorization"), QStringLiteral("UpYun ") + host.operatorName + QLatin1Char(':') + signature},
         {QStringLiteral("Date"), date}}};
}

std::optional<ErrorValue> UpYunUploader::errorOfCode(qint64 code)
{
    for (const ErrorValue *error :
         {&UploadError::upYunAuthorizationFailed(), &UploadError::upYunBucketNotExist(),
          &UploadError::upYunOperatorNotExist(), &UploadError::upYunOperatorNeedsPermission()}) {
        if (error->code == code)
            return *error;
    }
    return std::nullopt;
}

bool UpYunUploader::acceptsHost(const ImageHost &host) const
{
    return host.kind() == ImageHostType::UpYun;
}

QString UpYunUploader::wrongHostText() const
{
    return QStringLiteral("Not UpYun image host.");
}

void UpYunUploader::probeObject(const UploadTaskPtr &task, std::function<void(ProbeResult)> done)
{
    const auto &host = static_cast<const UpYunImageHost &>(*task->host);
    SignedRequest signedRequest = makeUpYunRequest(host, UpYunRequestType::headObject, task->name, 0);
    HttpRequest request;
    request.url = std::move(signedRequest.url);
    request.headers = std::move(signedRequest.headers);
    // Only a 200 says the name is taken; anything else lets the PUT bring the answer.
    request.completion = [done = std::move(done)](const HttpResult &result) {
        done(result.statusCode == 200 ? ProbeResult::Exists : ProbeResult::Absent);
    };
    HttpClient::shared().head(std::move(request));
}

void UpYunUploader::sendUpload(const UploadTaskPtr &task, HttpRequest request)
{
    const auto &host = static_cast<const UpYunImageHost &>(*task->host);
    SignedRequest signedRequest = makeUpYunRequest(host, UpYunRequestType::upload, task->name, task->data.data.size());
    request.url = std::move(signedRequest.url);
    request.headers = std::move(signedRequest.headers);
    request.body = task->data.data; // shared, not copied
    HttpClient::shared().put(std::move(request));
}

void UpYunUploader::onUploadFailure(const UploadTaskPtr &, const HttpResult &result)
{
    const nlohmann::json *code = nullptr;
    if (result.json && result.json->is_object()) {
        const auto found = result.json->find("code");
        if (found != result.json->end() && found->is_number_integer())
            code = &*found;
    }
    if (!code) {
        dealWithUploadFailed(std::nullopt, invalidJsonText);
        return;
    }
    dealWithUploadFailed(errorOfCode(code->get<qint64>()), std::nullopt);
}

} // namespace lumo
