#include "app/notifications/NotificationHelper.h"

#include "app/AppSettings.h"
#include "app/notifications/DBusNotificationBackend.h"
#include "model/Constants.h"
#include "model/settings/PreferenceManager.h"
#include "support/GA.h"
#include "support/Utilities.h"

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
        m_backend = std::make_shared<DBusNotificationBackend>(*this);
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

void NotificationHelper::activateNotification(const UserNotification &notification)
{
    const QVariant name = notification.userInfo.value(QStringLiteral("NotificationName"));
    if (name.typeId() != QMetaType::QString)
        return;
    const QString action = name.toString();
    if (action == NotificationOpenURL()) {
        const QVariant url = notification.userInfo.value(QStringLiteral("URL"));
        // The link came from an image host's answer: only a web address is
        // opened, never a local file or another program's scheme.
        if (url.typeId() == QMetaType::QString && Utilities::isValidHttpURL(url.toString()))
            Utilities::openURL(url.toString());
        return;
    }
    if (action == NotificationOpenImageHostPreferences()) {
        if (m_openImageHostPreferences)
            m_openImageHostPreferences();
        return;
    }
    if (action == NotificationOpenAppStore()) {
        const QString storePage = AppSettings::appStorePageURL();
        if (!storePage.isEmpty())
            Utilities::openURL(storePage);
        PreferenceManager &preferences = sharedPreferenceManager();
        AppCheckStatePtr state = preferences.promptRateState();
        if (state) {
            auto changed = std::make_shared<AppCheckState>(*state);
            changed->userActed = true;
            preferences.setPromptRateState(changed);
        }
        GA::sendEvent(QStringLiteral("prompt_rate"), Utilities::getAppVersion(), QStringLiteral("rate"));
    }
}

void NotificationHelper::setOpenImageHostPreferencesHandler(std::function<void()> handler)
{
    m_openImageHostPreferences = std::move(handler);
}

void NotificationHelper::close()
{
    if (m_backend)
        m_backend->close();
}

NotificationBackend *NotificationHelper::backend() const
{
    return m_backend.get();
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
