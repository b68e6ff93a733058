#include "upload/oss/AliOSSUploader.h"

#include "model/hosts/AliOSSImageHost.h"
#include "model/settings/PreferenceManager.h"
#include "support/GA.h"
#include "support/StringExtensions.h"
#include "upload/RetryHelper.h"

namespace lumo {

namespace {

std::shared_ptr<AliOSSImageHost> ossHost(const ImageHostPtr &host)
{
    return std::dynamic_pointer_cast<AliOSSImageHost>(host);
}

} // namespace

void AliOSSUploader::prepareForHost(const ImageHostPtr &written)
{
    const auto host = ossHost(written);
    if (!host)
        return;
    if (host->isAliOSSHostValid())
        return;
    std::weak_ptr<BucketUploader> weakSelf = weak_from_this();
    AliOSSHelper::getBucketLocation(*host, [weakSelf, host](const std::optional<QString> &region) {
        // The region goes into the upload URL: only a region name may.
        if (!region || !AliOSSHelper::isRegionName(*region)) {
            updateHost(std::nullopt, host);
            return;
        }
        const QString found = QStringLiteral("https://") + host->bucket + QLatin1Char('.') + *region + QLatin1Char('.')
            + AliOSSImageHost::ossServiceDomain();
        if (!updateHost(found, host))
            return;
        if (auto self = weakSelf.lock())
            static_cast<AliOSSUploader *>(self.get())->takeDiscovery(host, [found](ImageHost &changed) {
                static_cast<AliOSSImageHost &>(changed).aliOSSHost = found;
            });
    });
}

bool AliOSSUploader::updateHost(const std::optional<QString> &newHost, const std::shared_ptr<AliOSSImageHost> &host)
{
    if (!host)
        return false;
    if (!newHost) {
        GA::sendEvent(analyticsCategory(host->label()), QStringLiteral("failed_info"), noHostMessage);
        return false;
    }
    // Only the found field goes into the stored host: the user may have edited
    // that host since the lookup started, and those edits must stay.
    sharedPreferenceManager().modifyImageHost(host->id, [value = *newHost](ImageHost &stored) {
        if (auto oss = dynamic_cast<AliOSSImageHost *>(&stored))
            oss->aliOSSHost = value;
    });
    return true;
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
    const ImageHostPtr probing = requestHost(*task);
    const auto &host = static_cast<const AliOSSImageHost &>(*probing);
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
    // A retry after a finished lookup goes to the found service host.
    const ImageHostPtr sending = requestHost(*task);
    const auto &host = static_cast<const AliOSSImageHost &>(*sending);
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
    if (!static_cast<const AliOSSImageHost &>(*requestHost(*task)).isAliOSSHostValid()) {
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
