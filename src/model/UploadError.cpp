#include "model/UploadError.h"

#include "platform/AppConfig.h"

#include <QCoreApplication>

namespace lumo {

ErrorValue makeUploadError(const QString &domain, qint64 code, const QString &message)
{
    return ErrorValue {domain, code, QVariantMap {{ErrorValue::LocalizedDescriptionKey, message}}};
}

const QString &errorDomainPrefix()
{
    static const QString prefix = AppConfig::bundleIdentifier();
    return prefix;
}

#define LUMO_ERROR_DOMAIN(function, suffix)                                                                            \
    const QString &function()                                                                                          \
    {                                                                                                                  \
        static const QString domain = errorDomainPrefix() + QStringLiteral(suffix);                                    \
        return domain;                                                                                                 \
    }

LUMO_ERROR_DOMAIN(qiniuErrorDomain, ".Qiniu")
LUMO_ERROR_DOMAIN(upYunErrorDomain, ".UpYun")
LUMO_ERROR_DOMAIN(aliOSSErrorDomain, ".AliOSS")
LUMO_ERROR_DOMAIN(imgurErrorDomain, ".Imgur")
LUMO_ERROR_DOMAIN(flickrErrorDomain, ".Flickr")
LUMO_ERROR_DOMAIN(s3ErrorDomain, ".S3")
LUMO_ERROR_DOMAIN(weiboErrorDomain, ".Weibo")
#undef LUMO_ERROR_DOMAIN

// Function-local statics give the thread-safe one-time construction that
// uploaders on the HTTP client's threads rely on.
#define LUMO_UPLOAD_ERROR(name, domain, code, message)                                                                 \
    const ErrorValue &UploadError::name()                                                                              \
    {                                                                                                                  \
        static const ErrorValue error                                                                                  \
            = makeUploadError(domain, code, QCoreApplication::translate("UploadError", message, "Error"));             \
        return error;                                                                                                  \
    }

LUMO_UPLOAD_ERROR(defaultUploadError, errorDomainPrefix(), 0, "Unknown error.")
LUMO_UPLOAD_ERROR(qiniuInvalidToken, qiniuErrorDomain(), 401, "Invalid token.")
LUMO_UPLOAD_ERROR(qiniuBucketNotExist, qiniuErrorDomain(), 631, "Bucket doesn't exist.")
LUMO_UPLOAD_ERROR(upYunAuthorizationFailed, upYunErrorDomain(), 40100005, "Authorization failed.")
LUMO_UPLOAD_ERROR(upYunBucketNotExist, upYunErrorDomain(), 40100012, "Bucket doesn't exist.")
LUMO_UPLOAD_ERROR(upYunOperatorNotExist, upYunErrorDomain(), 40100006, "Operator doesn't exist.")
LUMO_UPLOAD_ERROR(upYunOperatorNeedsPermission, upYunErrorDomain(), 40100017, "Operator needs permission.")
LUMO_UPLOAD_ERROR(aliOSSNoPermission, aliOSSErrorDomain(), 403, "No Permission.")
LUMO_UPLOAD_ERROR(aliOSSInvalidAccessKey, aliOSSErrorDomain(), 403, "Invalid access key.")
LUMO_UPLOAD_ERROR(aliOSSBucketNotExist, aliOSSErrorDomain(), 404, "Bucket doesn't exist.")
LUMO_UPLOAD_ERROR(imgurInvalidToken, imgurErrorDomain(), 403, "Invalid token.")
LUMO_UPLOAD_ERROR(flickrInvalidToken, flickrErrorDomain(), 98, "Invalid token.")
LUMO_UPLOAD_ERROR(s3NoPermission, s3ErrorDomain(), 403, "No Permission.")
LUMO_UPLOAD_ERROR(s3InvalidAccessKey, s3ErrorDomain(), 403, "Invalid access key.")
LUMO_UPLOAD_ERROR(weiboUnavailable, weiboErrorDomain(), 1,
                  "The default image host is not available. Choose another host in the Image Host preferences.")
#undef LUMO_UPLOAD_ERROR

ErrorValue UploadError::imageDataError(const QString &message)
{
    return makeUploadError(errorDomainPrefix(), 0, message);
}

bool UploadError::isHostConfigurationError(const ErrorValue &error)
{
    using Maker = const ErrorValue &(*)();
    static constexpr Maker hostConfigurationErrors[] = {
        &qiniuInvalidToken,   &qiniuBucketNotExist,    &upYunAuthorizationFailed,
        &upYunBucketNotExist, &upYunOperatorNotExist,  &upYunOperatorNeedsPermission,
        &aliOSSNoPermission,  &aliOSSInvalidAccessKey, &aliOSSBucketNotExist,
        &imgurInvalidToken,   &flickrInvalidToken,     &s3NoPermission,
        &s3InvalidAccessKey,  &weiboUnavailable,
    };
    for (Maker maker : hostConfigurationErrors) {
        if (error == maker())
            return true;
    }
    return false;
}

std::optional<UploadError::ClientError> UploadError::clientUploadError(const std::optional<ErrorValue> &error)
{
    if (!error)
        return std::nullopt;
    return isHostConfigurationError(*error) ? ClientError::InvalidImageHost : ClientError::FailedToUpload;
}

} // namespace lumo
