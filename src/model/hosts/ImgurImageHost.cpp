#include "model/hosts/ImgurImageHost.h"

#include "model/Constants.h"
#include "model/hosts/BuiltInAppKeys.h"
#include "model/hosts/ImageNamed.h"
#include "model/settings/CredentialStorage.h"
#include "model/settings/KeyServerHooks.h"
#include "model/settings/ServiceSettings.h"

#include <QDateTime>

namespace lumo {

namespace {

const QString AppKeyInitializedKey = QStringLiteral("App Key Initialized");
const QString ClientIdKey = QStringLiteral("Imgur Client ID");
const QString ClientSecretKey = QStringLiteral("imgurClientSecret");
const QString AccessTokenKey = QStringLiteral("accessToken");
const QString RefreshTokenKey = QStringLiteral("refreshToken");
const QString ExpireTimeKey = QStringLiteral("expireTimeInterval");
const QString UsernameKey = QStringLiteral("username");
const QString AlbumListKey = QStringLiteral("albumList");
const QString SelectedAlbumIdKey = QStringLiteral("selectedAlbumId");

// A host stored under this fixed identifier gets a fresh identity and a
// built-in key, so that it shares neither with another host.
const QString SharedLegacyIdentifier = QStringLiteral("9DF79084-BBD6-4B07-913C-5EDD09A084B1");

} // namespace

ImgurImageHost::ImgurImageHost(ConstructionToken)
{
    useRandomBuiltInKey();
    setLogoOfKind();
}

std::shared_ptr<ImgurImageHost> ImgurImageHost::create(bool initAppKey)
{
    auto host = std::make_shared<ImgurImageHost>(ConstructionToken());
    if (initAppKey)
        host->fetchAppKey();
    return host;
}

void ImgurImageHost::useRandomBuiltInKey()
{
    const auto key = builtInAppKeys::randomEntry(settings::ImgurAppKeysKey);
    imgurClientId = key.first;
    imgurClientSecret = key.second;
}

void ImgurImageHost::fetchAppKey()
{
    // The request keeps the host alive until it answers.
    auto self = std::static_pointer_cast<ImgurImageHost>(shared_from_this());
    KeyServerHooks::getAppKey(KeyServerHooks::AppServer::imgur, [self](std::optional<std::pair<QString, QString>> key) {
        if (!key || key->first.isEmpty() || key->second.isEmpty())
            return;
        self->imgurClientId = key->first;
        self->imgurClientSecret = key->second;
        self->appKeyInitialized = true;
    });
}

bool ImgurImageHost::isTokenExpired() const
{
    return QDateTime::currentMSecsSinceEpoch() / 1000.0 > expireTimeInterval;
}

void ImgurImageHost::reset()
{
    accessToken.clear();
    refreshToken.clear();
    expireTimeInterval = 0;
    username.clear();
    albumList.clear();
    selectedAlbumId.clear();
}

QImage ImgurImageHost::avatar() const
{
    return imageNamed(QStringLiteral("ImgurAvatarIcon"));
}

QString ImgurImageHost::LumoRedirectURL()
{
    static const QString url = QStringLiteral("lumo://") + imgurCallbackHost;
    return url;
}

void ImgurImageHost::copyFrom(const ImageHost &host)
{
    ImageHost::copyFrom(host);
    auto imgur = dynamic_cast<const ImgurImageHost *>(&host);
    if (!imgur)
        return;
    appKeyInitialized = imgur->appKeyInitialized;
    imgurClientId = imgur->imgurClientId;
    imgurClientSecret = imgur->imgurClientSecret;
    accessToken = imgur->accessToken;
    refreshToken = imgur->refreshToken;
    expireTimeInterval = imgur->expireTimeInterval;
    username = imgur->username;
    selectedAlbumId = imgur->selectedAlbumId;
    albumList = AlbumHelper::cloneAlbumList(imgur->albumList);
}

ImageHostPtr ImgurImageHost::clone() const
{
    auto copy = create(false);
    copy->copyFrom(*this);
    return copy;
}

bool ImgurImageHost::equal(const ImageHost &host) const
{
    if (!ImageHost::equal(host))
        return false;
    auto other = dynamic_cast<const ImgurImageHost *>(&host);
    return other && imgurClientId == other->imgurClientId && imgurClientSecret == other->imgurClientSecret
        && accessToken == other->accessToken && refreshToken == other->refreshToken
        && expireTimeInterval == other->expireTimeInterval && username == other->username
        && selectedAlbumId == other->selectedAlbumId && AlbumHelper::isAlbumListEqual(albumList, other->albumList);
}

void ImgurImageHost::encode(KeyedArchiver &coder) const
{
    ImageHost::encode(coder);
    coder.encodeBool(AppKeyInitializedKey, appKeyInitialized);
    coder.encodeObject(ClientIdKey, imgurClientId);
    credentials::encodeField(id, ClientSecretKey, imgurClientSecret);
    credentials::encodeField(id, AccessTokenKey, accessToken);
    credentials::encodeField(id, RefreshTokenKey, refreshToken);
    coder.encodeDouble(ExpireTimeKey, expireTimeInterval);
    coder.encodeObject(UsernameKey, username);
    coder.encodeObject(AlbumListKey, Album::listToArchive(albumList));
    coder.encodeObject(SelectedAlbumIdKey, selectedAlbumId);
}

ArchivablePtr ImgurImageHost::decode(KeyedUnarchiver &coder)
{
    auto host = std::make_shared<ImgurImageHost>(ConstructionToken());
    host->decodeFields(coder);
    host->appKeyInitialized = coder.decodeBool(AppKeyInitializedKey).value_or(false);
    host->imgurClientId = coder.decodeString(ClientIdKey).value_or(QString());
    host->imgurClientSecret = credentials::decodeField(coder, host->id, ClientSecretKey);
    host->accessToken = credentials::decodeField(coder, host->id, AccessTokenKey);
    host->refreshToken = credentials::decodeField(coder, host->id, RefreshTokenKey);
    host->expireTimeInterval = coder.decodeDouble(ExpireTimeKey).value_or(0);
    host->username = coder.decodeString(UsernameKey).value_or(QString());
    host->selectedAlbumId = coder.decodeString(SelectedAlbumIdKey).value_or(QString());
    host->albumList = Album::listFromArchive(coder.decodeArray(AlbumListKey));

    if (host->id == SharedLegacyIdentifier) {
        host->id = newIdentifier();
        host->useRandomBuiltInKey();
    }
    // Started last, so that a fetched key replaces the built-in one above also
    // when the answer comes at once.
    if (!host->appKeyInitialized)
        host->fetchAppKey();
    return host;
}

} // namespace lumo

LUMO_REGISTER_ARCHIVABLE(ImgurImageHost, QStringList {QStringLiteral("ImageHost")}, &lumo::ImgurImageHost::decode)
