#include "FlickrStandIn.h"

#include "UploadTestSupport.h"
#include "model/hosts/FlickrImageHost.h"
#include "model/settings/ServiceSettings.h"
#include "platform/AppConfig.h"

namespace lumo::test {

FlickrStandIn::FlickrStandIn()
    : m_server(QStringLiteral("flickr_server.py"), {QStringLiteral("--tls"), m_tls.path()},
               QStringLiteral("/usr/bin/python3"))
{
}

bool FlickrStandIn::start()
{
    if (!m_tls.isValid() || !m_server.start())
        return false;
    aim();
    return true;
}

void FlickrStandIn::aim()
{
    HttpClient::setTestHooks(
        {{QStringLiteral("::127.0.0.1:%1").arg(m_server.port())}, m_tls.filePath(QStringLiteral("ca.pem"))});
    AppConfig::set(settings::FlickrWebBaseUrlKey, QStringLiteral("https://www.flickr.test"));
    AppConfig::set(settings::FlickrApiBaseUrlKey, QStringLiteral("https://api.flickr.test"));
    AppConfig::set(settings::FlickrUploadBaseUrlKey, QStringLiteral("https://up.flickr.test"));
    AppConfig::set(settings::FlickrStaticDomainKey, QStringLiteral("static.flickr.test"));
}

HttpResult FlickrStandIn::post(const QString &path, const QByteArray &body)
{
    HttpRequest request;
    request.url = QStringLiteral("https://127.0.0.1:%1%2").arg(m_server.port()).arg(path);
    request.body = body;
    request.headers = {{QStringLiteral("Content-Type"), QStringLiteral("application/json")}};
    return syncRequest(HttpClient::Method::Post, std::move(request));
}

void FlickrStandIn::control(const nlohmann::json &config)
{
    const HttpResult result = post(QStringLiteral("/__control"), QByteArray::fromStdString(config.dump()));
    if (result.statusCode != 200)
        qFatal("Flickr stand-in control failed: %s", qPrintable(result.reason));
}

QList<nlohmann::json> FlickrStandIn::log(const QString &step)
{
    const HttpResult result = get(QStringLiteral("https://127.0.0.1:%1/__log").arg(m_server.port()));
    QList<nlohmann::json> entries;
    if (result.json)
        for (const auto &entry : *result.json)
            if (step.isEmpty() || entry["step"] == step.toStdString())
                entries << entry;
    return entries;
}

nlohmann::json FlickrStandIn::photos()
{
    return get(QStringLiteral("https://127.0.0.1:%1/__photos").arg(m_server.port())).json.value_or(nlohmann::json());
}

nlohmann::json FlickrStandIn::sign(const nlohmann::json &request)
{
    return post(QStringLiteral("/__sign"), QByteArray::fromStdString(request.dump())).json.value_or(nlohmann::json());
}

HttpResult FlickrStandIn::get(const QString &url)
{
    HttpRequest request;
    request.url = url;
    return syncRequest(HttpClient::Method::Get, std::move(request));
}

std::shared_ptr<FlickrImageHost> FlickrStandIn::makeHost()
{
    auto host = FlickrImageHost::create(false);
    host->title = QStringLiteral("Flickr");
    host->appKey = QStringLiteral("ck");
    host->appSecret = QStringLiteral("cs");
    return host;
}

} // namespace lumo::test
