// The Image Host pane's pure parts: the field rules, the three-way merge that
// keeps discovered values on Apply, the list model's moves and drags, and the
// advanced settings sheet.

#include "MemoryCredentials.h"
#include "model/Constants.h"
#include "model/hosts/ImgurImageHost.h"
#include "model/hosts/QiniuImageHost.h"
#include "model/hosts/S3ImageHost.h"
#include "model/hosts/UpYunImageHost.h"
#include "model/hosts/WeiboImageHost.h"
#include "model/settings/ServiceSettings.h"
#include "platform/AppConfig.h"
#include "preferences/imagehost/ImageHostAdvancedWindowController.h"
#include "preferences/imagehost/ImageHostFieldRules.h"
#include "preferences/imagehost/ImageHostListModel.h"
#include "preferences/imagehost/ImageHostMerge.h"

#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

using namespace lumo;

namespace {

std::shared_ptr<S3ImageHost> s3Host(const QString &id)
{
    auto host = std::make_shared<S3ImageHost>(QStringLiteral("S3 ") + id);
    host->id = id;
    host->bucket = QStringLiteral("pics");
    host->accessKey = QStringLiteral("AK");
    host->secretKey = QStringLiteral("SK");
    return host;
}

QStringList idsOf(const ImageHostList &hosts)
{
    QStringList ids;
    for (const ImageHostPtr &host : hosts)
        ids << host->id;
    return ids;
}

} // namespace

Q_DECLARE_METATYPE(lumo::FilenameTypePtr)

class ImageHostRulesTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        test::installMemoryCredentialStore();
        AppConfig::set(settings::S3ServiceDomainKey, QStringLiteral("s3.amazonaws.com"));
        AppConfig::set(settings::UpYunBucketDomainKey, QStringLiteral("test.upcdn.net"));
    }

    void keyPrefix_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("stored");
        QTest::newRow("spaces and slashes") << " /sub/dir/ "
                                            << "sub/dir";
        QTest::newRow("single slash") << "/"
                                      << "";
        QTest::newRow("one slash each side only") << "//a//"
                                                  << "/a/";
        QTest::newRow("plain") << "img"
                               << "img";
    }
    void keyPrefix()
    {
        QFETCH(QString, typed);
        QFETCH(QString, stored);
        QCOMPARE(ImageHostFieldRules::formattedKeyPrefix(typed), stored);
    }

    void urlPrefix_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("stored");
        QTest::newRow("bare host with slash") << "cdn.example.com/"
                                              << "http://cdn.example.com";
        QTest::newRow("scheme-relative") << "//cdn.example.com"
                                         << "//cdn.example.com";
        QTest::newRow("capital scheme") << "HTTPS://cdn.example.com"
                                        << "HTTPS://cdn.example.com";
        QTest::newRow("trimmed") << "  https://a.example/  "
                                 << "https://a.example";
        QTest::newRow("empty") << ""
                               << "";
    }
    void urlPrefix()
    {
        QFETCH(QString, typed);
        QFETCH(QString, stored);
        QCOMPARE(ImageHostFieldRules::formattedURLPrefix(typed), stored);
    }

    void prefixFollowsBucket_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QString>("bucket");
        QTest::addColumn<QString>("result");
        QTest::newRow("s3 empty") << "s3"
                                  << ""
                                  << "pics"
                                  << "https://pics.s3.amazonaws.com";
        QTest::newRow("s3 default keeps path") << "s3"
                                               << "https://pics.s3.amazonaws.com/img"
                                               << "photos"
                                               << "https://photos.s3.amazonaws.com/img";
        QTest::newRow("s3 dotted bucket") << "s3"
                                          << "https://a.b.s3.amazonaws.com"
                                          << "c.d"
                                          << "https://c.d.s3.amazonaws.com";
        QTest::newRow("s3 scheme-relative") << "s3"
                                            << "//old.s3.amazonaws.com"
                                            << "new"
                                            << "//new.s3.amazonaws.com";
        QTest::newRow("s3 any case") << "s3"
                                     << "HTTPS://OLD.S3.AMAZONAWS.COM/x"
                                     << "new"
                                     << "HTTPS://new.S3.AMAZONAWS.COM/x";
        QTest::newRow("s3 default cleared") << "s3"
                                            << "https://pics.s3.amazonaws.com"
                                            << ""
                                            << "";
        QTest::newRow("s3 own domain") << "s3"
                                       << "https://cdn.example.com"
                                       << "photos"
                                       << "https://cdn.example.com";
        QTest::newRow("s3 own domain kept when cleared") << "s3"
                                                         << "https://cdn.example.com"
                                                         << ""
                                                         << "https://cdn.example.com";
        QTest::newRow("s3 default domain in own path") << "s3"
                                                       << "https://cdn.example.com/pics.s3.amazonaws.com"
                                                       << "photos"
                                                       << "https://cdn.example.com/pics.s3.amazonaws.com";
        QTest::newRow("s3 look-alike host") << "s3"
                                            << "https://pics.s3.amazonaws.com.example.net"
                                            << "photos"
                                            << "https://pics.s3.amazonaws.com.example.net";
        QTest::newRow("s3 undotted look-alike") << "s3"
                                                << "https://pics.s3xamazonaws.com"
                                                << "photos"
                                                << "https://pics.s3xamazonaws.com";
        QTest::newRow("upyun empty") << "upyun"
                                     << ""
                                     << "pics"
                                     << "http://pics.test.upcdn.net";
        QTest::newRow("upyun default") << "upyun"
                                       << "http://pics.test.upcdn.net"
                                       << "more"
                                       << "http://more.test.upcdn.net";
        QTest::newRow("upyun own") << "upyun"
                                   << "https://img.example.org"
                                   << "more"
                                   << "https://img.example.org";
    }
    void prefixFollowsBucket()
    {
        QFETCH(QString, kind);
        QFETCH(QString, prefix);
        QFETCH(QString, bucket);
        QFETCH(QString, result);
        const BucketDomainRule rule = kind == QLatin1String("s3") ? BucketDomainRule::s3() : BucketDomainRule::upYun();
        QCOMPARE(ImageHostFieldRules::urlPrefixFollowingBucket(prefix, bucket, rule), result);
    }

    void ruleOnlyForUpYunAndS3()
    {
        QiniuImageHost qiniu;
        WeiboImageHost weibo;
        UpYunImageHost upYun;
        QVERIFY(!BucketDomainRule::forHost(&qiniu));
        QVERIFY(!BucketDomainRule::forHost(&weibo));
        QVERIFY(!BucketDomainRule::forHost(nullptr));
        QCOMPARE(BucketDomainRule::forHost(&upYun)->defaultURLPrefix, QStringLiteral("http://%1.test.upcdn.net"));
    }

    void invalidPatternMatchesNothing()
    {
        const QString broken = QStringLiteral("(unclosed");
        QVERIFY(!ImageHostFieldRules::isDefaultHttpURL(QStringLiteral("https://a.s3.amazonaws.com"), broken));
        QVERIFY(!ImageHostFieldRules::replaceBucketInHttpURL(QStringLiteral("https://a"), broken, "b"));
        // With a broken rule the prefix takes the default form of the bucket.
        const BucketDomainRule rule {broken, broken, QStringLiteral("https://%1.example")};
        QCOMPARE(ImageHostFieldRules::urlPrefixFollowingBucket(QString(), "b", rule),
                 QStringLiteral("https://b.example"));
    }

    // --- Merge ---

    void mergeKeepsDiscoveriesAndTakesEdits()
    {
        const auto baseline = s3Host("A");
        auto edited = std::static_pointer_cast<S3ImageHost>(baseline->clone());
        auto stored = std::static_pointer_cast<S3ImageHost>(baseline->clone());
        edited->bucket = QStringLiteral("photos");
        edited->secretKey = QStringLiteral("SK2");
        stored->region = QStringLiteral("eu-west-2"); // discovered meanwhile
        stored->title = QStringLiteral("renamed elsewhere");
        auto merged = std::dynamic_pointer_cast<S3ImageHost>(ImageHostMerge::merged(*baseline, *edited, *stored));
        QVERIFY(merged);
        QCOMPARE(merged->bucket, QStringLiteral("photos"));
        QCOMPARE(merged->secretKey, QStringLiteral("SK2"));
        QCOMPARE(merged->accessKey, QStringLiteral("AK"));
        QCOMPARE(merged->region, QStringLiteral("eu-west-2"));
        QCOMPARE(merged->title, QStringLiteral("renamed elsewhere"));
        QVERIFY(merged != stored && merged != edited);
    }

    void mergeAccountTokens()
    {
        auto baseline = ImgurImageHost::create(false);
        baseline->id = QStringLiteral("I");
        baseline->accessToken = QStringLiteral("old");
        baseline->refreshToken = QStringLiteral("refresh");
        baseline->selectedAlbumId = QStringLiteral("a1");

        // Refreshed by an upload while the user chose another album.
        auto edited = std::static_pointer_cast<ImgurImageHost>(baseline->clone());
        auto stored = std::static_pointer_cast<ImgurImageHost>(baseline->clone());
        edited->selectedAlbumId = QStringLiteral("a2");
        stored->accessToken = QStringLiteral("new");
        stored->expireTimeInterval = 99;
        auto merged = std::static_pointer_cast<ImgurImageHost>(ImageHostMerge::merged(*baseline, *edited, *stored));
        QCOMPARE(merged->accessToken, QStringLiteral("new"));
        QCOMPARE(merged->expireTimeInterval, 99.0);
        QCOMPARE(merged->selectedAlbumId, QStringLiteral("a2"));

        // Reset by a rejected upload while the user renamed the host.
        edited = std::static_pointer_cast<ImgurImageHost>(baseline->clone());
        stored = std::static_pointer_cast<ImgurImageHost>(baseline->clone());
        edited->title = QStringLiteral("Mine");
        stored->reset();
        merged = std::static_pointer_cast<ImgurImageHost>(ImageHostMerge::merged(*baseline, *edited, *stored));
        QVERIFY(!merged->isTokenValid());
        QCOMPARE(merged->title, QStringLiteral("Mine"));

        // The user's own revocation wins over a refresh: the tokens move as one.
        edited = std::static_pointer_cast<ImgurImageHost>(baseline->clone());
        stored = std::static_pointer_cast<ImgurImageHost>(baseline->clone());
        edited->reset();
        stored->accessToken = QStringLiteral("new");
        merged = std::static_pointer_cast<ImgurImageHost>(ImageHostMerge::merged(*baseline, *edited, *stored));
        QVERIFY(!merged->isTokenValid());
        QVERIFY(merged->refreshToken.isEmpty());
    }

    void mergeList()
    {
        const ImageHostList baseline {s3Host("A"), s3Host("B"), s3Host("C")};
        ImageHostList stored = cloneImageHostList(baseline);
        std::static_pointer_cast<S3ImageHost>(stored[0])->region = QStringLiteral("us-east-1");
        ImageHostList edited = cloneImageHostList(baseline);
        edited.removeAt(1);
        edited.move(1, 0); // C, A
        auto added = std::make_shared<QiniuImageHost>(QStringLiteral("new"));
        edited.append(added);
        // A host of another class under the same id is replaced, not merged.
        auto qiniuC = std::make_shared<QiniuImageHost>(QStringLiteral("C"));
        qiniuC->id = QStringLiteral("C");
        edited[0] = qiniuC;

        const ImageHostList merged = ImageHostMerge::mergedList(baseline, edited, stored);
        QCOMPARE(idsOf(merged), (QStringList {"C", "A", added->id}));
        QVERIFY(std::dynamic_pointer_cast<QiniuImageHost>(merged[0]));
        QCOMPARE(std::static_pointer_cast<S3ImageHost>(merged[1])->region, QStringLiteral("us-east-1"));
        QVERIFY(merged[2] != added); // a copy: the store never shares the pane's objects
        QVERIFY(merged[2]->equal(*added));
    }

    // --- List model ---

    void moveHost_data()
    {
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("target");
        QTest::addColumn<QString>("order");
        QTest::addColumn<int>("row");
        QTest::newRow("first after third") << 0 << 3 << "BCA" << 2;
        QTest::newRow("third to top") << 2 << 0 << "CAB" << 0;
        QTest::newRow("first after second") << 0 << 2 << "BAC" << 1;
        QTest::newRow("own gap before") << 1 << 1 << "ABC" << 1;
        QTest::newRow("own gap after") << 1 << 2 << "ABC" << 1;
        QTest::newRow("far past the end") << 0 << 9 << "BCA" << 2;
        QTest::newRow("negative target") << 0 << -1 << "ABC" << 0;
        QTest::newRow("no such row") << 5 << 0 << "ABC" << 5;
    }
    void moveHost()
    {
        QFETCH(int, from);
        QFETCH(int, target);
        QFETCH(QString, order);
        QFETCH(int, row);
        ImageHostListModel model;
        model.setHosts({s3Host("A"), s3Host("B"), s3Host("C")});
        QCOMPARE(model.moveHost(from, target), row);
        QCOMPARE(idsOf(model.hosts()).join(QString()), order);
    }

    void dragCarriesRowAndDropsBetweenRows()
    {
        ImageHostListModel model;
        model.setHosts({s3Host("A"), s3Host("B"), s3Host("C")});
        QSignalSpy dropped(&model, &ImageHostListModel::hostDropped);
        std::unique_ptr<QMimeData> data(model.mimeData({model.index(0)}));
        QVERIFY(data);
        QCOMPARE(data->formats(), QStringList {ImageHostListModel::imageHostRowType()});
        QCOMPARE(data->data(ImageHostListModel::imageHostRowType()), QByteArray("0"));

        // Onto a row, or data of another kind, is refused.
        QVERIFY(!model.dropMimeData(data.get(), Qt::MoveAction, -1, 0, model.index(1)));
        QMimeData foreign;
        foreign.setText(QStringLiteral("0"));
        QVERIFY(!model.dropMimeData(&foreign, Qt::MoveAction, 3, 0, {}));
        QCOMPARE(idsOf(model.hosts()).join(QString()), QStringLiteral("ABC"));

        QVERIFY(model.dropMimeData(data.get(), Qt::MoveAction, 3, 0, {}));
        QCOMPARE(idsOf(model.hosts()).join(QString()), QStringLiteral("BCA"));
        QCOMPARE(dropped.size(), 1);
        QCOMPARE(dropped.first(), (QVariantList {2, true}));

        // Row -1 under the root is below the last row.
        data.reset(model.mimeData({model.index(0)}));
        QVERIFY(model.dropMimeData(data.get(), Qt::MoveAction, -1, 0, {}));
        QCOMPARE(idsOf(model.hosts()).join(QString()), QStringLiteral("CAB"));
    }

    void renameKeepsATitle()
    {
        ImageHostListModel model;
        model.setHosts({s3Host("A")});
        QSignalSpy renamed(&model, &ImageHostListModel::hostRenamed);
        QVERIFY(model.setData(model.index(0), QStringLiteral("  Photos "), Qt::EditRole));
        QCOMPARE(model.hostAt(0)->title, QStringLiteral("Photos"));
        QVERIFY(!model.setData(model.index(0), QStringLiteral("   "), Qt::EditRole));
        QCOMPARE(model.hostAt(0)->title, QStringLiteral("Photos"));
        QCOMPARE(renamed.size(), 1);
    }

    // --- Advanced sheet ---

    void sheetCleansValuesAndShowsExample_data()
    {
        QTest::addColumn<QString>("urlPrefix");
        QTest::addColumn<QString>("keyPrefix");
        QTest::addColumn<FilenameTypePtr>("rule");
        QTest::addColumn<QString>("urlSuffix");
        QTest::addColumn<QString>("example");
        QTest::newRow("all empty") << ""
                                   << "" << FilenameType::DateAndFilename() << ""
                                   << "2016-06-16-pic.jpg";
        QTest::newRow("only filename") << ""
                                       << "" << FilenameType::OnlyFilename() << ""
                                       << "pic.jpg";
        QTest::newRow("random") << ""
                                << "" << FilenameType::Random() << ""
                                << "2K5jL.jpg";
        QTest::newRow("prefix spaces and slash") << " https://cdn.example.com/ "
                                                 << "" << FilenameType::OnlyFilename() << ""
                                                 << "https://cdn.example.com/pic.jpg";
        QTest::newRow("key prefix slashes") << ""
                                            << "/a/b/" << FilenameType::OnlyFilename() << ""
                                            << "a/b/pic.jpg";
        QTest::newRow("key prefix only slash") << ""
                                               << "/" << FilenameType::OnlyFilename() << ""
                                               << "pic.jpg";
        QTest::newRow("suffix slash stays") << ""
                                            << "" << FilenameType::OnlyFilename() << " / "
                                            << "pic.jpg/";
    }
    void sheetCleansValuesAndShowsExample()
    {
        QFETCH(QString, urlPrefix);
        QFETCH(QString, keyPrefix);
        QFETCH(FilenameTypePtr, rule);
        QFETCH(QString, urlSuffix);
        QFETCH(QString, example);
        ImageHostAdvancedWindowController sheet;
        sheet.setUrlPrefix(urlPrefix);
        sheet.setKeyPrefix(keyPrefix);
        sheet.setSelectedFilenameType(rule);
        sheet.setUrlSuffix(urlSuffix);
        QCOMPARE(sheet.urlExample(), example);
        QVERIFY(!sheet.urlPrefix().endsWith(QLatin1Char('/')));
    }

    void sheetSelectsTheListsOwnRule()
    {
        ImageHostAdvancedWindowController sheet;
        auto archived
            = std::make_shared<FilenameType>(QStringLiteral("x"), QStringLiteral("Random"), QStringLiteral("d"));
        sheet.setSelectedFilenameType(archived);
        QCOMPARE(sheet.selectedFilenameType(), sheet.filenameTypeList().at(2));
        auto unknown
            = std::make_shared<FilenameType>(QStringLiteral("x"), QStringLiteral("Other"), QStringLiteral("o.jpg"));
        sheet.setSelectedFilenameType(unknown);
        QCOMPARE(sheet.selectedFilenameType(), unknown);
        QCOMPARE(sheet.urlExample(), QStringLiteral("o.jpg"));
    }

    void sheetEndsWithOkOrCancel()
    {
        ImageHostAdvancedWindowController sheet;
        QSignalSpy finished(&sheet, &QDialog::finished);
        sheet.open();
        // Still being typed when OK is clicked: taken and cleaned.
        sheet.keyPrefixField()->setText(QStringLiteral(" /typed/ "));
        sheet.okButton()->click();
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.takeFirst().first().toInt(), 0);
        QCOMPARE(sheet.keyPrefix(), QStringLiteral("typed"));

        sheet.open();
        sheet.cancelButton()->click();
        QCOMPARE(finished.takeFirst().first().toInt(), 1);
        sheet.open();
        QTest::keyClick(&sheet, Qt::Key_Escape); // QDialog's own rejection code would read as OK
        QCOMPARE(finished.takeFirst().first().toInt(), 1);
    }
};

QTEST_MAIN(ImageHostRulesTest)
#include "tst_imagehostrules.moc"
