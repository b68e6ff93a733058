#include "model/hosts/FlickrImageHost.h"

#include "model/Constants.h"
#include "model/hosts/BuiltInAppKeys.h"
#include "model/hosts/ImageNamed.h"
#include "model/settings/CredentialStorage.h"
#include "model/settings/KeyServerHooks.h"
#include "model/settings/ServiceSettings.h"
#include "platform/CredentialStore.h"

#include <QBuffer>

namespace lumo {

namespace {

const QString AppKeyInitializedKey = QStringLiteral("App Key Initialized");
const QString AppKeyKey = QStringLiteral("appKey");
const QString AppSecretKey = QStringLiteral("appSecret");
const QString AccessTokenKey = QStringLiteral("accessToken");
const QString AccessTokenSecretKey = QStringLiteral("accessTokenSecret");
const QString UserNSIDKey = QStringLiteral("userNSID");
const QString AvatarKey = QStringLiteral("avatar");
const QString UsernameKey = QStringLiteral("username");
const QString AlbumListKey = QStringLiteral("albumList");
const QString SelectedAlbumIdKey = QStringLiteral("selectedAlbumId");

// The avatar is archived as PNG bytes, the form in which the program archives all its images.
std::optional<QByteArray> pngOf(const QImage &image)
{
    if (image.isNull())
        return std::nullopt;
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG"))
        return std::nullopt;
    return bytes;
}

} // namespace

FlickrImageHost::FlickrImageHost(ConstructionToken)
{
    const auto key = builtInAppKeys::randomEntry(settings::FlickrAppKeysKey);
    appKey = key.first;
    appSecret = key.second;
    setLogoOfKind();
}

std::shared_ptr<FlickrImageHost> FlickrImageHost::create(bool initAppKey)
{
    auto host = std::make_shared<FlickrImageHost>(ConstructionToken());
    if (initAppKey)
        host->fetchAppKey();
    return host;
}

void FlickrImageHost::fetchAppKey()
{
    // The request keeps the host alive until it answers.
    auto self = std::static_pointer_cast<FlickrImageHost>(shared_from_this());
    KeyServerHooks::getAppKey(KeyServerHooks::AppServer::flickr,
                              [self](std::optional<std::pair<QString, QString>> key) {
                                  if (!key || key->first.isEmpty() || key->second.isEmpty())
                                      return;
                                  self->appKey = key->first;
                                  self->appSecret = key->second;
                                  self->appKeyInitialized = true;
                              });
}

bool FlickrImageHost::isTokenValid() const
{
    return !accessToken.isEmpty() && !accessTokenSecret.isEmpty() && !userNSID.isEmpty();
}

void FlickrImageHost::reset()
{
    accessToken.clear();
    accessTokenSecret.clear();
    userNSID.clear();
    m_avatar = QImage();
    username.clear();
    albumList.clear();
    selectedAlbumId.clear();
}

QImage FlickrImageHost::defaultAvatar()
{
    static const QImage avatar = imageNamed(QStringLiteral("FlickrAvatarIcon"));
    return avatar;
}

QString FlickrImageHost::LumoRedirectURL()
{
    static const QString url = QStringLiteral("lumo://") + flickrCallbackHost;
    return url;
}

void FlickrImageHost::copyFrom(const ImageHost &host)
{
    ImageHost::copyFrom(host);
    auto flickr = dynamic_cast<const FlickrImageHost *>(&host);
    if (!flickr)
        return;
    appKeyInitialized = flickr->appKeyInitialized;
    appKey = flickr->appKey;
    appSecret = flickr->appSecret;
    accessToken = flickr->accessToken;
    accessTokenSecret = flickr->accessTokenSecret;
    userNSID = flickr->userNSID;
    username = flickr->username;
    selectedAlbumId = flickr->selectedAlbumId;
    // QImage copies share their pixels until one is changed, so this is the
    // copy of the source's picture without copying its bytes.
    if (!flickr->m_avatar.isNull())
        m_avatar = flickr->m_avatar;
    albumList = AlbumHelper::cloneAlbumList(flickr->albumList);
}

ImageHostPtr FlickrImageHost::clone() const
{
    auto copy = create(false);
    copy->copyFrom(*this);
    return copy;
}

bool FlickrImageHost::equal(const ImageHost &host) const
{
    if (!ImageHost::equal(host))
        return false;
    auto other = dynamic_cast<const FlickrImageHost *>(&host);
    return other && appKey == other->appKey && appSecret == other->appSecret && accessToken == other->accessToken
        && accessTokenSecret == other->accessTokenSecret && userNSID == other->userNSID && username == other->username
        && selectedAlbumId == other->selectedAlbumId && AlbumHelper::isAlbumListEqual(albumList, other->albumList);
}

void FlickrImageHost::encode(KeyedArchiver &coder) const
{
    ImageHost::encode(coder);
    coder.encodeBool(AppKeyInitializedKey, appKeyInitialized);
    coder.encodeObject(AppKeyKey, appKey);
    credentials::encodeField(id, AppSecretKey, appSecret);
    credentials::encodeField(id, AccessTokenKey, accessToken);
    credentials::encodeField(id, AccessTokenSecretKey, accessTokenSecret);
    coder.encodeObject(UserNSIDKey, userNSID);
    if (auto png = pngOf(m_avatar))
        coder.encodeObject(AvatarKey, *png);
    coder.encodeObject(UsernameKey, username);
    coder.encodeObject(AlbumListKey, Album::listToArchive(albumList));
    coder.encodeObject(SelectedAlbumIdKey, selectedAlbumId);
}

ArchivablePtr FlickrImageHost::decode(KeyedUnarchiver &coder)
{
    auto host = std::make_shared<FlickrImageHost>(ConstructionToken());
    host->decodeFields(coder);
    host->appKeyInitialized = coder.decodeBool(AppKeyInitializedKey).value_or(false);

    // A record without a key of its own falls back on the table's first entry,
    // the key and the secret each on its own.
    const auto fallback = builtInAppKeys::firstEntry(settings::FlickrAppKeysKey);
    host->appKey = coder.decodeString(AppKeyKey).value_or(fallback.first);
    host->appSecret = credentials::decodeField(coder, host->id, AppSecretKey);
    // Only a secret that is absent everywhere falls back: a keyring that could
    // not be read must not have the table's secret written over the real one.
    if (host->appSecret.isEmpty() && !coder.decodeString(AppSecretKey)
        && CredentialStore::shared().read(host->id, AppSecretKey).status == CredentialStore::Status::NotFound)
        host->appSecret = fallback.second;

    host->accessToken = credentials::decodeField(coder, host->id, AccessTokenKey);
    host->accessTokenSecret = credentials::decodeField(coder, host->id, AccessTokenSecretKey);
    host->userNSID = coder.decodeString(UserNSIDKey).value_or(QString());
    QImage avatar;
    if (auto png = coder.decodeData(AvatarKey))
        avatar = QImage::fromData(*png);
    host->m_avatar = avatar.isNull() ? defaultAvatar() : avatar;
    host->username = coder.decodeString(UsernameKey).value_or(QString());
    host->selectedAlbumId = coder.decodeString(SelectedAlbumIdKey).value_or(QString());
    host->albumList = Album::listFromArchive(coder.decodeArray(AlbumListKey));

    if (!host->appKeyInitialized)
        host->fetchAppKey();
    return host;
}

} // namespace lumo

LUMO_REGISTER_ARCHIVABLE(FlickrImageHost, QStringList {QStringLiteral("ImageHost")}, &lumo::FlickrImageHost::decode)
