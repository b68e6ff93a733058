#include "MemoryCredentialStore.h"

namespace lumo {

CredentialStore::ReadResult MemoryCredentialStore::read(const QString &recordId, const QString &fieldKey)
{
    runHook();
    std::lock_guard lock(m_mutex);
    if (!m_available)
        return {Status::Unavailable, {}};
    const auto it = m_items.find({recordId, fieldKey});
    if (it == m_items.end())
        return {Status::NotFound, {}};
    return {Status::Ok, it->second};
}

bool MemoryCredentialStore::write(const QString &recordId, const QString &fieldKey, const QString &value)
{
    runHook();
    std::lock_guard lock(m_mutex);
    if (!m_available)
        return false;
    m_items[{recordId, fieldKey}] = value;
    return true;
}

bool MemoryCredentialStore::remove(const QString &recordId, const QString &fieldKey)
{
    runHook();
    std::lock_guard lock(m_mutex);
    if (!m_available)
        return false;
    m_items.erase({recordId, fieldKey});
    return true;
}

void MemoryCredentialStore::runHook()
{
    std::function<void()> hook;
    {
        std::lock_guard lock(m_mutex);
        hook = m_hook;
    }
    if (hook)
        hook();
}

bool MemoryCredentialStore::isLocked()
{
    std::lock_guard lock(m_mutex);
    return m_locked;
}

void MemoryCredentialStore::setLocked(bool locked)
{
    std::lock_guard lock(m_mutex);
    m_locked = locked;
}

void MemoryCredentialStore::setCallHook(std::function<void()> hook)
{
    std::lock_guard lock(m_mutex);
    m_hook = std::move(hook);
}

void MemoryCredentialStore::setAvailable(bool available)
{
    std::lock_guard lock(m_mutex);
    m_available = available;
}

std::map<std::pair<QString, QString>, QString> MemoryCredentialStore::items() const
{
    std::lock_guard lock(m_mutex);
    return m_items;
}

} // namespace lumo
