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
//
// Every call may be made from any thread. The Secret Service calls are
// synchronous D-Bus round trips (and may wait for the user to unlock the
// keyring), so callers keep the values they read and do not call the store
// from the main thread on a hot path. No value is ever logged.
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
    // Whether a read or write now would first have to ask the user to unlock
    // the keyring. Answered without a prompt.
    virtual bool isLocked() { return false; }

    // The program's store: the Secret Service unless a test replaced it. The
    // Secret Service store lives until the process ends.
    static CredentialStore &shared();
    // Replaces the shared store; nullptr restores the Secret Service store.
    // Only while no other thread is using the store that shared() returned.
    static void setShared(std::shared_ptr<CredentialStore> store);
};

// The Secret Service (GNOME Keyring, KWallet) through libsecret. Items carry
// the attributes "application" (the bundle identifier), "record" and "field"
// under the schema "org.lumo.Credential" and live in the default collection.
// A missing or unreachable service, a keyring left locked and a cancelled
// unlock prompt all read as Unavailable.
class SecretServiceCredentialStore : public CredentialStore
{
public:
    ReadResult read(const QString &recordId, const QString &fieldKey) override;
    bool write(const QString &recordId, const QString &fieldKey, const QString &value) override;
    bool remove(const QString &recordId, const QString &fieldKey) override;
    // The default collection's locked state; false when there is no service
    // (a call then fails at once rather than prompting).
    bool isLocked() override;
};

} // namespace lumo
