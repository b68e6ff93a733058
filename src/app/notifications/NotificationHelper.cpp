#include "app/notifications/NotificationHelper.h"

#include "model/Constants.h"

namespace lumo {

NotificationHelper::NotificationHelper() = default;

NotificationHelper &NotificationHelper::shared()
{
    static NotificationHelper helper;
    return helper;
}

void NotificationHelper::deliverNotification(const QString &title, const QString &subtitle,
                                             const std::optional<QString> &buttonTitle, const QImage &image,
                                             const QVariantMap &userInfo, double aliveTimeInterval)
{
    if (!m_backend)
        return;
    m_backend->deliver(UserNotification {title, subtitle, buttonTitle, image, userInfo, aliveTimeInterval});
}

void NotificationHelper::setClickHandler(ClickHandler handler)
{
    m_clickHandler = std::move(handler);
}

void NotificationHelper::notificationClicked(const UserNotification &notification)
{
    if (m_clickHandler)
        m_clickHandler(notification);
}

void NotificationHelper::activateNotification(const UserNotification &) { }

void NotificationHelper::setOpenImageHostPreferencesHandler(std::function<void()> handler)
{
    m_openImageHostPreferences = std::move(handler);
}

void NotificationHelper::close()
{
    if (m_backend)
        m_backend->close();
}

void NotificationHelper::setBackend(std::shared_ptr<NotificationBackend> backend)
{
    m_backend = std::move(backend);
}

QString NotificationOpenURL()
{
    return bundleIdentifierString() + QStringLiteral(".NotificationOpenURL");
}
QString NotificationOpenImageHostPreferences()
{
    return bundleIdentifierString() + QStringLiteral(".NotificationOpenImageHostPreferences");
}
QString NotificationOpenAppStore()
{
    return bundleIdentifierString() + QStringLiteral(".NotificationOpenAppStore");
}

} // namespace lumo
