#include "model/items/ImageHelper.h"

#include "model/Constants.h"
#include "model/items/FilenameType.h"
#include "model/items/ImageEncoding.h"
#include "model/items/ImageIntake.h"
#include "platform/Regex.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QImageReader>
#include <QLocale>
#include <QTimeZone>

#include <array>
#include <limits>

namespace lumo {

namespace {

struct MimeEntry
{
    MimeType type;
    const char *raw;
};

constexpr std::array<MimeEntry, 14> mimeTable {{
    {MimeType::JPG, "image/jpeg"},
    {MimeType::PNG, "image/png"},
    {MimeType::GIF, "image/gif"},
    {MimeType::TIFF, "image/tiff"},
    {MimeType::ICON, "image/x-icon"},
    {MimeType::BMP, "image/x-ms-bmp"},
    {MimeType::SVG, "image/svg+xml"},
    {MimeType::WEBP, "image/webp"},
    {MimeType::PSD, "image/psd"},
    {MimeType::RAW, "image/raw"},
    {MimeType::PDF, "application/pdf"},
    {MimeType::VND, "application/vnd"},
    {MimeType::TXT, "text/plain"},
    {MimeType::DEFAULT, "application/octet-stream"},
}};

QString todayUtc()
{
    return QLocale(QLocale::English, QLocale::UnitedStates)
        .toString(QDateTime::currentDateTimeUtc(), QStringLiteral("yyyy-MM-dd"));
}

bool startsWith(const QByteArray &bytes, std::string_view prefix)
{
    return bytes.startsWith(QByteArrayView(prefix.data(), qsizetype(prefix.size())));
}

// Qt's reader for the type, told not to guess, accepts the header.
bool readerAccepts(const QByteArray &bytes, const char *format)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    reader.setDecideFormatFromContent(false);
    return reader.canRead();
}

// "BM" alone is two letters of text: the header must also name one of the
// known DIB header sizes (Qt's reader checks only the two letters).
bool isBmpHeader(const QByteArray &bytes)
{
    if (bytes.size() < 26 || !startsWith(bytes, "BM"))
        return false;
    const auto *p = reinterpret_cast<const uchar *>(bytes.constData()) + 14;
    const quint32 dibSize = quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24;
    for (quint32 known : {12u, 16u, 40u, 52u, 56u, 64u, 108u, 124u})
        if (dibSize == known)
            return true;
    return false;
}

// The text after the last dot of the last path component, as paths have it.
QString pathExtension(const QString &name)
{
    const QString last = name.section(QLatin1Char('/'), -1, -1, QString::SectionSkipEmpty);
    const qsizetype dot = last.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : last.mid(dot + 1);
}

} // namespace

QString rawValue(ImageType type)
{
    switch (type) {
    case ImageType::Pasteboard:
        return QStringLiteral("Pasteboard");
    case ImageType::File:
        return QStringLiteral("File");
    case ImageType::None:
        break;
    }
    return QStringLiteral("None");
}

std::optional<ImageType> imageTypeFromRawValue(const QString &raw)
{
    for (ImageType type : {ImageType::None, ImageType::Pasteboard, ImageType::File})
        if (rawValue(type) == raw)
            return type;
    return std::nullopt;
}

QString rawValue(MimeType type)
{
    for (const MimeEntry &entry : mimeTable)
        if (entry.type == type)
            return QString::fromLatin1(entry.raw);
    return QStringLiteral("application/octet-stream");
}

std::optional<MimeType> mimeTypeFromRawValue(const QString &raw)
{
    for (const MimeEntry &entry : mimeTable)
        if (raw == QLatin1String(entry.raw))
            return entry.type;
    return std::nullopt;
}

std::optional<BatchState> batchStateFromRawValue(qint64 raw)
{
    if (raw < 0 || raw > 2)
        return std::nullopt;
    return BatchState(raw);
}

ImageHelper::ImageHelper() = default;
ImageHelper::~ImageHelper() = default;

void ImageHelper::setTitle(const QString &text)
{
    m_title = formatTitle(text);
}

QString ImageHelper::formatTitle(const QString &text)
{
    if (text.isEmpty())
        return todayUtc();
    static const QString reserved = QStringLiteral("`~!$#@=+^()[]{}<>/\\|:;'\",?*");
    QString result = text;
    for (QChar &c : result)
        if (reserved.contains(c))
            c = QLatin1Char('-');
    return result;
}

std::optional<QByteArray> ImageHelper::getImageData() const
{
    switch (imageType) {
    case ImageType::Pasteboard:
        return imageData;
    case ImageType::File: {
        if (!imageFilePath)
            return std::nullopt;
        QFile file(*imageFilePath);
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        QByteArray bytes = file.readAll();
        if (file.error() != QFileDevice::NoError)
            return std::nullopt;
        return bytes;
    }
    case ImageType::None:
        break;
    }
    return std::nullopt;
}

MimeType ImageHelper::detectMimeType(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return MimeType::DEFAULT;
    switch (quint8(bytes.at(0))) {
    case 0xFF:
        return MimeType::JPG;
    case 0x89:
        return MimeType::PNG;
    case 0x47:
        return MimeType::GIF;
    case 0x49:
    case 0x4D:
        return MimeType::TIFF;
    case 0x25:
        return MimeType::PDF;
    case 0xD0:
        return MimeType::VND;
    case 0x46:
        return MimeType::TXT;
    case 0x3C:
        return MimeType::SVG;
    case 0x42:
        return MimeType::BMP;
    case 0x38:
        return MimeType::PSD;
    case 0x52:
        return MimeType::WEBP;
    default:
        return MimeType::DEFAULT;
    }
}

bool ImageHelper::hasImageSignature(const QByteArray &bytes, MimeType type)
{
    switch (type) {
    case MimeType::JPG:
        return startsWith(bytes, "\xFF\xD8\xFF");
    case MimeType::PNG:
        return startsWith(bytes, "\x89PNG\r\n\x1A\n");
    case MimeType::GIF:
        return startsWith(bytes, "GIF87a") || startsWith(bytes, "GIF89a");
    case MimeType::TIFF:
        return startsWith(bytes, std::string_view("II*\0", 4)) || startsWith(bytes, std::string_view("MM\0*", 4));
    case MimeType::BMP:
        return isBmpHeader(bytes);
    case MimeType::WEBP:
        return startsWith(bytes, "RIFF") && bytes.mid(8, 4) == "WEBP";
    case MimeType::PSD:
        return startsWith(bytes, "8BPS");
    case MimeType::SVG:
        return readerAccepts(bytes, "svg");
    case MimeType::ICON:
        return startsWith(bytes, std::string_view("\0\0\1\0", 4));
    case MimeType::RAW:
    case MimeType::PDF:
    case MimeType::VND:
    case MimeType::TXT:
    case MimeType::DEFAULT:
        break;
    }
    return false;
}

std::optional<UploadData> ImageHelper::getUploadData(const QList<MimeType> &accepted, UploadDataError *error) const
{
    auto fail = [error](UploadDataError e) -> std::optional<UploadData> {
        if (error)
            *error = e;
        return std::nullopt;
    };
    const std::optional<QByteArray> bytes = getImageData();
    if (!bytes || bytes->isEmpty())
        return fail(UploadDataError::NoImageData);

    const MimeType detected = detectMimeType(*bytes);
    if (accepted.contains(detected)) {
        // The first byte alone proves nothing: a text file starting with "G"
        // must not go out as a GIF.
        if (!hasImageSignature(*bytes, detected))
            return fail(UploadDataError::NotAnImage);
        return UploadData {*bytes, detected, m_title, false};
    }

    const QImage image = decodeImage(*bytes);
    if (image.isNull())
        return fail(UploadDataError::NotAnImage);
    std::optional<QByteArray> jpeg = imageDataOf(image, BitmapFileType::JPEG);
    if (!jpeg)
        return fail(UploadDataError::EncodingFailed);
    return UploadData {std::move(*jpeg), MimeType::JPG, nameForMimeType(m_title, MimeType::JPG), true};
}

QString ImageHelper::uploadDataErrorText(UploadDataError error) const
{
    switch (error) {
    case UploadDataError::NoImageData:
        return QCoreApplication::translate("ImageHelper", "The image “%1” could not be read.").arg(m_title);
    case UploadDataError::NotAnImage:
        return QCoreApplication::translate("ImageHelper", "“%1” is not an image.").arg(m_title);
    case UploadDataError::EncodingFailed:
        return QCoreApplication::translate("ImageHelper", "The image “%1” could not be converted to JPEG.")
            .arg(m_title);
    }
    return {};
}

std::optional<QString> ImageHelper::fileExtension(MimeType type)
{
    switch (type) {
    case MimeType::JPG:
        return QStringLiteral("jpg");
    case MimeType::PNG:
        return QStringLiteral("png");
    case MimeType::GIF:
        return QStringLiteral("gif");
    case MimeType::TIFF:
        return QStringLiteral("tiff");
    case MimeType::ICON:
        return QStringLiteral("ico");
    case MimeType::BMP:
        return QStringLiteral("bmp");
    case MimeType::PSD:
        return QStringLiteral("jpg");
    default:
        return std::nullopt;
    }
}

QString ImageHelper::nameForMimeType(const QString &name, MimeType type)
{
    const std::optional<QString> wanted = fileExtension(type);
    if (!wanted)
        return name;
    const QString current = pathExtension(name).toLower();
    if (current == *wanted || (type == MimeType::JPG && current == QLatin1String("jpeg"))
        || (type == MimeType::TIFF && current == QLatin1String("tif")))
        return name;
    const QString last = name.section(QLatin1Char('/'), -1, -1, QString::SectionSkipEmpty);
    if (!last.contains(QLatin1Char('.')))
        return name + QLatin1Char('.') + *wanted;
    return name.left(name.lastIndexOf(QLatin1Char('.')) + 1) + *wanted;
}

bool ImageHelper::equal(const ImageHelper &other) const
{
    if (imageType != other.imageType)
        return false;
    switch (imageType) {
    case ImageType::Pasteboard:
        return imageData == other.imageData;
    case ImageType::File:
        return imageFilePath == other.imageFilePath;
    case ImageType::None:
        break;
    }
    return false;
}

QString ImageHelper::generateFileKey(const QString &name, const FilenameType &rule)
{
    if (rule.type == FilenameType::OnlyFilename()->type)
        return name;
    if (rule.type == FilenameType::Random()->type) {
        return randomString(5) + QLatin1Char('.') + pathExtension(name);
    }
    return todayUtc() + QLatin1Char('-') + name;
}

QString ImageHelper::generateNextAvailableKey(const QString &key)
{
    static const Regex numbered(QStringLiteral("-\\d+\\."));
    static const Regex extension(QStringLiteral("\\.[^.]+?$"));

    QString result = key;
    const QList<Regex::Match> matches = numbered.isValid() ? numbered.allMatches(key) : QList<Regex::Match>();
    if (!matches.isEmpty()) {
        const Regex::Match &last = matches.last();
        bool ok = false;
        const qlonglong n = last.text.mid(1, last.text.size() - 2).toLongLong(&ok);
        if (ok && n < std::numeric_limits<qint64>::max())
            result = key.left(last.start) + QLatin1Char('-') + QString::number(n + 1) + QLatin1Char('.')
                + key.mid(last.start + last.length);
    } else if (extension.isValid()) {
        if (const auto match = extension.firstMatch(key))
            result = key.left(match->start) + QStringLiteral("-1") + key.mid(match->start);
    }
    if (result == key)
        result += QStringLiteral("-1");
    return result;
}

void ImageHelper::encode(KeyedArchiver &coder) const
{
    coder.encodeObject(QStringLiteral("Title"), m_title);
    // The thumbnail is kept as PNG bytes: lossless, and readable wherever Qt is.
    if (!thumbnail.isNull())
        if (auto png = imageDataOf(thumbnail, BitmapFileType::PNG))
            coder.encodeObject(QStringLiteral("Thumbnail"), *png);
    if (imageURL)
        coder.encodeObject(QStringLiteral("ImageURL"), *imageURL);
    coder.encodeInt64(QStringLiteral("batchState"), batchState);
}

ArchivablePtr ImageHelper::decode(KeyedUnarchiver &coder)
{
    auto item = std::make_shared<ImageHelper>();
    // The archived title is taken as stored, not formatted again.
    item->m_title = coder.decodeString(QStringLiteral("Title")).value_or(QString());
    if (auto png = coder.decodeData(QStringLiteral("Thumbnail")))
        item->thumbnail = decodeImage(*png, "png", intake::maxStoredThumbnailPixels);
    item->imageURL = coder.decodeString(QStringLiteral("ImageURL"));
    item->batchState = coder.decodeInt64(QStringLiteral("batchState")).value_or(0);
    return item;
}

} // namespace lumo

LUMO_REGISTER_ARCHIVABLE(ImageHelper, QStringList {}, &lumo::ImageHelper::decode)
