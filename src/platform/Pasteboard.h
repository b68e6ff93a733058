#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QMimeData;

namespace lumo {

// One item of a pasteboard: data under MIME types, in the order the source
// offers them. Data of an item made from the clipboard is fetched when asked
// for, so that a source offering ten image formats is not made to encode ten
// times; such an item is used on the main thread while the clipboard holds
// the same contents (afterwards it gives no data).
class PasteboardItem
{
public:
    using Provider = std::function<std::optional<QByteArray>(const QString &type)>;

    PasteboardItem() = default;
    PasteboardItem(QStringList types, Provider provider);
    // An item holding the given data, in this order.
    static PasteboardItem withData(const QList<std::pair<QString, QByteArray>> &entries);

    const QStringList &types() const { return m_types; }
    // None when the item has no such type or its source gives nothing.
    std::optional<QByteArray> dataForType(const QString &type) const;

private:
    QStringList m_types;
    Provider m_provider;
};

// The general pasteboard (the clipboard) seen as pasteboard items: one item
// per file: URL of its text/uri-list, holding that URL under "text/uri-list";
// without such a URL, one item with every other format (image data among
// them). So one copy is one image unless it names several files. URLs of
// other schemes are left out: a browser's https: URL is not a file to read.
namespace pasteboard {

QList<PasteboardItem> itemsOf(const QMimeData *data);
// The clipboard's items (main thread; needs a QGuiApplication).
QList<PasteboardItem> generalPasteboardItems();

// The type under which itemsOf puts an image that the source holds only as a
// QImage (data copied inside this program); its data is that image as PNG.
inline const QString qtImageType = QStringLiteral("application/x-qt-image");

} // namespace pasteboard
} // namespace lumo
