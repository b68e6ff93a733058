#include "upload/s3/S3Helper.h"

#include "model/Constants.h"
#include "model/hosts/S3ImageHost.h"
#include "model/items/ImageHelper.h"
#include "model/items/ValidateImageHelper.h"
#include "model/settings/ServiceSettings.h"
#include "platform/Crypto.h"
#include "support/StringExtensions.h"

#include <QRegularExpression>
#include <QTimeZone>

#include <algorithm>

namespace lumo {

namespace {

const QString algorithm = QStringLiteral("AWS4-HMAC-SHA256");
const QString s3Service = QStringLiteral("s3");

QString lowerName(const QString &name)
{
    return name.toLower();
}

bool isAuthorization(const QString &name)
{
    return name.compare(QLatin1String("authorization"), Qt::CaseInsensitive) == 0;
}

// The published rule: trim both ends and collapse inner runs of spaces.
QString canonicalValue(const QString &value)
{
    QString out;
    const QString trimmed = trim(value);
    out.reserve(trimmed.size());
    bool lastWasSpace = false;
    for (const QChar c : trimmed) {
        const bool space = c == QLatin1Char(' ');
        if (!(space && lastWasSpace))
            out.append(c);
        lastWasSpace = space;
    }
    return out;
}

// Headers without "Authorization", lower-cased names sorted by character code
// (stable, so equal names keep their order).
QList<QPair<QString, QString>> signableHeaders(const HttpFields &headers)
{
    QList<QPair<QString, QString>> lines;
    for (const auto &[name, value] : headers) {
        if (!isAuthorization(name))
            lines.append({lowerName(name), value});
    }
    std::stable_sort(lines.begin(), lines.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    return lines;
}

QString fullyEncoded(const QString &text)
{
    return encode(encodeForURL(text), QStringLiteral("/"));
}

QString httpMethod(S3RequestType type)
{
    return type == S3RequestType::upload ? QStringLiteral("PUT") : QStringLiteral("HEAD");
}

} // namespace

QString S3Helper::sha256Hex(QByteArrayView bytes)
{
    return crypto::toHex(crypto::sha256(bytes));
}

QString S3Helper::hmacSHA256Hex(QByteArrayView key, QByteArrayView message)
{
    return crypto::toHex(crypto::hmacSha256(key, message));
}

QByteArray S3Helper::signingKey(const QString &secretKey, const QString &dateStamp, const QString &region,
                                const QString &serviceName)
{
    const QByteArray kDate = crypto::hmacSha256(QByteArray("AWS4") + secretKey.toUtf8(), dateStamp.toUtf8());
    const QByteArray kRegion = crypto::hmacSha256(kDate, region.toUtf8());
    const QByteArray kService = crypto::hmacSha256(kRegion, serviceName.toUtf8());
    return crypto::hmacSha256(kService, QByteArrayLiteral("aws4_request"));
}

QString S3Helper::amzDate(const QDateTime &time)
{
    return time.toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
}

QString S3Helper::dateStamp(const QDateTime &time)
{
    return time.toUTC().toString(QStringLiteral("yyyyMMdd"));
}

QString S3Helper::canonicalQueryString(const QMap<QString, QString> &parameters)
{
    QList<QPair<QString, QString>> pairs;
    for (auto it = parameters.cbegin(); it != parameters.cend(); ++it)
        pairs.append({fullyEncoded(it.key()), fullyEncoded(it.value())});
    std::sort(pairs.begin(), pairs.end());
    QStringList joined;
    for (const auto &[name, value] : pairs)
        joined.append(name + QLatin1Char('=') + value);
    return joined.join(QLatin1Char('&'));
}

QString S3Helper::canonicalHeaders(const HttpFields &headers)
{
    QString text;
    for (const auto &[name, value] : signableHeaders(headers))
        text += name + QLatin1Char(':') + canonicalValue(value) + QLatin1Char('\n');
    return text.isEmpty() ? QStringLiteral("\n") : text;
}

QString S3Helper::signedHeaders(const HttpFields &headers)
{
    QStringList names;
    for (const auto &pair : signableHeaders(headers))
        names.append(pair.first);
    return names.join(QLatin1Char(';'));
}

QString S3Helper::canonicalRequest(const QString &method, const QString &encodedPath, const QString &canonicalQuery,
                                   const HttpFields &headers, const QString &payloadHash)
{
    return method + QLatin1Char('\n') + encodedPath + QLatin1Char('\n') + canonicalQuery + QLatin1Char('\n')
        + canonicalHeaders(headers) + QLatin1Char('\n') + signedHeaders(headers) + QLatin1Char('\n') + payloadHash;
}

QString S3Helper::credentialScope(const QString &dateStamp, const QString &region, const QString &serviceName)
{
    return dateStamp + QLatin1Char('/') + region + QLatin1Char('/') + serviceName + QStringLiteral("/aws4_request");
}

QString S3Helper::stringToSign(const QString &amzDate, const QString &scope, const QString &canonicalRequest)
{
    return algorithm + QLatin1Char('\n') + amzDate + QLatin1Char('\n') + scope + QLatin1Char('\n')
        + sha256Hex(canonicalRequest.toUtf8());
}

QString S3Helper::authorization(const QString &accessKey, const QString &scope, const QString &signedHeaders,
                                const QString &signature)
{
    return algorithm + QStringLiteral(" Credential=") + accessKey + QLatin1Char('/') + scope
        + QStringLiteral(", SignedHeaders=") + signedHeaders + QStringLiteral(", Signature=") + signature;
}

QString S3Helper::serviceDomain()
{
    return settings::value(settings::S3ServiceDomainKey);
}

QString S3Helper::bucketHost(const QString &bucket)
{
    return bucket + QLatin1Char('.') + serviceDomain();
}

bool S3Helper::usesPathStyle(const QString &bucket)
{
    return bucket.contains(QLatin1Char('.'));
}

QString S3Helper::pathStyleHost(const QString &region)
{
    static const QRegularExpression regionName(QStringLiteral("^[a-z0-9]+(-[a-z0-9]+)*$"));
    const QString domain = serviceDomain();
    if (region.isEmpty() || region.size() > 32 || !regionName.match(region).hasMatch()
        || !domain.startsWith(QLatin1String("s3.")))
        return domain;
    return QStringLiteral("s3.") + region + domain.mid(2);
}

S3Request S3Helper::buildRequest(const S3ImageHost &host, S3RequestType type, const QString &key,
                                 const std::optional<QByteArray> &body, const QString &contentType,
                                 const std::optional<QDateTime> &time, bool publicReadAcl)
{
    const QDateTime instant = time.value_or(QDateTime::currentDateTimeUtc());
    const QString requestDate = amzDate(instant);
    const QString stamp = dateStamp(instant);

    const QString encodedKey = encodeForURL(key);
    const bool pathStyle = usesPathStyle(host.bucket);
    const QString hostName = pathStyle ? pathStyleHost(host.region) : bucketHost(host.bucket);
    const QString path = pathStyle ? QLatin1Char('/') + encodeForURL(host.bucket) + QLatin1Char('/') + encodedKey
                                   : QLatin1Char('/') + encodedKey;

    const bool upload = type == S3RequestType::upload;
    const QString payloadHash = sha256Hex(upload && body ? QByteArrayView(*body) : QByteArrayView());

    HttpFields headers {
        {QStringLiteral("host"), hostName},
        {QStringLiteral("x-amz-date"), requestDate},
        {QStringLiteral("x-amz-content-sha256"), payloadHash},
    };
    if (upload) {
        headers.append({QStringLiteral("Content-Type"), contentType});
        headers.append({QStringLiteral("Cache-Control"), QString(uploadCacheControl)});
        if (publicReadAcl)
            headers.append({QStringLiteral("x-amz-acl"), QStringLiteral("public-read")});
    }

    const QString scope = credentialScope(stamp, host.region, s3Service);
    const QString canonical = canonicalRequest(httpMethod(type), path, QString(), headers, payloadHash);
    const QString signature = hmacSHA256Hex(signingKey(host.secretKey, stamp, host.region, s3Service),
                                            stringToSign(requestDate, scope, canonical).toUtf8());
    const QString signedNames = signedHeaders(headers);
    headers.append({QStringLiteral("Authorization"), authorization(host.accessKey, scope, signedNames, signature)});

    return S3Request {QStringLiteral("https://") + hostName + path, std::move(headers)};
}

void S3Helper::requestHeadObject(const S3ImageHost &host, const QString &key, HeadObjectCompletion completion)
{
    S3Request signedRequest = buildRequest(host, S3RequestType::headObject, key, std::nullopt, QString());
    HttpRequest request;
    request.url = std::move(signedRequest.url);
    request.headers = std::move(signedRequest.headers);
    request.completion = [completion = std::move(completion)](const HttpResult &result) {
        std::optional<bool> exists;
        if (result.statusCode == 200)
            exists = true;
        else if (result.statusCode == 403 || result.statusCode == 404)
            exists = false;
        completion(exists, result.statusCode);
    };
    HttpClient::shared().head(std::move(request));
}

void S3Helper::getRegion(const S3ImageHost &host, RegionCompletion completion)
{
    const ImageHelperPtr image = makeValidateImageHelper();
    const std::optional<UploadData> data = image->getUploadData({MimeType::JPG});
    if (!data) {
        completion(std::nullopt);
        return;
    }
    S3ImageHost probeHost;
    probeHost.copyFrom(host);
    probeHost.region = ImageHost::newIdentifier();
    const QString key = ImageHost::newIdentifier();
    const QString contentType = rawValue(ImageHelper::detectMimeType(data->data));

    S3Request signedRequest = buildRequest(probeHost, S3RequestType::upload, key, data->data, contentType);
    HttpRequest request;
    request.url = std::move(signedRequest.url);
    request.headers = std::move(signedRequest.headers);
    request.body = data->data;
    request.completion
        = [completion = std::move(completion)](const HttpResult &result) { completion(regionInReply(result.text)); };
    HttpClient::shared().put(std::move(request));
}

std::optional<QString> S3Helper::regionInReply(const std::optional<QString> &text)
{
    if (!text)
        return std::nullopt;
    // An empty element names no region; taking it would clear a known one.
    std::optional<QString> region = findByRegularExpression(*text, QStringLiteral("(?<=<(Region)>).*(?=<\\/\\1>)"));
    if (region && region->isEmpty())
        return std::nullopt;
    return region;
}

std::optional<QString> S3Helper::errorCodeInReply(const std::optional<QString> &text)
{
    if (!text)
        return std::nullopt;
    return findByRegularExpression(*text, QStringLiteral("(?<=<(Code)>).*(?=<\\/\\1>)"));
}

} // namespace lumo
