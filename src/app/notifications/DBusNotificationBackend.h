#pragma once

#include "app/notifications/NotificationHelper.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QStringList>

#include <optional>

class QDBusPendingCallWatcher;

namespace lumo {

// Delivers notifications to the desktop's notification server over
// org.freedesktop.Notifications on the session bus. Each notification's user
// info is kept by its server id until the server reports it closed; a click
// (the "default" action, or the button's) goes to the helper as the
// delivered notification. Where the server cannot show actions, none are
// offered. Every D-Bus call is asynchronous, so a slow or missing server
// never blocks the main thread.
class DBusNotificationBackend : public QObject, public NotificationBackend
{
    Q_OBJECT

public:
    static inline const QString defaultActionKey = QStringLiteral("default");
    static inline const QString buttonActionKey = QStringLiteral("button");

    // Clicks go to helper.notificationClicked.
    explicit DBusNotificationBackend(NotificationHelper &helper, QObject *parent = nullptr);
    ~DBusNotificationBackend() override;

    void deliver(const UserNotification &notification) override;
    void close() override;

    // Notifications shown and not yet closed (tests).
    qsizetype pendingCount() const { return m_shown.size(); }

private Q_SLOTS:
    void actionInvoked(uint id, const QString &actionKey);
    void notificationClosed(uint id, uint reason);

private:
    void capabilitiesArrived(QDBusPendingCallWatcher *watcher);
    void send(const UserNotification &notification);
    void withdraw(uint id);

    NotificationHelper &m_helper;
    // None until the server has answered GetCapabilities; deliveries wait for it.
    std::optional<QStringList> m_capabilities;
    bool m_askedCapabilities = false;
    QList<UserNotification> m_waiting;
    QHash<uint, UserNotification> m_shown;
    quint64 m_closeGeneration = 0; // raised by every close()
};

} // namespace lumo
