// The status item, drop window, clipboard watching and upload shortcut on a
// private X server with a real tray host (trayer), uploading through the real
// factory and UpYun uploader to the loopback stand-in. What lands on the X
// clipboard is read by another process (xclip), and keys are sent as a user
// would (xdotool).

#include "ImageFixtures.h"
#include "LoopbackServer.h"
#include "MemoryCredentials.h"
#include "PrivateXServer.h"
#include "RecordingNotificationBackend.h"
#include "TestSupport.h"
#include "UploadTestSupport.h"
#include "app/status/GlobalShortcutBinder.h"
#include "app/status/StatusDropWindow.h"
#include "app/status/StatusIconHelper.h"
#include "app/status/StatusItemController.h"
#include "app/status/StatusMenuController.h"
#include "model/Constants.h"
#include "model/hosts/UpYunImageHost.h"
#include "model/items/FilenameType.h"
#include "model/settings/PreferenceManager.h"
#include "model/settings/ServiceSettings.h"
#include "model/settings/ShortcutHelper.h"
#include "model/settings/ShortcutKeyMap.h"
#include "platform/AppConfig.h"
#include "platform/UserDefaults.h"

#include <QApplication>
#include <QFile>
#include <QMimeData>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QtTest>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cstdlib>

using namespace lumo;

namespace {

QString runText(const QString &program, const QStringList &arguments)
{
    // The program may ask this process for the clipboard: keep the event loop running meanwhile.
    QProcess process;
    process.start(program, arguments);
    if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 30000)) {
        process.kill();
        process.waitForFinished();
        return QStringLiteral("<timed out>");
    }
    return QString::fromUtf8(process.readAllStandardOutput());
}

QString xClipboard()
{
    return runText(QStringLiteral("xclip"),
                   {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
}

QString writePng(const QString &name, int width)
{
    const QString path = test::testHome() + QLatin1Char('/') + name;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(path));
    file.write(test::encodedImage(test::gradientPicture(width, 40), "png"));
    return path;
}

} // namespace

class StatusTrayTest : public QObject
{
    Q_OBJECT

    test::LoopbackServer server {QStringLiteral("upyun_server.py"),
                                 {QStringLiteral("--operator"), QStringLiteral("op:secret:pics"),
                                  QStringLiteral("--bucket"), QStringLiteral("pics")}};
    PreferenceManager &store = sharedPreferenceManager();
    QProcess trayer;
    std::unique_ptr<StatusMenuController> menu;
    std::unique_ptr<StatusItemController> item;
    std::shared_ptr<test::RecordingNotificationBackend> notes;

    std::optional<QByteArray> storedObject(const QString &path)
    {
        HttpRequest request;
        request.url
            = server.baseUrl() + QStringLiteral("/__object?path=") + QString::fromLatin1(QUrl::toPercentEncoding(path));
        const HttpResult result = test::syncRequest(HttpClient::Method::Get, std::move(request));
        if (result.statusCode != 200)
            return std::nullopt;
        return result.body;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(QGuiApplication::platformName() == QLatin1String("xcb"), "needs a private X server");
        test::installMemoryCredentialStore();
        QVERIFY(server.start());
        AppConfig::set(settings::UpYunRestEndpointKey, server.baseUrl());

        auto host = std::make_shared<UpYunImageHost>(QStringLiteral("UpYun"));
        host->bucket = QStringLiteral("pics");
        host->operatorName = QStringLiteral("op");
        host->passwordMD5 = md5String(QStringLiteral("secret"));
        host->urlPrefix = QStringLiteral("https://img.example.test/");
        host->filenameType = FilenameType::OnlyFilename();
        store.setImageHosts({host});
        store.setSelectedImageHostId(host->id);
        store.userDefaults.set(store.initializedKey, true);
        store.setUploadedImages({});
        ShortcutHelper::registerDefaultShortcut(uploadPendingShortcutKey,
                                                Shortcut(32, Shortcut::CommandFlag | Shortcut::ShiftFlag));
        notes = test::RecordingNotificationBackend::install();

        menu = std::make_unique<StatusMenuController>();
        item = std::make_unique<StatusItemController>(*menu);
        StatusMenuController::Hooks hooks;
        hooks.showDropWindow = [this] { item->showDropWindow(); };
        menu->setHooks(hooks);
        menu->awakeFromNib();
        item->awakeFromNib();
    }

    void cleanupTestCase()
    {
        item.reset();
        menu.reset();
        trayer.kill();
        trayer.waitForFinished();
    }

    // Without a tray the drop window stands in, menu included; when a tray
    // host starts, the icon moves there and the window goes away.
    void trayLessFallbackMovesToTheTray()
    {
        QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
        QVERIFY(item->dropWindow()->isVisible());
        trayer.start(QStringLiteral("trayer"),
                     {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                      QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("request"),
                      QStringLiteral("--height"), QStringLiteral("24")});
        QVERIFY(trayer.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!item->dropWindow()->isVisible(), 30000);
        QVERIFY(item->isTrayShown());
        // A click on the tray icon (or the menu's item) opens the drop target again.
        menu->dropWindowMenuItem->trigger();
        QVERIFY(item->dropWindow()->isVisible());
    }

    void droppedImageLinkLandsOnTheXClipboard()
    {
        const QString path = writePng(QStringLiteral("dropped.png"), 64);
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(path)});
        StatusDropWindow *window = item->dropWindow();
        const QPoint middle = window->rect().center();
        QDragEnterEvent enter(middle, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window, &enter);
        QVERIFY(enter.isAccepted());
        QVERIFY(sharedStatusIconHelper().isDropHighlighted());
        QDropEvent drop(middle, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window, &drop);

        QTRY_COMPARE_WITH_TIMEOUT(menu->uploadedImages.size(), 1, 30000);
        const QString link = QStringLiteral("https://img.example.test/dropped.png");
        QCOMPARE(*menu->uploadedImages[0]->imageURL, link);
        QCOMPARE(xClipboard(), link);
        QCOMPARE(storedObject(QStringLiteral("/pics/dropped.png")).value_or(QByteArray()),
                 test::encodedImage(test::gradientPicture(64, 40), "png"));
        QCOMPARE(sharedStatusIconHelper().statusIconStyle(), StatusIconStyle::normal);
        QVERIFY(!sharedStatusIconHelper().isDropHighlighted());
        const auto delivered = notes->take();
        QCOMPARE(delivered.size(), 1);
        QCOMPARE(delivered[0].title, QStringLiteral("Uploaded"));
    }

    // An image file copied by another program becomes the pending image; the
    // shortcut, pressed as a user would, uploads it.
    void shortcutUploadsTheCopiedImage()
    {
        QVERIFY(GlobalShortcutBinder::shared().isBound(uploadPendingShortcutKey));
        const QString path = writePng(QStringLiteral("copied.png"), 80);
        QProcess copy;
        copy.start(QStringLiteral("xclip"),
                   {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-t"),
                    QStringLiteral("text/uri-list"), QStringLiteral("-i")});
        QVERIFY(copy.waitForStarted());
        copy.write(QUrl::fromLocalFile(path).toEncoded() + "\r\n");
        copy.closeWriteChannel();
        QTRY_COMPARE_WITH_TIMEOUT(menu->pendingImages.size(), 1, 30000);
        QCOMPARE(menu->pendingImages[0]->title(), QStringLiteral("copied.png"));

        runText(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("super+shift+u")});
        QTRY_COMPARE_WITH_TIMEOUT(menu->uploadedImages.size(), 2, 30000);
        QVERIFY(menu->pendingImages.isEmpty());
        QCOMPARE(xClipboard(), QStringLiteral("https://img.example.test/copied.png"));
        copy.waitForFinished();
    }

    // A shortcut that another client holds is not taken: the user is told once.
    void heldShortcutFailsVisibly()
    {
        GlobalShortcutBinder &binder = GlobalShortcutBinder::shared();
        binder.breakBinding(uploadPendingShortcutKey);
        notes->take();

        xcb_connection_t *other = xcb_connect(nullptr, nullptr);
        QVERIFY(other && !xcb_connection_has_error(other));
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
        xcb_key_symbols_t *symbols = xcb_key_symbols_alloc(other);
        xcb_keycode_t *codes = xcb_key_symbols_get_keycode(symbols, 'u');
        QVERIFY(codes);
        const xcb_keycode_t u = codes[0];
        std::free(codes);
        const auto cookie = xcb_grab_key_checked(other, 1, root, XCB_MOD_MASK_4 | XCB_MOD_MASK_SHIFT, u,
                                                 XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        QVERIFY(!xcb_request_check(other, cookie));
        xcb_key_symbols_free(symbols);

        binder.bindShortcut(uploadPendingShortcutKey, [] {});
        QVERIFY(!binder.isBound(uploadPendingShortcutKey));
        QVERIFY(menu->shortcutProblemMenuItem->isVisible());
        QVERIFY(menu->shortcutProblemMenuItem->text().contains(
            ShortcutKeyMap::text(Shortcut(32, Shortcut::CommandFlag | Shortcut::ShiftFlag))));
        QVERIFY(notes->take().isEmpty()); // no pop-up at every start while the other program runs

        // Once the other client lets go, binding again succeeds.
        const auto released = xcb_ungrab_key_checked(other, u, root, XCB_MOD_MASK_4 | XCB_MOD_MASK_SHIFT);
        QVERIFY(!xcb_request_check(other, released)); // answered: the server has let go
        xcb_disconnect(other);
        binder.rebind(uploadPendingShortcutKey);
        QVERIFY(binder.isBound(uploadPendingShortcutKey));
        QVERIFY(!menu->shortcutProblemMenuItem->isVisible());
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
    QApplication app(argc, argv);
    StatusTrayTest test;
    const int result = QTest::qExec(&test, argc, argv);
    return result;
}

#include "tst_statustray.moc"
