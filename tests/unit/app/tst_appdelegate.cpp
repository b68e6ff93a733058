#include "ImageFixtures.h"
#include "TestSupport.h"

#include "app/AppDelegate.h"
#include "app/UploadRecordList.h"
#include "model/Constants.h"
#include "model/items/ImageHelper.h"
#include "model/settings/PreferenceManager.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "support/GA.h"

#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

using namespace lumo;

// Nothing here needs the X display; off screen, the X keyboard library
// (which AddressSanitizer's string checks trip over) stays out of the test.
[[maybe_unused]] static const bool offscreen = qputenv("QT_QPA_PLATFORM", "offscreen");

// The delegate in this process: launch, the requests of later starts and the
// two quit passes. Each case makes its own delegate.
class TestAppDelegate : public QObject
{
    Q_OBJECT

private:
    QStringList m_posted;
    QList<QUrl> m_urls;
    QList<GA::Event> m_events;
    std::vector<NotificationCenter::Token> m_tokens;
    std::unique_ptr<AppDelegate> m_delegate;
    int m_terminated = 0;

    PreferenceManager &preferences() { return sharedPreferenceManager(); }

    AppDelegate &makeDelegate()
    {
        m_delegate.reset();
        m_delegate = std::make_unique<AppDelegate>();
        m_delegate->setTerminateFunction([this] { ++m_terminated; });
        return *m_delegate;
    }

private Q_SLOTS:
    void initTestCase()
    {
        test::usePrivateRuntimeDirectory();
        NotificationCenter &center = NotificationCenter::defaultCenter();
        for (const QString &name : {NotificationShowPromptPopover(), NotificationAppWillTerminate(),
                                    NotificationFlickrAuthorization(), NotificationImgurAuthorization()})
            m_tokens.push_back(center.addObserver(name, [this](const Notification &notification) {
                m_posted << notification.name;
                if (const QUrl *url = std::any_cast<QUrl>(&notification.object))
                    m_urls << *url;
            }));
        GA::setTestSink([this](const GA::Event &event) { m_events << event; });
    }
    void cleanupTestCase()
    {
        m_delegate.reset();
        GA::setTestSink({});
        for (auto token : m_tokens)
            NotificationCenter::defaultCenter().removeObserver(token);
    }
    void init()
    {
        m_posted.clear();
        m_urls.clear();
        m_events.clear();
        m_terminated = 0;
        preferences().userDefaults.remove(preferences().initializedKey);
    }

    // The guide is asked for at every launch until one orderly quit.
    void guideUntilInitialized()
    {
        makeDelegate().applicationDidFinishLaunching();
        QCOMPARE(m_posted, QStringList {NotificationShowPromptPopover()});

        m_posted.clear();
        preferences().userDefaults.set(preferences().initializedKey, true);
        makeDelegate().applicationDidFinishLaunching();
        QVERIFY(m_posted.isEmpty());
    }

    // The guard may cancel; the first pass cleans up once and stores the
    // three keys; a record that arrives during the wait is stored at once;
    // the next request ends the program without a second clean-up.
    void quitInTwoPasses()
    {
        AppDelegate &delegate = makeDelegate();
        delegate.applicationDidFinishLaunching();
        m_posted.clear();
        bool cancel = true;
        int asked = 0;
        delegate.setUnappliedChangesGuard([&](bool terminate) {
            ++asked;
            return terminate && cancel;
        });

        delegate.requestTerminate();
        QCOMPARE(asked, 1);
        QVERIFY(!delegate.willTerminate());
        QVERIFY(m_posted.isEmpty());

        cancel = false;
        delegate.requestTerminate();
        QVERIFY(delegate.willTerminate());
        QCOMPARE(m_posted, QStringList {NotificationAppWillTerminate()});
        QCOMPARE(m_terminated, 0);
        UserDefaults &stored = preferences().userDefaults;
        QCOMPARE(stored.boolean(preferences().initializedKey), std::optional<bool>(true));
        QVERIFY(stored.data(preferences().secretKeyKey));
        const std::optional<QByteArray> recordsBefore = stored.data(preferences().uploadRecordsKey);
        QVERIFY(recordsBefore);

        UploadRecordList::shared().append(
            std::make_shared<UploadRecord>(QStringLiteral("host"), QStringLiteral("https://i.example.com/a.png")));
        QVERIFY(stored.data(preferences().uploadRecordsKey) != recordsBefore);
        QCOMPARE(PreferenceManager(stored).uploadRecords().size(), UploadRecordList::shared().records().size());

        delegate.requestTerminate();
        QCOMPARE(asked, 3); // the guard is asked on the second pass too
        QCOMPARE(m_terminated, 1);
        QCOMPARE(m_posted, QStringList {NotificationAppWillTerminate()});

        // Quit within ten seconds of the start: "quit" without "start".
        QStringList appEvents;
        for (const GA::Event &event : m_events)
            if (event.category == QLatin1String("app"))
                appEvents << event.event;
        QCOMPARE(appEvents, QStringList {QStringLiteral("quit")});
    }

    // The system's request (SIGTERM, the end of the session) asks no guard,
    // and the program ends by itself about two seconds later.
    void systemQuitEndsAfterTheWait()
    {
        AppDelegate &delegate = makeDelegate();
        delegate.applicationDidFinishLaunching();
        int asked = 0;
        delegate.setUnappliedChangesGuard([&](bool) {
            ++asked;
            return true;
        });
        delegate.terminateForSystem();
        QVERIFY(delegate.willTerminate());
        QTRY_COMPARE_WITH_TIMEOUT(m_terminated, 1, 30000);
        QCOMPARE(asked, 0);
        delegate.terminateForSystem();
        QCOMPARE(m_terminated, 1);
    }

    // Requests of later starts wait for the launch steps, and none starts
    // once the clean-up has begun.
    void requestsWaitForTheLaunch()
    {
        AppDelegate &delegate = makeDelegate();
        int uploads = 0;
        int activations = 0;
        delegate.setUploadPendingHandler([&] { ++uploads; });
        delegate.setActivationHandler([&] { ++activations; });
        delegate.handleLaunchRequest({LaunchRequest::Kind::UploadPending, {}});
        delegate.handleLaunchRequest({LaunchRequest::Kind::Url, {QStringLiteral("lumo://imgur?code=c")}});
        QCOMPARE(uploads, 0);
        QVERIFY(!m_posted.contains(NotificationImgurAuthorization()));

        delegate.applicationDidFinishLaunching();
        QCOMPARE(uploads, 1);
        QCOMPARE(m_urls, QList<QUrl> {QUrl(QStringLiteral("lumo://imgur?code=c"))});
        delegate.handleLaunchRequest({});
        QCOMPARE(activations, 1);

        delegate.terminateForSystem();
        delegate.handleLaunchRequest({LaunchRequest::Kind::UploadPending, {}});
        delegate.handleLaunchRequest({});
        QCOMPARE(uploads, 1);
        QCOMPARE(activations, 1);
    }

    // "lumo --upload FILE..." reaches the status menu as upload items of the
    // image files among them, the Services request of the desktop.
    void filesBecomeUploadItems()
    {
        QTemporaryDir dir;
        QFile image(dir.filePath(QStringLiteral("a.png")));
        QVERIFY(image.open(QIODevice::WriteOnly));
        image.write(test::encodedImage(test::gradientPicture(8, 8), "png"));
        image.close();
        QFile text(dir.filePath(QStringLiteral("notes.txt")));
        QVERIFY(text.open(QIODevice::WriteOnly));
        text.write("not an image");
        text.close();

        QStringList files;
        QList<GA::Event> uploads;
        const auto token = NotificationCenter::defaultCenter().addObserver(
            NotificationUploadImageFiles(), [&](const Notification &notification) {
                for (const ImageHelperPtr &item : std::any_cast<QList<ImageHelperPtr>>(notification.object))
                    files << item->imageFilePath.value_or(QString());
            });
        AppDelegate &delegate = makeDelegate();
        delegate.applicationDidFinishLaunching();
        delegate.handleLaunchRequest({LaunchRequest::Kind::Files, {image.fileName(), text.fileName()}});
        NotificationCenter::defaultCenter().removeObserver(token);
        QCOMPARE(files, QStringList {image.fileName()});
        for (const GA::Event &event : m_events)
            if (event.category == QLatin1String("upload"))
                uploads << event;
        QCOMPARE(uploads.size(), 1);
        QCOMPARE(uploads.first().event, QStringLiteral("service"));
    }

    // The authorisation callbacks reach their observers with the whole link.
    void authorizationLinks()
    {
        AppDelegate &delegate = makeDelegate();
        delegate.applicationDidFinishLaunching();
        m_posted.clear();
        delegate.handleURLSchemeEvent(QStringLiteral("lumo://flickr?oauth_token=t&oauth_verifier=v"));
        delegate.handleURLSchemeEvent(QStringLiteral("lumo://Flickr?oauth_token=t"));
        delegate.handleURLSchemeEvent(QStringLiteral("lumo://imgur?code=c"));
        QCOMPARE(m_posted, (QStringList {NotificationFlickrAuthorization(), NotificationImgurAuthorization()}));
        QCOMPARE(m_urls,
                 (QList<QUrl> {QUrl(QStringLiteral("lumo://flickr?oauth_token=t&oauth_verifier=v")),
                               QUrl(QStringLiteral("lumo://imgur?code=c"))}));
    }
};

QTEST_MAIN(TestAppDelegate)
#include "tst_appdelegate.moc"
