// The real program on a private X server with a real tray host (trayer), its
// own D-Bus session and keyring: an image file copied by another program and
// the upload shortcut pressed as a user would (xdotool) put the link on the X
// clipboard (read by xclip); "lumo --upload-pending" from a later start does
// the same; a later start without arguments opens the drop window; the
// history is still there after the program has quit.

#include "ImageFixtures.h"
#include "LoopbackServer.h"
#include "PrivateXServer.h"
#include "TestSupport.h"
#include "model/Constants.h"
#include "model/hosts/UpYunImageHost.h"
#include "model/items/FilenameType.h"
#include "model/settings/PreferenceManager.h"
#include "model/settings/ServiceSettings.h"
#include "model/settings/ShortcutHelper.h"
#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include <csignal>
#include <cstdlib>

using namespace lumo;

namespace {

constexpr int timeoutMs = 60000;

QString run(const QString &program, const QStringList &arguments, const QByteArray &input = {})
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted(timeoutMs))
        return QStringLiteral("<not started>");
    if (!input.isEmpty())
        process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return QStringLiteral("<timed out>");
    }
    return QString::fromUtf8(process.readAllStandardOutput());
}

QString xClipboard()
{
    return run(QStringLiteral("xclip"),
               {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
}

// A D-Bus session and an unlocked keyring of this test's own, so that the
// program's notifications reach no other test's notification server.
bool startPrivateSession()
{
    const QStringList printed = run(QStringLiteral("dbus-daemon"),
                                    {QStringLiteral("--session"), QStringLiteral("--fork"),
                                     QStringLiteral("--print-address=1"), QStringLiteral("--print-pid=1")})
                                    .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (printed.size() < 2 || !printed[0].startsWith(QLatin1String("unix:")))
        return false;
    const QByteArray address = printed[0].trimmed().toUtf8();
    static pid_t busPid = 0;
    busPid = pid_t(printed[1].trimmed().toLongLong());
    std::atexit([] {
        if (busPid > 0)
            kill(busPid, SIGTERM);
    });
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    const QString keyringHome = test::testHome() + QStringLiteral("/keyring");
    QDir().mkpath(keyringHome);
    qputenv("XDG_DATA_HOME", keyringHome.toUtf8());
    run(QStringLiteral("gnome-keyring-daemon"), {QStringLiteral("--unlock"), QStringLiteral("--components=secrets")},
        "lumo-test\n");
    return run(QStringLiteral("gdbus"),
               {QStringLiteral("wait"), QStringLiteral("--session"), QStringLiteral("--timeout"), QStringLiteral("30"),
                QStringLiteral("org.freedesktop.secrets")})
        != QStringLiteral("<timed out>");
}

QString writePng(const QString &name, int width)
{
    const QString path = test::testHome() + QLatin1Char('/') + name;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(path));
    file.write(test::encodedImage(test::gradientPicture(width, 30), "png"));
    return path;
}

} // namespace

class StatusProgramTest : public QObject
{
    Q_OBJECT

    test::LoopbackServer server {QStringLiteral("upyun_server.py"),
                                 {QStringLiteral("--operator"), QStringLiteral("op:secret:pics"),
                                  QStringLiteral("--bucket"), QStringLiteral("pics")}};
    QProcess trayer;
    QProcess lumo;
    QProcess copier;

    // Another program's copy of an image file.
    bool copyFile(const QString &path)
    {
        copier.start(QStringLiteral("xclip"),
                     {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-t"),
                      QStringLiteral("text/uri-list"), QStringLiteral("-i")});
        if (!copier.waitForStarted(timeoutMs))
            return false;
        copier.write(QUrl::fromLocalFile(path).toEncoded() + "\r\n");
        copier.closeWriteChannel();
        return copier.waitForFinished(timeoutMs);
    }

    // Copies and requests again until the link is on the clipboard: a copy
    // made while the program is still starting goes unseen, and a request
    // before the program has taken the copied image uploads nothing.
    bool requestUntilCopied(const std::function<void()> &request, const QString &link)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            request();
            QDeadlineTimer wait(2000);
            while (!wait.hasExpired())
                if (xClipboard() == link)
                    return true;
        }
        return false;
    }

    int laterStart(const QStringList &arguments)
    {
        QProcess later;
        later.start(QStringLiteral(LUMO_PROGRAM), arguments);
        if (!later.waitForFinished(timeoutMs))
            return -1;
        return later.exitStatus() == QProcess::NormalExit ? later.exitCode() : -1;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(server.start());
        QFile config(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
                     + QStringLiteral("/lumo/lumo.conf"));
        QVERIFY(QDir().mkpath(QFileInfo(config).absolutePath()));
        QVERIFY(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
        config.write("[General]\n" + settings::UpYunRestEndpointKey.toUtf8() + "=" + server.baseUrl().toUtf8() + "\n");
        config.close();

        PreferenceManager &store = sharedPreferenceManager();
        auto host = std::make_shared<UpYunImageHost>(QStringLiteral("UpYun"));
        host->bucket = QStringLiteral("pics");
        host->operatorName = QStringLiteral("op");
        host->passwordMD5 = md5String(QStringLiteral("secret"));
        host->urlPrefix = QStringLiteral("https://img.example.test/");
        host->filenameType = FilenameType::OnlyFilename();
        store.setImageHosts({host});
        store.setSelectedImageHostId(host->id);
        store.setUploadedImages({});
        store.setUploadRecords({});
        store.userDefaults.set(store.initializedKey, true);
        store.userDefaults.set(store.dataVersionKey, PreferenceManager::currentDataVersion);
        ShortcutHelper::registerDefaultShortcut(uploadPendingShortcutKey,
                                                Shortcut(32, Shortcut::CommandFlag | Shortcut::ShiftFlag));
        QVERIFY(store.userDefaults.synchronize());

        trayer.start(QStringLiteral("trayer"),
                     {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                      QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("request"),
                      QStringLiteral("--height"), QStringLiteral("24")});
        QVERIFY(trayer.waitForStarted(timeoutMs));

        lumo.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        lumo.start(QStringLiteral(LUMO_PROGRAM), {});
        QVERIFY(lumo.waitForStarted(timeoutMs));
    }

    void cleanupTestCase()
    {
        if (lumo.state() != QProcess::NotRunning) {
            lumo.kill();
            lumo.waitForFinished();
        }
        trayer.kill();
        trayer.waitForFinished();
    }

    void shortcutUploadsTheCopiedImage()
    {
        const QString path = writePng(QStringLiteral("shortcut.png"), 50);
        QVERIFY(requestUntilCopied(
            [&] {
                copyFile(path);
                run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("super+shift+u")});
            },
            QStringLiteral("https://img.example.test/shortcut.png")));
    }

    void laterStartUploadsPendingImages()
    {
        const QString path = writePng(QStringLiteral("command.png"), 60);
        QVERIFY(requestUntilCopied(
            [&] {
                copyFile(path);
                laterStart({QStringLiteral("--upload-pending")});
            },
            QStringLiteral("https://img.example.test/command.png")));
    }

    void laterStartOpensTheDropWindow()
    {
        const QStringList search {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                                  QStringLiteral("^Lumo$")};
        QCOMPARE(laterStart({}), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!run(QStringLiteral("xdotool"), search).trimmed().isEmpty(), timeoutMs);
    }

    void historySurvivesTheQuit()
    {
        lumo.terminate(); // SIGTERM: the same clean-up as the Quit item
        QVERIFY(lumo.waitForFinished(timeoutMs));
        QCOMPARE(lumo.exitCode(), 0);
        UserDefaults stored(UserDefaults::standard().filePath());
        PreferenceManager reread(stored);
        const QList<ImageHelperPtr> history = reread.uploadedImages();
        QCOMPARE(history.size(), 2);
        QCOMPARE(history[0]->imageURL.value_or(QString()), QStringLiteral("https://img.example.test/command.png"));
        QCOMPARE(history[1]->imageURL.value_or(QString()), QStringLiteral("https://img.example.test/shortcut.png"));
        QCOMPARE(reread.uploadRecords().size(), 2);
    }
};

int main(int argc, char **argv)
{
    const QByteArray display = test::startPrivateXServer();
    if (display.isEmpty()) {
        fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    qputenv("DISPLAY", display);
    qputenv("QT_QPA_PLATFORM", "xcb");
    qunsetenv("WAYLAND_DISPLAY");
    QCoreApplication app(argc, argv);
    test::usePrivateRuntimeDirectory();
    if (!startPrivateSession()) {
        fprintf(stderr, "no private D-Bus session with a keyring\n");
        return 1;
    }
    StatusProgramTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_statusprogram.moc"
