#pragma once

#include "LoopbackServer.h"
#include "platform/HttpClient.h"

#include <QTemporaryDir>

#include <memory>

namespace lumo {
class FlickrImageHost;
}

namespace lumo::test {

// The Flickr stand-in (tests/servers/flickr_server.py) over HTTPS, with every
// Flickr host name of the settings aimed at it: www.flickr.test for OAuth,
// api.flickr.test for REST, up.flickr.test for uploads and
// farm<N>.static.flickr.test for buddy icons.
class FlickrStandIn
{
public:
    FlickrStandIn();
    // Starts the server, then aim().
    bool start();
    // Points the HTTP client and the Flickr settings at the server (again).
    void aim();
    // POST /__control with this JSON (see the script); {"clear": true} resets it.
    void control(const nlohmann::json &config);
    // The requests of one step ("upload", "getSizes", ...), or all of them.
    QList<nlohmann::json> log(const QString &step = {});
    // The stored photos by id: {size, albums, description}.
    nlohmann::json photos();
    // oauthlib's base string and Base64 signature for decoded parameters.
    nlohmann::json sign(const nlohmann::json &request);
    // A request through the program's HTTP client, aimed like the program's.
    HttpResult get(const QString &url);
    // A host of the stand-in's consumer ("ck" / "cs"), not authorised.
    static std::shared_ptr<FlickrImageHost> makeHost();

private:
    HttpResult post(const QString &path, const QByteArray &body);
    QTemporaryDir m_tls;
    LoopbackServer m_server;
};

} // namespace lumo::test
