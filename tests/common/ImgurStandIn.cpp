#include "ImgurStandIn.h"

#include "UploadTestSupport.h"
#include "model/Constants.h"
#include "model/hosts/ImgurImageHost.h"
#include "model/settings/ServiceSettings.h"
#include "platform/AppConfig.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"

#include <QDateTime>
#include <QUrl>
#include <QUrlQuery>

namespace lumo::test {

ImgurStandIn::ImgurStandIn()
    : m_server(
        QStringLiteral("imgur_server.py"),
        {QStringLiteral("--client"), clientId + QLatin1Char(':') + clientSecret, QStringLiteral("--user"), username})
{
}

bool ImgurStandIn::start()
{
    if (!m_server.start())
        return false;
    aim();
    return true;
}

void ImgurStandIn::aim()
{
    AppConfig::set(settings::ImgurApiBaseUrlKey, m_server.baseUrl());
}

HttpResult ImgurStandIn::get(const QString &pathAndQuery)
{
    HttpRequest request;
    request.url = m_server.baseUrl() + pathAndQuery;
    return syncRequest(HttpClient::Method::Get, std::move(request));
}

void ImgurStandIn::control(const QString &query)
{
    get(QStringLiteral("/__control?") + query);
}

void ImgurStandIn::script(const QString &endpoint, int status, const QString &body)
{
    control(QStringLiteral("%1_status=%2&%1_body=%3")
                .arg(endpoint, QString::number(status), QString::fromLatin1(QUrl::toPercentEncoding(body))));
}

QList<nlohmann::json> ImgurStandIn::log(const QString &pathPrefix)
{
    QList<nlohmann::json> entries;
    const HttpResult result = get(QStringLiteral("/__log"));
    if (!result.json)
        return entries;
    for (const auto &entry : *result.json)
        if (QString::fromStdString(entry.value("path", std::string())).startsWith(pathPrefix))
            entries << entry;
    return entries;
}

QString ImgurStandIn::accessToken()
{
    const HttpResult result = get(QStringLiteral("/__tokens"));
    return result.json && (*result.json)["access"].is_string()
        ? QString::fromStdString((*result.json)["access"].get<std::string>())
        : QString();
}

QString ImgurStandIn::refreshToken()
{
    const HttpResult result = get(QStringLiteral("/__tokens"));
    return result.json && (*result.json)["refresh"].is_string()
        ? QString::fromStdString((*result.json)["refresh"].get<std::string>())
        : QString();
}

QString ImgurStandIn::codeFor(const QString &state)
{
    const HttpResult page = get(QStringLiteral("/oauth2/authorize?response_type=code&client_id=") + clientId
                                + QStringLiteral("&state=") + state);
    return QUrlQuery(QUrl(page.header(QStringLiteral("location")))).queryItemValue(QStringLiteral("code"));
}

std::shared_ptr<ImgurImageHost> ImgurStandIn::authorisedHost()
{
    HttpRequest request;
    request.url = m_server.baseUrl() + QStringLiteral("/oauth2/token");
    request.form = {{QStringLiteral("client_id"), clientId},
                    {QStringLiteral("client_secret"), clientSecret},
                    {QStringLiteral("grant_type"), QStringLiteral("authorization_code")},
                    {QStringLiteral("code"), codeFor(QStringLiteral("fixture"))}};
    const HttpResult result = syncRequest(HttpClient::Method::Post, std::move(request));
    auto host = ImgurImageHost::create(false);
    host->title = QStringLiteral("Imgur");
    host->imgurClientId = clientId;
    host->imgurClientSecret = clientSecret;
    if (result.json && result.json->is_object()) {
        host->accessToken = QString::fromStdString(result.json->value("access_token", std::string()));
        host->refreshToken = QString::fromStdString(result.json->value("refresh_token", std::string()));
        host->username = QString::fromStdString(result.json->value("account_username", std::string()));
        host->expireTimeInterval = QDateTime::currentMSecsSinceEpoch() / 1000.0 + result.json->value("expires_in", 0.0);
    }
    return host;
}

bool FollowingWorkspace::openUrl(const QUrl &url)
{
    const bool accepted = RecordingWorkspace::openUrl(url);
    HttpRequest request;
    request.url = url.toString(QUrl::FullyEncoded);
    request.completion = [](const HttpResult &result) {
        const QUrl callback(result.header(QStringLiteral("location")));
        if (callback.isEmpty())
            return;
        postToMain(
            [callback] { NotificationCenter::defaultCenter().post(NotificationImgurAuthorization(), callback); });
    };
    HttpClient::shared().get(std::move(request));
    return accepted;
}

} // namespace lumo::test
