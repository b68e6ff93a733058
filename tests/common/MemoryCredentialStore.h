#pragma once

#include "platform/CredentialStore.h"

#include <functional>
#include <map>
#include <mutex>

namespace lumo {

// In-memory keyring for tests; can pretend to be unreachable, or locked
// behind an unlock prompt that the user accepts.
class MemoryCredentialStore : public CredentialStore
{
public:
    ReadResult read(const QString &recordId, const QString &fieldKey) override;
    bool write(const QString &recordId, const QString &fieldKey, const QString &value) override;
    bool remove(const QString &recordId, const QString &fieldKey) override;

    bool isLocked() override;

    void setAvailable(bool available); // false: every call fails as Unavailable
    // true: isLocked() says so, and calls still answer (the user accepted the prompt).
    void setLocked(bool locked);
    // Runs at the start of every read, write and remove, on the caller's
    // thread and without the store's lock: to see who calls, or to hold a
    // call as a prompt would.
    void setCallHook(std::function<void()> hook);
    std::map<std::pair<QString, QString>, QString> items() const;

private:
    mutable std::mutex m_mutex;
    std::map<std::pair<QString, QString>, QString> m_items;
    bool m_available = true;
    bool m_locked = false;
    std::function<void()> m_hook;

    void runHook();
};

} // namespace lumo
