// Flickr's three-legged authorisation against the stand-in, which checks every
// signature with oauthlib and sends the browser back to lumo://flickr; and a
// randomised cross-check of the signer against oauthlib.

#include "FlickrStandIn.h"
#include "ImageFixtures.h"
#include "MemoryCredentials.h"
#include "RecordingWorkspace.h"
#include "UploadTestSupport.h"
#include "accounts/flickr/FlickrHelper.h"
#include "model/Constants.h"
#include "model/hosts/FlickrImageHost.h"
#include "model/settings/PreferenceManager.h"
#include "platform/AppConfig.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "support/GA.h"
#include "upload/services/UploaderHelper.h"

#include <QBuffer>
#include <QMutex>
#include <QRandomGenerator>
#include <QtTest>

using namespace lumo;
using nlohmann::json;

namespace {

struct Outcome
{
    int calls = 0;
    std::shared_ptr<FlickrImageHost> host;
    bool offMainThread = false;
};

QByteArray jpegIcon()
{
    QImage image(48, 48, QImage::Format_RGB32);
    image.fill(QColor(10, 120, 200));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    return bytes;
}

void postCallback(const QUrl &url)
{
    NotificationCenter::defaultCenter().post(NotificationFlickrAuthorization(), url);
}

} // namespace

class FlickrAuthorizationTest : public QObject
{
    Q_OBJECT

    test::FlickrStandIn standIn;
    std::shared_ptr<RecordingWorkspace> workspace = std::make_shared<RecordingWorkspace>();
    QMutex eventsMutex;
    QList<GA::Event> events;

    std::shared_ptr<Outcome> start(const std::shared_ptr<FlickrImageHost> &host)
    {
        auto outcome = std::make_shared<Outcome>();
        FlickrHelper::requestAuthorization(host, [outcome](const std::shared_ptr<FlickrImageHost> &result) {
            ++outcome->calls;
            outcome->host = result;
            outcome->offMainThread = outcome->offMainThread || !isMainThread();
        });
        return outcome;
    }

    // The authorise page that the flow opened in the browser.
    QUrl openedPage()
    {
        if (!QTest::qWaitFor([this] { return !workspace->opened().isEmpty(); }, 30000))
            return {};
        return workspace->opened().last();
    }

    // Where Flickr sends the browser after the user agreed.
    QUrl callbackOf(const QUrl &page)
    {
        const HttpResult result = standIn.get(page.toString(QUrl::FullyEncoded));
        if (result.statusCode != 302)
            return {};
        return QUrl(result.header(QStringLiteral("location")));
    }

    // Runs a flow to its end through the browser step.
    std::shared_ptr<Outcome> authorize(const std::shared_ptr<FlickrImageHost> &host)
    {
        auto outcome = start(host);
        const QUrl callback = callbackOf(openedPage());
        if (!callback.isValid())
            return outcome;
        postCallback(callback);
        if (QTest::qWaitFor([&] { return outcome->calls > 0; }, 30000))
            QTest::qWait(50); // a second call would show
        return outcome;
    }

    QList<GA::Event> takeEvents()
    {
        QMutexLocker lock(&eventsMutex);
        return std::exchange(events, {});
    }

    QStringList failureLabels()
    {
        QStringList labels;
        for (const GA::Event &e : takeEvents())
            if (e.event == QLatin1String("failed_info"))
                labels << e.label;
        return labels;
    }

private Q_SLOTS:
    void initTestCase()
    {
        log::install();
        test::installMemoryCredentialStore();
        QVERIFY(standIn.start());
        Workspace::setShared(workspace);
        GA::setTestSink([this](const GA::Event &e) {
            QMutexLocker lock(&eventsMutex);
            events << e;
        });
    }

    void init()
    {
        standIn.aim();
        standIn.control({{"clear", true}, {"icon", QByteArray(jpegIcon().toBase64()).toStdString()}});
        workspace->clear();
        workspace->setAccepts(true);
        takeEvents();
        log::takeCapturedLines();
    }

    void cleanupTestCase()
    {
        GA::setTestSink({});
        Workspace::setShared(nullptr);
        HttpClient::setTestHooks({});
    }

    // Random parameter sets signed by FlickrHelper and by oauthlib: raw values
    // of the characters that Flickr's own values use, and the free texts
    // (callback, description) of any characters, stored encoded.
    void signerAgreesWithOAuthlib()
    {
        QRandomGenerator random(20261219);
        const QString plain = QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~");
        const QString any = plain + QStringLiteral(" !\"#$%&'()*+,/:;<=>?@[\\]^`{|}äé€✓😀");
        auto draw = [&](const QString &alphabet, int minLength, int maxLength) {
            QString text;
            const int length = random.bounded(minLength, maxLength + 1);
            for (int i = 0; i < length; ++i) {
                const QString character = alphabet.mid(random.bounded(alphabet.size()), 1);
                // Keep surrogate pairs whole.
                text += character.at(0).isHighSurrogate() || character.at(0).isLowSurrogate() ? QStringLiteral("😀")
                                                                                              : character;
            }
            return text;
        };
        for (int round = 0; round < 60; ++round) {
            OAuthParameters parameters;
            json decoded = json::array();
            const int count = random.bounded(1, 9);
            for (int i = 0; i < count; ++i) {
                const QString name = draw(plain, 1, 12);
                const QString value = draw(plain, 0, 20);
                if (parameters.contains(name))
                    continue;
                parameters.insert(name, value);
                decoded.push_back({name.toStdString(), value.toStdString()});
            }
            const QString freeText = draw(any, 0, 30);
            parameters.insert(QStringLiteral("description"), FlickrHelper::percentEncode(freeText));
            decoded.push_back({"description", freeText.toStdString()});
            const QString consumerSecret = draw(plain, 0, 16);
            const QString tokenSecret = draw(plain, 0, 16);
            const HttpMethod method = random.bounded(2) ? HttpMethod::Post : HttpMethod::Get;
            const QString url = QStringLiteral("https://api.flickr.test/services/") + draw(plain, 1, 10);

            const json reference = standIn.sign({{"method", rawValue(method).toStdString()},
                                                 {"url", url.toStdString()},
                                                 {"params", decoded},
                                                 {"consumer_secret", consumerSecret.toStdString()},
                                                 {"token_secret", tokenSecret.toStdString()}});
            QCOMPARE(FlickrHelper::signatureBaseString(method, url, parameters),
                     QString::fromStdString(reference["base_string"].get<std::string>()));
            const QString signature
                = FlickrHelper::makeSignature(method, url, parameters, consumerSecret + '&' + tokenSecret);
            QCOMPARE(QUrl::fromPercentEncoding(signature.toLatin1()),
                     QString::fromStdString(reference["signature"].get<std::string>()));
        }
    }

    void authorizationFillsTheHost()
    {
        auto host = test::FlickrStandIn::makeHost();
        auto outcome = authorize(host);
        QCOMPARE(outcome->calls, 1);
        QVERIFY(!outcome->offMainThread);
        QCOMPARE(outcome->host, host);
        QVERIFY(host->isTokenValid());
        QCOMPARE(host->username, QStringLiteral("Jane Doe"));
        QCOMPARE(host->userNSID, QStringLiteral("12345678@N00")); // %40 decoded
        QVERIFY(host->accessToken.startsWith("72157"));
        QVERIFY(!host->requestToken.isEmpty() && !host->requestVerifier.isEmpty());
        QCOMPARE(host->albumList.size(), 2);
        QCOMPARE(host->albumList[1]->title, QStringLiteral("Work & Play"));
        QCOMPARE(host->albumList[1]->id, QStringLiteral("72157002"));
        QCOMPARE(host->avatar().size(), QSize(48, 48));

        const QUrl page = workspace->opened().value(0);
        QCOMPARE(page.host(), QStringLiteral("www.flickr.test"));
        QCOMPARE(page.path(), QStringLiteral("/services/oauth/authorize"));
        QVERIFY(page.query().endsWith("&perms=write"));
        for (const QString step : {"request_token", "access_token", "getInfo", "getList", "icon"}) {
            const auto entries = standIn.log(step);
            QCOMPARE(entries.size(), 1);
            QVERIFY2(entries[0]["verified"].get<bool>(), step.toUtf8());
        }
        QCOMPARE(standIn.log("icon")[0]["host"], "farm5.static.flickr.test");
        QVERIFY(failureLabels().isEmpty());
    }

    // What a user does: authorise in the browser, pick an album, upload with
    // the uploader that the factory makes for the stored host, get the link.
    void authorizeChooseAlbumAndUpload()
    {
        auto host = test::FlickrStandIn::makeHost();
        QCOMPARE(authorize(host)->calls, 1);
        QVERIFY(host->isTokenValid());
        host->selectedAlbumId = host->albumList.first()->id;
        sharedPreferenceManager().setImageHosts({host->clone()});
        const ImageHostPtr stored = sharedPreferenceManager().imageHosts().value(0);
        QVERIFY(stored);
        UploaderPtr uploader = sharedUploaderHelper().uploaderForImageHost(stored);
        QVERIFY(uploader);
        auto delegate = test::uploadAndWait(
            *uploader, test::imageItem("pic.png", test::encodedImage(test::gradientPicture(20, 20), "png")));
        QCOMPARE(delegate->errors, QList<ErrorValue> {});
        QCOMPARE(delegate->links.size(), 1);
        QVERIFY(delegate->links.first().startsWith("https://live.static.flickr.test/65535/"));
        QVERIFY(QTest::qWaitFor([&] { return standIn.log("addPhoto").size() == 1; }, 30000));
        QVERIFY(standIn.log("addPhoto").first()["verified"].get<bool>());
        QVERIFY(standIn.log("upload").first()["verified"].get<bool>());
        const json photos = standIn.photos();
        QCOMPARE(photos.size(), 1u);
        QCOMPARE(photos.begin().value()["albums"], json::array({host->selectedAlbumId.toStdString()}));
    }

    // Whichever of the three replies comes last, the handler runs once, after it.
    void handlerRunsOnceWhicheverReplyIsLast_data()
    {
        QTest::addColumn<QString>("slow");
        QTest::newRow("user info last") << "getInfo";
        QTest::newRow("album list last") << "getList";
        QTest::newRow("buddy icon last") << "icon";
    }

    void handlerRunsOnceWhicheverReplyIsLast()
    {
        QFETCH(QString, slow);
        standIn.control({{"delay", {{slow.toStdString(), 0.8}}}});
        auto host = test::FlickrStandIn::makeHost();
        auto outcome = authorize(host);
        QCOMPARE(outcome->calls, 1);
        QCOMPARE(host->albumList.size(), 2);
        QCOMPARE(host->avatar().size(), QSize(48, 48));
    }

    // The account data may fail after the tokens came: still authorised.
    void accountDataFailuresKeepTheTokens_data()
    {
        QTest::addColumn<QString>("step");
        QTest::addColumn<QString>("reply");
        QTest::addColumn<int>("albums");
        QTest::addColumn<bool>("defaultAvatar");
        QTest::addColumn<QString>("label");
        QTest::newRow("user info error") << "getInfo"
                                         << R"(jsonFlickrApi({"stat":"fail","code":1,"message":"User not found"}))" << 2
                                         << false << "1: User not found";
        QTest::newRow("album list error") << "getList"
                                          << R"(jsonFlickrApi({"stat":"fail","code":1,"message":"User not found"}))"
                                          << 0 << false << "1: User not found";
        QTest::newRow("no buddy icon") << "icon"
                                       << "not an image" << 2 << true << "";
    }

    void accountDataFailuresKeepTheTokens()
    {
        QFETCH(QString, step);
        QFETCH(QString, reply);
        QFETCH(int, albums);
        QFETCH(bool, defaultAvatar);
        QFETCH(QString, label);
        standIn.control({{"reply", {{step.toStdString(), reply.toStdString()}}}});
        auto host = test::FlickrStandIn::makeHost();
        const QImage before = host->avatar();
        auto outcome = authorize(host);
        QCOMPARE(outcome->calls, 1);
        QVERIFY(host->isTokenValid());
        QCOMPARE(host->albumList.size(), albums);
        if (defaultAvatar)
            QCOMPARE(host->avatar(), FlickrHelper::flickrDefaultAvatar());
        else if (step == QLatin1String("getInfo"))
            QCOMPARE(host->avatar(), before);
        QCOMPARE(failureLabels(), label.isEmpty() ? QStringList {} : QStringList {label});
    }

    // A failed flow hands back a host that is not authorised, even one that
    // held tokens before, and no credential reaches the log or analytics.
    void failedStepsEndAsFailures_data()
    {
        QTest::addColumn<QString>("step");
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("pageOpened");
        QTest::newRow("request token without secret") << "request_token"
                                                      << "oauth_callback_confirmed=true&oauth_token=leakedRequestToken"
                                                      << "Failed to get request token." << false;
        QTest::newRow("request token refused") << "request_token"
                                               << "oauth_problem=consumer_key_unknown&oauth_token_secret=leakedSecret"
                                               << "Failed to get request token." << false;
        QTest::newRow("transport failure") << "request_token"
                                           << ""
                                           << "Failed to get request token." << false;
        QTest::newRow("access token refused")
            << "access_token"
            << "oauth_problem=token_rejected&oauth_token=leakedRequestToken&oauth_verifier=leakedVerifier"
            << "Failed to get access token." << true;
        QTest::newRow("access token without user") << "access_token"
                                                   << "fullname=J&oauth_token=leakedAccessToken&oauth_token_secret=s"
                                                   << "Failed to get access token." << true;
    }

    void failedStepsEndAsFailures()
    {
        QFETCH(QString, step);
        QFETCH(QString, reply);
        QFETCH(QString, label);
        QFETCH(bool, pageOpened);
        if (reply.isEmpty())
            standIn.control({{"fail_once", {step.toStdString()}}});
        else
            standIn.control({{"reply", {{step.toStdString(), reply.toStdString()}}}});
        auto host = test::FlickrStandIn::makeHost();
        host->accessToken = QStringLiteral("old");
        host->accessTokenSecret = QStringLiteral("oldSecret");
        host->userNSID = QStringLiteral("1@N0");
        std::shared_ptr<Outcome> outcome;
        if (pageOpened) {
            outcome = authorize(host);
        } else {
            outcome = start(host);
            QVERIFY(QTest::qWaitFor([&] { return outcome->calls > 0; }, 30000));
            QTest::qWait(50);
            QVERIFY(workspace->opened().isEmpty());
        }
        QCOMPARE(outcome->calls, 1);
        QVERIFY(!host->isTokenValid());
        QVERIFY(host->accessToken.isEmpty() && host->accessTokenSecret.isEmpty());
        const QStringList labels = failureLabels();
        QCOMPARE(labels, QStringList {label});
        const QString logged = log::takeCapturedLines().join('\n');
        for (const QString secret : {"leakedRequestToken", "leakedSecret", "leakedVerifier", "leakedAccessToken"})
            QVERIFY2(!logged.contains(secret) && !labels.join(' ').contains(secret), qPrintable(logged));
        if (step == QLatin1String("request_token") && !reply.isEmpty())
            QVERIFY2(logged.contains("Failed to get Flickr request token"), qPrintable(logged));
    }

    // Only the callback that answers this flow's request token is taken.
    void foreignCallbacksAreIgnored()
    {
        auto host = test::FlickrStandIn::makeHost();
        auto outcome = start(host);
        const QUrl callback = callbackOf(openedPage());
        QVERIFY(callback.isValid());
        postCallback(QUrl(QStringLiteral("lumo://flickr")));
        postCallback(QUrl(QStringLiteral("lumo://flickr?oauth_token=someoneElse&oauth_verifier=v")));
        NotificationCenter::defaultCenter().post(NotificationFlickrAuthorization(), 42);
        NotificationCenter::defaultCenter().post(NotificationFlickrAuthorization());
        QTest::qWait(200);
        QCOMPARE(outcome->calls, 0);
        QVERIFY(standIn.log("access_token").isEmpty());
        postCallback(callback);
        QVERIFY(QTest::qWaitFor([&] { return outcome->calls > 0; }, 30000));
        QVERIFY(host->isTokenValid());
        // Once taken, the observer is gone: a repeated callback does nothing.
        postCallback(callback);
        QTest::qWait(200);
        QCOMPARE(outcome->calls, 1);
        QCOMPARE(standIn.log("access_token").size(), 1);
    }

    void callbackWithoutVerifierFails()
    {
        auto host = test::FlickrStandIn::makeHost();
        auto outcome = start(host);
        const QUrl callback = callbackOf(openedPage());
        QUrl denied = callback;
        denied.setQuery(QStringLiteral("oauth_token=") + host->requestToken);
        postCallback(denied);
        QVERIFY(QTest::qWaitFor([&] { return outcome->calls > 0; }, 30000));
        QVERIFY(!host->isTokenValid());
        QCOMPARE(failureLabels(), QStringList {"Invalid feedback of auth."});
        postCallback(callback); // too late: ignored
        QTest::qWait(200);
        QCOMPARE(outcome->calls, 1);
    }

    void browserThatCannotOpenFails()
    {
        workspace->setAccepts(false);
        auto outcome = start(test::FlickrStandIn::makeHost());
        QVERIFY(QTest::qWaitFor([&] { return outcome->calls > 0; }, 30000));
        QVERIFY(!outcome->host->isTokenValid());
        QCOMPARE(workspace->opened().size(), 1);
    }

    // A second authorisation replaces the first: only its handler runs.
    void newerAuthorizationReplacesTheFirst()
    {
        auto first = start(test::FlickrStandIn::makeHost());
        const QUrl firstCallback = callbackOf(openedPage());
        workspace->clear();
        auto secondHost = test::FlickrStandIn::makeHost();
        auto second = start(secondHost);
        const QUrl secondCallback = callbackOf(openedPage());
        postCallback(firstCallback);
        QTest::qWait(200);
        postCallback(secondCallback);
        QVERIFY(QTest::qWaitFor([&] { return second->calls > 0; }, 30000));
        QTest::qWait(100);
        QCOMPARE(first->calls, 0);
        QCOMPARE(second->calls, 1);
        QVERIFY(secondHost->isTokenValid());
        QCOMPARE(standIn.log("access_token").size(), 1);
    }
};

QTEST_GUILESS_MAIN(FlickrAuthorizationTest)
#include "tst_flickrauthorization.moc"
