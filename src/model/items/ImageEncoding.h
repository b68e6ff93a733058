#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

#include <optional>

namespace lumo {

// Encoder types, numbered as the stored settings and the callers know them.
// TIFF, BMP, JPEG and PNG have writers; the others give no bytes.
enum class BitmapFileType : int { TIFF = 0, BMP = 1, GIF = 2, JPEG = 3, PNG = 4, JPEG2000 = 5 };

enum class ImageResizeType { sizeToFit, sizeToFill, crop, cropStart, cropEnd };

// The bytes of the image in the given format at the writer's default quality,
// or none when the format has no writer or the writer fails.
std::optional<QByteArray> imageDataOf(const QImage &image, BitmapFileType type);

// Writes the image at quality 90 (the setting only matters to the lossy
// writers). The file is replaced atomically; false when encoding or writing
// fails, and then nothing is created.
bool saveToFile(const QImage &image, const QString &path, BitmapFileType type);
bool saveToJPEGFile(const QImage &image, const QString &path);
bool saveToPNGFile(const QImage &image, const QString &path);

// A new image of the target size drawn from the image by the rule. Source
// regions follow the rules' bottom-left origin: cropStart takes the lower-left
// region, cropEnd the upper-right one. A null QImage when the image is empty.
QImage resize(const QImage &image, ImageResizeType type, qreal width, qreal height);

// The most pixels that a decode at full size takes on: far beyond any photo
// or scan in a file below the intake's 50 MB (a 100-megapixel scan has
// 100 000 000), and a bound on what a small file claiming an absurd size (a
// 35-byte GIF "of" 16000 x 16000) can cost.
inline constexpr qint64 maxImagePixels = 120'000'000;

// Every decode in the program goes through here, so that the reader's
// allocation limit is the one set below. format: a Qt format name that the
// bytes must be ("png"); null lets the content decide. The bytes are read in
// place, not copied. Before any pixel is decoded, the header must declare a
// size of at most maxPixels pixels, and a JPEG or PNG must be whole (a cut
// file would decode as a grey-filled picture); otherwise a null QImage.
QImage decodeImage(const QByteArray &bytes, const char *format = nullptr, qint64 maxPixels = maxImagePixels);

// The image scaled to fit maxSide x maxSide (never enlarged), read for that
// size: a JPEG is decoded at the nearest coarser scale the decoder offers, so
// a large photo costs about its bytes plus the small picture. Other formats
// are decoded whole first, within maxImagePixels. The checks of decodeImage
// apply; a null QImage when they fail.
QImage decodeScaledImage(const QByteArray &bytes, const char *format, int maxSide);

// Whether bytes that begin like a JPEG or a PNG hold the format's end mark
// after the image data (JPEG: an end-of-image marker after the last scan;
// PNG: the IEND chunk). Other formats have no such mark and count as whole.
bool isWholeImage(const QByteArray &bytes);

// The reader's allocation limit in megabytes. Qt's default (256 MB) would
// refuse photographs that the 50 MB file limit of the intake accepts (a
// 24-megapixel JPEG decodes to 96 MB, a 100-megapixel scan to 400 MB); this
// limit admits any image of a file below 50 MB that a camera or scanner makes,
// and still refuses a small file that claims an absurd size.
inline constexpr int imageAllocationLimitMB = 1024;

} // namespace lumo
