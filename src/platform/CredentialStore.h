#pragma once

#include <QString>

#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace lumo {

// Secrets of archived records: one item per (record identifier, field key).
// Reads tell "no item" apart from "the store could not be read", so a locked
// or missing keyring never looks like an empty secret.
class CredentialStore
{
public:
    enum class Status { Ok, NotFound, Unavailable };
    struct ReadResult
    {
        Status status = Status::NotFound;
        QString value; // set when status is Ok
    };

    virtual ~CredentialStore() = default;
    virtual ReadResult read(const QString &recordId, const QString &fieldKey) = 0;
    // Returns false when the item could not be written.
    virtual bool write(const QString &recordId, const QString &fieldKey, const QString &value) = 0;
    // Removing an item that does not exist succeeds.
    virtual bool remove(const QString &recordId, const QString &fieldKey) = 0;

    // The program's store: the Secret Service unless a test replaced it.
    static CredentialStore &shared();
    static void setShared(std::shared_ptr<CredentialStore> store);
};

// The Secret Service (GNOME Keyring, KWallet) through libsecret. Items carry
// the attributes "application" (the bundle identifier), "record" and "field".
class SecretServiceCredentialStore : public CredentialStore
{
public:
    ReadResult read(const QString &recordId, const QString &fieldKey) override;
    bool write(const QString &recordId, const QString &fieldKey, const QString &value) override;
    bool remove(const QString &recordId, const QString &fieldKey) override;
};

// In-memory stand-in for unit tests; can pretend to be locked.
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
