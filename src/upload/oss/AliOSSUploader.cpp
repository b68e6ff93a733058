#include "upload/oss/AliOSSUploader.h"

#include "model/hosts/AliOSSImageHost.h"
#include "model/settings/PreferenceManager.h"
#include "support/GA.h"
#include "support/StringExtensions.h"
#include "upload/RetryHelper.h"

#include <mutex>

namespace lumo {

namespace {

// Guards `aliOSSHost` of the hosts this uploader reads and a lookup writes.
std::mutex &serviceHostMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<AliOSSImageHost> ossHost(const ImageHostPtr &host)
{
    return std::dynamic_pointer_cast<AliOSSImageHost>(host);
}

} // namespace

AliOSSImageHost AliOSSUploader::snapshot(const AliOSSImageHost &host)
{
    std::lock_guard lock(serviceHostMutex());
    AliOSSImageHost copy;
    copy.copyFrom(host);
    return copy;
}

bool AliOSSUploader::isServiceHostValid(const AliOSSImageHost &host)
{
    return snapshot(host).isAliOSSHostValid();
}

void AliOSSUploader::prepareForHost(const ImageHostPtr &written)
{
    const auto host = ossHost(written);
    if (!host)
        return;
    const AliOSSImageHost current = snapshot(*host);
    if (current.isAliOSSHostValid())
        return;
    const QString bucket = current.bucket;
    AliOSSHelper::getBucketLocation(current, [host, bucket](const std::optional<QString> &region) {
        if (!region) {
            updateHost(std::nullopt, host);
            return;
        }
        updateHost(QStringLiteral("https://") + bucket + QLatin1Char('.') + *region + QLatin1Char('.')
                       + AliOSSImageHost::ossServiceDomain(),
                   host);
    });
}

void AliOSSUploader::updateHost(const std::optional<QString> &newHost, const std::shared_ptr<AliOSSImageHost> &host)
{
    if (!host)
        return;
    if (!newHost) {
        GA::sendEvent(analyticsCategory(host->label()), QStringLiteral("failed_info"), noHostMessage);
        return;
    }
    {
        std::lock_guard lock(serviceHostMutex());
        host->aliOSSHost = *newHost;
    }
    // Only the found field goes into the stored host: the user may have edited
    // that host since the lookup started, and those edits must stay.
    sharedPreferenceManager().modifyImageHost(host->id, [value = *newHost](ImageHost &stored) {
        if (auto oss = dynamic_cast<AliOSSImageHost *>(&stored))
            oss->aliOSSHost = value;
    });
}

bool AliOSSUploader::acceptsHost(const ImageHost &host) const
{
    return host.kind() == ImageHostType::AliOSS;
}

RetryHelper *AliOSSUploader::retryHelper() const
{
    return &sharedUploadRetry();
}

void AliOSSUploader::probeObject(const UploadTaskPtr &task, std::function<void(ProbeResult)> done)
{
    const AliOSSImageHost host = snapshot(static_cast<const AliOSSImageHost &>(*task->host));
    AliOSSHelper::requestHeadObject(host, host.getKeyWithPrefix(task->name),
                                    [done = std::move(done)](AliOSSObjectState state) {
                                        switch (state) {
                                        case AliOSSObjectState::exists:
                                            done(ProbeResult::Exists);
                                            break;
                                        case AliOSSObjectState::absent:
                                            done(ProbeResult::Absent);
                                            break;
                                        case AliOSSObjectState::undetermined:
                                            done(ProbeResult::Undetermined);
                                            break;
                                        }
                                    });
}

void AliOSSUploader::sendUpload(const UploadTaskPtr &task, HttpRequest request)
{
    // Built from the host as it is now: a retry after a finished lookup goes to the found service host.
    const AliOSSImageHost host = snapshot(static_cast<const AliOSSImageHost &>(*task->host));
    const AliOSSRequest built
        = AliOSSHelper::buildRequest(host, AliOSSRequestType::upload, host.getKeyWithPrefix(task->name),
                                     task->data.data, rawValue(task->data.mimeType));
    request.url = built.url;
    request.headers = built.headers;
    request.body = task->data.data;
    HttpClient::shared().put(std::move(request));
}

void AliOSSUploader::onUploadFailure(const UploadTaskPtr &task, const HttpResult &result)
{
    if (!isServiceHostValid(static_cast<const AliOSSImageHost &>(*task->host))) {
        RetryHelper &retry = *retryHelper();
        // The probe is not repeated and the simulated progress keeps running.
        auto self = std::static_pointer_cast<AliOSSUploader>(shared_from_this());
        if (!retry.tryRetry([self, task] { self->uploadAgain(task); }))
            dealWithUploadFailed(std::nullopt, noHostMessage);
        return;
    }
    const std::optional<QString> code = result.text
        ? findByRegularExpression(*result.text, QStringLiteral("(?<=<(Code)>).*(?=<\\/\\1>)"))
        : std::nullopt;
    if (!code) {
        dealWithUploadFailed(std::nullopt, result.reason);
    } else if (*code == QLatin1String("AccessDenied")) {
        dealWithUploadFailed(UploadError::aliOSSNoPermission(), std::nullopt);
    } else if (*code == QLatin1String("InvalidAccessKeyId")) {
        dealWithUploadFailed(UploadError::aliOSSInvalidAccessKey(), std::nullopt);
    } else if (*code == QLatin1String("NoSuchBucket")) {
        dealWithUploadFailed(UploadError::aliOSSBucketNotExist(), std::nullopt);
    } else {
        dealWithUploadFailed(std::nullopt, *code);
    }
}

} // namespace lumo
