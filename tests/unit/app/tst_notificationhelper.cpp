#include "RecordingWorkspace.h"

#include "app/AppSettings.h"
#include "app/notifications/NotificationHelper.h"
#include "model/settings/PreferenceManager.h"
#include "platform/AppConfig.h"
#include "support/GA.h"
#include "support/Utilities.h"

#include <QTest>

using namespace lumo;

// Nothing here needs the X display; off screen, the X keyboard library
// (which AddressSanitizer's string checks trip over) stays out of the test.
[[maybe_unused]] static const bool offscreen = qputenv("QT_QPA_PLATFORM", "offscreen");

// The click routing of the image-host and rate notifications (the link
// notifications are clicked for real in the notification-server test).
class TestNotificationHelper : public QObject
{
    Q_OBJECT

private:
    std::shared_ptr<RecordingWorkspace> m_workspace = std::make_shared<RecordingWorkspace>();
    QList<GA::Event> m_events;

    static UserNotification named(const QString &name)
    {
        return UserNotification {QStringLiteral("t"), {}, {}, {}, {{QStringLiteral("NotificationName"), name}}, 0};
    }

private Q_SLOTS:
    void initTestCase()
    {
        Workspace::setShared(m_workspace);
        GA::setTestSink([this](const GA::Event &event) { m_events << event; });
    }
    void cleanupTestCase()
    {
        GA::setTestSink({});
        Workspace::setShared(nullptr);
    }
    void init()
    {
        m_workspace->clear();
        m_events.clear();
        AppConfig::resetOverrides();
    }

    void imageHostPreferences()
    {
        int opened = 0;
        OSXNotification().setOpenImageHostPreferencesHandler([&] { ++opened; });
        OSXNotification().activateNotification(named(NotificationOpenImageHostPreferences()));
        QCOMPARE(opened, 1);
        // The name must carry the program's own prefix.
        OSXNotification().activateNotification(named(QStringLiteral("x.NotificationOpenImageHostPreferences")));
        OSXNotification().activateNotification(UserNotification {});
        QCOMPARE(opened, 1);
        QVERIFY(m_workspace->opened().isEmpty());
        OSXNotification().setOpenImageHostPreferencesHandler({});
    }

    // Without a store page (as on Linux) nothing is opened, but the user's
    // answer to the rate prompt is still recorded.
    void rateNotification_data()
    {
        QTest::addColumn<QString>("storePage");
        QTest::newRow("no store") << QString();
        QTest::newRow("store page set") << QStringLiteral("https://store.example.com/lumo");
    }
    void rateNotification()
    {
        QFETCH(QString, storePage);
        AppConfig::set(AppSettings::AppStorePageURLKey, storePage);
        PreferenceManager &preferences = sharedPreferenceManager();
        preferences.setPromptRateState(std::make_shared<AppCheckState>());

        OSXNotification().activateNotification(named(NotificationOpenAppStore()));

        QCOMPARE(m_workspace->opened(), storePage.isEmpty() ? QList<QUrl>() : QList<QUrl> {QUrl(storePage)});
        QVERIFY(preferences.promptRateState()->userActed);
        PreferenceManager reread(preferences.userDefaults);
        QVERIFY(reread.promptRateState()->userActed);
        QCOMPARE(m_events.size(), 1);
        QCOMPARE(m_events.first().category, QStringLiteral("prompt_rate"));
        QCOMPARE(m_events.first().event, Utilities::getAppVersion());
        QCOMPARE(m_events.first().label, QStringLiteral("rate"));
    }
};

QTEST_MAIN(TestNotificationHelper)
#include "tst_notificationhelper.moc"
