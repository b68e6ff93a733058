#include "app/status/StatusItemController.h"

#include "app/status/StatusDropWindow.h"
#include "app/status/StatusIconHelper.h"
#include "app/status/StatusMenuController.h"
#include "model/Constants.h"
#include "platform/MainQueue.h"

#include <QGuiApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace lumo {

StatusItemController::StatusItemController(StatusMenuController &menuController, QObject *parent)
    : QObject(parent)
    , m_menuController(&menuController)
    , notificationCenter(NotificationCenter::defaultCenter())
{
}

StatusItemController::~StatusItemController()
{
    for (NotificationCenter::Token token : std::as_const(m_observers))
        notificationCenter.removeObserver(token);
    if (m_trayManagerAtom && QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
    delete m_dropWindow;
}

void StatusItemController::preferX11WhenAvailable()
{
    if (qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        return;
    if (qEnvironmentVariableIsEmpty("DISPLAY") || qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return;
    qputenv("QT_QPA_PLATFORM", "xcb");
}

void StatusItemController::awakeFromNib()
{
    if (m_awake)
        return;
    m_awake = true;

    m_statusItem = new QSystemTrayIcon(this);
    m_statusItem->setToolTip(QStringLiteral("Lumo"));
    StatusIconHelper &icon = sharedStatusIconHelper();
    icon.setStatusItem(m_statusItem);
    icon.layoutPercentCircle();
    icon.setStatusIconStyle(StatusIconStyle::normal);
    if (m_menuController) {
        m_statusItem->setContextMenu(m_menuController->statusMenu);
        m_menuController->statusItem = m_statusItem;
    }
    // A left click opens the drop target; the menu comes with the right click
    // (and is what SNI hosts show on a click).
    connect(m_statusItem, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            showDropWindow();
    });
    // Shown even without a tray: Qt embeds it when one appears.
    m_statusItem->show();

    m_observers << notificationCenter.addObserver(NotificationShowPromptPopover(),
                                                  [this](const Notification &) { showPromptPopover(); });
    m_observers << notificationCenter.addObserver(NotificationAppWillTerminate(),
                                                  [this](const Notification &) { removeStatusItem(); });

    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        qWarning("No system tray: the Lumo window stands in for the tray icon.");
        showDropWindow();
        m_dropWindowStandsIn = true;
    }
    watchForTray();
}

StatusDropWindow *StatusItemController::dropWindow()
{
    if (!m_dropWindow)
        m_dropWindow = new StatusDropWindow(m_menuController ? m_menuController->statusMenu : nullptr);
    return m_dropWindow;
}

void StatusItemController::showDropWindow()
{
    m_dropWindowStandsIn = false;
    dropWindow()->present();
}

bool StatusItemController::isTrayShown() const
{
    return m_statusItem && m_statusItem->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

void StatusItemController::setPromptPopoverShower(std::function<void(const QRect &)> shower)
{
    m_promptPopoverShower = std::move(shower);
}

void StatusItemController::showPromptPopover()
{
    if (!m_promptPopoverShower)
        return;
    if (isTrayShown()) {
        const QRect geometry = m_statusItem->geometry();
        if (geometry.isValid()) {
            m_promptPopoverShower(geometry);
            return;
        }
    }
    // Without a tray the guide points at the window that stands in for it.
    if (m_dropWindow && m_dropWindow->isVisible())
        m_promptPopoverShower(m_dropWindow->frameGeometry());
}

void StatusItemController::removeStatusItem()
{
    // After the clean-up that posted the quit has returned.
    postToMain([self = QPointer(this)] {
        if (!self || !self->m_statusItem)
            return;
        self->m_statusItem->hide();
        sharedStatusIconHelper().setStatusItem(nullptr);
        self->m_statusItem->deleteLater();
        self->m_statusItem = nullptr;
    });
}

// A tray manager announces itself with a MANAGER client message on the root
// window (the XEmbed system tray protocol); listening for it spares a poll.
void StatusItemController::watchForTray()
{
    auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    auto *x11 = app ? app->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return;
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    // The default screen: the one that DISPLAY names and the tray sits on.
    const QByteArray selection = "_NET_SYSTEM_TRAY_S0";
    auto intern = [connection](const QByteArray &name) -> quint32 {
        const auto cookie = xcb_intern_atom(connection, false, quint16(name.size()), name.constData());
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
            xcb_intern_atom_reply(connection, cookie, nullptr), &std::free);
        return reply ? reply->atom : 0;
    };
    m_trayManagerAtom = intern(selection);
    m_managerAtom = intern("MANAGER");
    if (!m_trayManagerAtom || !m_managerAtom)
        return;
    // The MANAGER message goes to clients that listen for structure changes of
    // the root window; add that to what Qt already listens for there.
    const auto attributesCookie = xcb_get_window_attributes(connection, screen->root);
    std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> attributes(
        xcb_get_window_attributes_reply(connection, attributesCookie, nullptr), &std::free);
    const quint32 mask = (attributes ? attributes->your_event_mask : 0) | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection, screen->root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(connection);
    QCoreApplication::instance()->installNativeEventFilter(this);
}

bool StatusItemController::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *)
{
    if (eventType != "xcb_generic_event_t")
        return false;
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    if ((event->response_type & ~0x80) != XCB_CLIENT_MESSAGE)
        return false;
    const auto *client = static_cast<const xcb_client_message_event_t *>(message);
    if (client->type == m_managerAtom && client->format == 32 && client->data.data32[1] == m_trayManagerAtom)
        // Qt embeds its icon on the same message; look once it has.
        QTimer::singleShot(0, this, &StatusItemController::trayAvailabilityMayHaveChanged);
    return false; // Qt's own tray code needs the message too
}

void StatusItemController::trayAvailabilityMayHaveChanged()
{
    if (!QSystemTrayIcon::isSystemTrayAvailable() || !m_statusItem)
        return;
    if (!m_statusItem->isVisible())
        m_statusItem->show();
    if (m_dropWindowStandsIn && m_dropWindow) {
        m_dropWindow->hide();
        m_dropWindowStandsIn = false;
    }
}

} // namespace lumo
