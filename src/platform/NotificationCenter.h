#pragma once

#include <QString>
#include <QVariantMap>

#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace lumo {

// One app-wide notification: a name, an optional object (any value, typically
// a std::shared_ptr or a list of them) and user information.
struct Notification
{
    QString name;
    std::any object;
    QVariantMap userInfo;
};

// The process's default notification centre. post() calls every observer of
// the name synchronously, on the posting thread, in the order they were added.
// Observers may add or remove observers (themselves included) while being called.
class NotificationCenter
{
public:
    using Token = quint64;
    using Handler = std::function<void(const Notification &)>;

    static NotificationCenter &defaultCenter();

    Token addObserver(const QString &name, Handler handler);
    void removeObserver(Token token);
    void post(const Notification &notification);
    void post(const QString &name, std::any object = {}, const QVariantMap &userInfo = {});

private:
    struct Entry
    {
        Token token;
        QString name;
        std::shared_ptr<Handler> handler;
    };
    std::mutex m_mutex;
    std::vector<Entry> m_entries;
    Token m_next = 1;
};

} // namespace lumo
