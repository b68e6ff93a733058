#pragma once

#include "platform/HttpMethod.h"

#include <QByteArray>
#include <QHashFunctions>
#include <QLatin1String>
#include <QString>

#include <optional>
#include <type_traits>

// Constants, enumerations and small helpers shared across the program.
//
// Fixed texts are constexpr QLatin1String values; texts that come from the
// settings (the bundle identifier and what is built from it, the feedback
// addresses) are functions that make the text once, on first use.
//
// Enumerations are `enum class` with the case names used throughout the
// program (HttpMethod::Head, StatusIconStyle::uPloadFailed). One with a raw
// value has the overload rawValue(x) and a function <enumeration>FromRaw(raw)
// (httpMethodFromRaw, imageHostAdvancedResultFromRaw, ...) that gives none for
// a raw value outside its table; text raw values compare exactly, case
// included. Every enumeration serves as a key of QHash (qHash below) and of
// the standard unordered containers (std::hash of an enum).
namespace lumo {

// --- Module-wide constants of the application ---

// The program's bundle identifier, a setting (AppConfig).
QString bundleIdentifierString();
inline constexpr QLatin1String appName {"Lumo"};
// Host words of the two authorisation callbacks of the program's URL scheme.
inline constexpr QLatin1String flickrCallbackHost {"flickr"};
inline constexpr QLatin1String imgurCallbackHost {"imgur"};

// --- App-wide notification names: the bundle identifier and a suffix ---

const QString &NotificationImageHostsChanged();
const QString &NotificationSelectedImageHostChanged();
// The object is a list of one ImageHelper.
const QString &NotificationUploadImageFiles();
// Posted by the application delegate: the first-run guide, the start of the
// clean-up at quit, and the two authorisation callbacks (object: the callback URL).
const QString &NotificationShowPromptPopover();
const QString &NotificationAppWillTerminate();
const QString &NotificationFlickrAuthorization();
const QString &NotificationImgurAuthorization();
// Posted by the general pane after it stored a newly recorded upload shortcut
// under "UploadPendingShortcut" (or removed it), so the key grab follows it.
const QString &NotificationUploadPendingShortcutChanged();

// --- Images looked up by name ---

inline constexpr QLatin1String rateIconName {"RateIcon"};
inline constexpr QLatin1String uploadFailedIconName {"UploadFailedIcon"};
inline constexpr QLatin1String appIconName {"AppIcon"};

// The "Cache-Control" value of bucket uploads: seven days.
inline constexpr QLatin1String uploadCacheControl {"max-age=604800"};

// --- Feedback ---

// The address feedback mails go to (a setting).
QString feedbackEmailAddress();
// The feedback page (a setting) with "?lang=<first preferred language>&app=Lumo
// &version=<program version>&os=<system version>", the values unencoded.
QString feedbackPageURL();

// --- Enumerations ---

QString rawValue(HttpMethod value);
std::optional<HttpMethod> httpMethodFromRaw(const QString &raw);

enum class TabViewIdentifier { General, ImageHost };
QString rawValue(TabViewIdentifier value);
std::optional<TabViewIdentifier> tabViewIdentifierFromRaw(const QString &raw);

// Holds the two enumerations above under its name as well.
struct Constants
{
    using HttpMethod = lumo::HttpMethod;
    using TabViewIdentifier = lumo::TabViewIdentifier;
};

enum class FlickrState { OK, Failed };
QString rawValue(FlickrState value);
std::optional<FlickrState> flickrStateFromRaw(const QString &raw);

enum class FlickrErrorCode { InvalidAuthToken };
QString rawValue(FlickrErrorCode value);
std::optional<FlickrErrorCode> flickrErrorCodeFromRaw(const QString &raw);

enum class FlickrOAuthProblem { SignatureInvalid, TokenRejected };
QString rawValue(FlickrOAuthProblem value);
std::optional<FlickrOAuthProblem> flickrOAuthProblemFromRaw(const QString &raw);

enum class FlickrFormat { rest, json };

enum class FlickrRequestType { requestToken, authorize, exchangeAccessToken, upload, addPhotoInAlbum };

// The services whose application keys come from the key server.
enum class AppServer { imgur, flickr };
QString rawValue(AppServer value);
std::optional<AppServer> appServerFromRaw(const QString &raw);

enum class AuthViewState { notAuthorized, authorizing, authorized };

enum class ImageHostAdvancedResult { ok = 0, cancel = 1 };
int rawValue(ImageHostAdvancedResult value);
std::optional<ImageHostAdvancedResult> imageHostAdvancedResultFromRaw(int raw);

enum class StatusIconStyle { normal, uploading, uploaded, uPloadFailed, drop };

#define LUMO_ENUM_QHASH(E)                                                                                             \
    inline size_t qHash(E value, size_t seed = 0) noexcept                                                             \
    {                                                                                                                  \
        return ::qHash(static_cast<std::underlying_type_t<E>>(value), seed);                                           \
    }
LUMO_ENUM_QHASH(HttpMethod)
LUMO_ENUM_QHASH(TabViewIdentifier)
LUMO_ENUM_QHASH(FlickrState)
LUMO_ENUM_QHASH(FlickrErrorCode)
LUMO_ENUM_QHASH(FlickrOAuthProblem)
LUMO_ENUM_QHASH(FlickrFormat)
LUMO_ENUM_QHASH(FlickrRequestType)
LUMO_ENUM_QHASH(AppServer)
LUMO_ENUM_QHASH(AuthViewState)
LUMO_ENUM_QHASH(ImageHostAdvancedResult)
LUMO_ENUM_QHASH(StatusIconStyle)
#undef LUMO_ENUM_QHASH

// --- Helpers ---

// length characters drawn uniformly from "0123456789abcdefghijklmnopqrstuvwxyz"
// with a cryptographic generator; "" for a length of 0 or less.
QString randomString(qsizetype length);

// The last component of path; a trailing "/" is ignored, so "/a/b/" gives "b".
// "/" gives "/", an empty path "".
QString fileNameOfPath(const QString &path);

// MD5 of the UTF-8 bytes of text, as 32 lower-case hexadecimal digits.
QString md5String(const QString &text);

} // namespace lumo
