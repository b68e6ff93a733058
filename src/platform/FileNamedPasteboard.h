#pragma once

#include "platform/NamedPasteboard.h"

#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace lumo {

// The file-backed store of one named pasteboard, shared by every program of
// the user that opens the same name (the program and its client programs).
//
// Layout, under <base>/<encoded name>/ (every directory mode 0700):
//   lock          flock(2) serialises commits across threads and processes
//   commits/N     one file per commit, N its change count; a commit is written
//                 to a temporary file and renamed into place under the lock, so
//                 a reader sees it whole or not at all, and N only after N-1
//   readers/R     one file per registered reader, holding the last change
//                 count it has seen; its owner keeps it flock'ed while alive
//
// A commit stays until every live reader has seen it, within maxKeptCommits
// and maxKeptBytes: past those the oldest goes first, with a warning, so a
// reader that stopped reading cannot fill the user's runtime directory. The
// newest commit (the current contents) is never removed.
//
// All operations may be called from any thread.
class FileNamedPasteboard : public NamedPasteboard
{
public:
    struct Commit
    {
        qint64 changeCount = 0;
        QList<Item> items;

        // The types of the items, in the order written.
        QStringList types() const;
        // The bytes of the first item of the type; empty when there is none.
        QByteArray data(const QString &type) const;
    };

    static constexpr int maxKeptCommits = 64;
    static constexpr qint64 maxKeptBytes = 64LL * 1024 * 1024;

    // Opens the store, creating its directories. When they cannot be made
    // safely (a path of another user, a symbolic link, wrong permissions) the
    // store is invalid: it reads as empty and refuses writes, and says why in
    // the log.
    explicit FileNamedPasteboard(const QString &name);
    ~FileNamedPasteboard() override;

    bool isValid() const;
    // $XDG_RUNTIME_DIR/lumo-pasteboards, or /tmp/lumo-runtime-<uid>/lumo-pasteboards
    // when the variable is unset.
    static QString baseDirectory();
    // The store's own directory.
    QString directory() const;

    QString name() const override;
    qint64 changeCount() const override;
    QStringList types() const override;
    QByteArray data(const QString &type) const override;
    bool writeObjects(const QList<Item> &items) override;
    qint64 clearContents() override;

    // The newest commit; none when nothing was ever committed.
    std::optional<Commit> currentCommit() const;
    // Commits in a new change; returns its change count, or 0 when it failed.
    qint64 commit(const QList<Item> &items);

    // A reader that sees every commit after the one that was current when it
    // registered. The store keeps those commits for it until it has read them.
    class Reader
    {
    public:
        explicit Reader(std::shared_ptr<FileNamedPasteboard> store);
        ~Reader();
        Reader(const Reader &) = delete;
        Reader &operator=(const Reader &) = delete;

        bool isValid() const;
        qint64 lastSeen() const;
        // The commits after lastSeen, oldest first, now marked as seen.
        // *lost (if given) gets the number of commits that the store dropped
        // before this reader read them.
        QList<Commit> readNewCommits(qint64 *lost = nullptr);

    private:
        struct Impl;
        std::unique_ptr<Impl> d;
    };

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

} // namespace lumo
