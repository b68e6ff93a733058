#include "upload/qiniu/QiniuUploader.h"

#include "model/settings/PreferenceManager.h"
#include "upload/qiniu/QiniuHelper.h"

#include <QThreadPool>

namespace lumo {

std::shared_ptr<QiniuUploader> QiniuUploader::create()
{
    return std::shared_ptr<QiniuUploader>(new QiniuUploader());
}

QiniuUploader::QiniuUploader()
    : m_qiniuImageHost(std::make_shared<QiniuImageHost>())
{
}

QString QiniuUploader::token() const
{
    std::lock_guard lock(m_qiniuMutex);
    return m_token;
}

std::shared_ptr<const QiniuImageHost> QiniuUploader::qiniuImageHost() const
{
    std::lock_guard lock(m_qiniuMutex);
    return m_qiniuImageHost;
}

void QiniuUploader::prepareForHost(const ImageHostPtr &host)
{
    const auto *qiniu = dynamic_cast<const QiniuImageHost *>(host.get());
    if (!qiniu)
        return; // another kind keeps the copy and token as they are
    auto copy = std::make_shared<QiniuImageHost>();
    copy->copyFrom(*qiniu);
    const QString newToken = QiniuHelper::createUploadToken(*copy);
    std::lock_guard lock(m_qiniuMutex);
    m_qiniuImageHost = std::move(copy);
    m_token = newToken;
}

ImageHostPtr QiniuUploader::uploadHost() const
{
    std::lock_guard lock(m_qiniuMutex);
    return m_qiniuImageHost;
}

bool QiniuUploader::acceptsHost(const ImageHost &) const
{
    // The uploader always uploads with its own copy, a Qiniu host by construction.
    return true;
}

QString QiniuUploader::wrongHostText() const
{
    return {};
}

RetryHelper *QiniuUploader::retryHelper() const
{
    return &m_retry;
}

void QiniuUploader::sendUpload(const UploadTaskPtr &task, HttpRequest request)
{
    QString endpoint;
    QString currentToken;
    {
        // The endpoint and token as they are now: a retry goes where the last answer sent it.
        std::lock_guard lock(m_qiniuMutex);
        endpoint = m_qiniuImageHost->uploadHost;
        currentToken = m_token;
    }
    const auto *bucketHost = static_cast<const ImageHostWithBucket *>(task->host.get());
    request.url = endpoint;
    request.form
        = {{QStringLiteral("key"), bucketHost->getKeyWithPrefix(task->name)}, {QStringLiteral("token"), currentToken}};
    request.files = {HttpFile {QStringLiteral("file"), task->item->title(), task->data.data, std::nullopt}};
    HttpClient::shared().post(std::move(request));
}

bool QiniuUploader::isUploadSuccess(const UploadTask &, const HttpResult &result) const
{
    return result.json && result.json->is_object() && result.json->contains("key")
        && result.json->at("key").is_string();
}

void QiniuUploader::onUploadFailure(const UploadTaskPtr &task, const HttpResult &result)
{
    if (!result.statusCode) {
        dealWithUploadFailed(std::nullopt, noStatusCodeText);
        return;
    }
    const int status = *result.statusCode;
    const QString statusText = QStringLiteral("status code: ") + QString::number(status);
    switch (QiniuStatusCode(status)) {
    case QiniuStatusCode::fileExisted:
        // Renames are not retries; their number is bounded by the common flow.
        if (advanceToNextFreeName(task)) {
            auto self = std::static_pointer_cast<QiniuUploader>(shared_from_this());
            QThreadPool::globalInstance()->start([self, task] { self->uploadAgain(task); });
        }
        return;
    case QiniuStatusCode::bucketNotExist:
        dealWithUploadFailed(UploadError::qiniuBucketNotExist(), statusText);
        return;
    default:
        break;
    }
    if (m_retry.retryTimes >= m_retry.maxRetryTimes) {
        dealWithUploadFailed(UploadError::defaultUploadError(), statusText);
        return;
    }
    switch (QiniuStatusCode(status)) {
    case QiniuStatusCode::badToken:
    case QiniuStatusCode::invalidToken:
    case QiniuStatusCode::noToken:
        renewToken();
        break;
    case QiniuStatusCode::invalidFormat:
        useNextUploadHost();
        break;
    default:
        break;
    }
    auto self = std::static_pointer_cast<QiniuUploader>(shared_from_this());
    if (!m_retry.tryRetry([self, task] { self->uploadAgain(task); }))
        dealWithUploadFailed(UploadError::defaultUploadError(), statusText);
}

// Both below leave the uploader alone when a host was written meanwhile: the
// token and copy of the new host win over what was derived from the old one.

void QiniuUploader::renewToken()
{
    const std::shared_ptr<const QiniuImageHost> host = qiniuImageHost();
    const QString newToken = QiniuHelper::createUploadToken(*host);
    std::lock_guard lock(m_qiniuMutex);
    if (m_qiniuImageHost == host)
        m_token = newToken;
}

void QiniuUploader::useNextUploadHost()
{
    const std::shared_ptr<const QiniuImageHost> host = qiniuImageHost();
    auto moved = std::static_pointer_cast<QiniuImageHost>(host->clone());
    moved->useNextUploadHost();
    const QString id = moved->id;
    const QString endpoint = moved->uploadHost;
    {
        std::lock_guard lock(m_qiniuMutex);
        if (m_qiniuImageHost != host)
            return;
        m_qiniuImageHost = moved;
    }
    // Only the endpoint goes back: the stored host may have been edited since
    // this uploader copied it, and those edits stay.
    sharedPreferenceManager().modifyImageHost(id, [endpoint](ImageHost &stored) {
        if (auto *qiniu = dynamic_cast<QiniuImageHost *>(&stored))
            qiniu->uploadHost = endpoint;
    });
}

} // namespace lumo
