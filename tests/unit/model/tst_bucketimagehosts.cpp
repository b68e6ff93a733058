#include "MemoryCredentialStore.h"
#include "MemoryCredentials.h"
#include "RawArchiveRecord.h"

#include "model/hosts/AliOSSImageHost.h"
#include "model/hosts/QiniuImageHost.h"
#include "model/hosts/S3ImageHost.h"
#include "model/hosts/UpYunImageHost.h"
#include "model/settings/ServiceSettings.h"
#include "platform/AppConfig.h"

#include <QtTest>

using namespace lumo;
using lumo::test::RawArchiveRecord;

// The own fields of the four bucket records: the Qiniu endpoint cycle, the
// OSS service-host check and the decoding fallbacks of older archives.
class BucketImageHostsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        lumo::test::installMemoryCredentialStore();
        AppConfig::resetOverrides();
    }
    // Data functions run before init(), so no override may outlive its test.
    void cleanup() { AppConfig::resetOverrides(); }

    void qiniuDefaultEndpointIsTheFirstOfTheList()
    {
        const QStringList list = settings::defaultQiniuUploadHosts();
        QCOMPARE(list.size(), 4);
        for (const QString &endpoint : list) {
            QVERIFY2(endpoint.startsWith("https://") && endpoint.endsWith('/'), qPrintable(endpoint));
        }
        QCOMPARE(QiniuImageHost::defaultUploadHost(), list.first());
        QCOMPARE(QiniuImageHost().uploadHost, list.first());
        QCOMPARE(std::static_pointer_cast<QiniuImageHost>(QiniuImageHost().clone())->uploadHost, list.first());

        AppConfig::set(settings::QiniuUploadHostsKey, "https://one.test/ https://two.test/");
        QCOMPARE(QiniuImageHost::defaultUploadHost(), QStringLiteral("https://one.test/"));
    }

    void qiniuNextEndpoint_data()
    {
        QTest::addColumn<QStringList>("list");
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("next");
        const QString def = QiniuImageHost::defaultUploadHost();
        const QStringList abc {"https://a/", "https://b/", "https://c/"};
        QTest::newRow("middle") << abc << "https://a/"
                                << "https://b/";
        QTest::newRow("wraps round") << abc << "https://c/"
                                     << "https://a/";
        QTest::newRow("not in list") << abc << "https://x/" << def;
        QTest::newRow("exact match only") << abc << "https://A/" << def;
        QTest::newRow("trailing slash counts") << abc << "https://a" << def;
        QTest::newRow("empty list") << QStringList() << "https://a/" << def;
        QTest::newRow("one entry stays") << QStringList {"https://a/"} << "https://a/"
                                         << "https://a/";
        QTest::newRow("first of a doubled entry")
            << QStringList {"https://a/", "https://b/", "https://a/", "https://c/"} << "https://a/"
            << "https://b/";
    }
    void qiniuNextEndpoint()
    {
        QFETCH(QStringList, list);
        QFETCH(QString, current);
        QiniuImageHost host;
        host.uploadHost = current;
        host.useNextUploadHost(list);
        QTEST(host.uploadHost, "next");
    }

    void qiniuDecodedEndpoint_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QString>("decoded");
        const QString def = QiniuImageHost::defaultUploadHost();
        QTest::newRow("https kept") << QVariant("https://up.example/") << "https://up.example/";
        QTest::newRow("http") << QVariant("http://up.example/") << def;
        QTest::newRow("mixed-case http") << QVariant("HtTp://up.example/") << def;
        QTest::newRow("missing") << QVariant() << def;
        QTest::newRow("not a string") << QVariant(qint64(3)) << def;
    }
    void qiniuDecodedEndpoint()
    {
        QFETCH(QVariant, stored);
        QList<QPair<QString, QVariant>> values {{"ID", "Q"}, {"accessKey", "AK"}};
        if (stored.isValid())
            values.append({"uploadHost", stored});
        auto host = RawArchiveRecord::decode<QiniuImageHost>("QiniuImageHost", values);
        QVERIFY(host);
        QTEST(host->uploadHost, "decoded");
        QCOMPARE(host->accessKey, QStringLiteral("AK"));
    }

    void ossHostValidity_data()
    {
        QTest::addColumn<QString>("bucket");
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("valid");
        QTest::newRow("own bucket") << "pics"
                                    << "https://pics.oss-cn-hangzhou.aliyuncs.com" << true;
        QTest::newRow("dotted bucket part") << "my.pics"
                                            << "https://my.pics.oss-us-west-1.aliyuncs.com" << true;
        QTest::newRow("empty") << "pics"
                               << "" << false;
        QTest::newRow("other bucket") << "pics"
                                      << "https://pict.oss-cn-hangzhou.aliyuncs.com" << false;
        QTest::newRow("case differs") << "pics"
                                      << "https://Pics.oss-cn-hangzhou.aliyuncs.com" << false;
        QTest::newRow("plain http") << "pics"
                                    << "http://pics.oss-cn-hangzhou.aliyuncs.com" << false;
        QTest::newRow("region too short") << "pics"
                                          << "https://pics.oss-cn1.aliyuncs.com" << false;
        QTest::newRow("region of 5") << "pics"
                                     << "https://pics.oss-cn-hz.aliyuncs.com" << true;
        QTest::newRow("region of 25") << "pics"
                                      << "https://pics.oss-" + QString(25, 'r') + ".aliyuncs.com" << true;
        QTest::newRow("region too long") << "pics"
                                         << "https://pics.oss-" + QString(26, 'r') + ".aliyuncs.com" << false;
        QTest::newRow("other domain") << "pics"
                                      << "https://pics.oss-cn-hangzhou.example.com" << false;
        QTest::newRow("trailing text") << "pics"
                                       << "https://pics.oss-cn-hangzhou.aliyuncs.com/" << false;
    }
    void ossHostValidity()
    {
        QFETCH(QString, bucket);
        QFETCH(QString, host);
        AliOSSImageHost record;
        record.bucket = bucket;
        record.aliOSSHost = host;
        QTEST(record.isAliOSSHostValid(), "valid");
    }

    void ossServiceDomainIsASetting()
    {
        AppConfig::set(settings::OSSServiceDomainKey, "oss.test");
        AliOSSImageHost record;
        record.bucket = "pics";
        record.aliOSSHost = "https://pics.oss-local-1.oss.test";
        QVERIFY(record.isAliOSSHostValid());
        record.aliOSSHost = "https://pics.oss-cn-hangzhou.aliyuncs.com";
        QVERIFY(!record.isAliOSSHostValid());
    }

    void ossPlainHttpHostIsDroppedOnDecoding()
    {
        auto host = RawArchiveRecord::decode<AliOSSImageHost>(
            "AliOSSImageHost",
            {{"ID", "O"}, {"bucket", "pics"}, {"aliOSSHost", "HTTP://pics.oss-cn-hangzhou.aliyuncs.com"}});
        QVERIFY(host);
        QCOMPARE(host->aliOSSHost, QString());
        QVERIFY(!host->isAliOSSHostValid());
        auto kept = RawArchiveRecord::decode<AliOSSImageHost>(
            "AliOSSImageHost",
            {{"ID", "O"}, {"bucket", "pics"}, {"aliOSSHost", "https://pics.oss-cn-hangzhou.aliyuncs.com"}});
        QVERIFY(kept->isAliOSSHostValid());
    }

    void upYunOlderPathPrefixWins_data()
    {
        QTest::addColumn<QVariant>("pathPrefix");
        QTest::addColumn<QString>("keyPrefix");
        QTest::newRow("path prefix wins") << QVariant("old/path") << "old/path";
        QTest::newRow("not a string is ignored") << QVariant(true) << "new";
        QTest::newRow("absent") << QVariant() << "new";
    }
    void upYunOlderPathPrefixWins()
    {
        QFETCH(QVariant, pathPrefix);
        QList<QPair<QString, QVariant>> values {{"ID", "U"}, {"keyPrefix", "new"}, {"operatorName", "op"}};
        if (pathPrefix.isValid())
            values.append({"pathPrefix", pathPrefix});
        auto host = RawArchiveRecord::decode<UpYunImageHost>("UpYunImageHost", values);
        QVERIFY(host);
        QTEST(host->keyPrefix, "keyPrefix");
        QCOMPARE(host->operatorName, QStringLiteral("op"));
        // Never written back under the old key.
        const auto bytes = KeyedArchiver::archivedData(archiveValue(host));
        QVERIFY(bytes && !bytes->contains("pathPrefix"));
    }

    void ownFieldsTakePartInEquality()
    {
        QiniuImageHost a;
        auto b = std::static_pointer_cast<QiniuImageHost>(a.clone());
        QVERIFY(a.equal(*b));
        b->uploadHost = "https://other/";
        QVERIFY(!a.equal(*b));

        S3ImageHost s3;
        auto s3b = std::static_pointer_cast<S3ImageHost>(s3.clone());
        s3b->region = "us-east-1";
        QVERIFY(!s3.equal(*s3b));
        s3b->copyFrom(s3);
        QVERIFY(s3.equal(*s3b));
        s3b->secretKey = "x";
        QVERIFY(!s3.equal(*s3b));

        UpYunImageHost upyun;
        auto upyunb = std::static_pointer_cast<UpYunImageHost>(upyun.clone());
        upyunb->passwordMD5 = "d41d8cd98f00b204e9800998ecf8427e";
        QVERIFY(!upyun.equal(*upyunb));

        // Same identity and bucket fields, but another kind of bucket host.
        S3ImageHost asS3;
        asS3.copyFrom(a);
        QVERIFY(!a.equal(asS3));
    }
};

QTEST_GUILESS_MAIN(BucketImageHostsTest)
#include "tst_bucketimagehosts.moc"
