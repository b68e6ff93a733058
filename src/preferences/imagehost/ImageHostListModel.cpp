#include "preferences/imagehost/ImageHostListModel.h"

#include "model/Constants.h"
#include "support/StringExtensions.h"

#include <QIcon>
#include <QMimeData>
#include <QPixmap>

namespace lumo {

ImageHostListModel::ImageHostListModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

QString ImageHostListModel::imageHostRowType()
{
    return bundleIdentifierString() + QStringLiteral(".ImageHostRowType");
}

void ImageHostListModel::setHosts(ImageHostList hosts)
{
    beginResetModel();
    m_hosts = std::move(hosts);
    endResetModel();
}

ImageHostPtr ImageHostListModel::hostAt(int row) const
{
    return row >= 0 && row < m_hosts.size() ? m_hosts.at(row) : nullptr;
}

int ImageHostListModel::rowOfHost(const ImageHost *host) const
{
    for (int row = 0; row < m_hosts.size(); ++row)
        if (m_hosts.at(row).get() == host)
            return row;
    return -1;
}

void ImageHostListModel::insertHost(int row, ImageHostPtr host)
{
    row = std::clamp(row, 0, int(m_hosts.size()));
    beginInsertRows({}, row, row);
    m_hosts.insert(row, std::move(host));
    endInsertRows();
}

bool ImageHostListModel::removeHost(const ImageHost *host)
{
    const int row = rowOfHost(host);
    if (row < 0)
        return false;
    beginRemoveRows({}, row, row);
    m_hosts.removeAt(row);
    endRemoveRows();
    return true;
}

int ImageHostListModel::moveHost(int from, int target)
{
    const int count = int(m_hosts.size());
    if (from < 0 || from >= count || target < 0 || target == from)
        return from;
    // The row lands at the gap less one when the gap lay after it, since its
    // own removal closes a gap before the target.
    const int to = std::min(target > from ? target - 1 : target, count - 1);
    if (to == from)
        return from;
    beginMoveRows({}, from, from, {}, to > from ? to + 1 : to);
    m_hosts.move(from, to);
    endMoveRows();
    return to;
}

int ImageHostListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_hosts.size());
}

QVariant ImageHostListModel::data(const QModelIndex &index, int role) const
{
    const ImageHostPtr host = hostAt(index.row());
    if (!index.isValid() || !host)
        return {};
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
    case Qt::ToolTipRole:
        return host->title;
    case Qt::DecorationRole:
        return host->logo.isNull() ? QVariant() : QVariant(QIcon(QPixmap::fromImage(host->logo)));
    default:
        return {};
    }
}

bool ImageHostListModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    const ImageHostPtr host = hostAt(index.row());
    if (!index.isValid() || !host || role != Qt::EditRole)
        return false;
    // A host always keeps a name to be told apart by in the list and the
    // tray menu: a title of only white space leaves the old one.
    const QString title = trim(value.toString());
    if (title.isEmpty() || title == host->title)
        return false;
    host->title = title;
    Q_EMIT dataChanged(index, index);
    Q_EMIT hostRenamed(index.row());
    return true;
}

Qt::ItemFlags ImageHostListModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::ItemIsDropEnabled;
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsEditable | Qt::ItemIsDragEnabled;
}

QStringList ImageHostListModel::mimeTypes() const
{
    return {imageHostRowType()};
}

QMimeData *ImageHostListModel::mimeData(const QModelIndexList &indexes) const
{
    // One host at a time: the first dragged row.
    if (indexes.isEmpty() || !hostAt(indexes.first().row()))
        return nullptr;
    auto data = new QMimeData;
    data->setData(imageHostRowType(), QByteArray::number(indexes.first().row()));
    return data;
}

Qt::DropActions ImageHostListModel::supportedDragActions() const
{
    return Qt::MoveAction;
}

Qt::DropActions ImageHostListModel::supportedDropActions() const
{
    return Qt::MoveAction;
}

bool ImageHostListModel::canDropMimeData(const QMimeData *data, Qt::DropAction action, int, int,
                                         const QModelIndex &parent) const
{
    // Only between rows; a drop onto a row would make no sense in a flat list.
    return data && data->hasFormat(imageHostRowType()) && action == Qt::MoveAction && !parent.isValid();
}

bool ImageHostListModel::dropMimeData(const QMimeData *data, Qt::DropAction action, int row, int column,
                                      const QModelIndex &parent)
{
    if (!canDropMimeData(data, action, row, column, parent))
        return false;
    bool ok = false;
    const int from = data->data(imageHostRowType()).toInt(&ok);
    if (!ok || !hostAt(from))
        return false;
    const int target = row < 0 ? int(m_hosts.size()) : row;
    const int now = moveHost(from, target);
    Q_EMIT hostDropped(now, now != from);
    return true;
}

} // namespace lumo
