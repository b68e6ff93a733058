#pragma once

#include "model/Constants.h"
#include "platform/HttpClient.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <functional>
#include <optional>

namespace lumo {

class AliOSSImageHost;

// The three requests the program sends to Aliyun OSS.
enum class AliOSSRequestType { getBucketLocation, headObject, upload };

// What an existence probe found out about an object key.
enum class AliOSSObjectState { exists, absent, undetermined };

// A request ready to send: the headers hold "Date" and "Authorization".
struct AliOSSRequest
{
    HttpMethod method = HttpMethod::Get;
    QString url;
    HttpFields headers;
};

// The "Date" text and the "Authorization" value of one signed request.
struct AliOSSSignature
{
    QString date;
    QString authorization;
};

// Forms and signs OSS requests with the service's header signature, version 1:
// "Authorization: OSS <access key>:<Base64 of HMAC-SHA1 over the string to
// sign>". The string to sign is built step by step by the small functions
// below, which take the time as an argument so tests can sign at a fixed
// instant. The secret key is only ever the HMAC key: it is never sent or logged.
class AliOSSHelper
{
public:
    AliOSSHelper() = delete;

    // The Hangzhou endpoint host that every bucket-location query goes to (a setting).
    static QString ossLocationEndpoint();

    // The x-oss- headers of a request as the string to sign wants them: names
    // in lower case, sorted, values trimmed, headers of one name joined by
    // ",", each "name:value\n". Other headers are left out; none gives "".
    static QString canonicalizedOSSHeaders(const HttpFields &headers);

    // "/" + bucket + "/" + key, the key with its own characters (not
    // URL-encoded), then the signed sub-resources sorted by name, as "?name" or
    // "?name=value", joined by "&". An empty value gives the bare name.
    static QString canonicalizedResource(const QString &bucket, const QString &key,
                                         const HttpFields &subresources = {});

    // Verb, Content-MD5, Content-Type and date, each followed by "\n", then the
    // canonicalised headers and resource with nothing between or after them.
    static QString stringToSign(HttpMethod method, const QString &contentMD5, const QString &contentType,
                                const QString &date, const QString &canonicalizedOSSHeaders,
                                const QString &canonicalizedResource);

    // Standard Base64 of the HMAC-SHA1 of the UTF-8 string under the UTF-8 secret: 28 characters.
    static QString signature(const QString &secretKey, const QString &stringToSign);

    // The date at `time` and "OSS " + access key + ":" + signature for the host's keys.
    static AliOSSSignature sign(const AliOSSImageHost &host, HttpMethod method, const QString &contentMD5,
                                const QString &contentType, const QString &canonicalizedOSSHeaders,
                                const QString &canonicalizedResource,
                                const QDateTime &time = QDateTime::currentDateTimeUtc());

    // The URL and signed headers of one request. key: the full object key
    // (with the host's prefix), unused for the location query; body and
    // contentType: those of an upload (none and "" otherwise). Object URLs are
    // the host's `aliOSSHost` with "/" and the URL-encoded key; the host is not
    // checked here.
    static AliOSSRequest buildRequest(const AliOSSImageHost &host, AliOSSRequestType type, const QString &key,
                                      const std::optional<QByteArray> &body, const QString &contentType,
                                      const QDateTime &time = QDateTime::currentDateTimeUtc());

    // Whether the text is an OSS region name ("oss-cn-hangzhou"): "oss-" and
    // 5 to 25 lower-case letters, digits and inner single hyphens.
    static bool isRegionName(const QString &text);

    // Sends the bucket-location query; the handler gets the text of the
    // answer's LocationConstraint element (the bucket's region), or none when
    // the answer has no text or no such element. Called once, on the HTTP
    // client's thread.
    static void getBucketLocation(const AliOSSImageHost &host, std::function<void(std::optional<QString>)> handler);

    // Sends a HEAD for the object key: 200 is exists, 404 absent, anything
    // else (no answer included) undetermined. Called once, on the HTTP
    // client's thread.
    static void requestHeadObject(const AliOSSImageHost &host, const QString &key,
                                  std::function<void(AliOSSObjectState)> handler);
};

} // namespace lumo
