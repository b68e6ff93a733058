#pragma once

#include "model/items/ImageHelper.h"

#include <QImage>
#include <QList>

// The intake operations themselves are class operations of ImageHelper
// (generateFromFileURL, generateFromPasteboardItem(s), isFileSizeOK); this
// header holds the rules they share.
namespace lumo::intake {

// A file is taken when its size is known and below 50 MB.
inline constexpr qint64 fileSizeLimit = 50 * 1024 * 1024;

// The formats taken from files, by detectMimeType of their bytes. ICON is
// never detected, so icon files are in effect refused.
const QList<MimeType> &acceptedFileTypes();

// The menu thumbnail: at most thumbnailSide on the longer side, never enlarged.
inline constexpr int thumbnailSide = 160;
QImage makeThumbnail(const QImage &image);

// The most pixels a stored thumbnail may declare: thumbnails are written at
// thumbnailSide, so anything much larger is no thumbnail of ours.
inline constexpr qint64 maxStoredThumbnailPixels = 1024 * 1024;

// Qt's reader name for a detected type, or nullptr when Qt has no reader.
const char *qtFormat(MimeType type);

} // namespace lumo::intake
