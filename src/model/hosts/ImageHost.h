#pragma once

#include "model/items/FilenameType.h"
#include "platform/KeyedArchiver.h"

#include <QImage>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace lumo {

class ImageHost;
using ImageHostPtr = std::shared_ptr<ImageHost>;
using ImageHostList = QList<ImageHostPtr>;

// The kind of a host; each class gives its own, and subclasses keep their base's.
enum class ImageHostType { None, Default, Qiniu, UpYun, AliOSS, Imgur, Flickr, S3 };
QString rawValue(ImageHostType type);
std::optional<ImageHostType> imageHostTypeFromRawValue(const QString &raw);

// One configured upload destination. Hosts are shared, mutable objects held by
// std::shared_ptr (the settings store's list and the uploaders built from it
// hold the same objects) and are told apart by class, never by a stored kind.
// They have no lock: whoever changes a host off the main thread must not
// overlap with another reader or writer of it.
class ImageHost : public Archivable, public std::enable_shared_from_this<ImageHost>
{
public:
    // A new host: a fresh identifier, an empty title, no logo.
    ImageHost();
    ~ImageHost() override;

    QString id; // a UUID text, kept by copies, clones and archives
    QString title; // the name the user gave the host
    QImage logo; // the kind's icon; never archived, never copied

    virtual ImageHostType kind() const { return ImageHostType::None; }
    // The kind word ("qiniu", "default", ...).
    QString label() const;

    // Takes the source's identity and, where the source is of this class, its fields.
    virtual void copyFrom(const ImageHost &host);
    // A new host of this class with this host's identifier and fields.
    virtual ImageHostPtr clone() const;
    // Not symmetric across classes: the receiver's class decides what is compared.
    virtual bool equal(const ImageHost &host) const;

    QString archiveClassName() const override { return QStringLiteral("ImageHost"); }
    void encode(KeyedArchiver &coder) const override;
    static ArchivablePtr decode(KeyedUnarchiver &coder);

    // A new random UUID in its 36-character upper-case text form.
    static QString newIdentifier();

protected:
    void decodeFields(KeyedUnarchiver &coder);
    // Concrete classes call this from their constructors, where the class is known.
    void setLogoOfKind();
};

// The base of the four bucket-storage hosts.
class ImageHostWithBucket : public ImageHost
{
public:
    ImageHostWithBucket();

    QString bucket;
    QString urlPrefix;
    QString keyPrefix;
    // Shared by reference; compared by its type text.
    FilenameTypePtr filenameType;
    QString urlSuffix;

    // The object key of an object name: the key prefix (with a "/") before it;
    // "" for an empty name.
    QString getKeyWithPrefix(const QString &key) const;
    // The link of an object name: URL prefix, key prefix, the name unchanged
    // (the caller encodes it) and the URL suffix.
    QString combineFileURL(const QString &key) const;

    void copyFrom(const ImageHost &host) override;
    ImageHostPtr clone() const override;
    bool equal(const ImageHost &host) const override;

    QString archiveClassName() const override { return QStringLiteral("ImageHostWithBucket"); }
    void encode(KeyedArchiver &coder) const override;
    static ArchivablePtr decode(KeyedUnarchiver &coder);

protected:
    void decodeFields(KeyedUnarchiver &coder);
};

// The icon name that belongs to a host's class ("QiniuIcon", ...).
QString iconNameOfHost(const ImageHost &host);

// Helpers over host lists, for editing a working copy of the stored list.
ImageHostList cloneImageHostList(const ImageHostList &hosts);
// The first position whose element the given host is equal to (the given host's class decides).
std::optional<qsizetype> indexOfImageHost(const ImageHost &host, const ImageHostList &hosts);
bool isImageHostListEqual(const ImageHostList &a, const ImageHostList &b);

} // namespace lumo
