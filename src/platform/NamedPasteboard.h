#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

namespace lumo {

// A pasteboard shared by name between programs of one user (the program and
// its client applications). The contents are a list of items, each a type
// identifier with its bytes.
//
// The back-end (with a later change) is a file-backed store in
// $XDG_RUNTIME_DIR (directory mode 0700): every write or clear is one atomic
// commit (a new file renamed into place) that raises the change count, and
// a QFileSystemWatcher tells every program that has the pasteboard open.
class NamedPasteboard
{
public:
    using Item = QPair<QString, QByteArray>; // (type, bytes)

    virtual ~NamedPasteboard() = default;

    virtual QString name() const = 0;
    // Rises with every commit, by this program or another one.
    virtual qint64 changeCount() const = 0;
    // The types of the current contents, in the order written.
    virtual QStringList types() const = 0;
    // The bytes of the first item of the type; empty when there is none.
    virtual QByteArray data(const QString &type) const = 0;
    // Replaces the contents with the items in one commit; false when the
    // commit failed (the contents are then unchanged).
    virtual bool writeObjects(const QList<Item> &items) = 0;
    // Empties the pasteboard in one commit; returns the new change count.
    virtual qint64 clearContents() = 0;
};

} // namespace lumo
