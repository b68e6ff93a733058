#pragma once

#include <QByteArray>
#include <QImage>

namespace lumo::test {

// A w × h picture with a colour gradient, so encoders have something to do.
QImage gradientPicture(int w, int h);
// The image in Qt's writer format ("png", "jpeg", "bmp", "tiff", "webp", ...).
QByteArray encodedImage(const QImage &image, const char *format);

} // namespace lumo::test
