#include "model/hosts/Album.h"

#include "model/ListEquality.h"

namespace lumo {

namespace {

const QString TitleKey = QStringLiteral("title");
const QString IdKey = QStringLiteral("id");

} // namespace

Album::Album(QString title_, QString id_)
    : title(std::move(title_))
    , id(std::move(id_))
{
}

Album::~Album() = default;

AlbumPtr Album::clone() const
{
    return std::make_shared<Album>(title, id);
}

void Album::encode(KeyedArchiver &coder) const
{
    coder.encodeObject(TitleKey, title);
    coder.encodeObject(IdKey, id);
}

ArchivablePtr Album::decode(KeyedUnarchiver &coder)
{
    return std::make_shared<Album>(coder.decodeString(TitleKey).value_or(QString()),
                                   coder.decodeString(IdKey).value_or(QString()));
}

ArchivablePtr FlickrAlbum::decode(KeyedUnarchiver &coder)
{
    return std::make_shared<FlickrAlbum>(coder.decodeString(TitleKey).value_or(QString()),
                                         coder.decodeString(IdKey).value_or(QString()));
}

AlbumList Album::listFromArchive(const std::optional<QVariantList> &values)
{
    AlbumList albums;
    if (!values)
        return albums;
    albums.reserve(values->size());
    for (const QVariant &value : *values) {
        auto album = archivableCast<Album>(value);
        if (!album)
            return {};
        albums.append(std::move(album));
    }
    return albums;
}

QVariantList Album::listToArchive(const AlbumList &albums)
{
    QVariantList values;
    values.reserve(albums.size());
    for (const AlbumPtr &album : albums) {
        if (album)
            values.append(archiveValue(album));
    }
    return values;
}

AlbumList AlbumHelper::cloneAlbumList(const AlbumList &albums)
{
    AlbumList copies;
    copies.reserve(albums.size());
    for (const AlbumPtr &album : albums) {
        if (album)
            copies.append(album->clone());
    }
    return copies;
}

bool AlbumHelper::isAlbumListEqual(const AlbumList &a, const AlbumList &b)
{
    return isElementwiseEqual(a, b);
}

} // namespace lumo

LUMO_REGISTER_ARCHIVABLE(Album, QStringList {}, &lumo::Album::decode)
LUMO_REGISTER_ARCHIVABLE(FlickrAlbum, QStringList {QStringLiteral("Album")}, &lumo::FlickrAlbum::decode)
