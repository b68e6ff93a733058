// The Imgur authorisation against the loopback stand-in: the browser round
// trip, the callbacks that must be ignored or refused, the token refresh and
// the parsers of Imgur's answers.

#include "ImgurStandIn.h"
#include "MemoryCredentials.h"
#include "TestSupport.h"
#include "accounts/imgur/ImgurHelper.h"
#include "model/Constants.h"
#include "model/hosts/ImgurImageHost.h"
#include "model/settings/ServiceSettings.h"
#include "platform/AppConfig.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "support/GA.h"

#include <QMutex>
#include <QRegularExpression>
#include <QUrlQuery>
#include <QtTest>

#include <future>

using namespace lumo;
using Outcome = ImgurHelper::RefreshOutcome;

Q_DECLARE_METATYPE(lumo::ImgurHelper::RefreshOutcome)

class ImgurHelperTest : public QObject
{
    Q_OBJECT

    test::ImgurStandIn standIn;
    std::shared_ptr<RecordingWorkspace> workspace;
    QMutex eventsMutex;
    QList<GA::Event> events;

    // What the completion of the authorisation received.
    struct Finish
    {
        int calls = 0;
        std::shared_ptr<ImgurImageHost> host;
        bool offMainThread = false;
    };
    std::shared_ptr<Finish> finish;

    QList<GA::Event> takeEvents()
    {
        QMutexLocker lock(&eventsMutex);
        return std::exchange(events, {});
    }

    std::shared_ptr<ImgurImageHost> hostToAuthorise()
    {
        auto host = ImgurImageHost::create(false);
        host->title = QStringLiteral("Mine");
        host->imgurClientId = test::ImgurStandIn::clientId;
        host->imgurClientSecret = test::ImgurStandIn::clientSecret;
        return host;
    }

    // Starts an authorisation whose completion is recorded in `finish`.
    void authorise(std::shared_ptr<RecordingWorkspace> opener)
    {
        workspace = std::move(opener);
        Workspace::setShared(workspace);
        auto record = std::make_shared<Finish>();
        finish = record;
        ImgurHelper::authorizeImgur(hostToAuthorise(), [record](std::shared_ptr<ImgurImageHost> host) {
            record->offMainThread |= !isMainThread();
            ++record->calls;
            record->host = std::move(host);
        });
    }

    QString openedState() const
    {
        const QList<QUrl> opened = workspace->opened();
        return opened.isEmpty() ? QString() : QUrlQuery(opened.last()).queryItemValue(QStringLiteral("state"));
    }

    static void postCallback(const std::any &object)
    {
        NotificationCenter::defaultCenter().post(NotificationImgurAuthorization(), object);
    }

    static QUrl callbackUrl(const QString &query) { return QUrl(QStringLiteral("lumo://imgur?") + query); }

    // Lets queued main-thread work run, so that an unexpected finish shows.
    static void settle() { QTest::qWait(100); }

    Outcome refresh(const std::shared_ptr<ImgurImageHost> &host)
    {
        auto done = std::make_shared<std::promise<Outcome>>();
        auto future = done->get_future();
        ImgurHelper::refreshImgurTokens(host, [done](Outcome outcome) { done->set_value(outcome); });
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            qFatal("the refresh did not complete");
        return future.get();
    }

private Q_SLOTS:
    void initTestCase()
    {
        log::install();
        test::installMemoryCredentialStore();
        QVERIFY(standIn.start());
        GA::setTestSink([this](const GA::Event &e) {
            QMutexLocker lock(&eventsMutex);
            events << e;
        });
    }

    void init()
    {
        standIn.aim();
        standIn.control(QStringLiteral("clear=1"));
        takeEvents();
        log::takeCapturedLines();
    }

    void cleanup()
    {
        // End a flow that a case left waiting, so that the next starts from idle.
        if (ImgurHelper::isAuthorizing()) {
            postCallback(callbackUrl(QStringLiteral("error=access_denied&state=") + openedState()));
            settle();
        }
        Workspace::setShared(nullptr);
    }

    void cleanupTestCase()
    {
        GA::setTestSink({});
        AppConfig::resetOverrides();
    }

    // The whole browser round trip: page, redirect, code exchange, albums.
    void authorisationRoundTrip()
    {
        authorise(std::make_shared<test::FollowingWorkspace>());
        QVERIFY(QTest::qWaitFor([&] { return finish->calls > 0; }, 30000));
        settle();
        QCOMPARE(finish->calls, 1);
        QVERIFY(!finish->offMainThread);
        QVERIFY(finish->host);
        QVERIFY(!ImgurHelper::isAuthorizing());

        // The page: the three items and a fresh state of at least 128 bits.
        const QUrl page = workspace->opened().value(0);
        QCOMPARE(page.toString(QUrl::RemoveQuery), standIn.baseUrl() + QStringLiteral("/oauth2/authorize"));
        const QUrlQuery query(page);
        QCOMPARE(query.queryItemValue(QStringLiteral("response_type")), QStringLiteral("code"));
        QCOMPARE(query.queryItemValue(QStringLiteral("client_id")), test::ImgurStandIn::clientId);
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-z]{32}$")).match(openedState()).hasMatch());

        const auto &host = *finish->host;
        QCOMPARE(host.title, QStringLiteral("Mine"));
        QCOMPARE(host.accessToken, standIn.accessToken());
        QCOMPARE(host.refreshToken, standIn.refreshToken());
        QCOMPARE(host.username, test::ImgurStandIn::username);
        const double now = QDateTime::currentMSecsSinceEpoch() / 1000.0;
        QVERIFY(host.expireTimeInterval > now + 315360000 - 120 && host.expireTimeInterval <= now + 315360000);
        // In reply order; the album with a null title and the one without an id are left out.
        QStringList albums;
        for (const AlbumPtr &album : host.albumList)
            albums << album->id + QLatin1Char('=') + album->title;
        QCOMPARE(albums, (QStringList {"a1=Holidays", "a3=Screenshots"}));

        // The stand-in checked the grant's fields, the Bearer header and the
        // encoded user name; here only that each step was answered.
        QStringList steps;
        for (const auto &entry : standIn.log())
            steps << QString::fromStdString(entry["method"].get<std::string>() + " " + entry["path"].get<std::string>())
                    + QLatin1Char(' ') + QString::number(entry["status"].get<int>());
        QCOMPARE(steps,
                 (QStringList {"GET /oauth2/authorize 302", "POST /oauth2/token 200",
                               "GET /3/account/ana%20mar%C3%ADa%2Fx/albums/ 200"}));
        QCOMPARE(takeEvents(), QList<GA::Event> {});

        // A second authorisation gets a state of its own.
        const QString firstState = openedState();
        authorise(std::make_shared<RecordingWorkspace>());
        QVERIFY(openedState() != firstState);
    }

    void callbacks_data()
    {
        QTest::addColumn<QString>("query"); // STATE stands for the running state, CODE for a good code
        QTest::addColumn<bool>("asUrl");
        QTest::addColumn<bool>("ends"); // the completion runs
        QTest::addColumn<bool>("authorised"); // ... with a host
        QTest::addColumn<QString>("event"); // the FailedToAuth label, "" for none

        QTest::newRow("wrong state is ignored") << "code=CODE&state=0123" << true << false << false << "";
        QTest::newRow("no state is ignored") << "code=CODE" << true << false << false << "";
        QTest::newRow("not a URL") << "code=CODE&state=STATE" << false << true << false
                                   << ImgurHelper::invalidCallbackText;
        QTest::newRow("empty code is exchanged and refused")
            << "code=&state=STATE" << true << true << false << "Failed to get access token: 400: invalid_grant";
        QTest::newRow("code wins over error")
            << "code=CODE&error=server_error&state=STATE" << true << true << true << "";
        QTest::newRow("access denied") << "error=access_denied&state=STATE" << true << true << false << "";
        QTest::newRow("other error") << "error=server_error&state=STATE" << true << true << false
                                     << ImgurHelper::invalidFeedbackText;
        QTest::newRow("neither code nor error")
            << "state=STATE" << true << true << false << ImgurHelper::invalidFeedbackText;
    }

    void callbacks()
    {
        QFETCH(QString, query);
        QFETCH(bool, asUrl);
        QFETCH(bool, ends);
        QFETCH(bool, authorised);
        QFETCH(QString, event);
        authorise(std::make_shared<RecordingWorkspace>());
        const QString state = openedState();
        query.replace(QStringLiteral("STATE"), state);
        if (query.contains(QStringLiteral("CODE")))
            query.replace(QStringLiteral("CODE"), standIn.codeFor(state));
        postCallback(asUrl ? std::any(callbackUrl(query)) : std::any(callbackUrl(query).toString()));

        if (ends)
            QVERIFY(QTest::qWaitFor([&] { return finish->calls > 0; }, 30000));
        settle();
        QCOMPARE(finish->calls, ends ? 1 : 0);
        QCOMPARE(bool(finish->host), authorised);
        QCOMPARE(ImgurHelper::isAuthorizing(), !ends);
        QList<GA::Event> expected;
        if (!event.isEmpty())
            expected << GA::Event {QStringLiteral("upload_imgur"), QStringLiteral("FailedToAuth"), event, {}};
        QList<GA::Event> seen = takeEvents();
        for (GA::Event &e : seen)
            e.clientId.clear();
        QCOMPARE(seen, expected);

        if (!ends) {
            // The ignored callback left the authorisation to the real one.
            postCallback(callbackUrl(QStringLiteral("error=access_denied&state=") + state));
            QVERIFY(QTest::qWaitFor([&] { return finish->calls == 1; }, 30000));
        }
        // A second callback after the end changes nothing.
        postCallback(callbackUrl(QStringLiteral("error=other&state=") + state));
        settle();
        QCOMPARE(finish->calls, 1);
        QCOMPARE(takeEvents(), QList<GA::Event> {});
    }

    // No authorisation under way: a callback reaches nobody.
    void callbackWithoutAuthorisationIsIgnored()
    {
        QVERIFY(!ImgurHelper::isAuthorizing());
        postCallback(callbackUrl(QStringLiteral("code=abc&state=def")));
        settle();
        QCOMPARE(standIn.log(QStringLiteral("/oauth2/token")).size(), 0);
        QCOMPARE(takeEvents(), QList<GA::Event> {});
    }

    // A token answer that misses a member fails; none of it reaches analytics or the log.
    void tokenAnswerStaysPrivate()
    {
        standIn.script(
            QStringLiteral("token"), 200,
            R"({"access_token":"LEAKED-A","refresh_token":"LEAKED-R","expires_in":"3600","account_username":"u"})");
        authorise(std::make_shared<test::FollowingWorkspace>());
        QVERIFY(QTest::qWaitFor([&] { return finish->calls > 0; }, 30000));
        QVERIFY(!finish->host);
        const QList<GA::Event> seen = takeEvents();
        QCOMPARE(seen.size(), 1);
        QCOMPARE(seen[0].label, QStringLiteral("Failed to get access token: HTTP 200 OK"));
        for (const QString &line : log::takeCapturedLines())
            QVERIFY2(!line.contains(QStringLiteral("LEAKED")), qPrintable(line));
    }

    void refreshOutcomes_data()
    {
        QTest::addColumn<int>("status"); // a scripted token answer, 0 for none
        QTest::addColumn<QString>("body");
        QTest::addColumn<bool>("goodToken");
        QTest::addColumn<bool>("reachable");
        QTest::addColumn<Outcome>("outcome");
        QTest::addColumn<QString>("event"); // the FailedToRefreshTokens label

        QTest::newRow("refreshed") << 0 << "" << true << true << Outcome::refreshed << "";
        QTest::newRow("invalid_grant") << 0 << "" << false << true << Outcome::refused << "400: invalid_grant";
        QTest::newRow("OAuth invalid_grant with 403")
            << 403 << R"({"error":"invalid_grant"})" << true << true << Outcome::refused << "";
        QTest::newRow("401 without a body") << 401 << "" << true << true << Outcome::refused << "";
        QTest::newRow("no network") << 0 << "" << true << false << Outcome::unavailable << "";
        QTest::newRow("503") << 503 << R"({"data":{"error":"Over capacity"},"success":false,"status":503})" << true
                             << true << Outcome::unavailable << "503: Over capacity";
        QTest::newRow("403 without invalid_grant") << 403 << R"({"data":{"error":"Rate limited"},"status":403})" << true
                                                   << true << Outcome::unavailable << "403: Rate limited";
        QTest::newRow("answer without tokens")
            << 200 << R"({"success":true})" << true << true << Outcome::unavailable << "";
    }

    void refreshOutcomes()
    {
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(bool, goodToken);
        QFETCH(bool, reachable);
        QFETCH(Outcome, outcome);
        QFETCH(QString, event);
        auto host = standIn.authorisedHost();
        if (!goodToken)
            host->refreshToken = QStringLiteral("spent");
        const auto before = host->clone();
        if (status)
            standIn.script(QStringLiteral("token"), status, body);
        if (!reachable)
            AppConfig::set(settings::ImgurApiBaseUrlKey,
                           QStringLiteral("http://127.0.0.1:%1").arg(test::closedLoopbackPort()));
        takeEvents();

        QCOMPARE(refresh(host), outcome);
        if (outcome == Outcome::refreshed) {
            QCOMPARE(host->accessToken, standIn.accessToken());
            QCOMPARE(host->refreshToken, standIn.refreshToken());
            QVERIFY(host->accessToken != std::static_pointer_cast<ImgurImageHost>(before)->accessToken);
        } else {
            QVERIFY(host->equal(*before)); // the helper never resets: the caller decides
        }
        QStringList labels;
        for (const GA::Event &e : takeEvents())
            labels << e.event + QLatin1Char(' ') + e.label;
        QCOMPARE(labels, event.isEmpty() ? QStringList {} : QStringList {"FailedToRefreshTokens " + event});
        const QString sent = std::static_pointer_cast<ImgurImageHost>(before)->refreshToken;
        for (const QString &line : log::takeCapturedLines())
            QVERIFY2(!line.contains(sent) && !line.contains(host->accessToken), qPrintable(line));
    }

    void parsers()
    {
        using nlohmann::json;
        const auto tokens = [](const char *text) { return ImgurHelper::parseImgurTokens(json::parse(text)); };
        QVERIFY(tokens(R"({"access_token":"a","refresh_token":"r","expires_in":10,"account_username":"u"})"));
        QVERIFY(!tokens(R"({"access_token":"a","refresh_token":"r","expires_in":"10","account_username":"u"})"));
        QVERIFY(!tokens(R"({"access_token":"a","refresh_token":"r","expires_in":10})"));
        QVERIFY(!ImgurHelper::parseImgurTokens(std::nullopt));

        const auto reply = [](const char *text) { return ImgurHelper::parseImgurReply(json::parse(text)); };
        QCOMPARE(reply(R"({"data":{"error":"Bad"},"status":403})")->text(), QStringLiteral("403: Bad"));
        QVERIFY(!reply(R"({"data":{},"status":403})"));
        QVERIFY(!reply(R"({"data":{"error":{"code":1003,"message":"File type invalid"}},"status":400})"));
        QVERIFY(!reply(R"({"data":{"error":"Bad"},"status":"403"})"));
        QVERIFY(!reply(R"([1,2])"));
    }
};

QTEST_GUILESS_MAIN(ImgurHelperTest)
#include "tst_imgurhelper.moc"
