#pragma once

#include "platform/CredentialStore.h"

#include <map>
#include <mutex>

namespace lumo {

// In-memory keyring for tests; can pretend to be locked.
class MemoryCredentialStore : public CredentialStore
{
public:
    ReadResult read(const QString &recordId, const QString &fieldKey) override;
    bool write(const QString &recordId, const QString &fieldKey, const QString &value) override;
    bool remove(const QString &recordId, const QString &fieldKey) override;

    void setAvailable(bool available); // false: every call fails as Unavailable
    std::map<std::pair<QString, QString>, QString> items() const;

private:
    mutable std::mutex m_mutex;
    std::map<std::pair<QString, QString>, QString> m_items;
    bool m_available = true;
};

} // namespace lumo
