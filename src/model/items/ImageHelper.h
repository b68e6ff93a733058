#pragma once

#include "platform/KeyedArchiver.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace lumo {

class FilenameType;
class PasteboardItem;
enum class CompressionResult;

// Where an item's bytes live.
enum class ImageType { None, Pasteboard, File };
QString rawValue(ImageType type);
std::optional<ImageType> imageTypeFromRawValue(const QString &raw);

// The format an item's bytes were recognised as; the raw value is the MIME type.
enum class MimeType { JPG, PNG, GIF, TIFF, ICON, BMP, SVG, WEBP, PSD, RAW, PDF, VND, TXT, DEFAULT };
QString rawValue(MimeType type);
std::optional<MimeType> mimeTypeFromRawValue(const QString &raw);

// An item's place in a batch. Items keep the raw integer (batchState).
enum class BatchState : qint64 { normal = 0, batch = 1, batchEnd = 2 };
std::optional<BatchState> batchStateFromRawValue(qint64 raw);

// Why getUploadData gave no bytes.
enum class UploadDataError {
    NoImageData, // nothing in memory, or the file is gone or unreadable
    NotAnImage, // the bytes are no image of the type they start like
    EncodingFailed, // the image decoded but could not be written as JPEG
};

// What an uploader sends for an item. mimeType and name describe `data` as it
// is sent, so they follow a re-encoding: a BMP item sent as JPEG has mimeType
// JPG and a name ending in ".jpg". Uploaders use `name` (not the item's title)
// for the object key and `rawValue(mimeType)` for the content type.
struct UploadData
{
    QByteArray data;
    MimeType mimeType = MimeType::DEFAULT;
    QString name;
    bool reencoded = false;
};

// One image on its way through an upload. Shared by reference between the
// threads that hand it on; it has no lock, because each holder leaves it alone
// until the next one reports back (see compress).
class ImageHelper : public Archivable, public std::enable_shared_from_this<ImageHelper>
{
public:
    ImageHelper(); // every field at its default; the title stays ""
    ~ImageHelper() override;

    // Writing stores formatTitle(text).
    const QString &title() const { return m_title; }
    void setTitle(const QString &text);

    QImage thumbnail; // null: none
    ImageType imageType = ImageType::None;
    std::optional<QByteArray> imageData; // bytes of a Pasteboard item
    std::optional<QString> imageFilePath; // path of a File item
    std::optional<QString> imageURL; // the link, set by whoever gets the upload result
    qint64 batchState = 0; // a BatchState raw value

    // The title rule: "" becomes today's UTC date (yyyy-MM-dd); each of the
    // characters that cannot stand in object names and links becomes "-".
    static QString formatTitle(const QString &text);

    // Pasteboard: imageData itself (shared, not copied); File: the file as it
    // is now; None: none.
    virtual std::optional<QByteArray> getImageData() const;

    // The format by the first byte, as the stored records and hosts expect.
    // It tells nothing about whether the bytes are an image: see hasImageSignature.
    static MimeType detectMimeType(const QByteArray &bytes);
    // Whether the bytes carry the full signature of an image of that type (and
    // Qt's reader of the type accepts their header). False for types that are
    // no image (PDF, VND, TXT, DEFAULT).
    static bool hasImageSignature(const QByteArray &bytes, MimeType type);

    // The bytes to send to a host that takes the accepted formats. Bytes of an
    // accepted type go unchanged (the same shared buffer) once their signature
    // is checked; others are decoded and sent as JPEG. None, with the reason in
    // *error, when there are no bytes, they are no image, or encoding fails.
    // The item itself is not changed.
    std::optional<UploadData> getUploadData(const QList<MimeType> &accepted, UploadDataError *error = nullptr) const;
    // A sentence for the user naming the item.
    QString uploadDataErrorText(UploadDataError error) const;

    static std::optional<QString> fileExtension(MimeType type);
    // name with its extension replaced by (or, without one, followed by) the
    // type's extension, unless it already ends in one that stands for the type.
    static QString nameForMimeType(const QString &name, MimeType type);

    // Whether both items hold the same image: equal bytes of two Pasteboard
    // items or equal paths of two File items. A None item equals nothing.
    bool equal(const ImageHelper &other) const;

    // Object keys (the filename rules of bucket hosts).
    static QString generateFileKey(const QString &name, const FilenameType &rule);
    static QString generateNextAvailableKey(const QString &key);

    // Intake (ImageIntake.cpp).
    static std::shared_ptr<ImageHelper> generateFromFileURL(const QUrl &url);
    static std::shared_ptr<ImageHelper> generateFromPasteboardItem(const PasteboardItem &item);
    static QList<std::shared_ptr<ImageHelper>> generateFromPasteboardItems(const QList<PasteboardItem> &items);
    static bool isFileSizeOK(const QString &path);

    // External compression (ImageCompression.cpp). The handler is called
    // exactly once: at once when there is nothing to compress, otherwise when
    // the compressor has finished, failed or run out of time, on a thread of
    // the global thread pool. Needs an event loop on the calling thread. On
    // success the item holds the compressed bytes in memory; on any failure it
    // is unchanged. The item must be held by a shared_ptr; the run keeps it
    // alive until the handler has been called.
    using CompressionHandler = std::function<void(CompressionResult)>;
    void compress(CompressionHandler handler);
    void compress(CompressionHandler handler, std::chrono::milliseconds timeLimit);

    QString archiveClassName() const override { return QStringLiteral("ImageHelper"); }
    void encode(KeyedArchiver &coder) const override;
    static ArchivablePtr decode(KeyedUnarchiver &coder);

private:
    QString m_title;
};

using ImageHelperPtr = std::shared_ptr<ImageHelper>;

} // namespace lumo
