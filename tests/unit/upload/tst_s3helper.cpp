#include "model/hosts/S3ImageHost.h"
#include "model/settings/ServiceSettings.h"
#include "platform/AppConfig.h"
#include "upload/s3/S3Helper.h"

#include <QtTest>

using namespace lumo;

namespace {

// The published examples of AWS's documentation: the Signature Version 4 test
// suite ("get-vanilla"), the key-derivation example and the S3 "PUT Object"
// example of header-based authentication. The pinned signatures of our own
// requests were computed with botocore's S3SigV4Auth.
const QString SuiteSecret = QStringLiteral("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
const QString S3DocsAccessKey = QStringLiteral("AKIAIOSFODNN7EXAMPLE");
const QString S3DocsSecret = QStringLiteral("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
const QString EmptyHash = QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

QDateTime utc(const char *text)
{
    QDateTime time = QDateTime::fromString(QString::fromLatin1(text), Qt::ISODateWithMs);
    time.setTimeSpec(Qt::UTC);
    return time;
}

QString headerValue(const HttpFields &headers, const QString &name)
{
    for (const auto &[key, value] : headers) {
        if (key == name)
            return value;
    }
    return QStringLiteral("<missing>");
}

QStringList headerNames(const HttpFields &headers)
{
    QStringList names;
    for (const auto &pair : headers)
        names.append(pair.first);
    return names;
}

S3ImageHost docsHost()
{
    S3ImageHost host;
    host.bucket = QStringLiteral("examplebucket");
    host.region = QStringLiteral("eu-west-2");
    host.accessKey = S3DocsAccessKey;
    host.secretKey = S3DocsSecret;
    return host;
}

} // namespace

class S3HelperTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cleanup() { AppConfig::resetOverrides(); }

    void signingKeyMatchesTheDocumentedDerivation()
    {
        const QByteArray key = S3Helper::signingKey(SuiteSecret, "20120215", "us-east-1", "iam");
        QCOMPARE(key.toHex(), QByteArray("f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d"));
    }

    void getVanillaOfTheTestSuite()
    {
        const HttpFields headers {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}};
        const QString canonical = S3Helper::canonicalRequest("GET", "/", QString(), headers, EmptyHash);
        QCOMPARE(canonical,
                 QStringLiteral("GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
                                "host;x-amz-date\n")
                     + EmptyHash);
        const QString scope = S3Helper::credentialScope("20150830", "us-east-1", "service");
        const QString toSign = S3Helper::stringToSign("20150830T123600Z", scope, canonical);
        QCOMPARE(toSign,
                 QStringLiteral("AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
                                "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63"));
        const QString signature = S3Helper::hmacSHA256Hex(
            S3Helper::signingKey(SuiteSecret, "20150830", "us-east-1", "service"), toSign.toUtf8());
        QCOMPARE(S3Helper::authorization("AKIDEXAMPLE", scope, S3Helper::signedHeaders(headers), signature),
                 QStringLiteral("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
                                "SignedHeaders=host;x-amz-date, "
                                "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"));
    }

    void putObjectOfTheS3Documentation()
    {
        const QByteArray body("Welcome to Amazon S3.");
        const QString payload = S3Helper::sha256Hex(body);
        QCOMPARE(payload, QStringLiteral("44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"));
        // Mixed-case names in a mixed order: the canonical form lower-cases and sorts them.
        const HttpFields headers {{"x-amz-storage-class", "REDUCED_REDUNDANCY"},
                                  {"Host", "examplebucket.s3.amazonaws.com"},
                                  {"x-amz-date", "20130524T000000Z"},
                                  {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
                                  {"x-amz-content-sha256", payload}};
        const QString canonical = S3Helper::canonicalRequest("PUT", "/test%24file.text", QString(), headers, payload);
        const QString scope = S3Helper::credentialScope("20130524", "us-east-1", "s3");
        const QString toSign = S3Helper::stringToSign("20130524T000000Z", scope, canonical);
        QCOMPARE(toSign.section('\n', 3),
                 QStringLiteral("9e0e90d9c76de8fa5b200d8c849cd5b8dc7a3be3951ddb7f6a76b4158342019d"));
        QCOMPARE(
            S3Helper::hmacSHA256Hex(S3Helper::signingKey(S3DocsSecret, "20130524", "us-east-1", "s3"), toSign.toUtf8()),
            QStringLiteral("98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"));
        QCOMPARE(S3Helper::signedHeaders(headers),
                 QStringLiteral("date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class"));
    }

    void canonicalHeaders_data()
    {
        QTest::addColumn<HttpFields>("headers");
        QTest::addColumn<QString>("canonical");
        QTest::addColumn<QString>("signedNames");
        QTest::newRow("empty") << HttpFields {} << "\n"
                               << "";
        QTest::newRow("trimmed and collapsed")
            << HttpFields {{"My-Header2", "  \"a   b   c\"  "}, {"my-header1", "\tvalue1"}}
            << "my-header1:value1\nmy-header2:\"a b c\"\n"
            << "my-header1;my-header2";
        QTest::newRow("authorization in any case is left out")
            << HttpFields {{"host", "h"}, {"AUTHORIZATION", "x"}, {"Authorization", "y"}} << "host:h\n"
            << "host";
        // Character-code order of the lower-cased names, whatever the locale thinks of "-" or case.
        QTest::newRow("code order") << HttpFields {{"X-Amz-Date", "d"}, {"x-amz-acl", "a"}, {"Content-Type", "t"}}
                                    << "content-type:t\nx-amz-acl:a\nx-amz-date:d\n"
                                    << "content-type;x-amz-acl;x-amz-date";
    }
    void canonicalHeaders()
    {
        QFETCH(HttpFields, headers);
        QFETCH(QString, canonical);
        QFETCH(QString, signedNames);
        QCOMPARE(S3Helper::canonicalHeaders(headers), canonical);
        QCOMPARE(S3Helper::signedHeaders(headers), signedNames);
    }

    void canonicalQueryString()
    {
        QCOMPARE(S3Helper::canonicalQueryString({}), QString());
        QCOMPARE(S3Helper::canonicalQueryString({{"Param2", "value2"}, {"Param1", "value1"}}),
                 QStringLiteral("Param1=value1&Param2=value2"));
        QCOMPARE(S3Helper::canonicalQueryString({{"prefix", "a/b c"}, {"list-type", "2"}, {"ü", "~*"}}),
                 QStringLiteral("%C3%BC=~%2A&list-type=2&prefix=a%2Fb%20c"));
    }

    void uploadRequestIsPinned()
    {
        const S3Request request
            = S3Helper::buildRequest(docsHost(), S3RequestType::upload, "photos/a b+c.png",
                                     QByteArray("Welcome to Amazon S3."), "image/png", utc("2013-05-24T00:00:00"));
        QCOMPARE(request.url, QStringLiteral("https://examplebucket.s3.amazonaws.com/photos/a%20b%2Bc.png"));
        QCOMPARE(headerNames(request.headers),
                 QStringList({"host", "x-amz-date", "x-amz-content-sha256", "Content-Type", "Cache-Control",
                              "x-amz-acl", "Authorization"}));
        QCOMPARE(headerValue(request.headers, "x-amz-date"), QStringLiteral("20130524T000000Z"));
        QCOMPARE(headerValue(request.headers, "Cache-Control"), QStringLiteral("max-age=604800"));
        QCOMPARE(headerValue(request.headers, "x-amz-acl"), QStringLiteral("public-read"));
        QCOMPARE(
            headerValue(request.headers, "Authorization"),
            QStringLiteral("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/eu-west-2/s3/aws4_request, "
                           "SignedHeaders=cache-control;content-type;host;x-amz-acl;x-amz-content-sha256;x-amz-date, "
                           "Signature=8f1a0fe6d0afc69419b382ca7bc11749a7c9cf98cba0b9c04ba80705c4fd6cff"));
    }

    void headRequestIsPinned()
    {
        const S3Request request = S3Helper::buildRequest(docsHost(), S3RequestType::headObject, "photos/a b+c.png",
                                                         std::nullopt, QString(), utc("2013-05-24T00:00:00"));
        QCOMPARE(headerNames(request.headers),
                 QStringList({"host", "x-amz-date", "x-amz-content-sha256", "Authorization"}));
        QCOMPARE(headerValue(request.headers, "x-amz-content-sha256"), EmptyHash);
        QCOMPARE(headerValue(request.headers, "Authorization"),
                 QStringLiteral("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/eu-west-2/s3/aws4_request, "
                                "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
                                "Signature=17a2d919532339293440b3ee4344390f5b54b93d8e8c5ad76ead4613b05f3c78"));
    }

    void uploadWithoutBodyOrAcl()
    {
        const S3Request request = S3Helper::buildRequest(docsHost(), S3RequestType::upload, QString(), std::nullopt,
                                                         "image/gif", utc("2013-05-24T00:00:00"), false);
        // An empty key addresses the bucket root.
        QCOMPARE(request.url, QStringLiteral("https://examplebucket.s3.amazonaws.com/"));
        QCOMPARE(headerValue(request.headers, "x-amz-content-sha256"), EmptyHash);
        QCOMPARE(headerValue(request.headers, "Content-Type"), QStringLiteral("image/gif"));
        QVERIFY(!headerNames(request.headers).contains("x-amz-acl"));
        QVERIFY(headerValue(request.headers, "Authorization")
                    .contains("SignedHeaders=cache-control;content-type;host;x-amz-content-sha256;x-amz-date,"));
    }

    void oneInstantFeedsEveryField()
    {
        // Just before midnight UTC, whatever the local zone: the same day throughout.
        const QDateTime late = utc("2024-02-29T23:59:59.999");
        const S3Request request = S3Helper::buildRequest(docsHost(), S3RequestType::headObject, "k", std::nullopt,
                                                         QString(), late.toTimeZone(QTimeZone("Asia/Tokyo")));
        QCOMPARE(headerValue(request.headers, "x-amz-date"), QStringLiteral("20240229T235959Z"));
        QVERIFY(headerValue(request.headers, "Authorization").contains("/20240229/eu-west-2/s3/aws4_request"));
        QCOMPARE(S3Helper::dateStamp(late), QStringLiteral("20240229"));
    }

    void serviceDomainIsASetting()
    {
        QCOMPARE(S3Helper::bucketHost("b"), QStringLiteral("b.s3.amazonaws.com"));
        AppConfig::set(settings::S3ServiceDomainKey, "s3.lumo.test");
        const S3Request request = S3Helper::buildRequest(docsHost(), S3RequestType::headObject, "k", std::nullopt,
                                                         QString(), utc("2013-05-24T00:00:00"));
        QCOMPARE(request.url, QStringLiteral("https://examplebucket.s3.lumo.test/k"));
        QCOMPARE(headerValue(request.headers, "host"), QStringLiteral("examplebucket.s3.lumo.test"));
    }

    // A dotted bucket name does not fit "*.s3.amazonaws.com": such buckets
    // go in path form, on their region's endpoint once it is known.
    void addressing_data()
    {
        QTest::addColumn<QString>("bucket");
        QTest::addColumn<QString>("region");
        QTest::addColumn<QString>("url");
        QTest::newRow("plain name") << "pics"
                                    << "eu-west-2"
                                    << "https://pics.s3.amazonaws.com/a%20b.png";
        QTest::newRow("dotted, region known") << "img.example.com"
                                              << "eu-west-2"
                                              << "https://s3.eu-west-2.amazonaws.com/img.example.com/a%20b.png";
        QTest::newRow("dotted, no region yet") << "img.example.com"
                                               << ""
                                               << "https://s3.amazonaws.com/img.example.com/a%20b.png";
        QTest::newRow("dotted, region no name") << "img.example.com"
                                                << "evil.test/x"
                                                << "https://s3.amazonaws.com/img.example.com/a%20b.png";
    }

    void addressing()
    {
        QFETCH(QString, bucket);
        QFETCH(QString, region);
        QFETCH(QString, url);
        S3ImageHost host = docsHost();
        host.bucket = bucket;
        host.region = region;
        const S3Request request = S3Helper::buildRequest(host, S3RequestType::upload, "a b.png", QByteArray("x"),
                                                         "image/png", utc("2013-05-24T00:00:00"));
        QCOMPARE(request.url, url);
        QCOMPARE(headerValue(request.headers, "host"), QUrl(url).host());
    }

    void repliesAreRead_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QString>("region");
        QTest::addColumn<QString>("code");
        QTest::newRow("region refusal")
            << "<?xml version=\"1.0\"?><Error><Code>AuthorizationHeaderMalformed</Code><Message>the region 'x' is "
               "wrong; expecting 'eu-west-2'</Message><Region>eu-west-2</Region></Error>"
            << "eu-west-2"
            << "AuthorizationHeaderMalformed";
        QTest::newRow("empty region names none") << "<Error><Code>X</Code><Region></Region></Error>"
                                                 << ""
                                                 << "X";
        QTest::newRow("no elements") << "Bad Gateway"
                                     << ""
                                     << "";
    }
    void repliesAreRead()
    {
        QFETCH(QString, reply);
        QFETCH(QString, region);
        QFETCH(QString, code);
        QCOMPARE(S3Helper::regionInReply(reply).value_or(QString()), region);
        QCOMPARE(S3Helper::errorCodeInReply(reply).value_or(QString()), code);
        QVERIFY(!S3Helper::regionInReply(std::nullopt));
    }
};

QTEST_GUILESS_MAIN(S3HelperTest)
#include "tst_s3helper.moc"
