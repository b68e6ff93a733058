#pragma once

#include "model/hosts/ImageHost.h"

#include <QAbstractListModel>

namespace lumo {

// The pane's working copy of the host list, one row per host, titles editable
// in place. A drag carries only the row number under the host-row type, so
// rows can be reordered within the list and nothing else can be dropped.
class ImageHostListModel : public QAbstractListModel
{
    Q_OBJECT
public:
    explicit ImageHostListModel(QObject *parent = nullptr);

    // The bundle identifier followed by ".ImageHostRowType".
    static QString imageHostRowType();

    const ImageHostList &hosts() const { return m_hosts; }
    void setHosts(ImageHostList hosts);
    ImageHostPtr hostAt(int row) const;
    // The row of this very object, or -1.
    int rowOfHost(const ImageHost *host) const;

    void insertHost(int row, ImageHostPtr host);
    // Removes the first row holding this very object; false when none does.
    bool removeHost(const ImageHost *host);
    // Moves a host to the gap `target` counted before the removal (0 is
    // before the first row, rowCount() after the last). Returns the host's
    // new row, or `from` when nothing moved.
    int moveHost(int from, int target);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role) override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

    QStringList mimeTypes() const override;
    QMimeData *mimeData(const QModelIndexList &indexes) const override;
    Qt::DropActions supportedDragActions() const override;
    Qt::DropActions supportedDropActions() const override;
    bool canDropMimeData(const QMimeData *data, Qt::DropAction action, int row, int column,
                         const QModelIndex &parent) const override;
    bool dropMimeData(const QMimeData *data, Qt::DropAction action, int row, int column,
                      const QModelIndex &parent) override;

Q_SIGNALS:
    // A title was renamed in place.
    void hostRenamed(int row);
    // A drop moved (or kept) a host; `row` is where it is now.
    void hostDropped(int row, bool moved);

private:
    ImageHostList m_hosts;
};

} // namespace lumo
