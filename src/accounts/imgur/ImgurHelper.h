#pragma once

#include "model/hosts/Album.h"
#include "platform/HttpClient.h"
#include "platform/NotificationCenter.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace lumo {

class ImgurImageHost;

// Connects an Imgur host to the user's account with OAuth 2 (authorization
// code in the browser) and keeps the connection alive with the refresh token.
// Class operations only: one authorisation runs at a time in the program.
//
// Flow: authorizeImgur opens "<api>/oauth2/authorize?response_type=code&
// client_id=...&state=..." in the browser; Imgur sends the browser back to
// "lumo://imgur?code=...&state=...", which the application delegate posts as
// NotificationImgurAuthorization (object: the QUrl). The callback counts only
// while an authorisation waits and only with that authorisation's state;
// anything else is ignored and the authorisation keeps waiting. The code is
// exchanged for tokens, the album list is fetched, and the completion gets the
// authorised host on the main thread (none when the user denied or it failed).
//
// Nothing here writes a token, or a token answer, to the log or to analytics.
class ImgurHelper
{
public:
    ImgurHelper() = delete;

    using AuthorizationHandler = std::function<void(std::shared_ptr<ImgurImageHost>)>;

    // What Imgur's token endpoint made of a refresh.
    enum class RefreshOutcome {
        refreshed, // the host holds the new tokens
        refused, // the endpoint refused the refresh token: the authorisation is gone
        unavailable, // no usable answer (network, time-out, 5xx, odd reply): the tokens stay
    };
    using RefreshCompletion = std::function<void(RefreshOutcome)>;

    struct TokenRecord
    {
        QString accessToken;
        QString refreshToken;
        double expireTimeInterval = 0; // seconds since 1970
        QString username;
    };

    struct ReplyError
    {
        int status = 0;
        QString error;
        QString text() const { return QString::number(status) + QStringLiteral(": ") + error; }
    };

    // Starts an authorisation of a working copy of host and returns at once.
    // A completion stored by an earlier authorisation is dropped uncalled. Main thread.
    static void authorizeImgur(const std::shared_ptr<ImgurImageHost> &host, AuthorizationHandler completion);
    // The observer of NotificationImgurAuthorization while an authorisation waits.
    static void userAuthorizated(const Notification &notification);

    // One refresh request with the host's refresh token. On `refreshed` the
    // new tokens are in host (written under tokenMutex()). The completion runs
    // on the HTTP client's thread.
    static void refreshImgurTokens(const std::shared_ptr<ImgurImageHost> &host, RefreshCompletion completion);

    // An Imgur error reply: an integer "status" and a "data" object with a string "error".
    static std::optional<ReplyError> parseImgurReply(const std::optional<nlohmann::json> &json);
    // The four members of a token answer, the expiry counted from now; none when one is missing.
    static std::optional<TokenRecord> parseImgurTokens(const std::optional<nlohmann::json> &json);
    // The albums of a "data" array with string "id" and "title", in reply order.
    static AlbumList parseImgurAlbumList(const std::optional<nlohmann::json> &json);
    // Sends ("upload_imgur", event, "<status>: <error>") for an Imgur error reply; nothing otherwise.
    static void sendImgurFailureEvent(const std::optional<nlohmann::json> &json, const QString &event);

    // The endpoints, under the ImgurAPIBaseURL setting.
    static QString imgurAuthorizeURL();
    static QString imgurTokenURL();
    // The user name goes in as one percent-encoded path segment.
    static QString imgurAlbumsURL(const QString &username);
    static QString imgurUploadURL();

    // Guards the token fields (accessToken, refreshToken, expireTimeInterval,
    // username) of hosts that refreshes write from the HTTP client's thread.
    static std::mutex &tokenMutex();

    // Whether an authorisation waits for its callback (tests).
    static bool isAuthorizing();

    static inline const QString invalidCallbackText = QStringLiteral("Invalid auth callback.");
    static inline const QString invalidFeedbackText = QStringLiteral("Invalid feedback of auth.");
    static inline const QString failedToGetTokenText = QStringLiteral("Failed to get access token: ");

private:
    static void failAuthorization(quint64 flow, const QString &text);
    static void exchangeCode(quint64 flow, const QString &code);
    static void onImgurAccessTokenResult(quint64 flow, const HttpResult &result);
    static void getImgurAlbumList(quint64 flow);
    static void finishImgurAuthorization(quint64 flow, std::shared_ptr<ImgurImageHost> host);
};

} // namespace lumo
