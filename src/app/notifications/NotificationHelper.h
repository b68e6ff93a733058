#pragma once

#include <QImage>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

namespace lumo {

// One user notification as the program delivers it, and as a click hands it
// back: the user info (string values) says what the click does.
struct UserNotification
{
    QString title;
    QString subtitle;
    std::optional<QString> buttonTitle;
    QImage image;
    QVariantMap userInfo;
    double aliveTimeInterval = 0;
};

// Where delivered notifications go. The desktop back-end speaks
// org.freedesktop.Notifications; tests install a recording one.
class NotificationBackend
{
public:
    virtual ~NotificationBackend() = default;
    virtual void deliver(const UserNotification &notification) = 0;
    // Withdraws what is still shown and forgets pending clicks (at quit).
    virtual void close() { }
};

// The program's user-notification service; `OSXNotification` is its shared
// instance. Every call runs on the main thread.
class NotificationHelper
{
public:
    // How long an alert-style notification stays on screen, in seconds.
    static constexpr double alertNotificationAliveTime = 5.0;
    static constexpr double defaultAliveTimeInterval = 3.0;

    static NotificationHelper &shared();

    void deliverNotification(const QString &title, const QString &subtitle,
                             const std::optional<QString> &buttonTitle = std::nullopt, const QImage &image = {},
                             const QVariantMap &userInfo = {}, double aliveTimeInterval = defaultAliveTimeInterval);

    using ClickHandler = std::function<void(const UserNotification &)>;
    void setClickHandler(ClickHandler handler);
    // Called by the back-end when the user clicked a notification (or its button).
    void notificationClicked(const UserNotification &notification);

    // The click routing of the program's notifications by their user info's
    // "NotificationName": open the "URL" (http and https only), open the
    // image-host preferences, or open the store page (when one is set) and
    // remember that the user acted on the rate prompt.
    void activateNotification(const UserNotification &notification);
    // What opening the image-host preferences does; installed by the program.
    void setOpenImageHostPreferencesHandler(std::function<void()> handler);

    // The closing call at quit.
    void close();

    // Replaces the back-end (tests); nullptr restores the desktop one, which
    // is made at the first delivery.
    void setBackend(std::shared_ptr<NotificationBackend> backend);
    NotificationBackend *backend() const;

private:
    NotificationHelper();
    std::shared_ptr<NotificationBackend> m_backend;
    ClickHandler m_clickHandler;
    std::function<void()> m_openImageHostPreferences;
};

inline NotificationHelper &OSXNotification()
{
    return NotificationHelper::shared();
}

// The action names that a notification's "NotificationName" user info carries.
QString NotificationOpenURL();
QString NotificationOpenImageHostPreferences();
QString NotificationOpenAppStore();

} // namespace lumo
