#pragma once

#include "LoopbackServer.h"
#include "RecordingWorkspace.h"
#include "platform/HttpClient.h"

#include <QList>
#include <QString>

#include <nlohmann/json.hpp>

#include <memory>

namespace lumo {
class ImgurImageHost;
}

namespace lumo::test {

// The Imgur stand-in (tests/servers/imgur_server.py) with its registered
// client and account, and the ImgurAPIBaseURL setting aimed at it.
class ImgurStandIn
{
public:
    static inline const QString clientId = QStringLiteral("0123456789abcde");
    static inline const QString clientSecret = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
    // Needs encoding in a path: a space, a slash and a non-ASCII letter.
    static inline const QString username = QStringLiteral("ana mar\u00eda/x");

    ImgurStandIn();

    bool start();
    QString baseUrl() const { return m_server.baseUrl(); }
    // Aims the API setting at the stand-in again (after a test aimed it elsewhere).
    void aim();

    // "/__control?<query>"; "clear=1" between cases.
    void control(const QString &query);
    // The next answers of one endpoint ("token", "upload", "albums") are so.
    void script(const QString &endpoint, int status, const QString &body = {});
    // The requests so far, optionally only those whose path starts so.
    QList<nlohmann::json> log(const QString &pathPrefix = {});
    // The tokens the stand-in accepts now.
    QString accessToken();
    QString refreshToken();

    // A host authorised at the stand-in through the code grant, made without
    // the program's helper: its tokens are the ones the stand-in accepts.
    std::shared_ptr<ImgurImageHost> authorisedHost();

    // The code that the authorisation page gives for a state (one use).
    QString codeFor(const QString &state);

private:
    HttpResult get(const QString &pathAndQuery);
    LoopbackServer m_server;
};

// A browser stand-in: each opened page is fetched, and the callback that its
// redirect names is posted as NotificationImgurAuthorization on the main
// thread, as the application delegate does with a URL event.
class FollowingWorkspace : public RecordingWorkspace
{
public:
    bool openUrl(const QUrl &url) override;
};

} // namespace lumo::test
