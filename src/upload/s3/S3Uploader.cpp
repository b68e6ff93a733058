#include "upload/s3/S3Uploader.h"

#include "model/hosts/S3ImageHost.h"
#include "model/settings/PreferenceManager.h"
#include "support/GA.h"
#include "upload/RetryHelper.h"
#include "upload/s3/S3Helper.h"

#include <QSet>

#include <mutex>

namespace lumo {

namespace {

const QString aclNotSupportedCode = QStringLiteral("AccessControlListNotSupported");

const S3ImageHost &s3HostOf(const ImageHostPtr &host)
{
    return static_cast<const S3ImageHost &>(*host);
}

// Hosts (by id) whose bucket refused an object ACL in this run: their uploads
// go without one from then on, instead of being sent twice every time.
struct AclRefusals
{
    std::mutex mutex;
    QSet<QString> hostIds;
};

AclRefusals &aclRefusals()
{
    static AclRefusals *refusals = new AclRefusals; // never released: uploads may end after main()
    return *refusals;
}

bool refusesAcl(const QString &hostId)
{
    AclRefusals &r = aclRefusals();
    std::lock_guard lock(r.mutex);
    return r.hostIds.contains(hostId);
}

void rememberAclRefusal(const QString &hostId)
{
    AclRefusals &r = aclRefusals();
    std::lock_guard lock(r.mutex);
    r.hostIds.insert(hostId);
}

} // namespace

S3Uploader::S3Uploader() = default;

bool S3Uploader::acceptsHost(const ImageHost &host) const
{
    return host.kind() == ImageHostType::S3;
}

RetryHelper *S3Uploader::retryHelper() const
{
    return &sharedUploadRetry();
}

void S3Uploader::prepareForHost(const ImageHostPtr &host)
{
    auto s3Host = std::dynamic_pointer_cast<S3ImageHost>(host);
    if (!s3Host)
        return;
    // The result goes to the store for the host it was started for, even
    // after the uploader was given another one or is gone.
    std::weak_ptr<BucketUploader> weakSelf = weak_from_this();
    S3Helper::getRegion(*s3Host, [weakSelf, s3Host](const std::optional<QString> &region) {
        if (!updateRegion(region, s3Host))
            return;
        if (auto self = weakSelf.lock())
            static_cast<S3Uploader *>(self.get())->takeDiscovery(s3Host, [found = *region](ImageHost &changed) {
                static_cast<S3ImageHost &>(changed).region = found;
            });
    });
}

bool S3Uploader::updateRegion(const std::optional<QString> &region, const std::shared_ptr<S3ImageHost> &host)
{
    if (!host)
        return false;
    if (!region) {
        GA::sendEvent(analyticsCategory(host->label()), QStringLiteral("failed_info"), failedToGetRegionText);
        return false;
    }
    if (host->region == *region)
        return false;
    // Only the region moves into the stored host: edits made to it since this
    // discovery started stay as they are.
    const QString found = *region;
    sharedPreferenceManager().modifyImageHost(host->id, [found](ImageHost &stored) {
        if (auto *s3 = dynamic_cast<S3ImageHost *>(&stored))
            s3->region = found;
    });
    return true;
}

void S3Uploader::probeObject(const UploadTaskPtr &task, std::function<void(ProbeResult)> done)
{
    const ImageHostPtr probingHost = requestHost(*task);
    const S3ImageHost &host = s3HostOf(probingHost);
    S3Helper::requestHeadObject(host, host.getKeyWithPrefix(task->name),
                                [done = std::move(done)](std::optional<bool> exists, std::optional<int>) {
                                    if (!exists)
                                        done(ProbeResult::Undetermined);
                                    else
                                        done(*exists ? ProbeResult::Exists : ProbeResult::Absent);
                                });
}

S3Uploader::Attempt S3Uploader::attemptOf(const UploadTaskPtr &task)
{
    std::lock_guard lock(m_attemptMutex);
    if (m_attempt.task.lock() != task)
        m_attempt = Attempt {task, task->host && refusesAcl(task->host->id)};
    return m_attempt;
}

void S3Uploader::sendUpload(const UploadTaskPtr &task, HttpRequest request)
{
    const ImageHostPtr signingHost = requestHost(*task);
    const S3ImageHost &host = s3HostOf(signingHost);
    const bool withoutAcl = attemptOf(task).withoutAcl;
    {
        std::lock_guard lock(m_attemptMutex);
        m_attempt.signedWithoutRegion = host.region.isEmpty();
    }
    S3Request signedRequest
        = S3Helper::buildRequest(host, S3RequestType::upload, host.getKeyWithPrefix(task->name), task->data.data,
                                 rawValue(task->data.mimeType), std::nullopt, !withoutAcl);
    request.url = std::move(signedRequest.url);
    request.headers = std::move(signedRequest.headers);
    request.body = task->data.data;
    HttpClient::shared().put(std::move(request));
}

void S3Uploader::onUploadFailure(const UploadTaskPtr &task, const HttpResult &result)
{
    const Attempt attempt = attemptOf(task);
    // An attempt signed before the region was known cannot succeed; the
    // discovery may have finished by the next one.
    if (attempt.signedWithoutRegion) {
        RetryHelper &retry = sharedUploadRetry();
        std::weak_ptr<BucketUploader> weakSelf = shared_from_this();
        const bool retrying = retry.tryRetry([weakSelf, task] {
            if (auto self = weakSelf.lock())
                static_cast<S3Uploader *>(self.get())->uploadAgain(task);
        });
        if (!retrying)
            dealWithUploadFailed(std::nullopt, failedToGetRegionText);
        return;
    }

    const std::optional<QString> code = S3Helper::errorCodeInReply(result.text);
    if (!code) {
        dealWithUploadFailed(std::nullopt, result.reason);
    } else if (*code == QLatin1String("AccessDenied")) {
        dealWithUploadFailed(UploadError::s3NoPermission(), std::nullopt);
    } else if (*code == QLatin1String("InvalidAccessKeyId")) {
        dealWithUploadFailed(UploadError::s3InvalidAccessKey(), std::nullopt);
    } else if (*code == aclNotSupportedCode && !attempt.withoutAcl) {
        // Buckets made since 2023 enforce bucket-owner ownership and refuse
        // every object ACL; the object is then as public as the bucket policy.
        {
            std::lock_guard lock(m_attemptMutex);
            m_attempt.withoutAcl = true;
        }
        rememberAclRefusal(task->host->id);
        uploadAgain(task);
    } else {
        dealWithUploadFailed(std::nullopt, *code);
    }
}

} // namespace lumo
