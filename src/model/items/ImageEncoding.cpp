#include "model/items/ImageEncoding.h"

#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QSaveFile>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

namespace lumo {

namespace {

const char *writerFormat(BitmapFileType type)
{
    switch (type) {
    case BitmapFileType::TIFF:
        return "tiff";
    case BitmapFileType::BMP:
        return "bmp";
    case BitmapFileType::JPEG:
        return "jpeg";
    case BitmapFileType::PNG:
        return "png";
    case BitmapFileType::GIF: // Qt reads GIF but has no writer
    case BitmapFileType::JPEG2000: // no writer in the plug-ins we ship with
        break;
    }
    return nullptr;
}

std::optional<QByteArray> encode(const QImage &image, BitmapFileType type, int quality)
{
    const char *format = writerFormat(type);
    if (image.isNull() || !format)
        return std::nullopt;
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (quality >= 0)
        writer.setQuality(quality);
    if (!writer.write(image) || bytes.isEmpty())
        return std::nullopt;
    buffer.close();
    return bytes;
}

} // namespace

std::optional<QByteArray> imageDataOf(const QImage &image, BitmapFileType type)
{
    return encode(image, type, -1);
}

bool saveToFile(const QImage &image, const QString &path, BitmapFileType type)
{
    // The compression factor 0.9 of the stored-file form matters to JPEG only;
    // Qt would read a quality for PNG as a zlib level and change the file size.
    const auto bytes = encode(image, type, type == BitmapFileType::JPEG ? 90 : -1);
    if (!bytes)
        return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (file.write(*bytes) != bytes->size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

bool saveToJPEGFile(const QImage &image, const QString &path)
{
    return saveToFile(image, path, BitmapFileType::JPEG);
}

bool saveToPNGFile(const QImage &image, const QString &path)
{
    return saveToFile(image, path, BitmapFileType::PNG);
}

QImage resize(const QImage &image, ImageResizeType type, qreal W, qreal H)
{
    const qreal w = image.width();
    const qreal h = image.height();
    if (image.isNull() || w <= 0 || h <= 0 || W <= 0 || H <= 0)
        return {};

    QSizeF size(W, H);
    // Source rectangle in the rules' coordinates: origin bottom-left, y up.
    QRectF source(0, 0, w, h);
    switch (type) {
    case ImageResizeType::sizeToFit: {
        const qreal m = std::max(w / W, h / H);
        size = QSizeF(std::min(W, w / m), std::min(H, h / m));
        break;
    }
    case ImageResizeType::sizeToFill:
        break;
    case ImageResizeType::crop:
    case ImageResizeType::cropStart:
    case ImageResizeType::cropEnd: {
        const qreal r = std::min(w / W, h / H);
        const qreal cw = std::min(w, r * W);
        const qreal ch = std::min(h, r * H);
        QPointF origin(0, 0);
        if (type == ImageResizeType::crop)
            origin = QPointF((w - cw) / 2, (h - ch) / 2);
        else if (type == ImageResizeType::cropEnd)
            origin = QPointF(w - cw, h - ch);
        source = QRectF(origin, QSizeF(cw, ch));
        break;
    }
    }
    // QImage rows run top-down: flip the rectangle's y.
    const QRectF sourceInImage(source.x(), h - source.y() - source.height(), source.width(), source.height());

    const QSize pixels(std::max(1, int(std::lround(size.width()))), std::max(1, int(std::lround(size.height()))));
    QImage result(pixels, QImage::Format_ARGB32_Premultiplied);
    result.fill(Qt::transparent);
    QPainter painter(&result);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRectF(QPointF(0, 0), QSizeF(pixels)), image, sourceInImage);
    painter.end();
    return result;
}

bool isWholeImage(const QByteArray &bytes)
{
    if (bytes.startsWith("\xFF\xD8\xFF")) {
        // Scan data escapes every 0xFF, so an end marker cannot hide inside it.
        const qsizetype lastScan = bytes.lastIndexOf("\xFF\xDA");
        return lastScan >= 0 && bytes.indexOf("\xFF\xD9", lastScan + 2) >= 0;
    }
    if (bytes.startsWith("\x89PNG\r\n\x1A\n"))
        return bytes.lastIndexOf("IEND") >= 8;
    return true;
}

namespace {

// A reader over the caller's bytes that has looked at the header, or none
// when the header declares no size, too many pixels or the image is cut.
struct CheckedReader
{
    QBuffer buffer;
    std::optional<QImageReader> reader;
    QSize size;
};

bool openChecked(CheckedReader &checked, const QByteArray &bytes, const char *format, qint64 maxPixels)
{
    static std::once_flag limitSet;
    std::call_once(limitSet, [] { QImageReader::setAllocationLimit(imageAllocationLimitMB); });
    if (bytes.isEmpty() || !isWholeImage(bytes))
        return false;
    // QBuffer over a const QByteArray reads the caller's buffer without a copy.
    checked.buffer.setData(bytes);
    checked.buffer.open(QIODevice::ReadOnly);
    QImageReader &reader = checked.reader.emplace(&checked.buffer, format ? QByteArray(format) : QByteArray());
    // A named format is the only one tried: Qt would otherwise fall back to
    // whatever reader the content suits.
    if (format) {
        reader.setDecideFormatFromContent(false);
        reader.setAutoDetectImageFormat(false);
    }
    checked.size = reader.size();
    // A GIF's reader names its first frame's size, but decoding paints every
    // frame on the logical screen the header declares.
    if (bytes.size() >= 10 && (bytes.startsWith("GIF87a") || bytes.startsWith("GIF89a"))) {
        const auto *p = reinterpret_cast<const uchar *>(bytes.constData());
        checked.size = checked.size.expandedTo(QSize(p[6] | p[7] << 8, p[8] | p[9] << 8));
    }
    return checked.size.isValid() && !checked.size.isEmpty()
        && qint64(checked.size.width()) * checked.size.height() <= maxPixels;
}

} // namespace

QImage decodeImage(const QByteArray &bytes, const char *format, qint64 maxPixels)
{
    CheckedReader checked;
    if (!openChecked(checked, bytes, format, maxPixels))
        return {};
    return checked.reader->read();
}

QImage decodeScaledImage(const QByteArray &bytes, const char *format, int maxSide)
{
    CheckedReader checked;
    // A JPEG decoder scales while decoding; the others decode whole first.
    const bool scalesWhileDecoding = format && qstrcmp(format, "jpeg") == 0;
    if (!openChecked(checked, bytes, format, scalesWhileDecoding ? std::numeric_limits<qint64>::max() : maxImagePixels))
        return {};
    QImageReader &reader = *checked.reader;
    const QSize target = checked.size.scaled(QSize(maxSide, maxSide), Qt::KeepAspectRatio);
    if (target.width() < checked.size.width())
        reader.setScaledSize(target.expandedTo(QSize(1, 1)));
    return reader.read();
}

} // namespace lumo
