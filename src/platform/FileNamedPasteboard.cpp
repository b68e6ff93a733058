#include "platform/FileNamedPasteboard.h"

#include "platform/Crypto.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumo {

namespace {

constexpr char commitMagic[8] = {'L', 'U', 'M', 'O', 'P', 'B', '1', '\n'};
// Far above any real use; they bound what a corrupt file can make us allocate.
constexpr quint32 maxItemsPerCommit = 4096;
constexpr quint32 maxTypeLength = 4096;

QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// A directory that only this user can enter: created with mode 0700 when
// missing; an existing one must be a real directory (not a link) of this
// user, and is narrowed to 0700 if it was wider.
bool ensurePrivateDirectory(const QString &path, QString *why)
{
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        *why = QStringLiteral("cannot create %1: %2").arg(path, errnoText());
        return false;
    }
    struct stat st;
    if (::lstat(native.constData(), &st) != 0) {
        *why = QStringLiteral("cannot inspect %1: %2").arg(path, errnoText());
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *why = QStringLiteral("%1 is not a directory").arg(path);
        return false;
    }
    if (st.st_uid != ::getuid()) {
        *why = QStringLiteral("%1 belongs to another user").arg(path);
        return false;
    }
    if ((st.st_mode & 077) != 0 && ::chmod(native.constData(), 0700) != 0) {
        *why = QStringLiteral("cannot make %1 private: %2").arg(path, errnoText());
        return false;
    }
    return true;
}

// Creates the missing components of a runtime directory that the session
// did not make (tests point XDG_RUNTIME_DIR at a fresh path).
bool ensureRuntimeDirectory(const QString &path, QString *why)
{
    if (QFileInfo(path).isDir())
        return true;
    const QString parent = QFileInfo(path).absolutePath();
    if (parent != path && !ensureRuntimeDirectory(parent, why))
        return false;
    return ensurePrivateDirectory(path, why);
}

// The pasteboard's name as one safe path component.
QString encodedName(const QString &name)
{
    QString out;
    const QByteArray utf8 = name.toUtf8();
    for (int i = 0; i < utf8.size(); ++i) {
        const char c = utf8[i];
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
            || c == '_' || (c == '.' && i > 0);
        if (plain)
            out += QLatin1Char(c);
        else
            out += QStringLiteral("%%1").arg(uchar(c), 2, 16, QLatin1Char('0')).toUpper();
    }
    return out;
}

// Holds flock(2) on the store's lock file for its lifetime. Each holder
// opens its own descriptor, so two threads of one process exclude each
// other just as two processes do.
class StoreLock
{
public:
    explicit StoreLock(const QString &dir)
    {
        const QByteArray path = QFile::encodeName(dir + QStringLiteral("/lock"));
        m_fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd < 0)
            return;
        int rc;
        do {
            rc = ::flock(m_fd, LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~StoreLock()
    {
        if (m_fd >= 0)
            ::close(m_fd); // releases the lock
    }
    bool held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

std::optional<qint64> parseCount(const char *name)
{
    if (!*name)
        return std::nullopt;
    qint64 value = 0;
    for (const char *p = name; *p; ++p) {
        if (*p < '0' || *p > '9' || value > (std::numeric_limits<qint64>::max() - 9) / 10)
            return std::nullopt;
        value = value * 10 + (*p - '0');
    }
    return value > 0 ? std::optional(value) : std::nullopt;
}

struct CommitEntry
{
    qint64 count;
    qint64 size;
};

// The commits present, oldest first.
QList<CommitEntry> listCommits(const QString &commitsDir)
{
    QList<CommitEntry> entries;
    const QByteArray native = QFile::encodeName(commitsDir);
    DIR *dir = ::opendir(native.constData());
    if (!dir)
        return entries;
    while (dirent *entry = ::readdir(dir)) {
        const auto count = parseCount(entry->d_name);
        if (!count)
            continue;
        struct stat st;
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        entries.append({*count, qint64(st.st_size)});
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end(),
              [](const CommitEntry &a, const CommitEntry &b) { return a.count < b.count; });
    return entries;
}

QString commitPath(const QString &commitsDir, qint64 count)
{
    return commitsDir + QLatin1Char('/') + QString::number(count);
}

qint64 encodedSize(const QList<NamedPasteboard::Item> &items)
{
    qint64 size = sizeof(commitMagic) + 4;
    for (const auto &item : items)
        size += 4 + item.first.toUtf8().size() + 8 + item.second.size();
    return size;
}

bool writeAll(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

bool writeCommitFile(int fd, const QList<NamedPasteboard::Item> &items)
{
    auto writeU32 = [fd](quint32 v) {
        const quint32 be = qToBigEndian(v);
        return writeAll(fd, reinterpret_cast<const char *>(&be), 4);
    };
    auto writeU64 = [fd](quint64 v) {
        const quint64 be = qToBigEndian(v);
        return writeAll(fd, reinterpret_cast<const char *>(&be), 8);
    };
    if (!writeAll(fd, commitMagic, sizeof(commitMagic)) || !writeU32(quint32(items.size())))
        return false;
    for (const auto &item : items) {
        const QByteArray type = item.first.toUtf8();
        if (!writeU32(quint32(type.size())) || !writeAll(fd, type.constData(), type.size())
            || !writeU64(quint64(item.second.size())) || !writeAll(fd, item.second.constData(), item.second.size()))
            return false;
    }
    return true;
}

enum class ReadOutcome { ok, missing, corrupt };

// Reads one commit file. Every length is checked against what the file
// still holds before anything is allocated, so a damaged or hostile file
// yields `corrupt`, never a huge allocation or a crash. Each item's bytes
// are read straight into their own buffer.
ReadOutcome readCommitFile(const QString &path, QList<NamedPasteboard::Item> *items)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return file.exists() ? ReadOutcome::corrupt : ReadOutcome::missing;
    qint64 remaining = file.size();
    if (remaining > FileNamedPasteboard::maxKeptBytes + qint64(maxItemsPerCommit) * (16 + maxTypeLength))
        return ReadOutcome::corrupt;

    auto readExactly = [&](qint64 n, QByteArray *out) {
        if (n > remaining)
            return false;
        *out = file.read(n);
        if (out->size() != n)
            return false;
        remaining -= n;
        return true;
    };
    QByteArray buffer;
    auto readU32 = [&](quint32 *v) {
        if (!readExactly(4, &buffer))
            return false;
        *v = qFromBigEndian<quint32>(buffer.constData());
        return true;
    };
    auto readU64 = [&](quint64 *v) {
        if (!readExactly(8, &buffer))
            return false;
        *v = qFromBigEndian<quint64>(buffer.constData());
        return true;
    };

    if (!readExactly(sizeof(commitMagic), &buffer)
        || std::memcmp(buffer.constData(), commitMagic, sizeof(commitMagic)) != 0)
        return ReadOutcome::corrupt;
    quint32 count = 0;
    if (!readU32(&count) || count > maxItemsPerCommit)
        return ReadOutcome::corrupt;
    QList<NamedPasteboard::Item> result;
    result.reserve(count);
    for (quint32 i = 0; i < count; ++i) {
        quint32 typeLength = 0;
        QByteArray type;
        if (!readU32(&typeLength) || typeLength > maxTypeLength || !readExactly(typeLength, &type))
            return ReadOutcome::corrupt;
        quint64 dataLength = 0;
        QByteArray data;
        if (!readU64(&dataLength) || dataLength > quint64(remaining) || !readExactly(qint64(dataLength), &data))
            return ReadOutcome::corrupt;
        result.append({QString::fromUtf8(type), data});
    }
    if (remaining != 0)
        return ReadOutcome::corrupt;
    *items = std::move(result);
    return ReadOutcome::ok;
}

QByteArray seenRecord(qint64 seen)
{
    return QByteArray::number(seen).rightJustified(20, '0') + '\n';
}

bool writeSeen(int fd, qint64 seen)
{
    const QByteArray record = seenRecord(seen);
    return ::pwrite(fd, record.constData(), size_t(record.size()), 0) == record.size();
}

std::optional<qint64> readSeen(int fd)
{
    char buffer[32];
    const ssize_t n = ::pread(fd, buffer, sizeof(buffer) - 1, 0);
    if (n <= 0)
        return std::nullopt;
    buffer[n] = '\0';
    char *end = nullptr;
    const long long value = std::strtoll(buffer, &end, 10);
    return end != buffer ? std::optional<qint64>(value) : std::nullopt;
}

} // namespace

struct FileNamedPasteboard::Impl
{
    QString name;
    QString dir;
    QString commitsDir;
    QString readersDir;
    bool valid = false;

    // The last change count seen by each live reader. A reader file whose
    // lock can be taken belongs to a program that has ended: it is removed.
    QList<qint64> liveReadersSeen() const
    {
        QList<qint64> seen;
        const QByteArray native = QFile::encodeName(readersDir);
        DIR *readers = ::opendir(native.constData());
        if (!readers)
            return seen;
        while (dirent *entry = ::readdir(readers)) {
            if (entry->d_name[0] == '.')
                continue;
            const int fd = ::openat(::dirfd(readers), entry->d_name, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0)
                continue;
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                ::unlinkat(::dirfd(readers), entry->d_name, 0);
            } else if (const auto value = readSeen(fd)) {
                seen.append(*value);
            }
            ::close(fd);
        }
        ::closedir(readers);
        return seen;
    }

    // Under the lock, after a new commit: drops what every reader has seen,
    // then, beyond the limits, the oldest commits that some reader has not.
    void prune() const
    {
        QList<CommitEntry> commits = listCommits(commitsDir);
        if (commits.size() <= 1)
            return;
        const qint64 newest = commits.last().count;
        const QList<qint64> seen = liveReadersSeen();
        const qint64 seenByAll = seen.isEmpty() ? newest : *std::min_element(seen.begin(), seen.end());

        qint64 keptBytes = 0;
        for (const auto &entry : commits)
            keptBytes += entry.size;
        while (commits.size() > 1) {
            const CommitEntry oldest = commits.first();
            const bool seenEverywhere = oldest.count <= seenByAll;
            const bool overLimits = commits.size() > maxKeptCommits || keptBytes > maxKeptBytes;
            if (!seenEverywhere && !overLimits)
                break;
            if (!seenEverywhere)
                qWarning().noquote() << QStringLiteral(
                                            "Pasteboard \"%1\": change %2 was dropped before every reader had "
                                            "read it (more than %3 changes or %4 MB unread)")
                                            .arg(name)
                                            .arg(oldest.count)
                                            .arg(maxKeptCommits)
                                            .arg(maxKeptBytes / (1024 * 1024));
            QFile::remove(commitPath(commitsDir, oldest.count));
            keptBytes -= oldest.size;
            commits.removeFirst();
        }
    }
};

FileNamedPasteboard::FileNamedPasteboard(const QString &name)
    : d(std::make_unique<Impl>())
{
    d->name = name;
    const QString base = baseDirectory();
    d->dir = base + QLatin1Char('/') + encodedName(name);
    d->commitsDir = d->dir + QStringLiteral("/commits");
    d->readersDir = d->dir + QStringLiteral("/readers");
    QString why;
    if (name.isEmpty())
        why = QStringLiteral("a pasteboard needs a name");
    else {
        const QString runtime = QFileInfo(base).absolutePath();
        d->valid = ensureRuntimeDirectory(runtime, &why) && ensurePrivateDirectory(base, &why)
            && ensurePrivateDirectory(d->dir, &why) && ensurePrivateDirectory(d->commitsDir, &why)
            && ensurePrivateDirectory(d->readersDir, &why);
    }
    if (!d->valid)
        qWarning().noquote() << QStringLiteral("Pasteboard \"%1\" is unavailable: %2").arg(name, why);
}

FileNamedPasteboard::~FileNamedPasteboard() = default;

bool FileNamedPasteboard::isValid() const
{
    return d->valid;
}

QString FileNamedPasteboard::baseDirectory()
{
    QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty())
        runtime = QStringLiteral("/tmp/lumo-runtime-%1").arg(::getuid());
    return QDir::cleanPath(runtime) + QStringLiteral("/lumo-pasteboards");
}

QString FileNamedPasteboard::directory() const
{
    return d->dir;
}

QString FileNamedPasteboard::name() const
{
    return d->name;
}

qint64 FileNamedPasteboard::changeCount() const
{
    if (!d->valid)
        return 0;
    const QList<CommitEntry> commits = listCommits(d->commitsDir);
    return commits.isEmpty() ? 0 : commits.last().count;
}

std::optional<FileNamedPasteboard::Commit> FileNamedPasteboard::currentCommit() const
{
    if (!d->valid)
        return std::nullopt;
    // The newest commit can be pruned between listing and reading once newer
    // ones arrive; then the listing is simply taken again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const QList<CommitEntry> commits = listCommits(d->commitsDir);
        if (commits.isEmpty())
            return std::nullopt;
        Commit commit;
        commit.changeCount = commits.last().count;
        const ReadOutcome outcome = readCommitFile(commitPath(d->commitsDir, commit.changeCount), &commit.items);
        if (outcome == ReadOutcome::ok)
            return commit;
        if (outcome == ReadOutcome::corrupt) {
            qWarning().noquote() << QStringLiteral("Pasteboard \"%1\": change %2 is damaged and was ignored")
                                        .arg(d->name)
                                        .arg(commit.changeCount);
            return std::nullopt;
        }
    }
    return std::nullopt;
}

QStringList FileNamedPasteboard::Commit::types() const
{
    QStringList types;
    for (const auto &item : items)
        types << item.first;
    return types;
}

QByteArray FileNamedPasteboard::Commit::data(const QString &type) const
{
    for (const auto &item : items)
        if (item.first == type)
            return item.second;
    return {};
}

QStringList FileNamedPasteboard::types() const
{
    const auto commit = currentCommit();
    return commit ? commit->types() : QStringList();
}

QByteArray FileNamedPasteboard::data(const QString &type) const
{
    const auto commit = currentCommit();
    return commit ? commit->data(type) : QByteArray();
}

bool FileNamedPasteboard::writeObjects(const QList<Item> &items)
{
    return commit(items) > 0;
}

qint64 FileNamedPasteboard::clearContents()
{
    return commit({});
}

qint64 FileNamedPasteboard::commit(const QList<Item> &items)
{
    if (!d->valid)
        return 0;
    if (encodedSize(items) > maxKeptBytes) {
        qWarning().noquote() << QStringLiteral("Pasteboard \"%1\": a change larger than %2 MB was refused")
                                    .arg(d->name)
                                    .arg(maxKeptBytes / (1024 * 1024));
        return 0;
    }
    // The bytes are written before the lock is taken, so a large commit does
    // not hold up the other writers; only the rename happens under the lock.
    QByteArray temp = QFile::encodeName(d->dir + QStringLiteral("/.commit-XXXXXX"));
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        qWarning().noquote()
            << QStringLiteral("Pasteboard \"%1\": cannot write a change: %2").arg(d->name, errnoText());
        return 0;
    }
    const bool written = writeCommitFile(fd, items);
    const QString why = written ? QString() : errnoText();
    ::close(fd);
    if (!written) {
        ::unlink(temp.constData());
        qWarning().noquote() << QStringLiteral("Pasteboard \"%1\": cannot write a change: %2").arg(d->name, why);
        return 0;
    }

    StoreLock lock(d->dir);
    if (!lock.held()) {
        ::unlink(temp.constData());
        qWarning().noquote()
            << QStringLiteral("Pasteboard \"%1\": cannot lock the store: %2").arg(d->name, errnoText());
        return 0;
    }
    const QList<CommitEntry> commits = listCommits(d->commitsDir);
    const qint64 count = (commits.isEmpty() ? 0 : commits.last().count) + 1;
    const QByteArray target = QFile::encodeName(commitPath(d->commitsDir, count));
    if (::rename(temp.constData(), target.constData()) != 0) {
        const QString reason = errnoText();
        ::unlink(temp.constData());
        qWarning().noquote() << QStringLiteral("Pasteboard \"%1\": cannot commit a change: %2").arg(d->name, reason);
        return 0;
    }
    d->prune();
    return count;
}

struct FileNamedPasteboard::Reader::Impl
{
    std::shared_ptr<FileNamedPasteboard> store;
    QString path;
    int fd = -1;
    qint64 lastSeen = 0;
};

FileNamedPasteboard::Reader::Reader(std::shared_ptr<FileNamedPasteboard> store)
    : d(std::make_unique<Impl>())
{
    d->store = std::move(store);
    if (!d->store || !d->store->isValid())
        return;
    const FileNamedPasteboard::Impl &s = *d->store->d;
    // Registration and the baseline are taken under the store's lock, so no
    // commit can slip between them and no writer sees a half-made record.
    StoreLock lock(s.dir);
    if (!lock.held())
        return;
    const QString path = s.readersDir
        + QStringLiteral("/%1-%2").arg(::getpid()).arg(QString::fromLatin1(crypto::randomBytes(8).toHex()));
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        qWarning().noquote()
            << QStringLiteral("Pasteboard \"%1\": cannot register a reader: %2").arg(s.name, errnoText());
        return;
    }
    const QList<CommitEntry> commits = listCommits(s.commitsDir);
    const qint64 baseline = commits.isEmpty() ? 0 : commits.last().count;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !writeSeen(fd, baseline)) {
        ::unlink(native.constData());
        ::close(fd);
        return;
    }
    d->path = path;
    d->fd = fd;
    d->lastSeen = baseline;
}

FileNamedPasteboard::Reader::~Reader()
{
    if (d->fd < 0)
        return;
    StoreLock lock(d->store->d->dir);
    QFile::remove(d->path);
    ::close(d->fd);
}

bool FileNamedPasteboard::Reader::isValid() const
{
    return d->fd >= 0;
}

qint64 FileNamedPasteboard::Reader::lastSeen() const
{
    return d->lastSeen;
}

QList<FileNamedPasteboard::Commit> FileNamedPasteboard::Reader::readNewCommits(qint64 *lost)
{
    QList<Commit> result;
    qint64 dropped = 0;
    if (lost)
        *lost = 0;
    if (d->fd < 0)
        return result;
    const FileNamedPasteboard::Impl &s = *d->store->d;

    // Listing under the lock: every commit up to the newest listed is then
    // in place (or was dropped), never still on its way.
    QList<CommitEntry> commits;
    {
        StoreLock lock(s.dir);
        commits = listCommits(s.commitsDir);
    }
    qint64 expected = d->lastSeen + 1;
    qint64 newest = d->lastSeen;
    for (const CommitEntry &entry : commits) {
        if (entry.count <= d->lastSeen)
            continue;
        dropped += entry.count - expected;
        expected = entry.count + 1;
        newest = entry.count;
        Commit commit;
        commit.changeCount = entry.count;
        switch (readCommitFile(commitPath(s.commitsDir, entry.count), &commit.items)) {
        case ReadOutcome::ok:
            result.append(std::move(commit));
            break;
        case ReadOutcome::missing:
            ++dropped;
            break;
        case ReadOutcome::corrupt:
            qWarning().noquote() << QStringLiteral("Pasteboard \"%1\": change %2 is damaged and was ignored")
                                        .arg(s.name)
                                        .arg(entry.count);
            break;
        }
    }
    if (newest != d->lastSeen) {
        StoreLock lock(s.dir);
        writeSeen(d->fd, newest);
        d->lastSeen = newest;
    }
    if (dropped > 0)
        qWarning().noquote() << QStringLiteral(
                                    "Pasteboard \"%1\": %2 changes were dropped before this program read them")
                                    .arg(s.name)
                                    .arg(dropped);
    if (lost)
        *lost = dropped;
    return result;
}

} // namespace lumo
