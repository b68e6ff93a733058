#include "model/items/PasteboardTypes.h"

namespace lumo {

const QStringList &imagePasteboardTypes()
{
    static const QStringList types {
        QStringLiteral("image/tiff"),
        QStringLiteral("image/png"),
        QStringLiteral("application/x-qt-image"), // any image
        QStringLiteral("image/jpeg"),
        QStringLiteral("image/jp2"),
        QStringLiteral("image/x-pict"),
        QStringLiteral("image/gif"),
        QStringLiteral("image/x-quicktime"),
        QStringLiteral("image/x-icns"),
        QStringLiteral("image/bmp"),
        QStringLiteral("image/x-icon"),
        QStringLiteral("image/x-dcraw"), // camera raw
        QStringLiteral("image/svg+xml"),
    };
    return types;
}

const QStringList &fileURLPasteboardTypes()
{
    static const QStringList types {QStringLiteral("text/uri-list")};
    return types;
}

} // namespace lumo
