#include "upload/qiniu/QiniuHelper.h"

#include "model/hosts/QiniuImageHost.h"
#include "model/settings/PreferenceManager.h"
#include "platform/Crypto.h"

#include <QDateTime>

#include <nlohmann/json.hpp>

#include <cmath>

namespace lumo {

namespace {

QByteArray urlSafeBase64Of(const QByteArray &bytes)
{
    return bytes.toBase64(QByteArray::Base64UrlEncoding);
}

} // namespace

QByteArray QiniuHelper::makePutPolicy(const QString &bucket, quint64 deadline)
{
    // ordered_json keeps "scope" before "deadline", the order the service's own
    // SDKs write; compact output has no white space.
    nlohmann::ordered_json policy;
    policy["scope"] = bucket.toStdString();
    policy["deadline"] = deadline;
    const std::string text = policy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return QByteArray(text.data(), qsizetype(text.size()));
}

quint64 QiniuHelper::deadlineAt(double now)
{
    const double deadline = std::trunc(now + double(tokenLifetimeSeconds));
    if (!(deadline > 0)) // also NaN
        return 0;
    return quint64(deadline);
}

QString QiniuHelper::signPutPolicy(const QiniuImageHost &host, const QByteArray &policy)
{
    const QByteArray encodedPolicy = urlSafeBase64Of(policy);
    const QByteArray signature = crypto::hmacSha1(host.secretKey.toUtf8(), encodedPolicy);
    return host.accessKey + QLatin1Char(':') + QString::fromLatin1(urlSafeBase64Of(signature)) + QLatin1Char(':')
        + QString::fromLatin1(encodedPolicy);
}

QString QiniuHelper::createUploadToken(const QiniuImageHost &host, std::optional<double> now)
{
    const double time = now ? *now : double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    return signPutPolicy(host, makePutPolicy(host.bucket, deadlineAt(time)));
}

void QiniuHelper::saveQiniuUploadHostList(const std::optional<QStringList> &hosts)
{
    sharedPreferenceManager().saveQiniuUploadHostList(hosts);
}

} // namespace lumo
