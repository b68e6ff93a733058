#include "platform/NotificationCenter.h"

#include <algorithm>

namespace lumo {

NotificationCenter &NotificationCenter::defaultCenter()
{
    static NotificationCenter *center = new NotificationCenter; // never released
    return *center;
}

NotificationCenter::Token NotificationCenter::addObserver(const QString &name, Handler handler)
{
    std::lock_guard lock(m_mutex);
    const Token token = m_next++;
    m_entries.push_back({token, name, std::make_shared<Handler>(std::move(handler))});
    return token;
}

void NotificationCenter::removeObserver(Token token)
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_entries, [token](const Entry &e) { return e.token == token; });
}

void NotificationCenter::post(const Notification &notification)
{
    // Observers are called without the lock, so they may post, add or remove
    // observers. One removed while this post runs is not called any more.
    std::vector<std::pair<Token, std::shared_ptr<Handler>>> matching;
    {
        std::lock_guard lock(m_mutex);
        for (const Entry &e : m_entries)
            if (e.name == notification.name)
                matching.emplace_back(e.token, e.handler);
    }
    for (const auto &[token, handler] : matching) {
        bool stillObserving;
        {
            std::lock_guard lock(m_mutex);
            stillObserving = std::any_of(m_entries.begin(), m_entries.end(),
                                         [token = token](const Entry &e) { return e.token == token; });
        }
        if (stillObserving)
            (*handler)(notification);
    }
}

void NotificationCenter::post(const QString &name, std::any object, const QVariantMap &userInfo)
{
    post(Notification {name, std::move(object), userInfo});
}

} // namespace lumo
