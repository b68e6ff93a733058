#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace lumo {

class QiniuImageHost;

// Qiniu's form-upload credentials: the put policy and the upload token that
// signs it, made from a host's access key and secret key, and the storing of
// the endpoint list that the key server supplies.
class QiniuHelper
{
public:
    QiniuHelper() = delete;

    // How long a token stays valid after it is made.
    static constexpr qint64 tokenLifetimeSeconds = 604800; // 7 days

    // The put policy {"scope":<bucket>,"deadline":<deadline>} as compact JSON,
    // built by a JSON writer so that quotes, backslashes or control
    // characters in a bucket name are escaped instead of breaking the policy.
    static QByteArray makePutPolicy(const QString &bucket, quint64 deadline);

    // The deadline of a token made at `now` (seconds since 1970): the whole
    // seconds of now + tokenLifetimeSeconds; times before 1970 count as 1970.
    static quint64 deadlineAt(double now);

    // accessKey ":" urlsafe-base64(HMAC-SHA1(secretKey, encoded policy)) ":" encoded policy,
    // where the encoded policy is the URL-safe Base64 of the policy bytes.
    static QString signPutPolicy(const QiniuImageHost &host, const QByteArray &policy);

    // A token for the host's bucket valid for tokenLifetimeSeconds from now
    // (or from `now`, seconds since 1970, when given).
    static QString createUploadToken(const QiniuImageHost &host, std::optional<double> now = std::nullopt);

    // Stores a fetched endpoint list in the settings store; an absent or empty
    // list changes nothing. The completion of the key server's endpoint fetch.
    static void saveQiniuUploadHostList(const std::optional<QStringList> &hosts);
};

} // namespace lumo
