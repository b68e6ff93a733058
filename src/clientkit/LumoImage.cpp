#include "clientkit/LumoImage.h"

#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <QUuid>

namespace lumo {

namespace {

const QString identifierKey = QStringLiteral("identifier");
const QString imageHostIdKey = QStringLiteral("imageHostId");
const QString fileURLKey = QStringLiteral("fileURL");
const QString imageDataKey = QStringLiteral("imageData");

const bool registered = [] {
    ArchiveClasses::registerClass(QStringLiteral("LumoImage"), {}, &LumoImage::decode, LumoImage::sharedClassName());
    return true;
}();

// A key that is present must hold a value of the right kind; only an absent
// key means "none".
template<class T>
bool decodeOptional(KeyedUnarchiver &coder, const QString &key,
                    std::optional<T> (KeyedUnarchiver::*decode)(const QString &), std::optional<T> *out)
{
    if (!coder.containsValue(key))
        return true;
    *out = (coder.*decode)(key);
    return out->has_value();
}

} // namespace

LumoImage::LumoImage()
    : identifier(QUuid::createUuid().toString(QUuid::WithoutBraces))
{
}

const QString &LumoImage::sharedClassName()
{
    static const QString name = QStringLiteral("LumoUploader.LumoImage");
    return name;
}

std::shared_ptr<LumoImage> LumoImage::fromFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return nullptr;
    auto request = std::make_shared<LumoImage>();
    request->imageData = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return nullptr;
    request->fileURLString = QUrl::fromLocalFile(QFileInfo(file).absoluteFilePath()).toString(QUrl::FullyEncoded);
    return request;
}

std::optional<QByteArray> LumoImage::archivedData() const
{
    Q_UNUSED(registered);
    // The archive refers to the request; a copy keeps the caller's object out of it.
    return KeyedArchiver::archivedData(archiveValue(std::make_shared<LumoImage>(*this)));
}

std::shared_ptr<LumoImage> LumoImage::fromArchive(const QByteArray &data)
{
    Q_UNUSED(registered);
    // A request holds texts and data only: no other class is built from it.
    return KeyedUnarchiver::unarchiveObject<LumoImage>(data, {QStringLiteral("LumoImage")});
}

void LumoImage::encode(KeyedArchiver &coder) const
{
    coder.encodeObject(identifierKey, identifier);
    if (imageHostId)
        coder.encodeObject(imageHostIdKey, *imageHostId);
    if (fileURLString)
        coder.encodeObject(fileURLKey, *fileURLString);
    if (imageData)
        coder.encodeObject(imageDataKey, *imageData);
}

ArchivablePtr LumoImage::decode(KeyedUnarchiver &coder)
{
    auto request = std::make_shared<LumoImage>();
    const auto identifier = coder.decodeString(identifierKey);
    // Without its identifier a request could not be answered.
    if (!identifier || identifier->isEmpty())
        return nullptr;
    request->identifier = *identifier;
    if (!decodeOptional(coder, imageHostIdKey, &KeyedUnarchiver::decodeString, &request->imageHostId)
        || !decodeOptional(coder, fileURLKey, &KeyedUnarchiver::decodeString, &request->fileURLString)
        || !decodeOptional(coder, imageDataKey, &KeyedUnarchiver::decodeData, &request->imageData))
        return nullptr;
    return request;
}

} // namespace lumo
