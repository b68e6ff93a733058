#pragma once

#include <QString>

#include <optional>

namespace lumo {

// The errors that Lumo hands back to a client program with a failed upload.
class LumoUploadError
{
public:
    // The host that the request named, or any host, is not configured.
    static const LumoUploadError ImageHostNotFound;
    // The host's settings were refused by the service (credentials, bucket).
    static const LumoUploadError InvalidImageHost;
    // Any other failure.
    static const LumoUploadError FailedToUpload;

    static inline const QString domain = QStringLiteral("LumoUploader");

    constexpr qint64 code() const { return m_code; }
    QString localizedDescription() const;
    // The shared value of a code; none for a code that is no such error.
    static std::optional<LumoUploadError> fromCode(qint64 code);

    constexpr bool operator==(const LumoUploadError &other) const = default;

private:
    constexpr explicit LumoUploadError(qint64 code)
        : m_code(code)
    {
    }
    qint64 m_code;
};

inline constexpr LumoUploadError LumoUploadError::ImageHostNotFound {1};
inline constexpr LumoUploadError LumoUploadError::InvalidImageHost {2};
inline constexpr LumoUploadError LumoUploadError::FailedToUpload {3};

} // namespace lumo
