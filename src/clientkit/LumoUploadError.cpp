#include "clientkit/LumoUploadError.h"

#include <QCoreApplication>

namespace lumo {

QString LumoUploadError::localizedDescription() const
{
    switch (m_code) {
    case 1:
        return QCoreApplication::translate("LumoUploadError", "Image host not found.");
    case 2:
        return QCoreApplication::translate("LumoUploadError", "Invalid image host.");
    default:
        return QCoreApplication::translate("LumoUploadError", "Failed to upload.");
    }
}

std::optional<LumoUploadError> LumoUploadError::fromCode(qint64 code)
{
    for (const LumoUploadError &error : {ImageHostNotFound, InvalidImageHost, FailedToUpload})
        if (error.code() == code)
            return error;
    return std::nullopt;
}

} // namespace lumo
