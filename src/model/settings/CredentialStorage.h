#pragma once

#include "platform/KeyedArchiver.h"

#include <QString>

// Credential fields of archived records (secret keys, password digests, tokens,
// cookies, the key-server identity's keys) never go into an archive: each lives
// in its own item of the credential store, named by the record's identifier and
// the field's archive key. Records call these two functions from their archive
// code.
//
// Keyring calls are synchronous D-Bus round trips, so the values seen in this
// run are kept in a process-wide cache; a value that is already in the store is
// not written again, and a field that was read once is not read again.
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

// Forgets every value kept for this run. Needed when CredentialStore::shared()
// is replaced (tests switch stores between cases).
void clearCache();

} // namespace lumo::credentials
