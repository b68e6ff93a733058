#include "model/Constants.h"

#include "platform/AppConfig.h"
#include "platform/Crypto.h"
#include "support/Utilities.h"

#include <QLocale>

#include <utility>

namespace lumo {

QString bundleIdentifierString()
{
    return AppConfig::bundleIdentifier();
}

namespace {

QString notificationName(const char *suffix)
{
    return bundleIdentifierString() + QLatin1String(suffix);
}

} // namespace

const QString &NotificationImageHostsChanged()
{
    static const QString name = notificationName(".NotificationImageHostsChanged");
    return name;
}

const QString &NotificationSelectedImageHostChanged()
{
    static const QString name = notificationName(".NotificationSelectedImageHostChanged");
    return name;
}

const QString &NotificationShowPromptPopover()
{
    static const QString name = notificationName(".NotificationShowPromptPopover");
    return name;
}

const QString &NotificationAppWillTerminate()
{
    static const QString name = notificationName(".NotificationAppWillTerminate");
    return name;
}

const QString &NotificationFlickrAuthorization()
{
    static const QString name = notificationName(".NotificationFlickrAuthorization");
    return name;
}

const QString &NotificationImgurAuthorization()
{
    static const QString name = notificationName(".NotificationImgurAuthorization");
    return name;
}

const QString &NotificationUploadImageFiles()
{
    static const QString name = notificationName(".NotificationUploadImageFiles");
    return name;
}

const QString &NotificationUploadPendingShortcutChanged()
{
    static const QString name = notificationName(".NotificationUploadPendingShortcutChanged");
    return name;
}

QString feedbackEmailAddress()
{
    static const QString address = AppConfig::value(AppConfig::FeedbackEmailKey);
    return address;
}

QString feedbackPageURL()
{
    static const QString url = AppConfig::value(AppConfig::FeedbackPageKey) + QStringLiteral("?lang=")
        + QLocale::system().uiLanguages().value(0) + QStringLiteral("&app=") + appName + QStringLiteral("&version=")
        + Utilities::getAppVersion() + QStringLiteral("&os=") + Utilities::getOSXVersion();
    return url;
}

// --- Raw values: one table per enumeration serves both directions ---

namespace {

template<class E, class Raw> struct Case
{
    E value;
    Raw raw;
};

template<class E, class Raw, std::size_t N> Raw rawOf(const Case<E, Raw> (&table)[N], E value)
{
    for (const auto &c : table)
        if (c.value == value)
            return c.raw;
    Q_UNREACHABLE();
    return table[0].raw;
}

template<class E, class Raw, class Given, std::size_t N>
std::optional<E> valueOf(const Case<E, Raw> (&table)[N], const Given &raw)
{
    for (const auto &c : table)
        if (c.raw == raw)
            return c.value;
    return std::nullopt;
}

template<class E> using TextCase = Case<E, QLatin1String>;

constexpr TextCase<HttpMethod> httpMethods[] = {
    {HttpMethod::Head, QLatin1String("HEAD")},
    {HttpMethod::Put, QLatin1String("PUT")},
    {HttpMethod::Get, QLatin1String("GET")},
    {HttpMethod::Post, QLatin1String("POST")},
};

constexpr TextCase<TabViewIdentifier> tabViewIdentifiers[] = {
    {TabViewIdentifier::General, QLatin1String("General")},
    {TabViewIdentifier::ImageHost, QLatin1String("ImageHost")},
};

constexpr TextCase<FlickrState> flickrStates[] = {
    {FlickrState::OK, QLatin1String("ok")},
    {FlickrState::Failed, QLatin1String("fail")},
};

constexpr TextCase<FlickrErrorCode> flickrErrorCodes[] = {
    {FlickrErrorCode::InvalidAuthToken, QLatin1String("98")},
};

constexpr TextCase<FlickrOAuthProblem> flickrOAuthProblems[] = {
    {FlickrOAuthProblem::SignatureInvalid, QLatin1String("signature_invalid")},
    {FlickrOAuthProblem::TokenRejected, QLatin1String("token_rejected")},
};

constexpr TextCase<AppServer> appServers[] = {
    {AppServer::imgur, QLatin1String("imgur")},
    {AppServer::flickr, QLatin1String("flickr")},
};

constexpr Case<ImageHostAdvancedResult, int> imageHostAdvancedResults[] = {
    {ImageHostAdvancedResult::ok, 0},
    {ImageHostAdvancedResult::cancel, 1},
};

} // namespace

QString rawValue(HttpMethod value)
{
    return rawOf(httpMethods, value);
}
std::optional<HttpMethod> httpMethodFromRaw(const QString &raw)
{
    return valueOf(httpMethods, raw);
}

QString rawValue(TabViewIdentifier value)
{
    return rawOf(tabViewIdentifiers, value);
}
std::optional<TabViewIdentifier> tabViewIdentifierFromRaw(const QString &raw)
{
    return valueOf(tabViewIdentifiers, raw);
}

QString rawValue(FlickrState value)
{
    return rawOf(flickrStates, value);
}
std::optional<FlickrState> flickrStateFromRaw(const QString &raw)
{
    return valueOf(flickrStates, raw);
}

QString rawValue(FlickrErrorCode value)
{
    return rawOf(flickrErrorCodes, value);
}
std::optional<FlickrErrorCode> flickrErrorCodeFromRaw(const QString &raw)
{
    return valueOf(flickrErrorCodes, raw);
}

QString rawValue(FlickrOAuthProblem value)
{
    return rawOf(flickrOAuthProblems, value);
}
std::optional<FlickrOAuthProblem> flickrOAuthProblemFromRaw(const QString &raw)
{
    return valueOf(flickrOAuthProblems, raw);
}

QString rawValue(AppServer value)
{
    return rawOf(appServers, value);
}
std::optional<AppServer> appServerFromRaw(const QString &raw)
{
    return valueOf(appServers, raw);
}

int rawValue(ImageHostAdvancedResult value)
{
    return rawOf(imageHostAdvancedResults, value);
}
std::optional<ImageHostAdvancedResult> imageHostAdvancedResultFromRaw(int raw)
{
    return valueOf(imageHostAdvancedResults, raw);
}

// --- Helpers ---

QString randomString(qsizetype length)
{
    static constexpr char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    QString text;
    if (length <= 0)
        return text;
    text.reserve(length);
    for (qsizetype i = 0; i < length; ++i)
        text += QLatin1Char(alphabet[crypto::randomUniform(36)]);
    return text;
}

QString fileNameOfPath(const QString &path)
{
    qsizetype end = path.size();
    while (end > 0 && path.at(end - 1) == QLatin1Char('/'))
        --end;
    if (end == 0)
        return path.isEmpty() ? QString() : QStringLiteral("/");
    const qsizetype start = path.lastIndexOf(QLatin1Char('/'), end - 1) + 1;
    return path.mid(start, end - start);
}

QString md5String(const QString &text)
{
    return crypto::toHex(crypto::md5(text.toUtf8()));
}

} // namespace lumo
