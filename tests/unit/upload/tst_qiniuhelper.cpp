#include "model/hosts/QiniuImageHost.h"
#include "model/settings/PreferenceManager.h"
#include "platform/Crypto.h"
#include "upload/qiniu/QiniuHelper.h"

#include <QFile>
#include <QTest>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

using namespace lumo;

namespace {

QString str(const nlohmann::json &value)
{
    return QString::fromStdString(value.get<std::string>());
}

nlohmann::json loadVectors()
{
    QFile file(QStringLiteral(LUMO_TEST_DATA_DIR "/qiniu_vectors.json"));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("qiniu_vectors.json is missing");
    const QByteArray bytes = file.readAll();
    return nlohmann::json::parse(bytes.begin(), bytes.end());
}

} // namespace

class TestQiniuHelper : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Tokens made by the service's own SDK (tests/servers/vectors/make_qiniu_vectors.js)
    // for fixed keys, buckets and clock readings. The SDK writes its policy as
    // {"scope":…,"deadline":…} with JSON.stringify, the same member order and
    // compact form as ours, so the whole token must agree byte for byte. The
    // buckets include quotes, backslashes, control characters and an attempt to
    // smuggle a second deadline into the policy.
    void tokensMatchTheServiceSdk_data()
    {
        QTest::addColumn<QString>("accessKey");
        QTest::addColumn<QString>("secretKey");
        QTest::addColumn<QString>("bucket");
        QTest::addColumn<double>("now");
        QTest::addColumn<qulonglong>("deadline");
        QTest::addColumn<QByteArray>("policy");
        QTest::addColumn<QString>("token");
        const nlohmann::json vectors = loadVectors();
        QVERIFY(vectors.at("vectors").size() >= 8);
        int n = 0;
        for (const auto &v : vectors.at("vectors")) {
            const std::string policy = v.at("policy").get<std::string>();
            QTest::addRow("vector %d", n++) << str(v.at("accessKey")) << str(v.at("secretKey")) << str(v.at("bucket"))
                                            << v.at("now").get<double>() << qulonglong(v.at("deadline").get<quint64>())
                                            << QByteArray::fromStdString(policy) << str(v.at("token"));
        }
    }
    void tokensMatchTheServiceSdk()
    {
        QFETCH(QString, accessKey);
        QFETCH(QString, secretKey);
        QFETCH(QString, bucket);
        QFETCH(double, now);
        QFETCH(qulonglong, deadline);
        QFETCH(QByteArray, policy);
        QFETCH(QString, token);

        QiniuImageHost host;
        host.accessKey = accessKey;
        host.secretKey = secretKey;
        host.bucket = bucket;
        QCOMPARE(QiniuHelper::deadlineAt(now), deadline);
        QCOMPARE(QiniuHelper::makePutPolicy(bucket, deadline), policy);
        QCOMPARE(QiniuHelper::createUploadToken(host, now), token);

        // Whatever the bucket holds, the policy stays one object of two members.
        const auto parsed = nlohmann::json::parse(policy.begin(), policy.end());
        QCOMPARE(parsed.size(), size_t(2));
        QCOMPARE(str(parsed.at("scope")), bucket);
        QCOMPARE(parsed.at("deadline").get<quint64>(), quint64(deadline));
    }

    // The token's parts as the service reads them, recomputed from the
    // published scheme rather than through the helper's own functions.
    void tokenPartsFollowThePublishedScheme()
    {
        QiniuImageHost host;
        host.accessKey = QStringLiteral("access");
        host.secretKey = QStringLiteral("secret?>~");
        host.bucket = QStringLiteral("b>?>~");
        const QString token = QiniuHelper::createUploadToken(host, 1000.5);
        const QStringList parts = token.split(QLatin1Char(':'));
        QCOMPARE(parts.size(), 3);
        QCOMPARE(parts[0], host.accessKey);
        const QByteArray policy = QByteArray::fromBase64(parts[2].toLatin1(), QByteArray::Base64UrlEncoding);
        QCOMPARE(policy, QByteArray(R"({"scope":"b>?>~","deadline":605800})"));
        QVERIFY(!parts[1].contains(QLatin1Char('+')) && !parts[1].contains(QLatin1Char('/')));
        QVERIFY(!parts[2].contains(QLatin1Char('+')) && !parts[2].contains(QLatin1Char('/')));
        QCOMPARE(QByteArray::fromBase64(parts[1].toLatin1(), QByteArray::Base64UrlEncoding),
                 crypto::hmacSha1(QByteArrayLiteral("secret?>~"), parts[2].toLatin1()));
    }

    void deadlines_data()
    {
        QTest::addColumn<double>("now");
        QTest::addColumn<qulonglong>("deadline");
        QTest::newRow("whole") << 1700000000.0 << 1700604800ull;
        QTest::newRow("fraction dropped") << 1700000000.999 << 1700604800ull;
        QTest::newRow("epoch") << 0.0 << 604800ull;
        QTest::newRow("before 1970 but in range") << -4800.5 << 599999ull;
        QTest::newRow("far before 1970") << -1e12 << 0ull;
        QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN() << 0ull;
    }
    void deadlines()
    {
        QFETCH(double, now);
        QFETCH(qulonglong, deadline);
        QCOMPARE(QiniuHelper::deadlineAt(now), deadline);
    }

    void tokenWithoutClockIsValidForSevenDays()
    {
        QiniuImageHost host;
        host.bucket = QStringLiteral("b");
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        const QString token = QiniuHelper::createUploadToken(host);
        const qint64 after = QDateTime::currentSecsSinceEpoch();
        const QByteArray policy
            = QByteArray::fromBase64(token.section(QLatin1Char(':'), 2).toLatin1(), QByteArray::Base64UrlEncoding);
        const auto deadline = nlohmann::json::parse(policy.begin(), policy.end()).at("deadline").get<qint64>();
        QVERIFY(deadline >= before + 604800 && deadline <= after + 604800);
    }

    // The key server's endpoint list lands in the store; absent or empty lists
    // leave it, and the host's rotation reads the stored list.
    void endpointListIsStoredAndRotatedOver()
    {
        PreferenceManager &store = sharedPreferenceManager();
        const QStringList fetched {QStringLiteral("https://a.example/"), QStringLiteral("https://b.example/"),
                                   QStringLiteral("https://c.example/")};
        QiniuHelper::saveQiniuUploadHostList(fetched);
        QCOMPARE(store.qiniuUploadHostList(), fetched);
        QiniuHelper::saveQiniuUploadHostList(std::nullopt);
        QiniuHelper::saveQiniuUploadHostList(QStringList {});
        QCOMPARE(store.qiniuUploadHostList(), fetched);

        QiniuImageHost host;
        host.uploadHost = fetched[2];
        host.useNextUploadHost();
        QCOMPARE(host.uploadHost, fetched[0]);
        host.useNextUploadHost();
        QCOMPARE(host.uploadHost, fetched[1]);
        host.uploadHost = QStringLiteral("https://elsewhere.example/");
        host.useNextUploadHost();
        QCOMPARE(host.uploadHost, QiniuImageHost::defaultUploadHost());
    }
};

QTEST_GUILESS_MAIN(TestQiniuHelper)
#include "tst_qiniuhelper.moc"
