#include "support/PasteboardHelper.h"

#include "platform/FileNamedPasteboard.h"
#include "platform/MainQueue.h"

#include <QFileSystemWatcher>
#include <QThreadPool>

#include <map>
#include <mutex>

namespace lumo {

namespace {

// One delivered change as a pasteboard: reads show that change, writes go
// to the store.
class CommitView : public NamedPasteboard
{
public:
    CommitView(FileNamedPasteboard &store, const FileNamedPasteboard::Commit &commit)
        : m_store(store)
        , m_commit(commit)
    {
    }
    QString name() const override { return m_store.name(); }
    qint64 changeCount() const override { return m_commit.changeCount; }
    QStringList types() const override { return m_commit.types(); }
    QByteArray data(const QString &type) const override { return m_commit.data(type); }
    bool writeObjects(const QList<Item> &items) override { return m_store.writeObjects(items); }
    qint64 clearContents() override { return m_store.clearContents(); }

private:
    FileNamedPasteboard &m_store;
    const FileNamedPasteboard::Commit &m_commit;
};

// What the reading task shares with the helper; it outlives the helper
// while a read is in flight.
struct Watch
{
    std::shared_ptr<FileNamedPasteboard> store;

    // The reader is used by one task at a time and replaced on the main
    // thread; readerGeneration tells a task whether the reader is still the
    // one it was started for.
    std::mutex readerMutex;
    std::unique_ptr<FileNamedPasteboard::Reader> reader;
    quint64 readerGeneration = 0;

    // Main thread only.
    std::map<int, PasteboardHelper::Handler> observers;
    quint64 generation = 0; // a new reader starts a new generation; older reads are not delivered
    bool reading = false;
    bool readAgain = false;
    bool alive = true;
};

void scheduleRead(const std::shared_ptr<Watch> &watch);

void deliver(const std::shared_ptr<Watch> &watch, quint64 generation, const QList<FileNamedPasteboard::Commit> &commits)
{
    if (!watch->alive || generation != watch->generation)
        return;
    watch->reading = false;
    for (const auto &commit : commits) {
        CommitView view(*watch->store, commit);
        // Observers may remove themselves or others while being called.
        std::vector<int> keys;
        for (const auto &[key, handler] : watch->observers)
            keys.push_back(key);
        for (int key : keys) {
            const auto it = watch->observers.find(key);
            if (it == watch->observers.end())
                continue;
            const PasteboardHelper::Handler handler = it->second;
            handler(view);
        }
    }
    if (watch->readAgain) {
        watch->readAgain = false;
        scheduleRead(watch);
    }
}

// The commits are read on a pool thread (a commit may hold a large image) and
// delivered on the main thread. One read runs at a time; a change signalled
// meanwhile makes one more read afterwards, which picks up every commit
// since the reader's last one.
void scheduleRead(const std::shared_ptr<Watch> &watch)
{
    if (!watch->alive || watch->observers.empty())
        return;
    if (watch->reading) {
        watch->readAgain = true;
        return;
    }
    watch->reading = true;
    const quint64 generation = watch->generation;
    QThreadPool::globalInstance()->start([watch, generation] {
        std::lock_guard lock(watch->readerMutex);
        QList<FileNamedPasteboard::Commit> commits;
        if (watch->reader && watch->readerGeneration == generation)
            commits = watch->reader->readNewCommits();
        // Posted under the lock, so deliveries keep the order of the reads.
        postToMain([watch, generation, commits] { deliver(watch, generation, commits); });
    });
}

} // namespace

struct PasteboardHelper::Impl
{
    std::shared_ptr<Watch> watch = std::make_shared<Watch>();
    std::unique_ptr<QFileSystemWatcher> watcher;
};

PasteboardHelper::PasteboardHelper(const QString &pasteboardName)
    : d(std::make_unique<Impl>())
{
    d->watch->store = std::make_shared<FileNamedPasteboard>(pasteboardName);
}

PasteboardHelper::~PasteboardHelper()
{
    d->watch->alive = false;
    d->watcher.reset();
    std::lock_guard lock(d->watch->readerMutex);
    d->watch->reader.reset();
}

void PasteboardHelper::addObserver(int key, Handler handler)
{
    const bool first = d->watch->observers.empty();
    d->watch->observers[key] = std::move(handler);
    if (!first || !d->watch->store->isValid())
        return;
    // Watch first, then register: a commit between the two is then both
    // after the baseline and signalled.
    d->watcher = std::make_unique<QFileSystemWatcher>();
    d->watcher->addPath(d->watch->store->directory() + QStringLiteral("/commits"));
    std::weak_ptr<Watch> weak = d->watch;
    QObject::connect(d->watcher.get(), &QFileSystemWatcher::directoryChanged, d->watcher.get(), [weak] {
        if (const auto watch = weak.lock())
            scheduleRead(watch);
    });
    ++d->watch->generation;
    {
        std::lock_guard lock(d->watch->readerMutex);
        d->watch->reader = std::make_unique<FileNamedPasteboard::Reader>(d->watch->store);
        d->watch->readerGeneration = d->watch->generation;
    }
    d->watch->reading = false;
    d->watch->readAgain = false;
}

void PasteboardHelper::removeObserver(int key)
{
    if (d->watch->observers.erase(key) == 0 || !d->watch->observers.empty())
        return;
    // Without observers nothing is read, so the store must stop keeping
    // changes for this helper.
    d->watcher.reset();
    ++d->watch->generation;
    std::lock_guard lock(d->watch->readerMutex);
    d->watch->reader.reset();
}

void PasteboardHelper::clear()
{
    d->watch->store->clearContents();
}

NamedPasteboard &PasteboardHelper::pasteboard()
{
    return *d->watch->store;
}

} // namespace lumo
