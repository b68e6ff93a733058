#include "MemoryCredentialStore.h"
#include "MemoryCredentials.h"
#include "RawArchiveRecord.h"

#include "model/hosts/AliOSSImageHost.h"
#include "model/hosts/FlickrImageHost.h"
#include "model/hosts/ImgurImageHost.h"
#include "model/hosts/QiniuImageHost.h"
#include "model/hosts/S3ImageHost.h"
#include "model/hosts/UpYunImageHost.h"
#include "model/hosts/WeiboImageHost.h"

#include <QRegularExpression>
#include <QtTest>

using namespace lumo;
using lumo::test::RawArchiveRecord;

using HostMaker = std::function<ImageHostPtr()>;
Q_DECLARE_METATYPE(HostMaker)

namespace {

ImageHostPtr builtInWeiboHost()
{
    return RawArchiveRecord::decode<ImageHost>(QStringLiteral("WeiboBuiltInImageHost"),
                                               {{QStringLiteral("ID"), QStringLiteral("built-in")}});
}

QByteArray archiveOf(const ImageHostList &hosts)
{
    QVariantList values;
    for (const ImageHostPtr &host : hosts)
        values.append(archiveValue(host));
    return KeyedArchiver::archivedData(values).value_or(QByteArray());
}

ImageHostList hostsOf(const QByteArray &bytes)
{
    ImageHostList hosts;
    const auto root = KeyedUnarchiver::unarchive(bytes);
    if (root) {
        for (const QVariant &value : root->toList())
            hosts.append(archivableCast<ImageHost>(value));
    }
    return hosts;
}

std::shared_ptr<QiniuImageHost> qiniuHost(const QString &id, const QString &title)
{
    auto host = std::make_shared<QiniuImageHost>(title);
    host->id = id;
    return host;
}

} // namespace

// What every kind of host has in common: identity, kind table, joining rules,
// copy, clone and equality, the list helpers and the archive.
class ImageHostTest : public QObject
{
    Q_OBJECT

    std::shared_ptr<MemoryCredentialStore> m_store;

private Q_SLOTS:
    void init() { m_store = lumo::test::installMemoryCredentialStore(); }

    void newHostHasFreshUuidAndNoTitle()
    {
        ImageHost a, b;
        static const QRegularExpression uuid(
            QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
        QVERIFY2(uuid.match(a.id).hasMatch(), qPrintable(a.id));
        QVERIFY(a.id != b.id);
        QCOMPARE(a.title, QString());
        QVERIFY(a.logo.isNull());
        QVERIFY(ImageHostWithBucket().logo.isNull());
        QCOMPARE(ImageHostWithBucket().filenameType, FilenameType::DateAndFilename());
    }

    void kindTable_data()
    {
        QTest::addColumn<HostMaker>("make");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<bool>("hasLogo");
        QTest::newRow("weibo") << HostMaker([] { return std::make_shared<WeiboImageHost>(); }) << "default"
                               << "DefaultImageHostIcon" << true;
        QTest::newRow("weibo built-in") << HostMaker(builtInWeiboHost) << "default"
                                        << "DefaultImageHostIcon" << true;
        QTest::newRow("qiniu") << HostMaker([] { return std::make_shared<QiniuImageHost>(); }) << "qiniu"
                               << "QiniuIcon" << true;
        QTest::newRow("upyun") << HostMaker([] { return std::make_shared<UpYunImageHost>(); }) << "upyun"
                               << "UpYunIcon" << true;
        QTest::newRow("alioss") << HostMaker([] { return std::make_shared<AliOSSImageHost>(); }) << "alioss"
                                << "AliOSSIcon" << true;
        QTest::newRow("imgur") << HostMaker([] { return ImgurImageHost::create(false); }) << "imgur"
                               << "ImgurIcon" << true;
        QTest::newRow("flickr") << HostMaker([] { return FlickrImageHost::create(false); }) << "flickr"
                                << "FlickrIcon" << true;
        QTest::newRow("s3") << HostMaker([] { return std::make_shared<S3ImageHost>(); }) << "s3"
                            << "S3Icon" << true;
        QTest::newRow("plain") << HostMaker([] { return std::make_shared<ImageHost>(); }) << ""
                               << "DefaultImageHostIcon" << false;
        QTest::newRow("plain bucket") << HostMaker([] { return std::make_shared<ImageHostWithBucket>(); }) << ""
                                      << "DefaultImageHostIcon" << false;
    }
    void kindTable()
    {
        QFETCH(HostMaker, make);
        QFETCH(QString, label);
        QFETCH(QString, icon);
        QFETCH(bool, hasLogo);
        const ImageHostPtr host = make();
        QVERIFY(host);
        QCOMPARE(host->label(), label);
        QCOMPARE(iconNameOfHost(*host), icon);
        QCOMPARE(!host->logo.isNull(), hasLogo);
    }

    void joiningRules_data()
    {
        QTest::addColumn<QString>("urlPrefix");
        QTest::addColumn<QString>("keyPrefix");
        QTest::addColumn<QString>("urlSuffix");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("objectKey");
        QTest::addColumn<QString>("link");
        QTest::newRow("all parts") << "P"
                                   << "photos"
                                   << "!small"
                                   << "2016-06-16-pic.jpg"
                                   << "photos/2016-06-16-pic.jpg"
                                   << "P/photos/2016-06-16-pic.jpg!small";
        QTest::newRow("parts with slashes") << "P/"
                                            << "photos/"
                                            << "!small"
                                            << "2016-06-16-pic.jpg"
                                            << "photos/2016-06-16-pic.jpg"
                                            << "P/photos/2016-06-16-pic.jpg!small";
        QTest::newRow("no prefixes") << ""
                                     << ""
                                     << ""
                                     << "x.jpg"
                                     << "x.jpg"
                                     << "x.jpg";
        QTest::newRow("empty key keeps no prefix") << "https://h"
                                                   << "a"
                                                   << ""
                                                   << ""
                                                   << ""
                                                   << "https://h/a/";
        QTest::newRow("doubled slash kept") << "https://h"
                                            << "a//"
                                            << ""
                                            << "x.jpg"
                                            << "a//x.jpg"
                                            << "https://h/a//x.jpg";
        QTest::newRow("leading slash doubles") << "https://h"
                                               << "/a"
                                               << ""
                                               << "x.jpg"
                                               << "/a/x.jpg"
                                               << "https://h//a/x.jpg";
        QTest::newRow("no encoding") << "h.example"
                                     << ""
                                     << ""
                                     << "a b.jpg"
                                     << "a b.jpg"
                                     << "h.example/a b.jpg";
    }
    void joiningRules()
    {
        QFETCH(QString, urlPrefix);
        QFETCH(QString, keyPrefix);
        QFETCH(QString, urlSuffix);
        QFETCH(QString, key);
        ImageHostWithBucket host;
        host.urlPrefix = urlPrefix;
        host.keyPrefix = keyPrefix;
        host.urlSuffix = urlSuffix;
        QTEST(host.getKeyWithPrefix(key), "objectKey");
        QTEST(host.combineFileURL(key), "link");
    }

    void equalityIsDecidedByTheReceiversClass()
    {
        auto qiniu = qiniuHost("ID-1", "mine");
        ImageHost plain;
        plain.copyFrom(*qiniu);
        QVERIFY(plain.equal(*qiniu));
        QVERIFY(!qiniu->equal(plain));

        // Equal rule text is enough; the rule objects may differ.
        auto other = std::static_pointer_cast<QiniuImageHost>(qiniu->clone());
        qiniu->filenameType = std::make_shared<FilenameType>("a", "Random", "b");
        other->filenameType = std::make_shared<FilenameType>("c", "Random", "d");
        QVERIFY(qiniu->equal(*other));
        other->filenameType = FilenameType::OnlyFilename();
        QVERIFY(!qiniu->equal(*other));

        QVERIFY(!std::make_shared<WeiboImageHost>()->equal(*std::make_shared<S3ImageHost>()));
    }

    void cloneKeepsClassIdentityAndSharesTheRule_data()
    {
        QTest::addColumn<HostMaker>("make");
        QTest::newRow("bucket") << HostMaker([] { return std::make_shared<ImageHostWithBucket>(); });
        QTest::newRow("qiniu") << HostMaker([] { return std::make_shared<QiniuImageHost>(); });
        QTest::newRow("upyun") << HostMaker([] { return std::make_shared<UpYunImageHost>(); });
        QTest::newRow("alioss") << HostMaker([] { return std::make_shared<AliOSSImageHost>(); });
        QTest::newRow("s3") << HostMaker([] { return std::make_shared<S3ImageHost>(); });
    }
    void cloneKeepsClassIdentityAndSharesTheRule()
    {
        QFETCH(HostMaker, make);
        auto source = std::dynamic_pointer_cast<ImageHostWithBucket>(make());
        source->title = "t";
        source->bucket = "b";
        source->urlPrefix = "https://u";
        source->keyPrefix = "k";
        source->urlSuffix = "!s";
        source->filenameType = FilenameType::Random();

        auto clone = std::dynamic_pointer_cast<ImageHostWithBucket>(source->clone());
        QVERIFY(clone);
        QCOMPARE(typeid(*clone).name(), typeid(*source).name());
        QCOMPARE(clone->id, source->id);
        QVERIFY(clone->equal(*source));
        QCOMPARE(clone->filenameType, source->filenameType);
        QCOMPARE(clone->logo.isNull(), source->logo.isNull());

        clone->bucket = "changed";
        QCOMPARE(source->bucket, QStringLiteral("b"));
        QVERIFY(!clone->equal(*source));
    }

    void copyFromAHostWithoutBucketTakesOnlyIdentity()
    {
        S3ImageHost s3;
        s3.bucket = "kept";
        s3.region = "eu-west-1";
        auto weibo = std::make_shared<WeiboImageHost>();
        s3.copyFrom(*weibo);
        QCOMPARE(s3.id, weibo->id);
        QCOMPARE(s3.title, weibo->title);
        QCOMPARE(s3.bucket, QStringLiteral("kept"));
        QCOMPARE(s3.region, QStringLiteral("eu-west-1"));

        // A bucket host of another class gives its bucket fields but not its own.
        QiniuImageHost qiniu;
        qiniu.bucket = "from-qiniu";
        qiniu.accessKey = "AK";
        s3.copyFrom(qiniu);
        QCOMPARE(s3.bucket, QStringLiteral("from-qiniu"));
        QCOMPARE(s3.accessKey, QString());
    }

    void listHelpers()
    {
        ImageHostList empty;
        QVERIFY(isImageHostListEqual(empty, {}));
        QVERIFY(!indexOfImageHost(ImageHost(), empty));

        auto a = qiniuHost("A", "a");
        auto b = std::make_shared<WeiboImageHost>();
        auto c = std::make_shared<S3ImageHost>("c");
        const ImageHostList hosts {a, b, c};
        const ImageHostList copies = cloneImageHostList(hosts);
        QCOMPARE(copies.size(), 3);
        for (int i = 0; i < 3; ++i) {
            QVERIFY(copies[i] != hosts[i]);
            QCOMPARE(typeid(*copies[i]).name(), typeid(*hosts[i]).name());
        }
        QVERIFY(isImageHostListEqual(hosts, copies));
        QVERIFY(!isImageHostListEqual(hosts, {c, b, a}));
        QVERIFY(!isImageHostListEqual(hosts, {a, b}));

        QCOMPARE(indexOfImageHost(*c, copies), std::optional<qsizetype>(2));
        // A plain host with a's identity finds the Qiniu copy; the given host's class decides.
        ImageHost plain;
        plain.copyFrom(*a);
        QCOMPARE(indexOfImageHost(plain, copies), std::optional<qsizetype>(0));
        copies[0]->title = "edited";
        QVERIFY(!isImageHostListEqual(hosts, copies));
        QVERIFY(!indexOfImageHost(*a, copies));
    }

    void hostTypeRawValues()
    {
        for (auto type : {ImageHostType::None, ImageHostType::Default, ImageHostType::Qiniu, ImageHostType::UpYun,
                          ImageHostType::AliOSS, ImageHostType::Imgur, ImageHostType::Flickr, ImageHostType::S3})
            QCOMPARE(imageHostTypeFromRawValue(rawValue(type)), std::optional(type));
        QCOMPARE(rawValue(ImageHostType::AliOSS), QStringLiteral("AliOSS"));
        QVERIFY(!imageHostTypeFromRawValue("qiniu"));
    }

    // Every kind round-trips through one archive, named "Lumo." + class, and
    // the archive bytes hold none of the credential texts.
    void archiveRoundTripKeepsSecretsOutOfTheBytes()
    {
        auto qiniu = qiniuHost("QID", "Qiniu host");
        qiniu->bucket = "bkt";
        qiniu->urlPrefix = "https://cdn.example";
        qiniu->keyPrefix = "img";
        qiniu->urlSuffix = "!w";
        qiniu->filenameType = FilenameType::Random();
        qiniu->accessKey = "qiniu-access";
        qiniu->secretKey = "qiniu-secret-1";
        auto upyun = std::make_shared<UpYunImageHost>("UpYun host");
        upyun->operatorName = "op";
        upyun->passwordMD5 = "upyun-md5-secret";
        auto oss = std::make_shared<AliOSSImageHost>("OSS");
        oss->aliOSSHost = "https://bkt.oss-cn-hangzhou.aliyuncs.com";
        oss->accessKey = "oss-access";
        oss->secretKey = "oss-secret-2";
        auto s3 = std::make_shared<S3ImageHost>("S3");
        s3->region = "eu-west-1";
        s3->accessKey = "s3-access";
        s3->secretKey = "s3-secret-3";
        auto weibo = std::make_shared<WeiboImageHost>();
        weibo->cookieValue = "weibo-cookie-4";
        weibo->cookieDeadlineTimeInterval = 1.9e9;
        auto imgur = ImgurImageHost::create(false);
        imgur->appKeyInitialized = true;
        imgur->imgurClientId = "imgur-client";
        imgur->imgurClientSecret = "imgur-client-secret-5";
        imgur->accessToken = "imgur-access-6";
        imgur->refreshToken = "imgur-refresh-7";
        imgur->expireTimeInterval = 1234.5;
        imgur->username = "iu";
        imgur->albumList = {std::make_shared<Album>("A1", "a1")};
        imgur->selectedAlbumId = "a1";
        auto flickr = FlickrImageHost::create(false);
        flickr->appKeyInitialized = true;
        flickr->appKey = "flickr-key";
        flickr->appSecret = "flickr-app-secret-8";
        flickr->accessToken = "flickr-access-9";
        flickr->accessTokenSecret = "flickr-token-secret-10";
        flickr->userNSID = "1@N0";
        flickr->username = "fu";
        flickr->albumList = {std::make_shared<Album>("F1", "f1"), std::make_shared<Album>("F2", "f2")};
        flickr->selectedAlbumId = "f2";
        QImage avatar(4, 4, QImage::Format_ARGB32);
        avatar.fill(Qt::red);
        flickr->setAvatar(avatar);

        const ImageHostList hosts {qiniu, upyun, oss, s3, weibo, imgur, flickr};
        const QByteArray bytes = archiveOf(hosts);
        QVERIFY(!bytes.isEmpty());

        const QStringList secrets {"qiniu-secret-1",  "upyun-md5-secret",      "oss-secret-2",
                                   "s3-secret-3",     "weibo-cookie-4",        "imgur-client-secret-5",
                                   "imgur-access-6",  "imgur-refresh-7",       "flickr-app-secret-8",
                                   "flickr-access-9", "flickr-token-secret-10"};
        for (const QString &secret : secrets)
            QVERIFY2(!bytes.contains(secret.toUtf8()), qPrintable(secret));
        for (const char *name : {"Lumo.QiniuImageHost", "Lumo.UpYunImageHost", "Lumo.AliOSSImageHost",
                                 "Lumo.S3ImageHost", "Lumo.WeiboImageHost", "Lumo.ImgurImageHost",
                                 "Lumo.FlickrImageHost", "Lumo.Album", "Lumo.FilenameType", "Lumo.ImageHostWithBucket"})
            QVERIFY2(bytes.contains(name), name);
        QVERIFY(bytes.contains("qiniu-access"));
        QCOMPARE(m_store->items().at({qiniu->id, "secretKey"}), QStringLiteral("qiniu-secret-1"));
        QCOMPARE(m_store->items().at({upyun->id, "passwordMD5"}), QStringLiteral("upyun-md5-secret"));
        QCOMPARE(m_store->items().at({weibo->id, "cookieValue"}), QStringLiteral("weibo-cookie-4"));
        QCOMPARE(m_store->items().at({flickr->id, "accessTokenSecret"}), QStringLiteral("flickr-token-secret-10"));

        // A fresh run reads the items back from the store, not from a cache.
        credentials::clearCache();
        const ImageHostList decoded = hostsOf(bytes);
        QCOMPARE(decoded.size(), hosts.size());
        for (int i = 0; i < hosts.size(); ++i) {
            QVERIFY2(decoded[i], qPrintable(hosts[i]->label()));
            QCOMPARE(typeid(*decoded[i]).name(), typeid(*hosts[i]).name());
            QVERIFY2(decoded[i]->equal(*hosts[i]), qPrintable(hosts[i]->label()));
            QVERIFY(!decoded[i]->logo.isNull());
        }
        auto decodedQiniu = std::static_pointer_cast<QiniuImageHost>(decoded[0]);
        QCOMPARE(decodedQiniu->filenameType->type, FilenameType::Random()->type);
        auto decodedWeibo = std::static_pointer_cast<WeiboImageHost>(decoded[4]);
        QCOMPARE(decodedWeibo->cookieValue, QStringLiteral("weibo-cookie-4"));
        QCOMPARE(decodedWeibo->cookieDeadlineTimeInterval, 1.9e9);
        auto decodedImgur = std::static_pointer_cast<ImgurImageHost>(decoded[5]);
        QVERIFY(decodedImgur->appKeyInitialized);
        auto decodedFlickr = std::static_pointer_cast<FlickrImageHost>(decoded[6]);
        QCOMPARE(decodedFlickr->avatar().pixelColor(1, 1), QColor(Qt::red));
        QVERIFY(decodedFlickr->appKeyInitialized);
    }

    void secretInAnOlderArchiveMovesToTheStoreOnTheNextWrite()
    {
        const QByteArray old = RawArchiveRecord::archive(
            "S3ImageHost", {{"ID", "OLD-S3"}, {"Title", "old"}, {"accessKey", "AK"}, {"secretKey", "plain-secret"}});
        auto host = KeyedUnarchiver::unarchiveObject<S3ImageHost>(old);
        QVERIFY(host);
        QCOMPARE(host->secretKey, QStringLiteral("plain-secret"));
        QCOMPARE(host->accessKey, QStringLiteral("AK"));

        const QByteArray rewritten = archiveOf({host});
        QVERIFY(!rewritten.contains("plain-secret"));
        QCOMPARE(m_store->items().at({"OLD-S3", "secretKey"}), QStringLiteral("plain-secret"));
    }

    void clonesShareItemsAndOtherHostsKeepTheirOwn()
    {
        auto a = std::make_shared<AliOSSImageHost>();
        a->secretKey = "secret-a";
        auto b = std::make_shared<AliOSSImageHost>();
        b->secretKey = "secret-b";
        auto clone = std::static_pointer_cast<AliOSSImageHost>(a->clone());
        clone->secretKey = "secret-a2";
        archiveOf({a, b});
        QCOMPARE(m_store->items().at({a->id, "secretKey"}), QStringLiteral("secret-a"));
        QCOMPARE(m_store->items().at({b->id, "secretKey"}), QStringLiteral("secret-b"));
        archiveOf({clone});
        QCOMPARE(m_store->items().at({a->id, "secretKey"}), QStringLiteral("secret-a2"));
    }

    void decodingWithoutUsableIdGivesFreshIds()
    {
        const QByteArray bytes
            = RawArchiveRecord::archive("QiniuImageHost", {{"ID", 5}, {"Title", 7}, {"bucket", "b"}});
        auto first = KeyedUnarchiver::unarchiveObject<QiniuImageHost>(bytes);
        auto second = KeyedUnarchiver::unarchiveObject<QiniuImageHost>(bytes);
        QVERIFY(first && second);
        QCOMPARE(first->id.size(), 36);
        QVERIFY(first->id != second->id);
        QVERIFY(!first->equal(*second));
        QCOMPARE(first->title, QString());
        QCOMPARE(first->bucket, QStringLiteral("b"));
        // Missing bucket fields take the new-host values, the rule included.
        QCOMPARE(first->urlPrefix, QString());
        QCOMPARE(first->filenameType, FilenameType::DateAndFilename());
    }
};

QTEST_GUILESS_MAIN(ImageHostTest)
#include "tst_imagehost.moc"
