#pragma once

#include <QByteArray>
#include <QImage>

namespace lumo::test {

// A w × h picture with a colour gradient, so encoders have something to do.
QImage gradientPicture(int w, int h);
// The image in Qt's writer format ("png", "jpeg", "bmp", "tiff", "webp", ...).
QByteArray encodedImage(const QImage &image, const char *format);
// The smallest well-formed GIF (35 bytes): one white pixel. Qt has no GIF writer.
QByteArray onePixelGif();

} // namespace lumo::test
