#pragma once

#include "clientkit/LumoUploadError.h"
#include "platform/KeyedArchiver.h"

#include <QString>

#include <memory>
#include <optional>

namespace lumo {

// The answer to one upload request: the link, or the error.
class LumoUploadResult : public Archivable
{
public:
    LumoUploadResult(std::optional<QString> url, std::optional<LumoUploadError> error);

    // The name under which the result is archived on the shared pasteboard.
    static const QString &sharedClassName();

    // The identifier of the request that this answers.
    QString identifier;
    std::optional<QString> url;
    std::optional<LumoUploadError> error;

    std::optional<QByteArray> archivedData() const;
    // None for anything that is not a whole, well-formed result.
    static std::shared_ptr<LumoUploadResult> fromArchive(const QByteArray &data);

    QString archiveClassName() const override { return QStringLiteral("LumoUploadResult"); }
    void encode(KeyedArchiver &coder) const override;
    static ArchivablePtr decode(KeyedUnarchiver &coder);
};

using LumoUploadResultPtr = std::shared_ptr<LumoUploadResult>;

} // namespace lumo
