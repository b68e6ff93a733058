#pragma once

#include "model/Constants.h"
#include "model/hosts/Album.h"
#include "platform/HttpClient.h"

#include <QHash>
#include <QImage>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace lumo {

class FlickrImageHost;
struct Notification;

// OAuth 1.0a parameters by name, one value each. The set keeps no order;
// only the signature sorts it.
using OAuthParameters = QHash<QString, QString>;

// What the Flickr account host needs to talk to Flickr: the endpoints, the
// OAuth 1.0a (RFC 5849) HMAC-SHA1 signing, the reading of REST error replies,
// and the three-legged authorisation that fills a host with its tokens, user
// name, buddy icon and albums. Class-level operations only.
//
// Signing. Values go into the parameter set raw, except the two free texts
// (the callback URL and the upload description), which are stored already
// percent-encoded as RFC 5849 section 3.6 does; the joined "name=value&..."
// text is then percent-encoded once as a whole. For raw values made of
// letters, digits and "-._~" (every value Flickr issues: keys, tokens,
// verifiers, ids) that is exactly the standard base string. The signing key
// joins the two secrets without encoding them, which is the same for Flickr's
// hexadecimal secrets. The signature travels either in the upload's
// Authorization header (which also carries "description", as Flickr counts
// that POST field into the signature) or in the query of a signed URL.
//
// The signing operations read only their arguments and are safe on any thread.
class FlickrHelper
{
public:
    FlickrHelper() = delete;

    // The nonce and timestamp of one request. Tests fix them; requests use now().
    struct OAuthStamp
    {
        QString nonce; // 8 characters of 0-9 and a-z
        qint64 timestamp = 0; // seconds since 1970-01-01 00:00 UTC
        // A fresh random nonce and the clock's whole seconds.
        static OAuthStamp now();
        // A fresh random nonce and the whole seconds below the given time.
        static OAuthStamp at(double secondsSince1970);
    };

    // --- Endpoints and constants (the hosts are settings, read on every call) ---

    static QString flickrRequestTokenURL(); // <web>/services/oauth/request_token
    static QString flickrAuthorizeURL(); // <web>/services/oauth/authorize
    static QString flickrAccessTokenURL(); // <web>/services/oauth/access_token
    static QString flickrUploadURL(); // <upload>/services/upload/
    static QString flickrRESTURL(); // <api>/services/rest
    static inline constexpr QLatin1String appURLScheme {"lumo://"};
    // "lumo://flickr", the OAuth callback.
    static QString flickrRedirectURL();
    // "Uploaded by Lumo: " (translated) and the product page: the description
    // of every Flickr and Imgur upload.
    static QString defaultImageDescription();

    // --- Signing ---

    // RFC 3986 percent-encoding: every UTF-8 byte but letters, digits and
    // "-._~" becomes "%XX" (upper-case hexadecimal).
    static QString percentEncode(const QString &text);

    static OAuthParameters makeOAuthParameters(const FlickrImageHost &host, FlickrRequestType type,
                                               const OAuthStamp &stamp = OAuthStamp::now());
    // The signature base string of RFC 5849 section 3.4.1 over the set as it stands.
    static QString signatureBaseString(HttpMethod method, const QString &url, const OAuthParameters &parameters);
    // HMAC-SHA1 of the base string under key, in Base64, percent-encoded for a URL or header.
    static QString makeSignature(HttpMethod method, const QString &url, const OAuthParameters &parameters,
                                 const QString &key);
    // consumer secret + "&" + the secret of the type's token (empty for the request token).
    static QString signingKey(const FlickrImageHost &host, FlickrRequestType type);
    // The upload URL and its one header, "Authorization": "OAuth " and
    // name="value" entries joined by commas, oauth_signature last. The upload
    // set is used whatever type is passed.
    static std::pair<QString, HttpFields> makeUploadRequest(const FlickrImageHost &host, FlickrRequestType type,
                                                            const OAuthStamp &stamp = OAuthStamp::now());
    // The endpoint of the type with every parameter and, last, the signature in
    // its query. Extra parameters replace OAuth ones of the same name. For
    // requestToken, exchangeAccessToken and addPhotoInAlbum.
    static QString makeSignedURL(const FlickrImageHost &host, FlickrRequestType type, const OAuthParameters &extra,
                                 const OAuthStamp &stamp = OAuthStamp::now());

    // --- Replies ---

    // The JSON object inside a REST reply "jsonFlickrApi(...)"; none otherwise.
    static std::optional<nlohmann::json> jsonFlickrApiObject(const std::optional<QString> &text);
    // The "code" (an integer, in decimal) and "message" (a text) of a JSON reply; each may be none.
    static std::pair<std::optional<QString>, std::optional<QString>>
    parseFlickrError(const std::optional<QString> &text);
    // text with the values of oauth_token, oauth_token_secret and oauth_verifier
    // replaced by "<hidden>": replies are logged and counted, credentials never.
    static QString redactCredentials(const QString &text);

    // --- Authorisation ---

    using AuthorizationHandler = std::function<void(const std::shared_ptr<FlickrImageHost> &)>;
    static inline constexpr QLatin1String flickrDefaultAvatarName {"FlickrAvatarIcon"};
    static QImage flickrDefaultAvatar();

    // Starts the authorisation of host (a copy holding its consumer key and
    // secret) and returns at once; call on the main thread. The flow asks for a
    // request token, opens Flickr's authorise page through the workspace,
    // waits for the lumo://flickr callback (NotificationFlickrAuthorization),
    // exchanges the verifier for the access token and then loads the user's
    // buddy icon and album list side by side.
    //
    // handler runs exactly once, on the main thread, with host when the flow
    // ends. After a success the host's token is valid; a missing icon leaves
    // the default avatar and a failed album list leaves no albums. After a
    // failure the host's authorisation is reset, so isTokenValid() is false.
    // A flow left in the browser never ends. Starting another authorisation
    // replaces this one: its handler is then never called.
    static void requestAuthorization(std::shared_ptr<FlickrImageHost> host, AuthorizationHandler handler);
    // The callback notification's observer (registered while the flow waits
    // in the browser). Only a lumo://flickr URL whose oauth_token is the
    // running flow's request token is taken; every other callback is ignored.
    static void userAuthorizated(const Notification &notification);

    // The buddy icon's (farm, server) in a people.getInfo reply.
    static std::optional<std::pair<QString, QString>> parseUserInfo(const std::optional<QString> &text);
    // The albums of a photosets.getList reply in reply order; elements without
    // a text "id" or "title"._content are skipped.
    static AlbumList parseAlbumList(const std::optional<QString> &text);
    // https://farm<farm>.<static domain>/<server>/buddyicons/<nsid>.jpg
    static QString buddyIconURL(const QString &farm, const QString &server, const QString &userNSID);
};

} // namespace lumo
