#include "model/items/ImageEncoding.h"

#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QSaveFile>

#include <algorithm>
#include <cmath>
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

QImage decodeImage(const QByteArray &bytes, const char *format)
{
    static std::once_flag limitSet;
    std::call_once(limitSet, [] { QImageReader::setAllocationLimit(imageAllocationLimitMB); });
    if (bytes.isEmpty())
        return {};
    // QBuffer over a const QByteArray reads the caller's buffer without a copy.
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format ? QByteArray(format) : QByteArray());
    if (format)
        reader.setDecideFormatFromContent(false);
    return reader.read();
}

} // namespace lumo
