#pragma once

#include "platform/NotificationCenter.h"

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QPointer>
#include <QRect>

#include <functional>

class QSystemTrayIcon;

namespace lumo {

class StatusDropWindow;
class StatusMenuController;

// Owns the tray icon: attaches the status menu, hands the icon to the status
// icon helper and the menu, opens the drop window on a click, shows the
// first-run guide near the icon and removes the icon at quit. Where the
// desktop has no tray, the drop window stands in for it, menu included, until
// a tray appears. Main thread only.
class StatusItemController : public QObject, public QAbstractNativeEventFilter
{
    Q_OBJECT
public:
    explicit StatusItemController(StatusMenuController &menuController, QObject *parent = nullptr);
    ~StatusItemController() override;

    // Makes the tray icon and observes the guide and quit notifications. Once.
    void awakeFromNib();

    QSystemTrayIcon *statusItem() const { return m_statusItem; }
    StatusDropWindow *dropWindow();
    // Opens the drop window (the tray icon's click, the menu's item, a second launch).
    void showDropWindow();

    // Shows the first-run guide under the tray icon, through the shower that
    // the program installs (it gets the icon's place on screen).
    void showPromptPopover();
    void setPromptPopoverShower(std::function<void(const QRect &anchor)> shower);
    // Removes the tray icon, after the clean-up that announced the quit has returned.
    void removeStatusItem();

    // Whether a tray shows the icon now.
    bool isTrayShown() const;

    // Before the application object exists: on a desktop that offers both
    // Wayland and X11, run on X11, where a program hears of every clipboard
    // change and can grab a global key. A platform the user chose stays.
    static void preferX11WhenAvailable();

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

private:
    void trayAvailabilityMayHaveChanged();
    void watchForTray();

    QPointer<StatusMenuController> m_menuController;
    QSystemTrayIcon *m_statusItem = nullptr;
    StatusDropWindow *m_dropWindow = nullptr;
    NotificationCenter &notificationCenter;
    QList<NotificationCenter::Token> m_observers;
    std::function<void(const QRect &)> m_promptPopoverShower;
    bool m_awake = false;
    // The drop window was opened because no tray was there, not by the user.
    bool m_dropWindowStandsIn = false;
    quint32 m_trayManagerAtom = 0;
    quint32 m_managerAtom = 0;
};

} // namespace lumo
