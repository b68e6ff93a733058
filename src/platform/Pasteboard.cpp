#include "platform/Pasteboard.h"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QPointer>
#include <QUrl>

namespace lumo {

PasteboardItem::PasteboardItem(QStringList types, Provider provider)
    : m_types(std::move(types))
    , m_provider(std::move(provider))
{
}

PasteboardItem PasteboardItem::withData(const QList<std::pair<QString, QByteArray>> &entries)
{
    QStringList types;
    for (const auto &entry : entries)
        types << entry.first;
    return PasteboardItem(types, [entries](const QString &type) -> std::optional<QByteArray> {
        for (const auto &entry : entries)
            if (entry.first == type)
                return entry.second;
        return std::nullopt;
    });
}

std::optional<QByteArray> PasteboardItem::dataForType(const QString &type) const
{
    if (!m_provider || !m_types.contains(type))
        return std::nullopt;
    return m_provider(type);
}

namespace pasteboard {

QList<PasteboardItem> itemsOf(const QMimeData *data)
{
    QList<PasteboardItem> items;
    if (!data)
        return items;

    const QString uriList = QStringLiteral("text/uri-list");
    for (const QUrl &url : data->urls())
        if (url.isLocalFile())
            items << PasteboardItem::withData({{uriList, url.toEncoded()}});
    // A copy that names files offers their pictures (or icons) beside them:
    // those formats show the same files, not one more image.
    if (!items.isEmpty())
        return items;

    QStringList others;
    for (const QString &format : data->formats())
        if (format != uriList)
            others << format;
    if (others.isEmpty())
        return items;

    QPointer<const QMimeData> source(data);
    items << PasteboardItem(others, [source](const QString &type) -> std::optional<QByteArray> {
        if (!source)
            return std::nullopt;
        if (type == qtImageType) {
            // Qt keeps an image copied in-process as a QImage, not as bytes.
            const QImage image = qvariant_cast<QImage>(source->imageData());
            if (image.isNull())
                return std::nullopt;
            QByteArray png;
            QBuffer buffer(&png);
            buffer.open(QIODevice::WriteOnly);
            if (!image.save(&buffer, "PNG"))
                return std::nullopt;
            return png;
        }
        QByteArray bytes = source->data(type);
        if (bytes.isEmpty())
            return std::nullopt;
        return bytes;
    });
    return items;
}

QList<PasteboardItem> generalPasteboardItems()
{
    auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    if (!app)
        return {};
    return itemsOf(QGuiApplication::clipboard()->mimeData());
}

} // namespace pasteboard
} // namespace lumo
