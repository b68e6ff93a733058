#include "MemoryCredentialStore.h"
#include "model/hosts/QiniuImageHost.h"
#include "model/hosts/S3ImageHost.h"
#include "model/hosts/WeiboImageHost.h"
#include "model/settings/CredentialStorage.h"
#include "model/settings/PreferenceManager.h"
#include "model/settings/ShortcutHelper.h"
#include "platform/CredentialStore.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "platform/UserDefaults.h"
#include "support/GA.h"

#include "TestSupport.h"

#include <QDir>
#include <QMutex>
#include <QSemaphore>
#include <QTest>

#include <chrono>
#include <future>
#include <thread>

using namespace lumo;

namespace {

// A stored host list of older data names the built-in host by its own class.
class StoredBuiltInHost : public Archivable
{
public:
    QString archiveClassName() const override { return QStringLiteral("WeiboBuiltInImageHost"); }
    void encode(KeyedArchiver &coder) const override
    {
        coder.encodeObject(QStringLiteral("ID"), QStringLiteral("BUILT-IN-ID"));
        coder.encodeObject(QStringLiteral("Title"), QStringLiteral("Default"));
    }
};

std::shared_ptr<S3ImageHost> makeS3(const QString &id)
{
    auto host = std::make_shared<S3ImageHost>(QStringLiteral("S3 ") + id);
    host->id = id;
    host->bucket = QStringLiteral("bucket-") + id;
    host->region = QStringLiteral("us-east-1");
    host->accessKey = QStringLiteral("AKIA") + id;
    host->secretKey = QStringLiteral("s3-secret-") + id;
    return host;
}

QString s3SecretOf(const ImageHostPtr &host)
{
    auto s3 = std::dynamic_pointer_cast<S3ImageHost>(host);
    return s3 ? s3->secretKey : QStringLiteral("<not an S3 host>");
}

QByteArray archiveOf(const QVariant &root)
{
    return KeyedArchiver::archivedData(root).value_or(QByteArray());
}

} // namespace

class TestPreferenceManager : public QObject
{
    Q_OBJECT

    QString dir;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<PreferenceManager> store;
    std::shared_ptr<MemoryCredentialStore> credentials;
    QMutex eventsMutex;
    QList<GA::Event> events;

    QList<GA::Event> takeEvents()
    {
        QMutexLocker lock(&eventsMutex);
        return std::exchange(events, {});
    }

    // A new run over the same settings file: nothing cached, in memory or in the keyring cache.
    void restart()
    {
        store.reset();
        defaults->synchronize();
        defaults = std::make_unique<UserDefaults>(dir + QStringLiteral("/settings.plist"));
        credentials::clearCache();
        store = std::make_unique<PreferenceManager>(*defaults);
        takeEvents();
    }

private Q_SLOTS:
    void initTestCase()
    {
        log::install();
        GA::setTestSink([this](const GA::Event &event) {
            QMutexLocker lock(&eventsMutex);
            events.append(event);
        });
    }

    void init()
    {
        dir = test::testHome() + QStringLiteral("/") + QString::fromLatin1(QTest::currentTestFunction())
            + QString::fromLatin1(QTest::currentDataTag());
        QDir(dir).removeRecursively();
        QDir().mkpath(dir);
        defaults = std::make_unique<UserDefaults>(dir + QStringLiteral("/settings.plist"));
        credentials = std::make_shared<MemoryCredentialStore>();
        CredentialStore::setShared(credentials);
        credentials::clearCache();
        store = std::make_unique<PreferenceManager>(*defaults);
        PreferenceManager::setKeyServerCalls({});
        PreferenceManager::setDelayFunction({});
        takeEvents();
    }

    void firstRunOnEmptyDefaults()
    {
        const ImageHostList hosts = store->imageHosts();
        QCOMPARE(hosts.size(), 1);
        QVERIFY(std::dynamic_pointer_cast<WeiboImageHost>(hosts.first()));
        QCOMPARE(hosts.first()->id, WeiboImageHost::sharedInstance()->id);
        QVERIFY(hosts.first() != WeiboImageHost::sharedInstance()); // a decoded copy of the registered list
        QCOMPARE(store->selectedImageHostId(), QString());
        QCOMPARE(store->imageLinkType()->type, QStringLiteral("Normal"));
        QCOMPARE(store->qiniuUploadHostList(), store->defaultQiniuUploadHostList);
        QCOMPARE(store->qiniuUploadHostList().size(), 4);
        QVERIFY(store->uploadRecords().isEmpty());
        QVERIFY(store->uploadedImages().isEmpty());
        QCOMPARE(store->checkUpdateState()->checkInterval, 259200.0);
        QCOMPARE(store->promptRateState()->checkInterval, 432000.0);
        QCOMPARE(store->checkUpdateState(), store->defaultCheckUpdateState);
        QCOMPARE(store->secretKey()->id(), defaults->text(store->userUUID).value_or(QString()));
        QCOMPARE(store->secretKey()->clientKey().size(), 32);
        QVERIFY(store->tabViewSizes().isEmpty());
        // Reading changes nothing stored, and the registered defaults left no keyring items.
        QVERIFY(defaults->storedValues().isEmpty());
        QVERIFY(credentials->items().empty());
        QVERIFY(takeEvents().isEmpty());
    }

    void builtInWeiboHostReplacedOnRead()
    {
        auto qiniu = std::make_shared<QiniuImageHost>(QStringLiteral("Qiniu"));
        defaults->set(
            store->imageHostsKey,
            archiveOf(QVariantList {archiveValue(std::make_shared<StoredBuiltInHost>()), archiveValue(qiniu)}));
        const ImageHostList hosts = store->imageHosts();
        QCOMPARE(hosts.size(), 2);
        QCOMPARE(hosts[0], WeiboImageHost::sharedInstance());
        QCOMPARE(hosts[1]->id, qiniu->id);
        QVERIFY(std::dynamic_pointer_cast<QiniuImageHost>(hosts[1]));
        QCOMPARE(store->imageHosts(), hosts); // cached: the same objects
    }

    void foreignAndEmptyHostLists()
    {
        auto s3 = makeS3(QStringLiteral("S3-A"));
        defaults->set(store->imageHostsKey, archiveOf(QVariantList {QStringLiteral("not a host"), archiveValue(s3)}));
        QCOMPARE(store->imageHosts().size(), 1);

        init();
        defaults->set(store->imageHostsKey, archiveOf(QVariantList {}));
        QVERIFY(store->imageHosts().isEmpty()); // the empty list, not the default
    }

    void switchWriters()
    {
        store->setStartAtLogin(false); // the stored value already: nothing happens
        QVERIFY(!defaults->storedValues().contains(store->startAtLoginKey));
        QVERIFY(takeEvents().isEmpty());
        store->setStartAtLogin(true);
        QCOMPARE(defaults->boolean(store->startAtLoginKey), std::optional<bool>(true));
        QCOMPARE(takeEvents(), (QList<GA::Event> {{"preferences", "auto_start", QString(GA::onLabel), {}}}));

        store->setCompressBeforeUpload(false);
        QVERIFY(takeEvents().isEmpty());
        store->setCompressBeforeUpload(true);
        store->setCompressBeforeUpload(true);
        QVERIFY(store->compressBeforeUpload());
        QCOMPARE(takeEvents(), (QList<GA::Event> {{"preferences", "compress", QString(GA::onLabel), {}}}));
    }

    void linkTypeWriter()
    {
        // No cache yet: always stores and reports, even the same type.
        store->setImageLinkType(ImageLinkType::imageLinkTypeNormal());
        QVERIFY(defaults->storedValues().contains(store->imageLinkTypeKey));
        QCOMPARE(takeEvents(), (QList<GA::Event> {{"preferences", "link_type", "Normal", {}}}));
        store->setImageLinkType(
            std::make_shared<ImageLinkType>(QStringLiteral("other title"), QStringLiteral("Normal")));
        QVERIFY(takeEvents().isEmpty());
        store->setImageLinkType(ImageLinkType::imageLinkTypeMarkdown());
        QCOMPARE(takeEvents(), (QList<GA::Event> {{"preferences", "link_type", "Markdown", {}}}));
        restart();
        QCOMPARE(store->imageLinkType()->type, QStringLiteral("Markdown"));
    }

    void hostListWriterCountsHosts()
    {
        ImageHostList three {makeS3("A"), makeS3("B"), makeS3("C")};
        store->setImageHosts(three); // no cache: the old count is 0
        QCOMPARE(takeEvents(), (QList<GA::Event> {{"image_host", "count", "3", {}}}));
        store->setImageHosts(ImageHostList {makeS3("D"), makeS3("E"), makeS3("F")});
        QVERIFY(takeEvents().isEmpty());
        store->setImageHosts(three + ImageHostList {makeS3("G")});
        QCOMPARE(takeEvents(), (QList<GA::Event> {{"image_host", "count", "4", {}}}));
    }

    void hostListCredentialsStayOutOfTheSettingsFile()
    {
        auto s3 = makeS3(QStringLiteral("S3-SECRET"));
        auto qiniu = std::make_shared<QiniuImageHost>(QStringLiteral("Qiniu"));
        qiniu->secretKey = QStringLiteral("qiniu-secret-value");
        store->setImageHosts({s3, qiniu});
        QVERIFY(defaults->synchronize());
        QFile file(defaults->filePath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        QVERIFY(bytes.contains("bucket-S3-SECRET"));
        QVERIFY(!bytes.contains("s3-secret-S3-SECRET"));
        QVERIFY(!bytes.contains("qiniu-secret-value"));

        restart();
        const ImageHostList hosts = store->imageHosts();
        QCOMPARE(hosts.size(), 2);
        QCOMPARE(std::dynamic_pointer_cast<S3ImageHost>(hosts[0])->secretKey, s3->secretKey);
        QCOMPARE(std::dynamic_pointer_cast<QiniuImageHost>(hosts[1])->secretKey, qiniu->secretKey);
    }

    void updateImageHost()
    {
        store->setImageHosts({makeS3("S3-1"), makeS3("S3-2")});
        auto changed = makeS3("S3-2");
        changed->region = QStringLiteral("eu-west-3");
        changed->bucket = QStringLiteral("moved-bucket");
        store->updateImageHost(*changed);
        restart();
        auto stored = std::dynamic_pointer_cast<S3ImageHost>(store->imageHosts()[1]);
        QCOMPARE(stored->region, QStringLiteral("eu-west-3"));
        QCOMPARE(stored->bucket, QStringLiteral("moved-bucket"));
        QCOMPARE(std::dynamic_pointer_cast<S3ImageHost>(store->imageHosts()[0])->region, QStringLiteral("us-east-1"));

        // An unknown id changes no host, and the list is still written.
        defaults->remove(store->imageHostsKey);
        store->updateImageHost(*makeS3("NOT-THERE"));
        QVERIFY(defaults->storedValues().contains(store->imageHostsKey));
        QCOMPARE(store->imageHosts().size(), 2);
    }

    // A discovery that ends after the user edited the host writes back only
    // what it found; the edit stays, and a holder of the old object keeps it unchanged.
    void modifyImageHostKeepsLaterEdits()
    {
        auto discovering = makeS3("S3-1");
        discovering->region.clear();
        store->setImageHosts({discovering, makeS3("S3-2")});
        // The user renames the bucket meanwhile (a new list of new objects).
        ImageHostList edited = cloneImageHostList(store->imageHosts());
        std::dynamic_pointer_cast<S3ImageHost>(edited[0])->bucket = QStringLiteral("edited-bucket");
        store->setImageHosts(edited);

        QVERIFY(store->modifyImageHost(QStringLiteral("S3-1"), [](ImageHost &host) {
            static_cast<S3ImageHost &>(host).region = QStringLiteral("ap-south-1");
        }));
        QVERIFY(discovering->region.isEmpty());
        const auto heldBefore = edited[0];
        restart();
        auto stored = std::dynamic_pointer_cast<S3ImageHost>(store->imageHosts()[0]);
        QCOMPARE(stored->region, QStringLiteral("ap-south-1"));
        QCOMPARE(stored->bucket, QStringLiteral("edited-bucket"));
        QCOMPARE(stored->secretKey, QStringLiteral("s3-secret-S3-1"));
        QVERIFY(std::dynamic_pointer_cast<S3ImageHost>(heldBefore)->region.isEmpty());
        QCOMPARE(std::dynamic_pointer_cast<S3ImageHost>(store->imageHosts()[1])->region, QStringLiteral("us-east-1"));

        // A host removed in the meantime is not brought back.
        bool called = false;
        QVERIFY(!store->modifyImageHost(QStringLiteral("GONE"), [&](ImageHost &) { called = true; }));
        QVERIFY(!called);
        QCOMPARE(store->imageHosts().size(), 2);
    }

    // A keyring call may wait for the user (an unlock prompt) or for a slow
    // service; the store's other callers must not wait with it.
    void keyringCallsRunOutsideTheLock()
    {
        store->setImageHosts({makeS3("K1")});
        restart();
        QSemaphore entered, release;
        credentials->setCallHook([&] {
            entered.release();
            release.acquire();
        });
        std::thread reader([&] { store->imageHosts(); });
        QVERIFY(entered.tryAcquire(1, 20000));
        auto other = std::async(std::launch::async, [&] {
            store->setSelectedImageHostId(QStringLiteral("K1"));
            return store->compressBeforeUpload();
        });
        const bool otherFinished = other.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        credentials->setCallHook({});
        release.release(100);
        reader.join();
        other.wait();
        QVERIFY(otherFinished);
    }

    // With the keyring locked the main thread never calls it (the call would
    // show the unlock prompt and wait for the user); the background thread
    // does, and what it reads reaches the next read.
    void mainThreadLeavesALockedKeyringToTheBackground()
    {
        store->setImageHosts({makeS3("P1")});
        restart();
        credentials->setLocked(true);
        std::atomic<int> mainThreadCalls {0}, arrivals {0};
        credentials->setCallHook([&] {
            if (isMainThread())
                ++mainThreadCalls;
        });
        credentials::setArrivalHandler([&] { ++arrivals; });

        QCOMPARE(s3SecretOf(store->imageHosts().value(0)), QString());
        credentials::waitForBackgroundWork();
        QCOMPARE(arrivals.load(), 1);
        QCOMPARE(s3SecretOf(store->imageHosts().value(0)), QStringLiteral("s3-secret-P1"));

        auto changed = makeS3("P1");
        changed->secretKey = QStringLiteral("changed-secret");
        store->setImageHosts({changed});
        credentials::waitForBackgroundWork();
        QCOMPARE(credentials->items().at({QStringLiteral("P1"), QStringLiteral("secretKey")}),
                 QStringLiteral("changed-secret"));
        QCOMPARE(mainThreadCalls.load(), 0);
        credentials::setArrivalHandler({});
        credentials->setCallHook({});
    }

    // A keyring that cannot be read at start is asked again on the next
    // read, and a host stored meanwhile does not erase the secret it holds.
    void unreadableKeyringIsAskedAgain()
    {
        store->setImageHosts({makeS3("L1")});
        restart();
        credentials->setAvailable(false);
        QCOMPARE(s3SecretOf(store->imageHosts().value(0)), QString());
        store->modifyImageHost(QStringLiteral("L1"), [](ImageHost &host) {
            static_cast<S3ImageHost &>(host).region = QStringLiteral("eu-north-1");
        });
        QCOMPARE(s3SecretOf(store->imageHosts().value(0)), QString());

        credentials->setAvailable(true);
        const auto host = std::dynamic_pointer_cast<S3ImageHost>(store->imageHosts().value(0));
        QVERIFY(host);
        QCOMPARE(host->secretKey, QStringLiteral("s3-secret-L1"));
        QCOMPARE(host->region, QStringLiteral("eu-north-1"));
        QCOMPARE(credentials->items().at({QStringLiteral("L1"), QStringLiteral("secretKey")}),
                 QStringLiteral("s3-secret-L1"));
        log::takeCapturedLines();
    }

    // Whoever holds a stored host (an uploader signing on another thread)
    // keeps an object that no update changes underneath.
    void updateImageHostSwapsInACopy()
    {
        store->setImageHosts({makeS3("U1")});
        const ImageHostPtr held = store->imageHosts().value(0);
        auto changed = makeS3("U1");
        changed->region = QStringLiteral("sa-east-1");
        store->updateImageHost(*changed);
        QCOMPARE(std::dynamic_pointer_cast<S3ImageHost>(held)->region, QStringLiteral("us-east-1"));
        const ImageHostPtr now = store->imageHosts().value(0);
        QVERIFY(now != held);
        QCOMPARE(std::dynamic_pointer_cast<S3ImageHost>(now)->region, QStringLiteral("sa-east-1"));
    }

    // The bytes of an unreadable list are the user's hosts in a form this
    // version cannot read; a host update must not replace them with the default.
    void undecodableHostListIsKept()
    {
        const QByteArray garbage("bplist00 but not really an archive");
        defaults->set(store->imageHostsKey, garbage);
        QCOMPARE(store->imageHosts(), store->defaultImageHosts);
        QCOMPARE(store->imageHosts(), store->defaultImageHosts); // not cached: read again
        const QStringList copies = QDir(dir).entryList({QStringLiteral("Image Hosts.unreadable-*")}, QDir::Files);
        QCOMPARE(copies.size(), 1);
        QFile copy(dir + QStringLiteral("/") + copies.first());
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QCOMPARE(copy.readAll(), garbage);
        QVERIFY(!log::takeCapturedLines().isEmpty());

        store->updateImageHost(*WeiboImageHost::sharedInstance());
        QCOMPARE(defaults->data(store->imageHostsKey), std::optional<QByteArray>(garbage));

        // The user's own new list still replaces it.
        store->setImageHosts({makeS3("NEW")});
        QCOMPARE(store->imageHosts().size(), 1);
    }

    void archivedValuesRoundTrip()
    {
        TabViewSizes sizes {{QStringLiteral("General"), std::make_shared<SizeArchiver>(480, 320)},
                            {QStringLiteral("Hosts"), std::make_shared<SizeArchiver>(640.5, 400)}};
        store->setTabViewSizes(sizes);
        QVERIFY(defaults->data(store->tabViewSizesKey)->contains("Lumo.SizeArchiver"));
        const TabViewSizes back = store->tabViewSizes();
        QCOMPARE(back.keys(), sizes.keys());
        QCOMPARE(back.value(QStringLiteral("Hosts"))->size(), QSizeF(640.5, 400));

        auto record = std::make_shared<UploadRecord>(QStringLiteral("HOST"), QStringLiteral("https://x.test/1.png"));
        store->setUploadRecords({record});
        store->setQiniuUploadHostList({QStringLiteral("https://up.example.test/")});
        store->setSelectedImageHostId(QStringLiteral("HOST"));
        auto state = std::make_shared<AppCheckState>();
        state->appBuild = 7;
        store->setPromptRateState(state);
        auto key = std::make_shared<SecretKey>(QStringLiteral("KEY-ID"));
        key->setServerKey(QStringLiteral("server-key-text"));
        store->setSecretKey(key);
        restart();
        QCOMPARE(store->uploadRecords().size(), 1);
        QCOMPARE(store->uploadRecords().first()->url, record->url);
        QCOMPARE(store->qiniuUploadHostList(), QStringList {QStringLiteral("https://up.example.test/")});
        QCOMPARE(store->selectedImageHostId(), QStringLiteral("HOST"));
        QCOMPARE(store->promptRateState()->appBuild, 7);
        QCOMPARE(store->secretKey()->serverKey(), QStringLiteral("server-key-text"));
        QVERIFY(!defaults->data(store->secretKeyKey)->contains("server-key-text"));

        // One foreign element spoils a record list.
        defaults->set(store->uploadRecordsKey, archiveOf(QVariantList {archiveValue(record), QStringLiteral("x")}));
        QVERIFY(store->uploadRecords().isEmpty());
    }

    void migration_data()
    {
        QTest::addColumn<int>("version"); // -1: nothing stored
        QTest::addColumn<bool>("shortcutAndPrompt");
        QTest::addColumn<bool>("keyServer");
        QTest::newRow("first run") << -1 << true << true;
        QTest::newRow("0") << 0 << true << true;
        QTest::newRow("1") << 1 << true << true;
        QTest::newRow("2") << 2 << false << true;
        QTest::newRow("3") << 3 << false << false;
        QTest::newRow("4") << 4 << false << false;
    }
    void migration()
    {
        QFETCH(int, version);
        QFETCH(bool, shortcutAndPrompt);
        QFETCH(bool, keyServer);
        if (version >= 0)
            defaults->set(store->dataVersionKey, qint64(version));
        const QByteArray recorded("the user's own shortcut");
        defaults->set(uploadPendingShortcutKey, recorded);
        defaults->set(store->autoUploadKey, true);

        QList<bool> registrations;
        int fetches = 0;
        std::optional<QStringList> answer = QStringList {QStringLiteral("https://fetched.example.test/")};
        PreferenceManager::setKeyServerCalls({
            .setSecretKey = [&](bool renew) { registrations.append(renew); },
            .getQiniuUploadHostList =
                [&](PreferenceManager::KeyServerCalls::HostListHandler handler) {
                    ++fetches;
                    handler(answer);
                },
        });
        QList<std::pair<double, std::function<void()>>> delayed;
        PreferenceManager::setDelayFunction([&](double seconds, std::function<void()> fn) {
            delayed.append({seconds, fn});
        });

        store->migrateDataVersion();

        QCOMPARE(defaults->integer(store->dataVersionKey), std::optional<qint64>(3));
        QCOMPARE(store->needToPromptWhenChangeImageLink.load(), shortcutAndPrompt);
        QCOMPARE(defaults->storedValues().contains(store->autoUploadKey), !shortcutAndPrompt);
        const auto shortcutData = defaults->data(uploadPendingShortcutKey);
        if (shortcutAndPrompt) {
            auto shortcut = KeyedUnarchiver::unarchiveObject<Shortcut>(shortcutData.value_or(QByteArray()));
            QVERIFY(shortcut);
            QCOMPARE(shortcut->keyCode, 32u);
            QCOMPARE(shortcut->modifierFlags, 0x120000u);
        } else {
            QCOMPARE(shortcutData, std::optional<QByteArray>(recorded));
        }
        QCOMPARE(registrations, keyServer ? QList<bool> {false} : QList<bool> {});
        QCOMPARE(delayed.size(), keyServer ? 1 : 0);
        QCOMPARE(fetches, 0); // not before the delay
        if (!keyServer)
            return;
        QCOMPARE(delayed.first().first, 30.0);
        delayed.first().second();
        QCOMPARE(fetches, 1);
        QCOMPARE(store->qiniuUploadHostList(), *answer);

        // A failed or empty fetch leaves the list as it was.
        answer = std::nullopt;
        delayed.first().second();
        answer = QStringList {};
        delayed.first().second();
        QCOMPARE(store->qiniuUploadHostList(), QStringList {QStringLiteral("https://fetched.example.test/")});
    }

    void migrationWithoutKeyServer()
    {
        // Nothing installed: the steps still complete and the version is written.
        std::function<void()> later;
        PreferenceManager::setDelayFunction([&](double, std::function<void()> fn) { later = fn; });
        store->migrateDataVersion();
        QVERIFY(later);
        later();
        QCOMPARE(store->qiniuUploadHostList(), store->defaultQiniuUploadHostList);
        QCOMPARE(defaults->integer(store->dataVersionKey), std::optional<qint64>(3));
    }

    // Run this one under ThreadSanitizer too (-DLUMO_TSAN=ON): HTTP threads
    // store hosts and endpoint lists while the main thread reads them.
    void concurrentReadersAndWriters()
    {
        const ImageHostList hosts {makeS3("T1"), makeS3("T2"), makeS3("T3")};
        store->setImageHosts(hosts);
        std::atomic<bool> stop {false};
        std::atomic<int> badSnapshots {0};
        store->setQiniuUploadHostList({QStringLiteral("https://a.test/"), QStringLiteral("https://a.test/")});
        auto changed = makeS3("T2");
        // std::thread, not QThread: ThreadSanitizer sees the joins of pthreads.
        std::vector<std::thread> threads;
        for (int r = 0; r < 3; ++r) {
            threads.emplace_back([&] {
                while (!stop) {
                    const ImageHostList list = store->imageHosts();
                    if (list.size() != 3 && list.size() != 4)
                        ++badSnapshots;
                    const QStringList endpoints = store->qiniuUploadHostList();
                    if (endpoints.size() != 2 || endpoints[0] != endpoints[1])
                        ++badSnapshots;
                }
            });
        }
        std::thread writer([&] {
            for (int i = 0; i < 200; ++i) {
                changed->region = QStringLiteral("region-%1").arg(i);
                store->updateImageHost(*changed);
                const QString e = QStringLiteral("https://e%1.test/").arg(i);
                store->setQiniuUploadHostList({e, e});
            }
        });
        for (int i = 0; i < 100; ++i)
            store->setImageHosts(i % 2 ? hosts : hosts + ImageHostList {makeS3("T4")});
        writer.join();
        stop = true;
        for (std::thread &t : threads)
            t.join();
        QCOMPARE(badSnapshots.load(), 0);
        // Which of the racing writes lands last is open; one made after them all must be what is stored.
        changed->region = QStringLiteral("region-final");
        store->updateImageHost(*changed);
        restart();
        auto stored = std::dynamic_pointer_cast<S3ImageHost>(store->imageHosts()[1]);
        QCOMPARE(stored->region, QStringLiteral("region-final"));
    }
};

QTEST_GUILESS_MAIN(TestPreferenceManager)
#include "tst_preferencemanager.moc"
