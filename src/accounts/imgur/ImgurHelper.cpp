#include "accounts/imgur/ImgurHelper.h"

#include "model/Constants.h"
#include "model/hosts/ImgurImageHost.h"
#include "model/settings/ServiceSettings.h"
#include "platform/MainQueue.h"
#include "platform/Workspace.h"
#include "support/GA.h"

#include <QDateTime>
#include <QDebug>
#include <QUrl>
#include <QUrlQuery>

#include <openssl/crypto.h>

namespace lumo {

namespace {

// "upload_" and the Imgur host's kind label.
const QString analyticsCategory = QStringLiteral("upload_imgur");

// 32 characters of a 36-letter alphabet: about 165 bits.
constexpr qsizetype stateLength = 32;

// The one authorisation of the program. Written on the main thread (start,
// callback) and on the HTTP client's thread (the replies), so always under
// the mutex. `generation` names the current authorisation: a reply or a
// finish of an authorisation that a newer one replaced does nothing.
struct Flow
{
    std::mutex mutex;
    quint64 generation = 0;
    ImgurHelper::AuthorizationHandler handler; // replaced by each start, never cleared
    std::shared_ptr<ImgurImageHost> host; // the working host
    // The client pair that the page carried: the code is only good with it.
    QString clientId;
    QString clientSecret;
    QString state; // empty while no callback is awaited
    NotificationCenter::Token observer = 0;
};

Flow &flow()
{
    static Flow *f = new Flow; // outlives every reply
    return *f;
}

// Under the flow's mutex: no further callback counts.
void stopWaitingLocked(Flow &f)
{
    f.state.clear();
    if (f.observer) {
        NotificationCenter::defaultCenter().removeObserver(f.observer);
        f.observer = 0;
    }
}

bool sameText(const QString &a, const QString &b)
{
    const QByteArray x = a.toUtf8();
    const QByteArray y = b.toUtf8();
    return x.size() == y.size() && CRYPTO_memcmp(x.constData(), y.constData(), size_t(x.size())) == 0;
}

QString apiBase()
{
    return settings::value(settings::ImgurApiBaseUrlKey);
}

} // namespace

QString ImgurHelper::imgurAuthorizeURL()
{
    return apiBase() + QStringLiteral("/oauth2/authorize");
}

QString ImgurHelper::imgurTokenURL()
{
    return apiBase() + QStringLiteral("/oauth2/token");
}

QString ImgurHelper::imgurAlbumsURL(const QString &username)
{
    return apiBase() + QStringLiteral("/3/account/") + QString::fromLatin1(QUrl::toPercentEncoding(username))
        + QStringLiteral("/albums/");
}

QString ImgurHelper::imgurUploadURL()
{
    return apiBase() + QStringLiteral("/3/image");
}

std::mutex &ImgurHelper::tokenMutex()
{
    static std::mutex mutex;
    return mutex;
}

bool ImgurHelper::isAuthorizing()
{
    Flow &f = flow();
    std::lock_guard lock(f.mutex);
    return !f.state.isEmpty();
}

void ImgurHelper::authorizeImgur(const std::shared_ptr<ImgurImageHost> &host, AuthorizationHandler completion)
{
    // The working host asks the key server for nothing: a key that arrived in
    // the middle would pair the tokens with another client than the one they
    // were issued to, and every later refresh would be refused.
    auto working = ImgurImageHost::create(false);
    if (host)
        working->copyFrom(*host);
    const QString state = randomString(stateLength);
    QString clientId;
    quint64 generation;
    {
        Flow &f = flow();
        std::lock_guard lock(f.mutex);
        generation = ++f.generation;
        f.handler = std::move(completion);
        f.host = working;
        f.clientId = working->imgurClientId;
        f.clientSecret = working->imgurClientSecret;
        f.state = state;
        if (!f.observer)
            f.observer = NotificationCenter::defaultCenter().addObserver(NotificationImgurAuthorization(),
                                                                         &ImgurHelper::userAuthorizated);
        clientId = f.clientId;
    }

    const QString page = imgurAuthorizeURL() + QStringLiteral("?response_type=code&client_id=")
        + QString::fromLatin1(QUrl::toPercentEncoding(clientId)) + QStringLiteral("&state=") + state;
    if (!Workspace::shared().openUrl(QUrl(page, QUrl::StrictMode))) {
        qWarning().noquote() << "Could not open the Imgur authorisation page in a browser.";
        {
            Flow &f = flow();
            std::lock_guard lock(f.mutex);
            if (f.generation == generation)
                stopWaitingLocked(f);
        }
        postToMain([generation] { finishImgurAuthorization(generation, nullptr); });
    }
}

void ImgurHelper::userAuthorizated(const Notification &notification)
{
    const QUrl *url = std::any_cast<QUrl>(&notification.object);
    quint64 generation;
    {
        Flow &f = flow();
        std::lock_guard lock(f.mutex);
        if (f.state.isEmpty())
            return; // no authorisation waits: nobody asked for this callback
        generation = f.generation;
        if (url) {
            const QUrlQuery query(*url);
            if (!query.hasQueryItem(QStringLiteral("state"))
                || !sameText(query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded), f.state)) {
                // Not the answer to this authorisation (a stale or forged
                // link): it must not end the one the user is finishing.
                qWarning().noquote() << "Ignored an Imgur authorisation callback of another authorisation.";
                return;
            }
        }
        stopWaitingLocked(f);
    }
    if (!url) {
        failAuthorization(generation, invalidCallbackText);
        return;
    }

    const QUrlQuery query(*url);
    const QString codeKey = QStringLiteral("code");
    const QString errorKey = QStringLiteral("error");
    if (query.hasQueryItem(codeKey)) {
        exchangeCode(generation, query.queryItemValue(codeKey, QUrl::FullyDecoded));
    } else if (query.hasQueryItem(errorKey)) {
        if (query.queryItemValue(errorKey, QUrl::FullyDecoded) == QLatin1String("access_denied"))
            postToMain([generation] { finishImgurAuthorization(generation, nullptr); });
        else
            failAuthorization(generation, invalidFeedbackText);
    } else {
        failAuthorization(generation, invalidFeedbackText);
    }
}

void ImgurHelper::failAuthorization(quint64 generation, const QString &text)
{
    GA::sendEvent(analyticsCategory, QStringLiteral("FailedToAuth"), text);
    qWarning().noquote() << QStringLiteral("Imgur authorisation failed: ") + text;
    postToMain([generation] { finishImgurAuthorization(generation, nullptr); });
}

void ImgurHelper::exchangeCode(quint64 generation, const QString &code)
{
    HttpRequest request;
    {
        Flow &f = flow();
        std::lock_guard lock(f.mutex);
        if (f.generation != generation)
            return;
        request.form = {{QStringLiteral("client_id"), f.clientId},
                        {QStringLiteral("client_secret"), f.clientSecret},
                        {QStringLiteral("grant_type"), QStringLiteral("authorization_code")},
                        {QStringLiteral("code"), code}};
    }
    request.url = imgurTokenURL();
    request.completion = [generation](const HttpResult &result) { onImgurAccessTokenResult(generation, result); };
    HttpClient::shared().post(std::move(request));
}

void ImgurHelper::onImgurAccessTokenResult(quint64 generation, const HttpResult &result)
{
    const std::optional<TokenRecord> tokens = parseImgurTokens(result.json);
    if (!tokens) {
        // The answer's text is never sent: a partial token answer holds tokens.
        const std::optional<ReplyError> error = parseImgurReply(result.json);
        const QString label = failedToGetTokenText + (error ? error->text() : result.reason);
        GA::sendEvent(analyticsCategory, QStringLiteral("FailedToAuth"), label);
        qWarning().noquote() << QStringLiteral("Imgur authorisation failed: ") + label;
        postToMain([generation] { finishImgurAuthorization(generation, nullptr); });
        return;
    }
    {
        Flow &f = flow();
        std::lock_guard lock(f.mutex);
        if (f.generation != generation || !f.host)
            return;
        f.host->accessToken = tokens->accessToken;
        f.host->refreshToken = tokens->refreshToken;
        f.host->expireTimeInterval = tokens->expireTimeInterval;
        f.host->username = tokens->username;
        // The tokens belong to the pair the code was issued to.
        f.host->imgurClientId = f.clientId;
        f.host->imgurClientSecret = f.clientSecret;
    }
    getImgurAlbumList(generation);
}

void ImgurHelper::getImgurAlbumList(quint64 generation)
{
    HttpRequest request;
    {
        Flow &f = flow();
        std::lock_guard lock(f.mutex);
        if (f.generation != generation || !f.host)
            return;
        request.url = imgurAlbumsURL(f.host->username);
        request.headers = {{QStringLiteral("Authorization"), QStringLiteral("Bearer ") + f.host->accessToken}};
    }
    request.completion = [generation](const HttpResult &result) {
        AlbumList albums = parseImgurAlbumList(result.json);
        std::shared_ptr<ImgurImageHost> host;
        {
            Flow &f = flow();
            std::lock_guard lock(f.mutex);
            if (f.generation == generation && f.host) {
                f.host->albumList = std::move(albums);
                host = f.host;
            }
        }
        // A failed album list still ends in success, with no albums.
        sendImgurFailureEvent(result.json, QStringLiteral("FailedToGetAlbumList"));
        if (host)
            postToMain([generation, host] { finishImgurAuthorization(generation, host); });
    };
    HttpClient::shared().get(std::move(request));
}

void ImgurHelper::finishImgurAuthorization(quint64 generation, std::shared_ptr<ImgurImageHost> host)
{
    AuthorizationHandler handler;
    {
        Flow &f = flow();
        std::lock_guard lock(f.mutex);
        if (f.generation != generation)
            return; // a newer authorisation replaced this one
        handler = f.handler;
    }
    if (handler)
        handler(std::move(host));
}

void ImgurHelper::refreshImgurTokens(const std::shared_ptr<ImgurImageHost> &host, RefreshCompletion completion)
{
    if (!host) {
        if (completion)
            completion(RefreshOutcome::unavailable);
        return;
    }
    HttpRequest request;
    request.url = imgurTokenURL();
    {
        std::lock_guard lock(tokenMutex());
        request.form = {{QStringLiteral("client_id"), host->imgurClientId},
                        {QStringLiteral("client_secret"), host->imgurClientSecret},
                        {QStringLiteral("grant_type"), QStringLiteral("refresh_token")},
                        {QStringLiteral("refresh_token"), host->refreshToken}};
    }
    request.completion = [host, completion = std::move(completion)](const HttpResult &result) {
        if (const std::optional<TokenRecord> tokens = parseImgurTokens(result.json)) {
            {
                std::lock_guard lock(tokenMutex());
                host->accessToken = tokens->accessToken;
                host->refreshToken = tokens->refreshToken;
                host->expireTimeInterval = tokens->expireTimeInterval;
                host->username = tokens->username;
            }
            if (completion)
                completion(RefreshOutcome::refreshed);
            return;
        }
        // Only the endpoint's own refusal of the grant means the authorisation
        // is gone; no network, a time-out or a server fault say nothing about it.
        bool refused = result.statusCode == 400 || result.statusCode == 401;
        if (result.json && result.json->is_object()) {
            const auto error = result.json->find("error");
            if (error != result.json->end() && error->is_string() && error->get<std::string>() == "invalid_grant")
                refused = true;
        }
        const std::optional<ReplyError> error = parseImgurReply(result.json);
        qWarning().noquote() << QStringLiteral("Imgur token refresh failed (%1): %2")
                                    .arg(refused ? QStringLiteral("refused") : QStringLiteral("tokens kept"),
                                         error ? error->text() : result.reason);
        sendImgurFailureEvent(result.json, QStringLiteral("FailedToRefreshTokens"));
        if (completion)
            completion(refused ? RefreshOutcome::refused : RefreshOutcome::unavailable);
    };
    HttpClient::shared().post(std::move(request));
}

std::optional<ImgurHelper::ReplyError> ImgurHelper::parseImgurReply(const std::optional<nlohmann::json> &json)
{
    if (!json || !json->is_object())
        return std::nullopt;
    const auto status = json->find("status");
    const auto data = json->find("data");
    if (status == json->end() || !status->is_number_integer() || data == json->end() || !data->is_object())
        return std::nullopt;
    const auto error = data->find("error");
    if (error == data->end() || !error->is_string())
        return std::nullopt;
    return ReplyError {status->get<int>(), QString::fromStdString(error->get<std::string>())};
}

std::optional<ImgurHelper::TokenRecord> ImgurHelper::parseImgurTokens(const std::optional<nlohmann::json> &json)
{
    if (!json || !json->is_object())
        return std::nullopt;
    auto text = [&](const char *key) -> std::optional<QString> {
        const auto found = json->find(key);
        if (found == json->end() || !found->is_string())
            return std::nullopt;
        return QString::fromStdString(found->get<std::string>());
    };
    const auto accessToken = text("access_token");
    const auto refreshToken = text("refresh_token");
    const auto username = text("account_username");
    const auto expiresIn = json->find("expires_in");
    if (!accessToken || !refreshToken || !username || expiresIn == json->end() || !expiresIn->is_number_integer())
        return std::nullopt;
    const double now = QDateTime::currentMSecsSinceEpoch() / 1000.0;
    return TokenRecord {*accessToken, *refreshToken, now + expiresIn->get<double>(), *username};
}

AlbumList ImgurHelper::parseImgurAlbumList(const std::optional<nlohmann::json> &json)
{
    AlbumList albums;
    if (!json || !json->is_object())
        return albums;
    const auto data = json->find("data");
    if (data == json->end() || !data->is_array())
        return albums;
    for (const auto &element : *data) {
        if (!element.is_object())
            continue;
        const auto id = element.find("id");
        const auto title = element.find("title");
        if (id == element.end() || !id->is_string() || title == element.end() || !title->is_string())
            continue;
        albums << std::make_shared<Album>(QString::fromStdString(title->get<std::string>()),
                                          QString::fromStdString(id->get<std::string>()));
    }
    return albums;
}

void ImgurHelper::sendImgurFailureEvent(const std::optional<nlohmann::json> &json, const QString &event)
{
    if (const std::optional<ReplyError> error = parseImgurReply(json))
        GA::sendEvent(analyticsCategory, event, error->text());
}

} // namespace lumo
