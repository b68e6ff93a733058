#include "model/items/ImageIntake.h"

#include "model/items/ImageEncoding.h"
#include "model/items/PasteboardTypes.h"
#include "platform/Pasteboard.h"
#include "support/Utilities.h"

#include <QDateTime>
#include <QFile>
#include <QLocale>

#include <algorithm>

namespace lumo {

namespace intake {

const QList<MimeType> &acceptedFileTypes()
{
    static const QList<MimeType> types {MimeType::JPG,  MimeType::PNG, MimeType::GIF, MimeType::TIFF,
                                        MimeType::ICON, MimeType::BMP, MimeType::PSD};
    return types;
}

QImage makeThumbnail(const QImage &image)
{
    const qreal side = std::min<qreal>(thumbnailSide, std::max(image.width(), image.height()));
    QImage thumbnail = resize(image, ImageResizeType::sizeToFit, side, side);
    return thumbnail.isNull() ? image : thumbnail;
}

const char *qtFormat(MimeType type)
{
    switch (type) {
    case MimeType::JPG:
        return "jpeg";
    case MimeType::PNG:
        return "png";
    case MimeType::GIF:
        return "gif";
    case MimeType::TIFF:
        return "tiff";
    case MimeType::ICON:
        return "ico";
    case MimeType::BMP:
        return "bmp";
    case MimeType::SVG:
        return "svg";
    case MimeType::WEBP:
        return "webp";
    default:
        return nullptr; // PSD and the rest: no reader in Qt's plug-ins
    }
}

} // namespace intake

bool ImageHelper::isFileSizeOK(const QString &path)
{
    const auto size = Utilities::getFileSize(path);
    return size && *size < quint64(intake::fileSizeLimit);
}

ImageHelperPtr ImageHelper::generateFromFileURL(const QUrl &url)
{
    // Only a file: URL names a file to read; a web link is no path.
    if (!url.isLocalFile())
        return nullptr;
    const QString path = url.toLocalFile();
    if (!isFileSizeOK(path))
        return nullptr;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return nullptr;
    // Read at most up to the limit: the file may have grown since it was measured.
    const QByteArray bytes = file.read(intake::fileSizeLimit);
    if (file.error() != QFileDevice::NoError || bytes.size() >= intake::fileSizeLimit)
        return nullptr;

    const MimeType type = detectMimeType(bytes);
    if (!intake::acceptedFileTypes().contains(type))
        return nullptr;
    // The first byte only suggests a type; the bytes must decode as that type,
    // so a text file that starts with "G" is not taken as a GIF. The file is
    // sent as it is, so it is read only at the thumbnail's size.
    const char *format = intake::qtFormat(type);
    const QImage image = format ? decodeScaledImage(bytes, format, intake::thumbnailSide) : QImage();
    if (image.isNull())
        return nullptr;

    auto item = std::make_shared<ImageHelper>();
    item->imageType = ImageType::File;
    item->setTitle(url.fileName());
    item->imageFilePath = path;
    item->thumbnail = intake::makeThumbnail(image);
    return item;
}

ImageHelperPtr ImageHelper::generateFromPasteboardItem(const PasteboardItem &pasteboardItem)
{
    for (const QString &type : pasteboardItem.types()) {
        const std::optional<QByteArray> data = pasteboardItem.dataForType(type);
        if (!data)
            continue;
        if (imagePasteboardTypes().contains(type)) {
            const QImage image = decodeImage(*data);
            if (image.isNull())
                continue;
            auto item = std::make_shared<ImageHelper>();
            item->imageType = ImageType::Pasteboard;
            item->setTitle(QLocale(QLocale::English, QLocale::UnitedStates)
                               .toString(QDateTime::currentDateTimeUtc(), QStringLiteral("HHmmss"))
                           + QStringLiteral(".jpg"));
            item->thumbnail = intake::makeThumbnail(image);
            item->imageData = imageDataOf(image, BitmapFileType::JPEG).value_or(*data);
            return item;
        }
        if (fileURLPasteboardTypes().contains(type)) {
            const QUrl url = QUrl::fromEncoded(data->trimmed());
            if (!url.isValid() || url.isEmpty())
                continue;
            return generateFromFileURL(url);
        }
    }
    return nullptr;
}

QList<ImageHelperPtr> ImageHelper::generateFromPasteboardItems(const QList<PasteboardItem> &items)
{
    QList<ImageHelperPtr> result;
    for (const PasteboardItem &pasteboardItem : items)
        if (auto item = generateFromPasteboardItem(pasteboardItem))
            result << item;
    return result;
}

} // namespace lumo
