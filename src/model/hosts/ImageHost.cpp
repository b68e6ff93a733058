#include "model/hosts/ImageHost.h"

#include "model/ListEquality.h"
#include "model/hosts/ImageNamed.h"
#include "support/StringExtensions.h"

#include <QUuid>

namespace lumo {

namespace {

struct HostKind
{
    const char *label;
    const char *iconName;
};

HostKind kindOf(const ImageHost &host)
{
    switch (host.kind()) {
    case ImageHostType::Default:
        return {"default", "DefaultImageHostIcon"};
    case ImageHostType::Qiniu:
        return {"qiniu", "QiniuIcon"};
    case ImageHostType::UpYun:
        return {"upyun", "UpYunIcon"};
    case ImageHostType::AliOSS:
        return {"alioss", "AliOSSIcon"};
    case ImageHostType::Imgur:
        return {"imgur", "ImgurIcon"};
    case ImageHostType::Flickr:
        return {"flickr", "FlickrIcon"};
    case ImageHostType::S3:
        return {"s3", "S3Icon"};
    case ImageHostType::None:
        break;
    }
    return {"", "DefaultImageHostIcon"};
}

// An empty text stays empty; a text that already ends in "/" is unchanged.
QString withSlash(const QString &text)
{
    return withSuffix(text, QStringLiteral("/"));
}

const QString IdKey = QStringLiteral("ID");
const QString TitleKey = QStringLiteral("Title");

} // namespace

ImageHost::ImageHost()
    : id(newIdentifier())
{
}

ImageHost::~ImageHost() = default;

QString ImageHost::newIdentifier()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

QString ImageHost::label() const
{
    return QString::fromLatin1(kindOf(*this).label);
}

QString iconNameOfHost(const ImageHost &host)
{
    return QString::fromLatin1(kindOf(host).iconName);
}

void ImageHost::setLogoOfKind()
{
    logo = imageNamed(iconNameOfHost(*this));
}

void ImageHost::copyFrom(const ImageHost &host)
{
    id = host.id;
    title = host.title;
}

ImageHostPtr ImageHost::clone() const
{
    auto copy = std::make_shared<ImageHost>();
    copy->copyFrom(*this);
    return copy;
}

bool ImageHost::equal(const ImageHost &host) const
{
    return id == host.id && title == host.title;
}

void ImageHost::encode(KeyedArchiver &coder) const
{
    coder.encodeObject(IdKey, id);
    coder.encodeObject(TitleKey, title);
}

void ImageHost::decodeFields(KeyedUnarchiver &coder)
{
    // A host without a usable identifier gets a new one, so two decodes of
    // such an archive never give two hosts that look the same.
    id = coder.decodeString(IdKey).value_or(newIdentifier());
    title = coder.decodeString(TitleKey).value_or(QString());
}

ArchivablePtr ImageHost::decode(KeyedUnarchiver &coder)
{
    auto host = std::make_shared<ImageHost>();
    host->decodeFields(coder);
    return host;
}

// Bucket hosts

ImageHostWithBucket::ImageHostWithBucket()
    : filenameType(FilenameType::DateAndFilename())
{
}

QString ImageHostWithBucket::getKeyWithPrefix(const QString &key) const
{
    if (key.isEmpty())
        return QString();
    return withSlash(keyPrefix) + key;
}

QString ImageHostWithBucket::combineFileURL(const QString &key) const
{
    return withSlash(urlPrefix) + withSlash(keyPrefix) + key + urlSuffix;
}

void ImageHostWithBucket::copyFrom(const ImageHost &host)
{
    ImageHost::copyFrom(host);
    if (auto bucketHost = dynamic_cast<const ImageHostWithBucket *>(&host)) {
        bucket = bucketHost->bucket;
        urlPrefix = bucketHost->urlPrefix;
        urlSuffix = bucketHost->urlSuffix;
        keyPrefix = bucketHost->keyPrefix;
        filenameType = bucketHost->filenameType;
    }
}

ImageHostPtr ImageHostWithBucket::clone() const
{
    auto copy = std::make_shared<ImageHostWithBucket>();
    copy->copyFrom(*this);
    return copy;
}

bool ImageHostWithBucket::equal(const ImageHost &host) const
{
    if (!ImageHost::equal(host))
        return false;
    auto other = dynamic_cast<const ImageHostWithBucket *>(&host);
    if (!other)
        return false;
    if (bucket != other->bucket || urlPrefix != other->urlPrefix || urlSuffix != other->urlSuffix
        || keyPrefix != other->keyPrefix)
        return false;
    if (!filenameType || !other->filenameType)
        return filenameType == other->filenameType;
    return filenameType->equal(*other->filenameType);
}

void ImageHostWithBucket::encode(KeyedArchiver &coder) const
{
    ImageHost::encode(coder);
    coder.encodeObject(QStringLiteral("bucket"), bucket);
    coder.encodeObject(QStringLiteral("urlPrefix"), urlPrefix);
    coder.encodeObject(QStringLiteral("keyPrefix"), keyPrefix);
    if (filenameType)
        coder.encodeObject(QStringLiteral("filenameType"), archiveValue(filenameType));
    coder.encodeObject(QStringLiteral("urlSuffix"), urlSuffix);
}

void ImageHostWithBucket::decodeFields(KeyedUnarchiver &coder)
{
    ImageHost::decodeFields(coder);
    bucket = coder.decodeString(QStringLiteral("bucket")).value_or(QString());
    urlPrefix = coder.decodeString(QStringLiteral("urlPrefix")).value_or(QString());
    keyPrefix = coder.decodeString(QStringLiteral("keyPrefix")).value_or(QString());
    urlSuffix = coder.decodeString(QStringLiteral("urlSuffix")).value_or(QString());
    filenameType = coder.decodeObjectOf<FilenameType>(QStringLiteral("filenameType"));
    if (!filenameType)
        filenameType = FilenameType::DateAndFilename();
}

ArchivablePtr ImageHostWithBucket::decode(KeyedUnarchiver &coder)
{
    auto host = std::make_shared<ImageHostWithBucket>();
    host->decodeFields(coder);
    return host;
}

// List helpers

ImageHostList cloneImageHostList(const ImageHostList &hosts)
{
    ImageHostList copies;
    copies.reserve(hosts.size());
    for (const ImageHostPtr &host : hosts)
        copies.append(host ? host->clone() : nullptr);
    return copies;
}

std::optional<qsizetype> indexOfImageHost(const ImageHost &host, const ImageHostList &hosts)
{
    for (qsizetype i = 0; i < hosts.size(); ++i) {
        if (hosts[i] && host.equal(*hosts[i]))
            return i;
    }
    return std::nullopt;
}

bool isImageHostListEqual(const ImageHostList &a, const ImageHostList &b)
{
    return isElementwiseEqual(a, b);
}

// Host kinds by name

namespace {

struct TypeName
{
    ImageHostType type;
    const char *raw;
};

constexpr TypeName typeNames[] = {
    {ImageHostType::None, "None"},     {ImageHostType::Default, "Default"}, {ImageHostType::Qiniu, "Qiniu"},
    {ImageHostType::UpYun, "UpYun"},   {ImageHostType::AliOSS, "AliOSS"},   {ImageHostType::Imgur, "Imgur"},
    {ImageHostType::Flickr, "Flickr"}, {ImageHostType::S3, "S3"},
};

} // namespace

QString rawValue(ImageHostType type)
{
    for (const TypeName &entry : typeNames) {
        if (entry.type == type)
            return QString::fromLatin1(entry.raw);
    }
    return QString();
}

std::optional<ImageHostType> imageHostTypeFromRawValue(const QString &raw)
{
    for (const TypeName &entry : typeNames) {
        if (raw == QLatin1String(entry.raw))
            return entry.type;
    }
    return std::nullopt;
}

} // namespace lumo

LUMO_REGISTER_ARCHIVABLE(ImageHost, QStringList {}, &lumo::ImageHost::decode)
LUMO_REGISTER_ARCHIVABLE(ImageHostWithBucket, QStringList {QStringLiteral("ImageHost")},
                         &lumo::ImageHostWithBucket::decode)
