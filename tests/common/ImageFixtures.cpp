#include "ImageFixtures.h"

#include <QBuffer>
#include <QImageWriter>

namespace lumo::test {

QImage gradientPicture(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < w; ++x)
            line[x] = qRgb((x * 5) & 0xFF, (y * 7) & 0xFF, ((x + y) * 3) & 0xFF);
    }
    return image;
}

QByteArray encodedImage(const QImage &image, const char *format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!QImageWriter(&buffer, format).write(image))
        qFatal("cannot write a %s image", format);
    return bytes;
}

QByteArray onePixelGif()
{
    static const char bytes[] = "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00"
                                ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02"
                                "D\x01\x00;";
    // The literal's length, without the terminating zero that the compiler adds.
    return QByteArray(bytes, sizeof bytes - 1);
}

} // namespace lumo::test
