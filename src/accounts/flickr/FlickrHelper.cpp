#include "accounts/flickr/FlickrHelper.h"

#include "model/hosts/FlickrImageHost.h"
#include "model/hosts/ImageNamed.h"
#include "model/settings/ServiceSettings.h"
#include "platform/Crypto.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "support/GA.h"
#include "support/StringExtensions.h"
#include "support/Utilities.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace lumo {

namespace {

const QString jsonFlickrApiPattern = QStringLiteral("(?<=jsonFlickrApi\\().+(?=\\)$)");

QString settingUrl(const QString &key, const QLatin1String &path)
{
    return settings::value(key) + path;
}

std::optional<QString> textMember(const nlohmann::json &object, const char *name)
{
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

std::optional<QString> integerMember(const nlohmann::json &object, const char *name)
{
    const auto it = object.find(name);
    if (it == object.end() || !it->is_number_integer())
        return std::nullopt;
    return QString::number(it->get<qint64>());
}

} // namespace

// --- Stamps, endpoints and constants ---

FlickrHelper::OAuthStamp FlickrHelper::OAuthStamp::at(double secondsSince1970)
{
    return {randomString(8), qint64(std::floor(secondsSince1970))};
}

FlickrHelper::OAuthStamp FlickrHelper::OAuthStamp::now()
{
    return at(double(QDateTime::currentMSecsSinceEpoch()) / 1000.0);
}

QString FlickrHelper::flickrRequestTokenURL()
{
    return settingUrl(settings::FlickrWebBaseUrlKey, QLatin1String("/services/oauth/request_token"));
}

QString FlickrHelper::flickrAuthorizeURL()
{
    return settingUrl(settings::FlickrWebBaseUrlKey, QLatin1String("/services/oauth/authorize"));
}

QString FlickrHelper::flickrAccessTokenURL()
{
    return settingUrl(settings::FlickrWebBaseUrlKey, QLatin1String("/services/oauth/access_token"));
}

QString FlickrHelper::flickrUploadURL()
{
    return settingUrl(settings::FlickrUploadBaseUrlKey, QLatin1String("/services/upload/"));
}

QString FlickrHelper::flickrRESTURL()
{
    return settingUrl(settings::FlickrApiBaseUrlKey, QLatin1String("/services/rest"));
}

QString FlickrHelper::flickrRedirectURL()
{
    return appURLScheme + flickrCallbackHost;
}

QString FlickrHelper::defaultImageDescription()
{
    return QCoreApplication::translate("FlickrHelper", "Uploaded by Lumo: ", "Description")
        + settings::value(settings::ProductPageUrlKey);
}

// --- Signing ---

QString FlickrHelper::percentEncode(const QString &text)
{
    // encodeForURL keeps "/" for paths; OAuth encodes it too.
    return encode(encodeForURL(text), QStringLiteral("/"));
}

OAuthParameters FlickrHelper::makeOAuthParameters(const FlickrImageHost &host, FlickrRequestType type,
                                                  const OAuthStamp &stamp)
{
    OAuthParameters parameters {
        {QStringLiteral("oauth_nonce"), stamp.nonce},
        {QStringLiteral("oauth_timestamp"), QString::number(stamp.timestamp)},
        {QStringLiteral("oauth_consumer_key"), host.appKey},
        {QStringLiteral("oauth_signature_method"), QStringLiteral("HMAC-SHA1")},
        {QStringLiteral("oauth_version"), QStringLiteral("1.0")},
    };
    switch (type) {
    case FlickrRequestType::requestToken:
        parameters.insert(QStringLiteral("oauth_callback"), percentEncode(flickrRedirectURL()));
        break;
    case FlickrRequestType::authorize:
        break;
    case FlickrRequestType::exchangeAccessToken:
        parameters.insert(QStringLiteral("oauth_token"), host.requestToken);
        parameters.insert(QStringLiteral("oauth_verifier"), host.requestVerifier);
        break;
    case FlickrRequestType::upload:
        // Encoded in full, so that any character of a translation or of the
        // product page still gives the base string that Flickr computes.
        parameters.insert(QStringLiteral("description"), percentEncode(defaultImageDescription()));
        parameters.insert(QStringLiteral("oauth_token"), host.accessToken);
        break;
    case FlickrRequestType::addPhotoInAlbum:
        parameters.insert(QStringLiteral("oauth_token"), host.accessToken);
        parameters.insert(QStringLiteral("photoset_id"), host.selectedAlbumId);
        parameters.insert(QStringLiteral("method"), QStringLiteral("flickr.photosets.addPhoto"));
        break;
    }
    return parameters;
}

QString FlickrHelper::signatureBaseString(HttpMethod method, const QString &url, const OAuthParameters &parameters)
{
    QList<std::pair<QByteArray, QByteArray>> pairs;
    pairs.reserve(parameters.size());
    for (auto it = parameters.cbegin(); it != parameters.cend(); ++it)
        pairs.append({it.key().toUtf8(), it.value().toUtf8()});
    // Byte order, a name that is a prefix of another first; then by value.
    std::sort(pairs.begin(), pairs.end());
    QByteArray joined;
    for (const auto &[name, value] : pairs) {
        if (!joined.isEmpty())
            joined += '&';
        joined += name + '=' + value;
    }
    return rawValue(method) + QLatin1Char('&') + percentEncode(url) + QLatin1Char('&')
        + percentEncode(QString::fromUtf8(joined));
}

QString FlickrHelper::makeSignature(HttpMethod method, const QString &url, const OAuthParameters &parameters,
                                    const QString &key)
{
    const QByteArray digest = crypto::hmacSha1(key.toUtf8(), signatureBaseString(method, url, parameters).toUtf8());
    return percentEncode(QString::fromLatin1(digest.toBase64()));
}

QString FlickrHelper::signingKey(const FlickrImageHost &host, FlickrRequestType type)
{
    switch (type) {
    case FlickrRequestType::exchangeAccessToken:
        return host.appSecret + QLatin1Char('&') + host.requestTokenSecret;
    case FlickrRequestType::upload:
    case FlickrRequestType::addPhotoInAlbum:
        return host.appSecret + QLatin1Char('&') + host.accessTokenSecret;
    case FlickrRequestType::requestToken:
    case FlickrRequestType::authorize:
        break;
    }
    return host.appSecret + QLatin1Char('&');
}

std::pair<QString, HttpFields> FlickrHelper::makeUploadRequest(const FlickrImageHost &host, FlickrRequestType,
                                                               const OAuthStamp &stamp)
{
    const QString url = flickrUploadURL();
    const OAuthParameters parameters = makeOAuthParameters(host, FlickrRequestType::upload, stamp);
    QString header = QStringLiteral("OAuth ");
    for (auto it = parameters.cbegin(); it != parameters.cend(); ++it)
        header += it.key() + QStringLiteral("=\"") + it.value() + QStringLiteral("\",");
    header += QStringLiteral("oauth_signature=\"")
        + makeSignature(HttpMethod::Post, url, parameters, signingKey(host, FlickrRequestType::upload))
        + QLatin1Char('"');
    return {url, HttpFields {{QStringLiteral("Authorization"), header}}};
}

QString FlickrHelper::makeSignedURL(const FlickrImageHost &host, FlickrRequestType type, const OAuthParameters &extra,
                                    const OAuthStamp &stamp)
{
    QString url;
    HttpMethod method = HttpMethod::Get;
    switch (type) {
    case FlickrRequestType::exchangeAccessToken:
        url = flickrAccessTokenURL();
        break;
    case FlickrRequestType::addPhotoInAlbum:
        url = flickrRESTURL();
        method = HttpMethod::Post;
        break;
    case FlickrRequestType::requestToken:
    case FlickrRequestType::authorize:
    case FlickrRequestType::upload:
        url = flickrRequestTokenURL();
        break;
    }
    OAuthParameters parameters = makeOAuthParameters(host, type, stamp);
    parameters.insert(extra);
    QString text = url + QLatin1Char('?');
    for (auto it = parameters.cbegin(); it != parameters.cend(); ++it)
        text += it.key() + QLatin1Char('=') + it.value() + QLatin1Char('&');
    return text + QStringLiteral("oauth_signature=") + makeSignature(method, url, parameters, signingKey(host, type));
}

// --- Replies ---

std::optional<nlohmann::json> FlickrHelper::jsonFlickrApiObject(const std::optional<QString> &text)
{
    if (!text)
        return std::nullopt;
    const std::optional<QString> payload = findByRegularExpression(*text, jsonFlickrApiPattern);
    if (!payload)
        return std::nullopt;
    nlohmann::json json = nlohmann::json::parse(payload->toStdString(), nullptr, false);
    if (!json.is_object())
        return std::nullopt;
    return json;
}

std::pair<std::optional<QString>, std::optional<QString>>
FlickrHelper::parseFlickrError(const std::optional<QString> &text)
{
    const auto json = jsonFlickrApiObject(text);
    if (!json)
        return {};
    return {integerMember(*json, "code"), textMember(*json, "message")};
}

QString FlickrHelper::redactCredentials(const QString &text)
{
    static const QRegularExpression credential(
        QStringLiteral("(oauth_token_secret|oauth_token|oauth_verifier)(\"?\\s*[=:]\\s*\"?)[^&\\s\",]*"));
    QString redacted = text;
    return redacted.replace(credential, QStringLiteral("\\1\\2<hidden>"));
}

// --- Authorisation ---

namespace {

QString analyticsCategory(const FlickrImageHost &host)
{
    return QStringLiteral("upload_") + host.label();
}

// One authorisation at a time, for the whole program. Every reply carries the
// generation of the flow that sent it; a newer requestAuthorization raises the
// generation, so the replies of a replaced flow change nothing.
struct AuthorizationState
{
    enum class Stage { idle, requestingToken, inBrowser, exchanging, loading, finished };

    std::mutex mutex;
    quint64 generation = 0;
    Stage stage = Stage::idle;
    std::shared_ptr<FlickrImageHost> host;
    FlickrHelper::AuthorizationHandler handler;
    bool userInfoLoaded = false;
    bool albumListLoaded = false;
    NotificationCenter::Token observer = 0;
};

AuthorizationState &authorization()
{
    static auto *state = new AuthorizationState; // never released
    return *state;
}

using Stage = AuthorizationState::Stage;

// Hands the handler its host on the main thread; the caller holds the lock
// and has checked the generation.
void finishLocked(AuthorizationState &state)
{
    state.stage = Stage::finished;
    auto handler = state.handler;
    auto host = state.host;
    postToMain([handler = std::move(handler), host = std::move(host)] {
        if (handler)
            handler(host);
    });
}

// Ends the flow of this generation as a failure: the host loses whatever
// authorisation it held, so no pane can show it as authorised.
void failAuthorization(quint64 generation, const QString &label)
{
    AuthorizationState &state = authorization();
    NotificationCenter::Token observer = 0;
    QString category;
    {
        std::lock_guard lock(state.mutex);
        if (generation != state.generation || state.stage == Stage::finished)
            return;
        observer = std::exchange(state.observer, 0);
        state.host->reset();
        category = analyticsCategory(*state.host);
        finishLocked(state);
    }
    if (observer)
        NotificationCenter::defaultCenter().removeObserver(observer);
    GA::sendEvent(category, QStringLiteral("failed_info"), label);
}

QString replyForLog(const HttpResult &result)
{
    return FlickrHelper::redactCredentials(result.text && !result.text->isEmpty() ? *result.text : result.reason);
}

// Either reply of the loading stage: the flow ends when both are in.
void joinLoaded(quint64 generation, bool AuthorizationState::*flag)
{
    AuthorizationState &state = authorization();
    std::lock_guard lock(state.mutex);
    if (generation != state.generation || state.stage != Stage::loading)
        return;
    state.*flag = true;
    if (state.userInfoLoaded && state.albumListLoaded)
        finishLocked(state);
}

void setAvatar(quint64 generation, const QImage &avatar)
{
    AuthorizationState &state = authorization();
    {
        std::lock_guard lock(state.mutex);
        if (generation != state.generation || state.stage != Stage::loading)
            return;
        state.host->setAvatar(avatar);
    }
    joinLoaded(generation, &AuthorizationState::userInfoLoaded);
}

void handleUserInfoReply(quint64 generation, const QString &category, const QString &userNSID, const HttpResult &result)
{
    const auto icon = FlickrHelper::parseUserInfo(result.text);
    if (!icon) {
        const auto [code, message] = FlickrHelper::parseFlickrError(result.text);
        GA::sendEvent(category, QStringLiteral("failed_info"),
                      code.value_or(QString()) + QStringLiteral(": ") + message.value_or(QString()));
        joinLoaded(generation, &AuthorizationState::userInfoLoaded);
        return;
    }
    const QUrl url(FlickrHelper::buddyIconURL(icon->first, icon->second, userNSID), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) {
        setAvatar(generation, FlickrHelper::flickrDefaultAvatar());
        return;
    }
    // Fetched like every other request, so no thread waits on it.
    HttpRequest request;
    request.url = url.toString(QUrl::FullyEncoded);
    request.completion = [generation](const HttpResult &iconResult) {
        QImage avatar;
        if (iconResult.statusCode == 200)
            avatar = QImage::fromData(iconResult.body);
        setAvatar(generation, avatar.isNull() ? FlickrHelper::flickrDefaultAvatar() : avatar);
    };
    HttpClient::shared().get(std::move(request));
}

void handleAlbumListReply(quint64 generation, const QString &category, const HttpResult &result)
{
    const AlbumList albums = FlickrHelper::parseAlbumList(result.text);
    {
        AuthorizationState &state = authorization();
        std::lock_guard lock(state.mutex);
        if (generation != state.generation || state.stage != Stage::loading)
            return;
        state.host->albumList = AlbumHelper::cloneAlbumList(albums);
    }
    joinLoaded(generation, &AuthorizationState::albumListLoaded);
    const auto [code, message] = FlickrHelper::parseFlickrError(result.text);
    if (code && message)
        GA::sendEvent(category, QStringLiteral("failed_info"), *code + QStringLiteral(": ") + *message);
}

void requestAccountInfo(const QString &method, const QString &appKey, const QString &userNSID,
                        std::function<void(const HttpResult &)> completion)
{
    HttpRequest request;
    request.url = FlickrHelper::flickrRESTURL();
    request.query = {{QStringLiteral("api_key"), appKey},
                     {QStringLiteral("user_id"), userNSID},
                     {QStringLiteral("method"), method},
                     {QStringLiteral("format"), QStringLiteral("json")}};
    request.completion = std::move(completion);
    HttpClient::shared().get(std::move(request));
}

void handleAccessTokenReply(quint64 generation, const HttpResult &result)
{
    const auto form = Utilities::parseDictFrom(result.text.value_or(QString()));
    const auto nonEmpty = [&form](const char *name) { return !form.value(QLatin1String(name)).isEmpty(); };
    if (!form.contains(QStringLiteral("fullname")) || !nonEmpty("oauth_token") || !nonEmpty("oauth_token_secret")
        || !nonEmpty("user_nsid")) {
        qCritical().noquote() << QStringLiteral("Failed to get Flickr access token: ") + replyForLog(result);
        failAuthorization(generation, QStringLiteral("Failed to get access token."));
        return;
    }
    AuthorizationState &state = authorization();
    QString appKey;
    QString userNSID;
    QString category;
    {
        std::lock_guard lock(state.mutex);
        if (generation != state.generation || state.stage != Stage::exchanging)
            return;
        FlickrImageHost &host = *state.host;
        host.username = QUrl::fromPercentEncoding(form.value(QStringLiteral("fullname")).toUtf8());
        host.accessToken = form.value(QStringLiteral("oauth_token"));
        host.accessTokenSecret = form.value(QStringLiteral("oauth_token_secret"));
        host.userNSID = QUrl::fromPercentEncoding(form.value(QStringLiteral("user_nsid")).toUtf8());
        state.stage = Stage::loading;
        appKey = host.appKey;
        userNSID = host.userNSID;
        category = analyticsCategory(host);
    }
    requestAccountInfo(QStringLiteral("flickr.people.getInfo"), appKey, userNSID,
                       [generation, category, userNSID](const HttpResult &reply) {
                           handleUserInfoReply(generation, category, userNSID, reply);
                       });
    requestAccountInfo(
        QStringLiteral("flickr.photosets.getList"), appKey, userNSID,
        [generation, category](const HttpResult &reply) { handleAlbumListReply(generation, category, reply); });
}

void handleRequestTokenReply(quint64 generation, const HttpResult &result)
{
    const auto form = Utilities::parseDictFrom(result.text.value_or(QString()));
    const QString token = form.value(QStringLiteral("oauth_token"));
    const QString secret = form.value(QStringLiteral("oauth_token_secret"));
    if (token.isEmpty() || secret.isEmpty()) {
        qCritical().noquote() << QStringLiteral("Failed to get Flickr request token: ") + replyForLog(result);
        failAuthorization(generation, QStringLiteral("Failed to get request token."));
        return;
    }
    AuthorizationState &state = authorization();
    {
        std::lock_guard lock(state.mutex);
        if (generation != state.generation || state.stage != Stage::requestingToken)
            return;
        state.host->requestToken = token;
        state.host->requestTokenSecret = secret;
        state.stage = Stage::inBrowser;
        // Before the page opens, so that no callback comes too early.
        state.observer = NotificationCenter::defaultCenter().addObserver(NotificationFlickrAuthorization(),
                                                                         &FlickrHelper::userAuthorizated);
    }
    const QString page
        = FlickrHelper::flickrAuthorizeURL() + QStringLiteral("?oauth_token=") + token + QStringLiteral("&perms=write");
    // The desktop is asked from the main thread.
    postToMain([generation, page] {
        if (!Utilities::openURL(page)) {
            qCritical().noquote() << "Could not open Flickr's authorization page in the browser.";
            failAuthorization(generation, QStringLiteral("Failed to open authorization page."));
        }
    });
}

std::optional<QUrl> callbackUrl(const std::any &object)
{
    if (const auto *url = std::any_cast<QUrl>(&object))
        return *url;
    if (const auto *text = std::any_cast<QString>(&object))
        return QUrl(*text);
    return std::nullopt;
}

} // namespace

QImage FlickrHelper::flickrDefaultAvatar()
{
    return FlickrImageHost::defaultAvatar();
}

QString FlickrHelper::buddyIconURL(const QString &farm, const QString &server, const QString &userNSID)
{
    return QStringLiteral("https://farm") + farm + QLatin1Char('.') + settings::value(settings::FlickrStaticDomainKey)
        + QLatin1Char('/') + server + QStringLiteral("/buddyicons/") + userNSID + QStringLiteral(".jpg");
}

void FlickrHelper::requestAuthorization(std::shared_ptr<FlickrImageHost> host, AuthorizationHandler handler)
{
    if (!host)
        return;
    AuthorizationState &state = authorization();
    quint64 generation;
    NotificationCenter::Token replaced;
    QString url;
    {
        std::lock_guard lock(state.mutex);
        generation = ++state.generation;
        state.host = host;
        state.handler = std::move(handler);
        state.stage = Stage::requestingToken;
        state.userInfoLoaded = false;
        state.albumListLoaded = false;
        replaced = std::exchange(state.observer, 0);
        url = makeSignedURL(*host, FlickrRequestType::requestToken, {});
    }
    if (replaced)
        NotificationCenter::defaultCenter().removeObserver(replaced);
    HttpRequest request;
    request.url = url;
    request.completion = [generation](const HttpResult &result) { handleRequestTokenReply(generation, result); };
    HttpClient::shared().get(std::move(request));
}

void FlickrHelper::userAuthorizated(const Notification &notification)
{
    const std::optional<QUrl> url = callbackUrl(notification.object);
    AuthorizationState &state = authorization();
    quint64 generation;
    NotificationCenter::Token observer;
    QString exchangeUrl;
    {
        std::lock_guard lock(state.mutex);
        if (state.stage != Stage::inBrowser)
            return;
        if (!url || url->scheme() != QLatin1String("lumo") || url->host() != flickrCallbackHost) {
            qWarning().noquote() << "Ignored a Flickr callback that is not a lumo://flickr address.";
            return;
        }
        // Someone else's link (another page, a stale tab) must not end or
        // steer this flow: only the answer to our own request token counts.
        const auto form = Utilities::parseDictFrom(url->query(QUrl::FullyEncoded));
        const QString token = form.value(QStringLiteral("oauth_token"));
        if (!form.contains(QStringLiteral("oauth_token"))
            || QUrl::fromPercentEncoding(token.toUtf8())
                != QUrl::fromPercentEncoding(state.host->requestToken.toUtf8())) {
            qWarning().noquote() << "Ignored a Flickr callback for another authorization.";
            return;
        }
        generation = state.generation;
        observer = std::exchange(state.observer, 0);
        const QString verifier = form.value(QStringLiteral("oauth_verifier"));
        if (!verifier.isEmpty()) {
            state.host->requestVerifier = verifier;
            state.stage = Stage::exchanging;
            exchangeUrl = makeSignedURL(*state.host, FlickrRequestType::exchangeAccessToken, {});
        }
    }
    NotificationCenter::defaultCenter().removeObserver(observer);
    if (exchangeUrl.isEmpty()) {
        failAuthorization(generation, QStringLiteral("Invalid feedback of auth."));
        return;
    }
    HttpRequest request;
    request.url = exchangeUrl;
    request.completion = [generation](const HttpResult &result) { handleAccessTokenReply(generation, result); };
    HttpClient::shared().get(std::move(request));
}

std::optional<std::pair<QString, QString>> FlickrHelper::parseUserInfo(const std::optional<QString> &text)
{
    const auto json = jsonFlickrApiObject(text);
    if (!json)
        return std::nullopt;
    const auto person = json->find("person");
    if (person == json->end() || !person->is_object())
        return std::nullopt;
    auto farm = integerMember(*person, "iconfarm");
    auto server = textMember(*person, "iconserver");
    if (!farm || !server)
        return std::nullopt;
    return std::pair {*farm, *server};
}

AlbumList FlickrHelper::parseAlbumList(const std::optional<QString> &text)
{
    AlbumList albums;
    const auto json = jsonFlickrApiObject(text);
    if (!json)
        return albums;
    const auto photosets = json->find("photosets");
    if (photosets == json->end() || !photosets->is_object())
        return albums;
    const auto list = photosets->find("photoset");
    if (list == photosets->end() || !list->is_array())
        return albums;
    for (const nlohmann::json &element : *list) {
        if (!element.is_object())
            continue;
        const auto id = textMember(element, "id");
        const auto title = element.find("title");
        if (!id || title == element.end() || !title->is_object())
            continue;
        if (const auto content = textMember(*title, "_content"))
            albums.append(std::make_shared<Album>(*content, *id));
    }
    return albums;
}

} // namespace lumo
