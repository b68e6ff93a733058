#include "model/hosts/AliOSSImageHost.h"
#include "model/settings/ServiceSettings.h"
#include "platform/AppConfig.h"
#include "upload/HttpDate.h"
#include "upload/oss/AliOSSHelper.h"

#include <QFile>
#include <QTimeZone>
#include <QtTest>

#include <nlohmann/json.hpp>

using namespace lumo;

namespace {

QString str(const nlohmann::json &value)
{
    return QString::fromStdString(value.get<std::string>());
}

HttpFields fields(const nlohmann::json &object)
{
    HttpFields out;
    for (const auto &[name, value] : object.items())
        out << qMakePair(QString::fromStdString(name), str(value));
    return out;
}

const nlohmann::json &vectors()
{
    static const nlohmann::json data = [] {
        QFile file(QStringLiteral(LUMO_TEST_DATA_DIR "/oss_vectors.json"));
        if (!file.open(QIODevice::ReadOnly))
            qFatal("oss_vectors.json is missing");
        return nlohmann::json::parse(file.readAll().toStdString());
    }();
    return data;
}

AliOSSImageHost host(const QString &bucket = QStringLiteral("photos"))
{
    AliOSSImageHost h;
    h.bucket = bucket;
    h.accessKey = QStringLiteral("AK-test");
    h.secretKey = QStringLiteral("SK-test");
    h.aliOSSHost = QStringLiteral("https://") + bucket + QStringLiteral(".oss-cn-beijing.aliyuncs.com");
    return h;
}

const QDateTime fixedTime = QDateTime(QDate(2024, 3, 5), QTime(7, 8, 9), QTimeZone::utc());
const QString fixedDate = QStringLiteral("Tue, 05 Mar 2024 07:08:09 GMT");

QString header(const HttpFields &headers, const QString &name)
{
    for (const auto &[n, v] : headers)
        if (n == name)
            return v;
    return QStringLiteral("<absent>");
}

QStringList headerNames(const HttpFields &headers)
{
    QStringList names;
    for (const auto &field : headers)
        names << field.first;
    return names;
}

// The authorization a request should carry for the given string to sign.
QString expectedAuthorization(const AliOSSImageHost &h, const QString &stringToSign)
{
    return QStringLiteral("OSS ") + h.accessKey + QLatin1Char(':') + AliOSSHelper::signature(h.secretKey, stringToSign);
}

} // namespace

class TestAliOSSHelper : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void sdkVectors_data()
    {
        QTest::addColumn<int>("index");
        const auto &list = vectors()["vectors"];
        for (size_t i = 0; i < list.size(); ++i)
            QTest::newRow(list[i]["name"].get<std::string>().c_str()) << int(i);
    }

    // The signatures agree with those of the service's own SDK.
    void sdkVectors()
    {
        QFETCH(int, index);
        const auto &v = vectors()["vectors"][size_t(index)];
        AliOSSImageHost h;
        h.accessKey = str(vectors()["accessKeyId"]);
        h.secretKey = str(vectors()["accessKeySecret"]);
        h.bucket = str(v["bucket"]);
        const auto method = httpMethodFromRaw(str(v["method"]));
        QVERIFY(method);
        const QDateTime time = QDateTime::fromSecsSinceEpoch(v["unixTime"].get<qint64>(), QTimeZone::utc());

        QCOMPARE(lumo::httpDate(time), str(v["date"]));
        const QString resource
            = AliOSSHelper::canonicalizedResource(h.bucket, str(v["key"]), fields(v["subresources"]));
        QCOMPARE(resource, str(v["resource"]));
        const QString ossHeaders = AliOSSHelper::canonicalizedOSSHeaders(fields(v["ossHeaders"]));
        QCOMPARE(AliOSSHelper::stringToSign(*method, str(v["contentMD5"]), str(v["contentType"]), str(v["date"]),
                                            ossHeaders, resource),
                 str(v["stringToSign"]));

        const AliOSSSignature signature
            = AliOSSHelper::sign(h, *method, str(v["contentMD5"]), str(v["contentType"]), ossHeaders, resource, time);
        QCOMPARE(signature.date, str(v["date"]));
        QCOMPARE(signature.authorization, str(v["authorization"]));
        const QString part = signature.authorization.section(QLatin1Char(':'), 1);
        QCOMPARE(part.size(), 28);
        QVERIFY(part.endsWith(QLatin1Char('=')) && !part.endsWith(QLatin1String("==")));
    }

    void locationQuery()
    {
        const AliOSSImageHost h = host(QStringLiteral("b"));
        const AliOSSRequest r = AliOSSHelper::buildRequest(h, AliOSSRequestType::getBucketLocation, QString(),
                                                           std::nullopt, QString(), fixedTime);
        QCOMPARE(r.method, HttpMethod::Get);
        QCOMPARE(r.url, QStringLiteral("https://b.oss-cn-hangzhou.aliyuncs.com/?location"));
        QCOMPARE(headerNames(r.headers), (QStringList {QStringLiteral("Date"), QStringLiteral("Authorization")}));
        QCOMPARE(header(r.headers, QStringLiteral("Date")), fixedDate);
        QCOMPARE(header(r.headers, QStringLiteral("Authorization")),
                 expectedAuthorization(h, QStringLiteral("GET\n\n\n") + fixedDate + QStringLiteral("\n/b/?location")));
    }

    void objectRequests_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("urlPath");
        QTest::newRow("plain") << "img/a.png"
                               << "/img/a.png";
        QTest::newRow("space") << "img/a b.png"
                               << "/img/a%20b.png";
        QTest::newRow("non-ASCII") << QStringLiteral("图/ü.png") << "/%E5%9B%BE/%C3%BC.png";
        QTest::newRow("reserved") << "a+b&c=d#?.png"
                                  << "/a%2Bb%26c%3Dd%23%3F.png";
        QTest::newRow("empty") << ""
                               << "/";
    }

    // Keys go URL-encoded into the URL and with their own characters into the signature.
    void objectRequests()
    {
        QFETCH(QString, key);
        QFETCH(QString, urlPath);
        const AliOSSImageHost h = host();
        const QString base = QStringLiteral("https://photos.oss-cn-beijing.aliyuncs.com");

        const AliOSSRequest probe
            = AliOSSHelper::buildRequest(h, AliOSSRequestType::headObject, key, std::nullopt, QString(), fixedTime);
        QCOMPARE(probe.method, HttpMethod::Head);
        QCOMPARE(probe.url, base + urlPath);
        QCOMPARE(headerNames(probe.headers), (QStringList {QStringLiteral("Date"), QStringLiteral("Authorization")}));
        QCOMPARE(
            header(probe.headers, QStringLiteral("Authorization")),
            expectedAuthorization(h, QStringLiteral("HEAD\n\n\n") + fixedDate + QStringLiteral("\n/photos/") + key));

        const QByteArray body("\x89PNG\r\n\x1a\n0123456789", 18);
        const AliOSSRequest upload = AliOSSHelper::buildRequest(h, AliOSSRequestType::upload, key, body,
                                                                QStringLiteral("image/png"), fixedTime);
        QCOMPARE(upload.method, HttpMethod::Put);
        QCOMPARE(upload.url, base + urlPath);
        QCOMPARE(
            headerNames(upload.headers),
            (QStringList {QStringLiteral("Content-Type"), QStringLiteral("Content-Length"),
                          QStringLiteral("Cache-Control"), QStringLiteral("Date"), QStringLiteral("Authorization")}));
        QCOMPARE(header(upload.headers, QStringLiteral("Content-Type")), QStringLiteral("image/png"));
        QCOMPARE(header(upload.headers, QStringLiteral("Content-Length")), QStringLiteral("18"));
        QCOMPARE(header(upload.headers, QStringLiteral("Cache-Control")), QStringLiteral("max-age=604800"));
        QCOMPARE(header(upload.headers, QStringLiteral("Date")), fixedDate);
        QCOMPARE(header(upload.headers, QStringLiteral("Authorization")),
                 expectedAuthorization(
                     h, QStringLiteral("PUT\n\nimage/png\n") + fixedDate + QStringLiteral("\n/photos/") + key));
    }

    void serviceHostWithOrWithoutSlash()
    {
        AliOSSImageHost h = host();
        const QString plain = AliOSSHelper::buildRequest(h, AliOSSRequestType::headObject, QStringLiteral("k.png"),
                                                         std::nullopt, QString())
                                  .url;
        h.aliOSSHost += QLatin1Char('/');
        const QString slashed = AliOSSHelper::buildRequest(h, AliOSSRequestType::headObject, QStringLiteral("k.png"),
                                                           std::nullopt, QString())
                                    .url;
        QCOMPARE(plain, QStringLiteral("https://photos.oss-cn-beijing.aliyuncs.com/k.png"));
        QCOMPARE(slashed, plain);
    }

    // RFC 7231 dates: English names and GMT, whatever the locale and the instant's zone.
    void httpDate_data()
    {
        QTest::addColumn<QDateTime>("time");
        QTest::addColumn<QString>("expected");
        QTest::newRow("UTC") << fixedTime << fixedDate;
        QTest::newRow("offset zone") << QDateTime(QDate(2024, 3, 5), QTime(1, 8, 9), QTimeZone(-6 * 3600)) << fixedDate;
        QTest::newRow("named zone across midnight")
            << QDateTime(QDate(2024, 1, 1), QTime(8, 30), QTimeZone("Asia/Shanghai"))
            << "Mon, 01 Jan 2024 00:30:00 GMT";
        QTest::newRow("single digit day")
            << QDateTime(QDate(1999, 12, 9), QTime(23, 59, 59), QTimeZone::utc()) << "Thu, 09 Dec 1999 23:59:59 GMT";
    }

    void httpDate()
    {
        QFETCH(QDateTime, time);
        QFETCH(QString, expected);
        const QLocale saved;
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        const QString text = lumo::httpDate(time);
        QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
        const QString again = lumo::httpDate(time);
        QLocale::setDefault(saved);
        QCOMPARE(text, expected);
        QCOMPARE(again, expected);
    }

    void canonicalizedOSSHeaders_data()
    {
        QTest::addColumn<HttpFields>("headers");
        QTest::addColumn<QString>("expected");
        QTest::newRow("none") << HttpFields {{"Content-Type", "image/png"}, {"Date", "x"}} << "";
        QTest::newRow("sorted, lower-cased, trimmed")
            << HttpFields {{"X-OSS-Meta-B", " 2 "}, {"x-oss-meta-a", "1"}, {"Cache-Control", "no"}}
            << "x-oss-meta-a:1\nx-oss-meta-b:2\n";
        QTest::newRow("one name twice") << HttpFields {{"x-oss-meta-a", "1"}, {"X-Oss-Meta-A", "2"}}
                                        << "x-oss-meta-a:1,2\n";
    }

    void canonicalizedOSSHeaders()
    {
        QFETCH(HttpFields, headers);
        QFETCH(QString, expected);
        QCOMPARE(AliOSSHelper::canonicalizedOSSHeaders(headers), expected);
    }

    void locationEndpointIsASetting()
    {
        AppConfig::set(settings::OSSLocationEndpointKey, QStringLiteral("oss-cn-hangzhou.oss.test"));
        const QString url = AliOSSHelper::buildRequest(host(QStringLiteral("b")), AliOSSRequestType::getBucketLocation,
                                                       QString(), std::nullopt, QString())
                                .url;
        AppConfig::resetOverrides();
        QCOMPARE(url, QStringLiteral("https://b.oss-cn-hangzhou.oss.test/?location"));
    }
};

QTEST_GUILESS_MAIN(TestAliOSSHelper)
#include "tst_aliosshelper.moc"
