#include "MemoryCredentialStore.h"
#include "MemoryCredentials.h"
#include "TestSupport.h"
#include "UploadTestSupport.h"
#include "model/Constants.h"
#include "model/hosts/AliOSSImageHost.h"
#include "model/hosts/FlickrImageHost.h"
#include "model/hosts/ImgurImageHost.h"
#include "model/hosts/QiniuImageHost.h"
#include "model/hosts/S3ImageHost.h"
#include "model/hosts/UpYunImageHost.h"
#include "model/hosts/WeiboImageHost.h"
#include "model/settings/PreferenceManager.h"
#include "model/settings/ServiceSettings.h"
#include "platform/AppConfig.h"
#include "platform/NotificationCenter.h"
#include "upload/services/UploaderHelper.h"
#include "upload/upyun/UpYunUploader.h"

#include <QtTest>

#include <thread>

using namespace lumo;

Q_DECLARE_METATYPE(lumo::ImageHostPtr)

namespace {

std::shared_ptr<UpYunImageHost> upYunHost(const QString &id)
{
    auto host = std::make_shared<UpYunImageHost>(QStringLiteral("UpYun ") + id);
    host->id = id;
    host->bucket = QStringLiteral("bucket");
    return host;
}

} // namespace

class UploaderHelperTest : public QObject
{
    Q_OBJECT

    PreferenceManager &store = sharedPreferenceManager();

private Q_SLOTS:
    void initTestCase() { test::installMemoryCredentialStore(); }

    void init()
    {
        store.setImageHosts({});
        store.setSelectedImageHostId(QString());
        AppConfig::resetOverrides();
    }

    void emptyListGivesNoneAndTriesAgain()
    {
        UploaderHelper helper;
        store.setSelectedImageHostId(QStringLiteral("KEEP"));
        QVERIFY(!helper.uploaderWithDelegate(std::make_shared<test::RecordingDelegate>()));
        QCOMPARE(store.selectedImageHostId(), QStringLiteral("KEEP"));
        store.setImageHosts({upYunHost("A")});
        QVERIFY(helper.uploaderWithDelegate(nullptr)); // the empty cache is filled now
    }

    // A selection that names no host makes the first host the selected one.
    void staleSelectionIsRepaired()
    {
        UploaderHelper helper;
        store.setImageHosts({upYunHost("A"), upYunHost("B")});
        store.setSelectedImageHostId(QStringLiteral("GONE"));
        QCOMPARE(helper.selectedImageHost()->id, QStringLiteral("A"));
        QCOMPARE(store.selectedImageHostId(), QStringLiteral("A"));
        store.setSelectedImageHostId(QStringLiteral("B"));
        QCOMPARE(helper.selectedImageHost()->id, QStringLiteral("B"));
        QVERIFY(!helper.imageHostWithId(QStringLiteral("b"))); // exact text
    }

    void factoryKnowsEachKind_data()
    {
        QTest::addColumn<ImageHostPtr>("host");
        QTest::addColumn<bool>("served");
        QTest::newRow("UpYun") << ImageHostPtr(upYunHost("U")) << true;
        QTest::newRow("Qiniu") << ImageHostPtr(std::make_shared<QiniuImageHost>()) << true;
        // A valid service host, so the new uploader starts no lookup.
        auto oss = std::make_shared<AliOSSImageHost>(QStringLiteral("O"));
        oss->bucket = QStringLiteral("b");
        oss->aliOSSHost = QStringLiteral("https://b.oss-cn-beijing.") + AliOSSImageHost::ossServiceDomain();
        QTest::newRow("Aliyun OSS") << ImageHostPtr(oss) << true;
        QTest::newRow("Amazon S3") << ImageHostPtr(std::make_shared<S3ImageHost>(QStringLiteral("S"))) << true;
        // Each caller gets its own Weibo uploader; they share the one account.
        QTest::newRow("Weibo") << ImageHostPtr(WeiboImageHost::sharedInstance()) << true;
        // Never authorised, so the new uploader starts a refresh (aimed at a closed port).
        QTest::newRow("Imgur") << ImageHostPtr(ImgurImageHost::create(false)) << true;
        QTest::newRow("Flickr") << ImageHostPtr(FlickrImageHost::create(false)) << true;
        QTest::newRow("bare host") << std::make_shared<ImageHost>() << false;
        QTest::newRow("bare bucket host") << ImageHostPtr(std::make_shared<ImageHostWithBucket>()) << false;
        QTest::newRow("none") << ImageHostPtr() << false;
    }

    void factoryKnowsEachKind()
    {
        QFETCH(ImageHostPtr, host);
        QFETCH(bool, served);
        // An S3 uploader's region discovery goes to a domain that never resolves.
        AppConfig::set(settings::S3ServiceDomainKey, QStringLiteral("s3.invalid"));
        AppConfig::set(settings::ImgurApiBaseUrlKey,
                       QStringLiteral("http://127.0.0.1:%1").arg(test::closedLoopbackPort()));
        UploaderHelper helper;
        UploaderPtr first = helper.uploaderForImageHost(host);
        QCOMPARE(bool(first), served);
        if (!served)
            return;
        // A new uploader each time, with the host written and no delegate.
        UploaderPtr second = helper.uploaderForImageHost(host);
        QVERIFY(first != second);
        QCOMPARE(first->imageHost(), host);
        QVERIFY(!first->delegate());
    }

    // New UpYun uploaders take their endpoint from the setting.
    void upYunEndpointComesFromTheSetting()
    {
        UploaderHelper helper;
        AppConfig::set(settings::UpYunRestEndpointKey, QStringLiteral("http://upyun.test"));
        auto uploader = std::dynamic_pointer_cast<UpYunUploader>(helper.uploaderForImageHost(upYunHost("U")));
        QVERIFY(uploader);
        QCOMPARE(uploader->uploadURL, QStringLiteral("http://upyun.test"));
    }

    // One cached object per cache; the delegate written last is the one it holds.
    void handOutsShareTheCachedUploader()
    {
        UploaderHelper helper;
        store.setImageHosts({upYunHost("A")});
        auto first = std::make_shared<test::RecordingDelegate>();
        auto second = std::make_shared<test::RecordingDelegate>();
        UploaderPtr a = helper.uploaderWithDelegate(first);
        UploaderPtr b = helper.uploaderWithDelegate(second);
        QVERIFY(a && a == b);
        QCOMPARE(a->delegate(), std::shared_ptr<UploadDelegate>(second));
        UploaderPtr service = helper.uploaderForServiceWithDelegate(first);
        QVERIFY(service && service != a);
        QCOMPARE(service->delegate(), std::shared_ptr<UploadDelegate>(first));
    }

    void notificationsRebuildBothCaches_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("hosts changed") << NotificationImageHostsChanged();
        QTest::newRow("selected host changed") << NotificationSelectedImageHostChanged();
    }

    void notificationsRebuildBothCaches()
    {
        QFETCH(QString, name);
        UploaderHelper helper;
        store.setImageHosts({upYunHost("A"), upYunHost("B")});
        UploaderPtr before = helper.uploaderWithDelegate(nullptr);
        UploaderPtr serviceBefore = helper.uploaderForServiceWithDelegate(nullptr);
        QCOMPARE(before->imageHost()->id, QStringLiteral("A"));

        store.setSelectedImageHostId(QStringLiteral("B"));
        NotificationCenter::defaultCenter().post(name);
        UploaderPtr after = helper.uploaderWithDelegate(nullptr);
        UploaderPtr serviceAfter = helper.uploaderForServiceWithDelegate(nullptr);
        QVERIFY(after != before && serviceAfter != serviceBefore && after != serviceAfter);
        QCOMPARE(after->imageHost()->id, QStringLiteral("B"));
        QCOMPARE(serviceAfter->imageHost()->id, QStringLiteral("B"));

        // A host list without an uploader kind empties the caches.
        store.setImageHosts({std::make_shared<ImageHost>()});
        NotificationCenter::defaultCenter().post(name);
        QVERIFY(!helper.uploaderWithDelegate(nullptr));
    }

    // Callers on several threads at once get one cached uploader.
    void concurrentHandOutsAgree()
    {
        UploaderHelper helper;
        store.setImageHosts({upYunHost("A")});
        std::vector<UploaderPtr> got(8);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < got.size(); ++i)
            threads.emplace_back([&, i] { got[i] = helper.uploaderWithDelegate(nullptr); });
        for (auto &t : threads)
            t.join();
        for (const UploaderPtr &u : got)
            QCOMPARE(u, got.front());
        QVERIFY(got.front());
    }

    // A destroyed factory no longer hears the notifications. A rebuild shows
    // itself in the store: with the selection naming no host, it selects the
    // first one. The factory lives in storage that outlasts it, so a handler
    // left behind would run (and be seen) instead of touching freed memory.
    void destructionRemovesTheObservers()
    {
        auto bare = std::make_shared<ImageHost>(); // a kind without an uploader: the caches stay empty
        bare->id = QStringLiteral("A");
        store.setImageHosts({bare});
        alignas(UploaderHelper) unsigned char storage[sizeof(UploaderHelper)];
        auto *helper = new (storage) UploaderHelper;
        store.setSelectedImageHostId(QStringLiteral("GONE"));
        NotificationCenter::defaultCenter().post(NotificationImageHostsChanged());
        QCOMPARE(store.selectedImageHostId(), QStringLiteral("A")); // the probe works while it lives

        helper->~UploaderHelper();
        store.setSelectedImageHostId(QStringLiteral("GONE"));
        NotificationCenter::defaultCenter().post(NotificationImageHostsChanged());
        NotificationCenter::defaultCenter().post(NotificationSelectedImageHostChanged());
        QCOMPARE(store.selectedImageHostId(), QStringLiteral("GONE"));
    }
};

QTEST_GUILESS_MAIN(UploaderHelperTest)
#include "tst_uploaderhelper.moc"
