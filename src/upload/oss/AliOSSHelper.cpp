#include "upload/oss/AliOSSHelper.h"
#include "upload/HttpDate.h"

#include "model/hosts/AliOSSImageHost.h"
#include "model/settings/ServiceSettings.h"
#include "platform/Crypto.h"
#include "support/StringExtensions.h"

#include <QMap>
#include <QRegularExpression>

namespace lumo {

QString AliOSSHelper::ossLocationEndpoint()
{
    return settings::value(settings::OSSLocationEndpointKey);
}

QString AliOSSHelper::canonicalizedOSSHeaders(const HttpFields &headers)
{
    QMap<QString, QStringList> sorted;
    for (const auto &[name, value] : headers) {
        const QString lower = name.trimmed().toLower();
        if (lower.startsWith(QLatin1String("x-oss-")))
            sorted[lower] << value.trimmed();
    }
    QString out;
    for (auto it = sorted.cbegin(); it != sorted.cend(); ++it)
        out += it.key() + QLatin1Char(':') + it.value().join(QLatin1Char(',')) + QLatin1Char('\n');
    return out;
}

QString AliOSSHelper::canonicalizedResource(const QString &bucket, const QString &key, const HttpFields &subresources)
{
    QString out = QLatin1Char('/') + bucket + QLatin1Char('/') + key;
    HttpFields sorted = subresources;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    QChar separator = QLatin1Char('?');
    for (const auto &[name, value] : sorted) {
        out += separator + name;
        if (!value.isEmpty())
            out += QLatin1Char('=') + value;
        separator = QLatin1Char('&');
    }
    return out;
}

QString AliOSSHelper::stringToSign(HttpMethod method, const QString &contentMD5, const QString &contentType,
                                   const QString &date, const QString &canonicalizedOSSHeaders,
                                   const QString &canonicalizedResource)
{
    const QChar nl = QLatin1Char('\n');
    return rawValue(method) + nl + contentMD5 + nl + contentType + nl + date + nl + canonicalizedOSSHeaders
        + canonicalizedResource;
}

QString AliOSSHelper::signature(const QString &secretKey, const QString &stringToSign)
{
    return QString::fromLatin1(crypto::hmacSha1(secretKey.toUtf8(), stringToSign.toUtf8()).toBase64());
}

AliOSSSignature AliOSSHelper::sign(const AliOSSImageHost &host, HttpMethod method, const QString &contentMD5,
                                   const QString &contentType, const QString &canonicalizedOSSHeaders,
                                   const QString &canonicalizedResource, const QDateTime &time)
{
    // One date text feeds both the string to sign and the "Date" header.
    const QString date = httpDate(time);
    const QString toSign
        = stringToSign(method, contentMD5, contentType, date, canonicalizedOSSHeaders, canonicalizedResource);
    return {date, QStringLiteral("OSS ") + host.accessKey + QLatin1Char(':') + signature(host.secretKey, toSign)};
}

AliOSSRequest AliOSSHelper::buildRequest(const AliOSSImageHost &host, AliOSSRequestType type, const QString &key,
                                         const std::optional<QByteArray> &body, const QString &contentType,
                                         const QDateTime &time)
{
    AliOSSRequest request;
    QString resource;
    switch (type) {
    case AliOSSRequestType::getBucketLocation:
        request.method = HttpMethod::Get;
        request.url = QStringLiteral("https://") + host.bucket + QLatin1Char('.') + ossLocationEndpoint()
            + QStringLiteral("/?location");
        resource = canonicalizedResource(host.bucket, QString(), {{QStringLiteral("location"), QString()}});
        break;
    case AliOSSRequestType::headObject:
    case AliOSSRequestType::upload:
        request.method = type == AliOSSRequestType::upload ? HttpMethod::Put : HttpMethod::Head;
        request.url = withSuffix(host.aliOSSHost, QStringLiteral("/")) + encodeForURL(key);
        resource = canonicalizedResource(host.bucket, key);
        break;
    }
    // Only an upload has a body and so a type; the other two sign an empty type.
    const QString signedType = type == AliOSSRequestType::upload ? contentType : QString();
    if (type == AliOSSRequestType::upload) {
        request.headers << qMakePair(QStringLiteral("Content-Type"), contentType)
                        << qMakePair(QStringLiteral("Content-Length"), QString::number(body ? body->size() : 0))
                        << qMakePair(QStringLiteral("Cache-Control"), QString(uploadCacheControl));
    }
    const AliOSSSignature signature = sign(host, request.method, QString(), signedType, QString(), resource, time);
    request.headers << qMakePair(QStringLiteral("Date"), signature.date)
                    << qMakePair(QStringLiteral("Authorization"), signature.authorization);
    return request;
}

bool AliOSSHelper::isRegionName(const QString &text)
{
    static const QRegularExpression name(QStringLiteral("^oss-(?=.{5,25}$)[a-z0-9]+(-[a-z0-9]+)*$"));
    return name.match(text).hasMatch();
}

void AliOSSHelper::getBucketLocation(const AliOSSImageHost &host, std::function<void(std::optional<QString>)> handler)
{
    const AliOSSRequest built
        = buildRequest(host, AliOSSRequestType::getBucketLocation, QString(), std::nullopt, QString());
    HttpRequest request;
    request.url = built.url;
    request.headers = built.headers;
    request.completion = [handler = std::move(handler)](const HttpResult &result) {
        if (!result.text) {
            handler(std::nullopt);
            return;
        }
        // Any answer holding the element names the region, whatever its status.
        handler(findByRegularExpression(*result.text, QStringLiteral("(?<=<(LocationConstraint)>).*(?=<\\/\\1>)")));
    };
    HttpClient::shared().get(std::move(request));
}

void AliOSSHelper::requestHeadObject(const AliOSSImageHost &host, const QString &key,
                                     std::function<void(AliOSSObjectState)> handler)
{
    const AliOSSRequest built = buildRequest(host, AliOSSRequestType::headObject, key, std::nullopt, QString());
    HttpRequest request;
    request.url = built.url;
    request.headers = built.headers;
    request.completion = [handler = std::move(handler)](const HttpResult &result) {
        if (result.statusCode == 200)
            handler(AliOSSObjectState::exists);
        else if (result.statusCode == 404)
            handler(AliOSSObjectState::absent);
        else
            handler(AliOSSObjectState::undetermined);
    };
    HttpClient::shared().head(std::move(request));
}

} // namespace lumo
