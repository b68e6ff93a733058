#pragma once

#include "platform/HttpClient.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QMap>
#include <QString>

#include <functional>
#include <optional>

namespace lumo {

class S3ImageHost;

enum class S3RequestType { headObject, upload };

// A signed request: the URL and exactly the headers to send.
struct S3Request
{
    QString url;
    HttpFields headers;
};

// Builds and signs Amazon S3 requests with AWS Signature Version 4
// ("AWS4-HMAC-SHA256", single chunk, signed payload) and sends the existence
// probe and the region discovery. Each step of the signature is a small pure
// function, so tests can pin it with a fixed time and the published examples.
//
// Buckets are addressed in virtual-host form on the global endpoint
// ("<bucket>.<S3ServiceDomain>"); the region enters only the signature. A
// bucket whose name holds a dot ("img.example.com") does not fit the
// service's wildcard certificate as a host name, so it is addressed in path
// form, as the AWS SDKs do: "<endpoint>/<bucket>/<key>", on the bucket's
// regional endpoint ("s3.<region>.amazonaws.com") once the region is known,
// on the global one before.
// The secret key is used only to derive the signing key and is written
// nowhere.
class S3Helper
{
public:
    S3Helper() = delete;

    // Lower-case hexadecimal of SHA-256 and HMAC-SHA256.
    static QString sha256Hex(QByteArrayView bytes);
    static QString hmacSHA256Hex(QByteArrayView key, QByteArrayView message);

    // The 32-byte key: HMAC chain over date stamp, region, service and
    // "aws4_request", starting from "AWS4" + secret key.
    static QByteArray signingKey(const QString &secretKey, const QString &dateStamp, const QString &region,
                                 const QString &serviceName);

    // The two texts of one instant: "yyyyMMddTHHmmssZ" (x-amz-date and the
    // string to sign) and "yyyyMMdd" (credential scope and key), both in UTC.
    static QString amzDate(const QDateTime &time);
    static QString dateStamp(const QDateTime &time);

    // Pairs sorted by their encoded names, names and values fully
    // percent-encoded ("/" too), joined by "&".
    static QString canonicalQueryString(const QMap<QString, QString> &parameters);
    // One "name:value" line per header, names lower-cased and sorted by
    // character code, values trimmed with inner runs of spaces collapsed;
    // "Authorization" is left out. Ends with a line feed.
    static QString canonicalHeaders(const HttpFields &headers);
    // The sorted lower-case names joined by ";", without "authorization".
    static QString signedHeaders(const HttpFields &headers);

    // method LF path LF query LF canonical headers LF signed headers LF payload hash.
    static QString canonicalRequest(const QString &method, const QString &encodedPath, const QString &canonicalQuery,
                                    const HttpFields &headers, const QString &payloadHash);
    // "<date stamp>/<region>/<service>/aws4_request"
    static QString credentialScope(const QString &dateStamp, const QString &region, const QString &serviceName);
    static QString stringToSign(const QString &amzDate, const QString &scope, const QString &canonicalRequest);
    static QString authorization(const QString &accessKey, const QString &scope, const QString &signedHeaders,
                                 const QString &signature);

    // The service domain setting and a bucket's host name on it.
    static QString serviceDomain();
    static QString bucketHost(const QString &bucket);
    // Whether requests for the bucket use the path form (its name holds a dot).
    static bool usesPathStyle(const QString &bucket);
    // The endpoint of path-form requests: the service domain with the region
    // after its first label ("s3.eu-west-2.amazonaws.com"); the service
    // domain itself without a region, for a domain that does not start with
    // "s3.", or for a region that is not a plain region name (it comes from
    // the service's answer and must not choose another host).
    static QString pathStyleHost(const QString &region);

    // The request for the host and the full object key (key prefix included).
    // An upload carries Content-Type, Cache-Control and, when publicReadAcl is
    // true, "x-amz-acl: public-read"; buckets that refuse ACLs need it off.
    // Without a time the current one is used; one instant feeds every field.
    static S3Request buildRequest(const S3ImageHost &host, S3RequestType type, const QString &key,
                                  const std::optional<QByteArray> &body, const QString &contentType,
                                  const std::optional<QDateTime> &time = std::nullopt, bool publicReadAcl = true);

    // The HEAD probe of a key: exists on 200, absent on 403 or 404, none
    // (undetermined) otherwise. The completion runs once, on the HTTP
    // client's thread, with the status code when there was one.
    using HeadObjectCompletion = std::function<void(std::optional<bool> exists, std::optional<int> statusCode)>;
    static void requestHeadObject(const S3ImageHost &host, const QString &key, HeadObjectCompletion completion);

    // Region discovery: a PUT of the validation image signed for a made-up
    // region; the service's refusal names the bucket's region. The given host
    // is not changed. The completion runs once, on the HTTP client's thread
    // (at once on the caller's when there is no test image).
    using RegionCompletion = std::function<void(std::optional<QString> region)>;
    static void getRegion(const S3ImageHost &host, RegionCompletion completion);
    // The region named in a reply ("<Region>...</Region>"), if any.
    static std::optional<QString> regionInReply(const std::optional<QString> &text);
    // The error code of a reply ("<Code>...</Code>"), if any.
    static std::optional<QString> errorCodeInReply(const std::optional<QString> &text);
};

} // namespace lumo
