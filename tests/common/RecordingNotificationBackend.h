#pragma once

#include "app/notifications/NotificationHelper.h"

#include <QList>

#include <memory>

namespace lumo::test {

// Keeps every notification the program delivers, in order, instead of
// showing it.
class RecordingNotificationBackend : public NotificationBackend
{
public:
    QList<UserNotification> delivered;

    void deliver(const UserNotification &notification) override { delivered << notification; }

    QList<UserNotification> take() { return std::exchange(delivered, {}); }

    // Installs a fresh recorder as the program's notification back-end.
    static std::shared_ptr<RecordingNotificationBackend> install()
    {
        auto backend = std::make_shared<RecordingNotificationBackend>();
        NotificationHelper::shared().setBackend(backend);
        return backend;
    }
};

} // namespace lumo::test
