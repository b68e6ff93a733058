#pragma once

#include "platform/KeyedArchiver.h"

#include <QList>
#include <QString>

#include <memory>

namespace lumo {

class Album;
using AlbumPtr = std::shared_ptr<Album>;
using AlbumList = QList<AlbumPtr>;

// One album of an account host, as the service lists it.
class Album : public Archivable
{
public:
    Album(QString title, QString id);
    virtual ~Album();

    QString title;
    QString id;

    // Equal titles and identifiers; the class takes no part.
    bool equal(const Album &album) const { return title == album.title && id == album.id; }
    // Always a plain Album, also for a subclass.
    AlbumPtr clone() const;

    QString archiveClassName() const override { return QStringLiteral("Album"); }
    void encode(KeyedArchiver &coder) const override;
    static ArchivablePtr decode(KeyedUnarchiver &coder);

    // The albums of an archive value: none of them when the value is not a
    // list of albums throughout.
    static AlbumList listFromArchive(const std::optional<QVariantList> &values);
    static QVariantList listToArchive(const AlbumList &albums);
};

// Older Flickr hosts stored their albums under this class; nothing makes one now.
class FlickrAlbum : public Album
{
public:
    using Album::Album;
    QString archiveClassName() const override { return QStringLiteral("FlickrAlbum"); }
    static ArchivablePtr decode(KeyedUnarchiver &coder);
};

class AlbumHelper
{
public:
    AlbumHelper() = delete;
    // New plain Album objects with the same titles and identifiers, in order.
    static AlbumList cloneAlbumList(const AlbumList &albums);
    // Same count and, position by position, equal albums.
    static bool isAlbumListEqual(const AlbumList &a, const AlbumList &b);
};

} // namespace lumo
