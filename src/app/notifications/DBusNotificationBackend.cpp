#include "app/notifications/DBusNotificationBackend.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QImage>
#include <QMetaType>

#include <cmath>

namespace lumo {

namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
const QString interface = QStringLiteral("org.freedesktop.Notifications");

// The "image-data" hint: raw RGBA rows, as the specification's (iiibiiay).
struct NotificationImage
{
    int width = 0;
    int height = 0;
    int rowStride = 0;
    bool hasAlpha = true;
    int bitsPerSample = 8;
    int channels = 4;
    QByteArray data;
};

QDBusArgument &operator<<(QDBusArgument &argument, const NotificationImage &image)
{
    argument.beginStructure();
    argument << image.width << image.height << image.rowStride << image.hasAlpha << image.bitsPerSample
             << image.channels << image.data;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, NotificationImage &image)
{
    argument.beginStructure();
    argument >> image.width >> image.height >> image.rowStride >> image.hasAlpha >> image.bitsPerSample
        >> image.channels >> image.data;
    argument.endStructure();
    return argument;
}

} // namespace
} // namespace lumo

Q_DECLARE_METATYPE(lumo::NotificationImage)

namespace lumo {

namespace {

// Servers scale the image themselves; a large one only costs bus traffic.
constexpr int maxImageSide = 128;

QVariant imageHint(const QImage &source)
{
    QImage image = source;
    if (image.width() > maxImageSide || image.height() > maxImageSide)
        image = image.scaled(maxImageSide, maxImageSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    image = image.convertToFormat(QImage::Format_RGBA8888);
    NotificationImage hint;
    hint.width = image.width();
    hint.height = image.height();
    hint.rowStride = int(image.bytesPerLine());
    hint.data = QByteArray(reinterpret_cast<const char *>(image.constBits()), qsizetype(image.sizeInBytes()));
    return QVariant::fromValue(hint);
}

} // namespace

DBusNotificationBackend::DBusNotificationBackend(NotificationHelper &helper, QObject *parent)
    : QObject(parent)
    , m_helper(helper)
{
    qDBusRegisterMetaType<NotificationImage>();
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.connect(service, path, interface, QStringLiteral("ActionInvoked"), this, SLOT(actionInvoked(uint, QString)));
    bus.connect(service, path, interface, QStringLiteral("NotificationClosed"), this,
                SLOT(notificationClosed(uint, uint)));
}

DBusNotificationBackend::~DBusNotificationBackend() = default;

void DBusNotificationBackend::deliver(const UserNotification &notification)
{
    if (m_capabilities) {
        send(notification);
        return;
    }
    m_waiting << notification;
    if (m_askedCapabilities)
        return;
    m_askedCapabilities = true;
    const QDBusMessage call
        = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("GetCapabilities"));
    auto *watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, &DBusNotificationBackend::capabilitiesArrived);
}

void DBusNotificationBackend::capabilitiesArrived(QDBusPendingCallWatcher *watcher)
{
    watcher->deleteLater();
    const QDBusPendingReply<QStringList> reply = *watcher;
    if (reply.isError()) {
        qWarning("No desktop notification server answers (%s); notifications are not shown.",
                 qPrintable(reply.error().message()));
        // Asked again with the next notification: the server may start later.
        m_askedCapabilities = false;
        m_waiting.clear();
        return;
    }
    m_capabilities = reply.value();
    const QList<UserNotification> waiting = std::exchange(m_waiting, {});
    for (const UserNotification &notification : waiting)
        send(notification);
}

void DBusNotificationBackend::send(const UserNotification &notification)
{
    QStringList actions;
    if (m_capabilities->contains(QStringLiteral("actions"))) {
        actions << defaultActionKey << tr("Show");
        if (notification.buttonTitle && !notification.buttonTitle->isEmpty())
            actions << buttonActionKey << *notification.buttonTitle;
    }
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("lumo"));
    if (!notification.image.isNull())
        hints.insert(QStringLiteral("image-data"), imageHint(notification.image));
    const int timeout = notification.aliveTimeInterval > 0
        ? int(std::min(std::ceil(notification.aliveTimeInterval * 1000.0), 3.6e6))
        : -1; // the server's own default

    // A server that reads markup in the body would take a file name's "<" for a tag.
    const QString body = m_capabilities->contains(QStringLiteral("body-markup")) ? notification.subtitle.toHtmlEscaped()
                                                                                 : notification.subtitle;
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Notify"));
    call << QStringLiteral("Lumo") << uint(0) << QStringLiteral("lumo") << notification.title << body << actions
         << hints << timeout;
    auto *watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
    const quint64 generation = m_closeGeneration;
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, notification, generation](QDBusPendingCallWatcher *w) {
                w->deleteLater();
                const QDBusPendingReply<uint> reply = *w;
                if (reply.isError()) {
                    qWarning("The notification server refused a notification: %s", qPrintable(reply.error().message()));
                    return;
                }
                // Sent before a close() whose withdrawal it missed: withdrawn now.
                if (generation != m_closeGeneration)
                    withdraw(reply.value());
                else
                    m_shown.insert(reply.value(), notification);
            });
}

void DBusNotificationBackend::actionInvoked(uint id, const QString &actionKey)
{
    const auto it = m_shown.constFind(id);
    if (it == m_shown.cend())
        return; // another program's notification, or one withdrawn at quit
    if (actionKey != defaultActionKey && actionKey != buttonActionKey)
        return;
    // Copied: the click handler may deliver or close notifications.
    const UserNotification clicked = *it;
    m_helper.notificationClicked(clicked);
}

void DBusNotificationBackend::notificationClosed(uint id, uint)
{
    m_shown.remove(id);
}

void DBusNotificationBackend::withdraw(uint id)
{
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("CloseNotification"));
    call << id;
    QDBusConnection::sessionBus().asyncCall(call);
}

void DBusNotificationBackend::close()
{
    ++m_closeGeneration;
    m_waiting.clear();
    for (auto it = m_shown.cbegin(); it != m_shown.cend(); ++it)
        withdraw(it.key());
    m_shown.clear();
}

} // namespace lumo
