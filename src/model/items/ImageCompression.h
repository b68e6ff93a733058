#pragma once

#include "model/items/ImageHelper.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

namespace lumo {

// One external compressor: the executable, its arguments (it reads the image
// on standard input and writes the result on standard output) and the exit
// statuses that count as success.
struct CompressionType
{
    QString compressionTool;
    QStringList arguments;
    QList<int> validTerminationStatusArray;
};

// The compressor for images of the type: jpegoptim for JPG, pngquant for PNG,
// gifsicle for GIF; none for every other type.
std::optional<CompressionType> compressionType(MimeType type);

enum class CompressionResult {
    NoImageData,
    InvalidMimeType,
    NoCompressionTool,
    CompressionFailed,
    CompressionSucceeded
};
QString rawValue(CompressionResult result);
std::optional<CompressionResult> compressionResultFromRawValue(const QString &raw);

namespace compression {

// Where the program's own helper executables live: the HelperDirectory
// setting when set, else <prefix>/libexec/lumo beside the program's
// <prefix>/bin. A compressor is looked for there first (a packager may put
// its own build or a wrapper there), then on PATH.
inline const QString helperDirectoryKey = QStringLiteral("HelperDirectory");
QString helperDirectory();
std::optional<QString> findTool(const QString &name);

// A compressor that has not finished by then is killed and the run counts as
// failed, so a hung tool cannot hold up the upload queue.
inline constexpr std::chrono::milliseconds defaultTimeLimit {std::chrono::seconds(30)};

} // namespace compression
} // namespace lumo
