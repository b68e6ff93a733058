#pragma once

#include "platform/KeyedArchiver.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

namespace lumo {

// One upload request of a client program.
class LumoImage : public Archivable
{
public:
    // A request with a new, unique identifier.
    LumoImage();

    // The name under which the request is archived on the shared pasteboard.
    static const QString &sharedClassName();

    // Tags the request's result.
    QString identifier;
    // A configured host of Lumo's to upload to; none: the host selected in Lumo.
    std::optional<QString> imageHostId;
    // The image's file URL ("file:///..."), which names the upload.
    std::optional<QString> fileURLString;
    std::optional<QByteArray> imageData;

    // A request for the image file at path: its bytes and its file URL; none
    // when the file cannot be read.
    static std::shared_ptr<LumoImage> fromFile(const QString &path);

    // The keyed archive written on the pasteboard, and the request read back
    // from one (none for anything that is not a whole, well-formed request).
    std::optional<QByteArray> archivedData() const;
    static std::shared_ptr<LumoImage> fromArchive(const QByteArray &data);

    QString archiveClassName() const override { return QStringLiteral("LumoImage"); }
    void encode(KeyedArchiver &coder) const override;
    static ArchivablePtr decode(KeyedUnarchiver &coder);
};

using LumoImagePtr = std::shared_ptr<LumoImage>;

} // namespace lumo
