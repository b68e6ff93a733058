#pragma once

#include <QString>
#include <QVariantMap>

#include <optional>

namespace lumo {

// An error as uploaders report it: a domain, a code and user information whose
// localised-description entry holds the text shown to the user.
struct ErrorValue
{
    QString domain;
    qint64 code = 0;
    QVariantMap userInfo;

    static inline const QString LocalizedDescriptionKey = QStringLiteral("NSLocalizedDescription");

    QString localizedDescription() const { return userInfo.value(LocalizedDescriptionKey).toString(); }
    // Same domain, code and user information, so the message counts too.
    bool operator==(const ErrorValue &other) const = default;
};

// A new error whose only user information is the message (shown as given, not translated here).
ErrorValue makeUploadError(const QString &domain, qint64 code, const QString &message);

// The bundle identifier; the generic error's domain and the start of every host's domain.
const QString &errorDomainPrefix();
const QString &qiniuErrorDomain(); // prefix + ".Qiniu"
const QString &upYunErrorDomain(); // prefix + ".UpYun"
const QString &aliOSSErrorDomain(); // prefix + ".AliOSS"
const QString &imgurErrorDomain(); // prefix + ".Imgur"
const QString &flickrErrorDomain(); // prefix + ".Flickr"
const QString &s3ErrorDomain(); // prefix + ".S3"
const QString &weiboErrorDomain(); // prefix + ".Weibo"

// The upload errors: one generic error and the host-configuration errors,
// whose codes are those of the hosts' own answers (the default host's error,
// which no answer carries, has code 1). Each is made once, on first
// use from any thread, in the language in effect then, and shared afterwards.
class UploadError
{
public:
    UploadError() = delete;

    static const ErrorValue &defaultUploadError();
    static const ErrorValue &qiniuInvalidToken();
    static const ErrorValue &qiniuBucketNotExist();
    static const ErrorValue &upYunAuthorizationFailed();
    static const ErrorValue &upYunBucketNotExist();
    static const ErrorValue &upYunOperatorNotExist();
    static const ErrorValue &upYunOperatorNeedsPermission();
    static const ErrorValue &aliOSSNoPermission();
    static const ErrorValue &aliOSSInvalidAccessKey();
    static const ErrorValue &aliOSSBucketNotExist();
    static const ErrorValue &imgurInvalidToken();
    static const ErrorValue &flickrInvalidToken();
    static const ErrorValue &s3NoPermission();
    static const ErrorValue &s3InvalidAccessKey();
    // The default host cannot get its account cookie: no key server is set.
    static const ErrorValue &weiboUnavailable();

    // The generic error (bundle domain, code 0) with the intake's own text
    // ("“x.png” is not an image."), for an item whose bytes cannot be sent.
    static ErrorValue imageDataError(const QString &message);

    // Whether the error is one of the host-configuration errors above, which
    // the user mends in the Image Host preferences.
    static bool isHostConfigurationError(const ErrorValue &error);

    // The two kinds of error that client applications get back.
    enum class ClientError { InvalidImageHost, FailedToUpload };

    // InvalidImageHost for a host-configuration error, FailedToUpload for any
    // other error, none for none.
    static std::optional<ClientError> clientUploadError(const std::optional<ErrorValue> &error);
};

} // namespace lumo
