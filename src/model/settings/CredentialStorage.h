#pragma once

#include "platform/KeyedArchiver.h"

#include <QString>

#include <functional>
#include <set>
#include <utility>

// Credential fields of archived records (secret keys, password digests, tokens,
// cookies, the key-server identity's keys) never go into an archive: each lives
// in its own item of the credential store, named by the record's identifier and
// the field's archive key. Records call these two functions from their archive
// code.
//
// Keyring calls are synchronous D-Bus round trips, so the values seen in this
// run are kept in a process-wide cache; a value that is already in the store is
// not written again, and a field that was read once is not read again. A read
// that failed (a locked keyring, a dismissed prompt) is not remembered as a
// value: the next decode asks the keyring again.
namespace lumo::credentials {

// The field's value: the archive's text under fieldKey when there is one (data
// of older versions, or an in-memory default), else the value kept for this run,
// else the credential item's text, else "". An item that the store could not read
// (locked or missing keyring) gives "" and is remembered as unreadable.
QString decodeField(KeyedUnarchiver &coder, const QString &recordId, const QString &fieldKey);

// Writes the value to its credential item (through CredentialStore::shared());
// nothing goes into the archive. An empty value is not written over an item that
// could not be read, so a locked keyring never erases a secret. A failed write
// keeps the value in memory for the rest of the run and logs a warning that
// names the record and field, never the value.
void encodeField(const QString &recordId, const QString &fieldKey, const QString &value);

// While one is alive on a thread, encodeField on that thread keeps values in
// this run's memory instead of the store: for archives that never leave the
// process (the registered defaults), whose records may have a new identifier
// in every run and would otherwise leave items behind in the keyring.
class MemoryOnlyScope
{
public:
    MemoryOnlyScope();
    ~MemoryOnlyScope();
    MemoryOnlyScope(const MemoryOnlyScope &) = delete;
    MemoryOnlyScope &operator=(const MemoryOnlyScope &) = delete;
};

// How many fields this thread has decoded without knowing their value (the
// keyring was not asked yet, or could not be read). A decode that raised it
// gave a record with empty secrets, which a caller must not keep for the run.
int unknownFieldCount();

// While one is alive on a thread, decodeField and encodeField on that thread
// make no keyring call: a field not known in this run decodes as "" and is
// noted, a value to store is kept in memory and noted. settle() then makes the
// noted calls, once the caller has released its locks: a keyring that waits
// for the user to unlock it, or a slow Secret Service, must not stall every
// other caller of those locks. Scopes nest; the outermost one settles.
class DeferredAccess
{
public:
    DeferredAccess();
    ~DeferredAccess();
    DeferredAccess(const DeferredAccess &) = delete;
    DeferredAccess &operator=(const DeferredAccess &) = delete;

    // Makes the noted keyring calls. They run on this thread, unless this is
    // the main thread and the keyring is locked (or busy with another
    // thread's prompt): the main thread never waits for an unlock prompt, so
    // they go to a background thread then. True when the noted reads were
    // made here, so decoding again now gives what the keyring holds.
    bool settle();
    // Whether fields were decoded without a value in this scope.
    bool hadUnknownReads() const { return !m_reads.empty(); }

private:
    friend QString decodeField(KeyedUnarchiver &, const QString &, const QString &);
    friend void encodeField(const QString &, const QString &, const QString &);

    DeferredAccess *m_outer = nullptr;
    std::set<std::pair<QString, QString>> m_reads;
    std::set<std::pair<QString, QString>> m_writes;
};

// Called (on the thread that read them) when secrets that could not be read
// before have arrived from the keyring, so holders of records decoded without
// them can decode again. The program's settings store announces changed hosts.
void setArrivalHandler(std::function<void()> handler);

// Waits until the keyring calls handed to the background thread are done
// (before quitting, so no value is left in memory only; tests). A negative
// time waits as long as it takes; false when the time ran out first.
bool waitForBackgroundWork(int msecs = -1);

// Forgets every value kept for this run. Needed when CredentialStore::shared()
// is replaced (tests switch stores between cases).
void clearCache();

} // namespace lumo::credentials
