#include "model/settings/CredentialStorage.h"

#include "platform/CredentialStore.h"

#include <QDebug>
#include <QMutex>

#include <map>
#include <utility>

namespace lumo::credentials {

namespace {

// What this run knows of one credential item.
struct Entry
{
    enum class State {
        Stored, // the store holds `value` (read or written in this run); "" also stands for "no item"
        Pending, // writing `value` failed; it lives in memory only until a write succeeds
        Unreadable, // the store could not be read; the item may still hold a secret
    };
    State state = State::Stored;
    QString value;
};

using Key = std::pair<QString, QString>;

struct Cache
{
    QMutex mutex;
    std::map<Key, Entry> entries;
};

Cache &cache()
{
    static Cache *c = new Cache; // never released: records are decoded until the very end of the run
    return *c;
}

thread_local int memoryOnlyDepth = 0;

} // namespace

MemoryOnlyScope::MemoryOnlyScope()
{
    ++memoryOnlyDepth;
}

MemoryOnlyScope::~MemoryOnlyScope()
{
    --memoryOnlyDepth;
}

QString decodeField(KeyedUnarchiver &coder, const QString &recordId, const QString &fieldKey)
{
    if (auto archived = coder.decodeString(fieldKey))
        return *archived;

    const Key key {recordId, fieldKey};
    Cache &c = cache();
    {
        QMutexLocker lock(&c.mutex);
        auto it = c.entries.find(key);
        if (it != c.entries.end() && it->second.state != Entry::State::Unreadable)
            return it->second.value;
    }

    // The store is asked without holding the cache's lock: it is a D-Bus round trip.
    const CredentialStore::ReadResult result = CredentialStore::shared().read(recordId, fieldKey);

    QMutexLocker lock(&c.mutex);
    auto [it, inserted] = c.entries.try_emplace(key);
    Entry &entry = it->second;
    if (!inserted && entry.state != Entry::State::Unreadable)
        return entry.value; // a write or read of another thread came first; it is as new as ours
    switch (result.status) {
    case CredentialStore::Status::Ok:
        entry = Entry {Entry::State::Stored, result.value};
        return result.value;
    case CredentialStore::Status::NotFound:
        entry = Entry {Entry::State::Stored, QString()};
        return QString();
    case CredentialStore::Status::Unavailable:
        break;
    }
    qWarning().noquote() << QStringLiteral("Credential store unavailable: could not read field \"%1\" of record %2.")
                                .arg(fieldKey, recordId);
    entry = Entry {Entry::State::Unreadable, QString()};
    return QString();
}

void encodeField(const QString &recordId, const QString &fieldKey, const QString &value)
{
    const Key key {recordId, fieldKey};
    Cache &c = cache();
    {
        QMutexLocker lock(&c.mutex);
        auto it = c.entries.find(key);
        if (it != c.entries.end()) {
            const Entry &entry = it->second;
            // An empty text here only means the secret could not be read; keep the item.
            if (entry.state == Entry::State::Unreadable && value.isEmpty())
                return;
            if (entry.state == Entry::State::Stored && entry.value == value)
                return;
        }
        if (memoryOnlyDepth > 0) {
            c.entries[key] = Entry {Entry::State::Pending, value};
            return;
        }
    }

    const bool written = CredentialStore::shared().write(recordId, fieldKey, value);

    QMutexLocker lock(&c.mutex);
    Entry &entry = c.entries[key];
    if (written) {
        entry = Entry {Entry::State::Stored, value};
        return;
    }
    entry = Entry {Entry::State::Pending, value};
    qWarning().noquote() << QStringLiteral("Could not write field \"%1\" of record %2 to the credential store; "
                                           "keeping it in memory for this run.")
                                .arg(fieldKey, recordId);
}

void clearCache()
{
    Cache &c = cache();
    QMutexLocker lock(&c.mutex);
    c.entries.clear();
}

} // namespace lumo::credentials
