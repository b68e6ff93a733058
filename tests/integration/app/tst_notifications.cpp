#include "RecordingWorkspace.h"
#include "TestSupport.h"

#include "app/notifications/DBusNotificationBackend.h"
#include "app/notifications/NotificationHelper.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstdio>

using namespace lumo;

namespace {

constexpr int timeoutMs = 30000;

// The bus of this test alone, so that its notification server cannot meet
// another test's; started before the application object touches any bus.
struct PrivateBus
{
    QByteArray address;
    pid_t pid = 0;

    bool start()
    {
        FILE *out = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
        if (!out)
            return false;
        char line[512];
        if (std::fgets(line, sizeof line, out))
            address = QByteArray(line).trimmed();
        if (std::fgets(line, sizeof line, out))
            pid = pid_t(QByteArray(line).trimmed().toInt());
        ::pclose(out);
        return !address.isEmpty() && pid > 0 && qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    }
    ~PrivateBus()
    {
        if (pid > 0)
            ::kill(pid, SIGTERM);
    }
};

PrivateBus *privateBus = nullptr;

} // namespace

// Notifications shown by a real notification server, dunst, on the test's
// X display; dunstctl clicks them as a user would.
class TestNotifications : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QProcess m_dunst;
    std::shared_ptr<RecordingWorkspace> m_workspace = std::make_shared<RecordingWorkspace>();
    int m_clicks = 0;

    static QByteArray dunstctl(const QStringList &arguments)
    {
        QProcess process;
        process.start(QStringLiteral("dunstctl"), arguments);
        if (!process.waitForFinished(timeoutMs))
            return {};
        return process.readAllStandardOutput().trimmed();
    }

    static DBusNotificationBackend *backend()
    {
        return dynamic_cast<DBusNotificationBackend *>(OSXNotification().backend());
    }

    static int displayed() { return dunstctl({QStringLiteral("count"), QStringLiteral("displayed")}).toInt(); }

    // Delivers one notification and waits until the server shows it.
    bool deliverShown(const QVariantMap &userInfo, const QImage &image = {})
    {
        const int before = displayed();
        OSXNotification().deliverNotification(QStringLiteral("Uploaded"), QStringLiteral("a <b>.png"), std::nullopt,
                                              image, userInfo, 60);
        return QTest::qWaitFor([&] { return displayed() == before + 1; }, timeoutMs);
    }

    // Clicks the newest notification and waits until the click arrived.
    bool clickNewest()
    {
        const int before = m_clicks;
        dunstctl({QStringLiteral("action"), QStringLiteral("0")});
        return QTest::qWaitFor([&] { return m_clicks == before + 1; }, timeoutMs);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(privateBus);
        QVERIFY(m_dir.isValid());
        QFile config(m_dir.filePath(QStringLiteral("dunstrc")));
        QVERIFY(config.open(QIODevice::WriteOnly));
        // Nothing times out by itself, so what the test counts stays on screen.
        config.write("[global]\nfollow = none\nmarkup = no\n[urgency_normal]\ntimeout = 0\n");
        config.close();
        m_dunst.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_dunst.start(QStringLiteral("dunst"), {QStringLiteral("-config"), config.fileName()});
        QVERIFY(m_dunst.waitForStarted(timeoutMs));
        QTRY_VERIFY_WITH_TIMEOUT(QDBusConnection::sessionBus().interface()->isServiceRegistered(
                                     QStringLiteral("org.freedesktop.Notifications")),
                                 timeoutMs);

        Workspace::setShared(m_workspace);
        OSXNotification().setBackend(nullptr);
        OSXNotification().setClickHandler([this](const UserNotification &notification) {
            ++m_clicks;
            OSXNotification().activateNotification(notification);
        });
    }

    void cleanupTestCase()
    {
        OSXNotification().close();
        Workspace::setShared(nullptr);
        m_dunst.terminate();
        m_dunst.waitForFinished(timeoutMs);
    }

    void init()
    {
        m_workspace->clear();
        dunstctl({QStringLiteral("close-all")});
        QTRY_COMPARE_WITH_TIMEOUT(displayed(), 0, timeoutMs);
        if (backend())
            QTRY_COMPARE_WITH_TIMEOUT(backend()->pendingCount(), 0, timeoutMs);
    }

    // The server shows the notification, with its image, and reports it
    // closed; the program then forgets its user info.
    void deliveredAndForgottenWhenClosed()
    {
        QImage image(400, 200, QImage::Format_ARGB32);
        image.fill(Qt::red);
        QVERIFY(deliverShown({}, image));
        QVERIFY(backend());
        QTRY_COMPARE_WITH_TIMEOUT(backend()->pendingCount(), 1, timeoutMs);
        dunstctl({QStringLiteral("close")});
        QTRY_COMPARE_WITH_TIMEOUT(backend()->pendingCount(), 0, timeoutMs);
    }

    // The user's click on the notification (its default action) does what the
    // user info says; only web addresses are opened.
    void clickOpens_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QVariant>("url");
        QTest::addColumn<QString>("opened");
        const QString openURL = NotificationOpenURL();
        QTest::newRow("https link") << openURL << QVariant(QStringLiteral("https://i.example.com/a.png"))
                                    << "https://i.example.com/a.png";
        QTest::newRow("http link") << openURL << QVariant(QStringLiteral("http://i.example.com/a.png"))
                                   << "http://i.example.com/a.png";
        QTest::newRow("file link") << openURL << QVariant(QStringLiteral("file:///etc/passwd")) << "";
        QTest::newRow("another program's scheme") << openURL << QVariant(QStringLiteral("lumo://x/upload")) << "";
        QTest::newRow("no URL") << openURL << QVariant() << "";
        QTest::newRow("another prefix") << "com.other.NotificationOpenURL"
                                        << QVariant(QStringLiteral("https://i.example.com/a.png")) << "";
    }
    void clickOpens()
    {
        QFETCH(QString, name);
        QFETCH(QVariant, url);
        QFETCH(QString, opened);
        QVariantMap userInfo {{QStringLiteral("NotificationName"), name}};
        if (url.isValid())
            userInfo.insert(QStringLiteral("URL"), url);
        QVERIFY(deliverShown(userInfo));
        QVERIFY(clickNewest());
        QCOMPARE(m_workspace->opened(), opened.isEmpty() ? QList<QUrl>() : QList<QUrl> {QUrl(opened)});
    }

    // At quit the program withdraws what it still shows, also what the
    // server had not yet confirmed.
    void closeWithdraws()
    {
        QVERIFY(deliverShown({}));
        QTRY_COMPARE_WITH_TIMEOUT(backend()->pendingCount(), 1, timeoutMs);
        OSXNotification().deliverNotification(QStringLiteral("Second"), QString());
        OSXNotification().close();
        QTRY_COMPARE_WITH_TIMEOUT(displayed(), 0, timeoutMs);
        QCOMPARE(backend()->pendingCount(), 0);
    }
};

int main(int argc, char *argv[])
{
    PrivateBus bus;
    if (!bus.start()) {
        std::fputs("cannot start a private D-Bus daemon\n", stderr);
        return 1;
    }
    privateBus = &bus;
    // The server draws on the X display; this process needs none.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TestNotifications test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_notifications.moc"
