#include "model/settings/CredentialStorage.h"

#include "platform/CredentialStore.h"
#include "platform/MainQueue.h"

#include <QDebug>
#include <QMutex>
#include <QRunnable>
#include <QThreadPool>

#include <map>
#include <mutex>
#include <utility>

namespace lumo::credentials {

namespace {

// What this run knows of one credential item.
struct Entry
{
    enum class State {
        Stored, // the store holds `value` (read or written in this run); "" also stands for "no item"
        Pending, // `value` is not in the store yet (a write failed or is still to be made)
        Unreadable, // not read yet, or the store could not be read; the item may still hold a secret
    };
    State state = State::Stored;
    QString value;
    bool failedRead = false; // a read of the store failed in this run
};

using Key = std::pair<QString, QString>;

struct Cache
{
    QMutex mutex;
    std::map<Key, Entry> entries;
    std::function<void()> arrivalHandler;
    // Work for the background thread, and whether a run of it is queued.
    std::set<Key> backgroundReads;
    std::set<Key> backgroundWrites;
    bool backgroundQueued = false;
};

Cache &cache()
{
    static Cache *c = new Cache; // never released: records are decoded until the very end of the run
    return *c;
}

// One writer at a time, so two writes of one item reach the store in the order
// their values were cached. The main thread only ever tries it.
std::mutex &writeMutex()
{
    static std::mutex *mutex = new std::mutex; // never released
    return *mutex;
}

QThreadPool &backgroundPool()
{
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool; // never released: it may be prompting while the program quits
        p->setMaxThreadCount(1);
        p->setExpiryTimeout(-1);
        return p;
    }();
    return *pool;
}

thread_local int memoryOnlyDepth = 0;
thread_local int unknownFields = 0;
thread_local DeferredAccess *activeAccess = nullptr;

void notifyArrival()
{
    std::function<void()> handler;
    {
        QMutexLocker lock(&cache().mutex);
        handler = cache().arrivalHandler;
    }
    if (handler)
        handler();
}

// Reads one item into the cache, unless a write or read of another thread came
// first. True when it brought a value that an earlier read had failed to get.
bool readIntoCache(const Key &key)
{
    // The store is asked without holding the cache's lock: it is a D-Bus round trip.
    const CredentialStore::ReadResult result = CredentialStore::shared().read(key.first, key.second);

    Cache &c = cache();
    QMutexLocker lock(&c.mutex);
    auto [it, inserted] = c.entries.try_emplace(key, Entry {Entry::State::Unreadable, {}});
    Entry &entry = it->second;
    if (entry.state != Entry::State::Unreadable)
        return false; // it is as new as ours
    switch (result.status) {
    case CredentialStore::Status::Ok:
    case CredentialStore::Status::NotFound: {
        const bool arrived = entry.failedRead;
        entry = Entry {Entry::State::Stored, result.value};
        return arrived;
    }
    case CredentialStore::Status::Unavailable:
        break;
    }
    qWarning().noquote() << QStringLiteral("Credential store unavailable: could not read field \"%1\" of record %2.")
                                .arg(key.second, key.first);
    entry.failedRead = true;
    return false;
}

// Writes the cached value of one item, when it is still waiting for the store.
void writeFromCache(const Key &key)
{
    Cache &c = cache();
    QString value;
    {
        QMutexLocker lock(&c.mutex);
        auto it = c.entries.find(key);
        if (it == c.entries.end() || it->second.state != Entry::State::Pending)
            return;
        value = it->second.value;
    }
    const bool written = CredentialStore::shared().write(key.first, key.second, value);
    QMutexLocker lock(&c.mutex);
    Entry &entry = c.entries[key];
    if (entry.state != Entry::State::Pending || entry.value != value)
        return; // a newer value came meanwhile; its writer stores it
    if (written) {
        entry = Entry {Entry::State::Stored, value};
        return;
    }
    qWarning().noquote() << QStringLiteral("Could not write field \"%1\" of record %2 to the credential store; "
                                           "keeping it in memory for this run.")
                                .arg(key.second, key.first);
}

// Makes the given calls on this thread: writes first, so a read of the same
// item cannot bring back the value that the write replaces.
// `writer` is the writer slot when the caller holds it already.
bool runCalls(const std::set<Key> &reads, const std::set<Key> &writes, std::unique_lock<std::mutex> writer = {})
{
    if (!writes.empty()) {
        if (!writer.owns_lock())
            writer = std::unique_lock(writeMutex());
        for (const Key &key : writes)
            writeFromCache(key);
    }
    writer = {};
    bool arrived = false;
    for (const Key &key : reads)
        arrived = readIntoCache(key) || arrived;
    return arrived;
}

void runBackground()
{
    Cache &c = cache();
    bool arrived = false;
    for (;;) {
        std::set<Key> reads, writes;
        {
            QMutexLocker lock(&c.mutex);
            if (c.backgroundReads.empty() && c.backgroundWrites.empty()) {
                c.backgroundQueued = false;
                break;
            }
            reads = std::exchange(c.backgroundReads, {});
            writes = std::exchange(c.backgroundWrites, {});
        }
        // Here the keyring may ask the user to unlock it; whatever arrives was
        // missing from records that the main thread decoded meanwhile.
        for (const Key &key : reads) {
            QMutexLocker lock(&c.mutex);
            auto it = c.entries.find(key);
            if (it != c.entries.end() && it->second.state == Entry::State::Unreadable)
                it->second.failedRead = true;
        }
        arrived = runCalls(reads, writes) || arrived;
    }
    if (arrived)
        notifyArrival();
}

void handToBackground(const std::set<Key> &reads, const std::set<Key> &writes)
{
    Cache &c = cache();
    {
        QMutexLocker lock(&c.mutex);
        c.backgroundReads.insert(reads.begin(), reads.end());
        c.backgroundWrites.insert(writes.begin(), writes.end());
        if (c.backgroundQueued)
            return;
        c.backgroundQueued = true;
    }
    backgroundPool().start(&runBackground);
}

} // namespace

MemoryOnlyScope::MemoryOnlyScope()
{
    ++memoryOnlyDepth;
}

MemoryOnlyScope::~MemoryOnlyScope()
{
    --memoryOnlyDepth;
}

int unknownFieldCount()
{
    return unknownFields;
}

DeferredAccess::DeferredAccess()
    : m_outer(activeAccess)
{
    activeAccess = this;
}

DeferredAccess::~DeferredAccess()
{
    activeAccess = m_outer;
    if (m_outer) {
        m_outer->m_reads.insert(m_reads.begin(), m_reads.end());
        m_outer->m_writes.insert(m_writes.begin(), m_writes.end());
    }
}

bool DeferredAccess::settle()
{
    if (m_outer || (m_reads.empty() && m_writes.empty()))
        return false;
    const std::set<Key> reads = std::exchange(m_reads, {});
    const std::set<Key> writes = std::exchange(m_writes, {});
    std::unique_lock<std::mutex> writer;
    if (isMainThread()) {
        // Only a store that is open, and a writer slot that no prompt holds,
        // answer without the user.
        writer = std::unique_lock(writeMutex(), std::try_to_lock);
        if (!writer.owns_lock() || CredentialStore::shared().isLocked()) {
            writer = {};
            handToBackground(reads, writes);
            return false;
        }
    }
    if (runCalls(reads, writes, std::move(writer)))
        notifyArrival();
    return !reads.empty();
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
        if (activeAccess) {
            // Unreadable until the keyring answers: an empty value written
            // back before then must not erase the item.
            c.entries.try_emplace(key, Entry {Entry::State::Unreadable, {}});
            activeAccess->m_reads.insert(key);
            ++unknownFields;
            return QString();
        }
    }

    readIntoCache(key);
    QMutexLocker lock(&c.mutex);
    const Entry &entry = c.entries[key];
    if (entry.state == Entry::State::Unreadable)
        ++unknownFields;
    return entry.value;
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
        c.entries[key] = Entry {Entry::State::Pending, value};
        if (memoryOnlyDepth > 0)
            return;
        if (activeAccess) {
            activeAccess->m_writes.insert(key);
            return;
        }
    }
    std::lock_guard writer(writeMutex());
    writeFromCache(key);
}

void setArrivalHandler(std::function<void()> handler)
{
    QMutexLocker lock(&cache().mutex);
    cache().arrivalHandler = std::move(handler);
}

bool waitForBackgroundWork(int msecs)
{
    return backgroundPool().waitForDone(msecs);
}

void clearCache()
{
    waitForBackgroundWork();
    Cache &c = cache();
    QMutexLocker lock(&c.mutex);
    c.entries.clear();
}

} // namespace lumo::credentials
