// The Imgur uploader against the loopback stand-in: the upload request, the
// failure table, and what refreshes do to the stored host and the keyring.

#include "ImageFixtures.h"
#include "ImgurStandIn.h"
#include "MemoryCredentials.h"
#include "TestSupport.h"
#include "UploadTestSupport.h"
#include "accounts/flickr/FlickrHelper.h"
#include "accounts/imgur/ImgurUploader.h"
#include "model/hosts/ImgurImageHost.h"
#include "model/hosts/UpYunImageHost.h"
#include "model/settings/PreferenceManager.h"
#include "model/settings/ServiceSettings.h"
#include "platform/AppConfig.h"
#include "platform/Log.h"
#include "support/GA.h"

#include <QMutex>
#include <QtTest>

using namespace lumo;

class ImgurUploaderTest : public QObject
{
    Q_OBJECT

    test::ImgurStandIn standIn;
    std::shared_ptr<MemoryCredentialStore> keyring;
    PreferenceManager &store = sharedPreferenceManager();
    QMutex eventsMutex;
    QList<GA::Event> events;

    QStringList takeEvents()
    {
        QMutexLocker lock(&eventsMutex);
        QStringList seen;
        for (const GA::Event &e : std::exchange(events, {}))
            if (e.category.startsWith(QLatin1String("upload_"))) // not the store's host count
                seen << e.category + QLatin1Char(' ') + e.event + QLatin1Char(' ') + e.label;
        return seen;
    }

    static ImageHelperPtr pngItem(const QString &title = QStringLiteral("shot.png"))
    {
        return test::imageItem(title, test::encodedImage(test::gradientPicture(16, 16), "png"));
    }

    // An authorised host, stored, as the factory hands it to an uploader.
    std::shared_ptr<ImgurImageHost> storedHost(const std::function<void(ImgurImageHost &)> &change = {})
    {
        auto host = standIn.authorisedHost();
        if (change)
            change(*host);
        store.setImageHosts({host});
        return std::static_pointer_cast<ImgurImageHost>(store.imageHosts().first());
    }

    std::shared_ptr<ImgurImageHost> storedNow(const QString &id)
    {
        for (const ImageHostPtr &host : store.imageHosts())
            if (host->id == id)
                return std::static_pointer_cast<ImgurImageHost>(host);
        return nullptr;
    }

    QString keyringValue(const QString &id, const QString &field) const
    {
        const auto items = keyring->items();
        const auto found = items.find({id, field});
        return found == items.end() ? QString() : found->second;
    }

    std::shared_ptr<ImgurUploader> uploaderFor(ImageHostPtr host)
    {
        auto uploader = std::make_shared<ImgurUploader>();
        uploader->setImageHost(std::move(host));
        return uploader;
    }

    static void waitForRefresh(const ImgurImageHost &host)
    {
        QVERIFY(QTest::qWaitFor([&] { return !ImgurUploader::isRefreshing(host); }, 30000));
    }

    static void expire(ImgurImageHost &host) { host.expireTimeInterval = 1; }

    void aimAtClosedPort()
    {
        AppConfig::set(settings::ImgurApiBaseUrlKey,
                       QStringLiteral("http://127.0.0.1:%1").arg(test::closedLoopbackPort()));
    }

private Q_SLOTS:
    void initTestCase()
    {
        log::install();
        keyring = test::installMemoryCredentialStore();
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
        store.setImageHosts({});
        takeEvents();
        log::takeCapturedLines();
    }

    void cleanupTestCase()
    {
        GA::setTestSink({});
        AppConfig::resetOverrides();
    }

    void uploadSendsTheImageAndReportsTheLink()
    {
        auto host = storedHost([](ImgurImageHost &h) { h.selectedAlbumId = QStringLiteral("a3"); });
        auto item = pngItem();
        auto delegate = test::uploadAndWait(*uploaderFor(host), item);
        QCOMPARE(delegate->errors, QList<ErrorValue> {});
        QCOMPARE(delegate->titles, QStringList {QStringLiteral("shot.png")});
        QVERIFY(delegate->links.value(0).startsWith(QStringLiteral("https://i.imgur.com/")));
        QVERIFY(!delegate->offMainThread);
        QCOMPARE(takeEvents(), QStringList {QStringLiteral("upload_imgur succeed Pasteboard")});

        const auto uploads = standIn.log(QStringLiteral("/3/image"));
        QCOMPARE(uploads.size(), 1);
        const auto &sent = uploads[0];
        QCOMPARE(sent["status"], 200);
        QCOMPARE(QString::fromStdString(sent["authorization"]), QStringLiteral("Bearer ") + host->accessToken);
        QCOMPARE(sent["query"]["title"], "shot.png");
        QCOMPARE(QString::fromStdString(sent["query"]["description"]), FlickrHelper::defaultImageDescription());
        QCOMPARE(sent["query"]["album"], "a3");
        QCOMPARE(sent["files"].size(), 1u);
        QCOMPARE(sent["files"][0]["length"], item->imageData->size());
        // A valid token was not refreshed.
        QCOMPARE(standIn.log(QStringLiteral("/oauth2/token")).size(), 1); // the fixture's own grant
    }

    // No album sends no "album"; line breaks of the title stay inside the file name.
    void albumAndFileName()
    {
        auto host = storedHost();
        auto delegate = test::uploadAndWait(*uploaderFor(host), pngItem(QStringLiteral("a\r\nb.png")));
        QCOMPARE(delegate->links.size(), 1);
        const auto sent = standIn.log(QStringLiteral("/3/image")).value(0);
        QVERIFY(!sent["query"].contains("album"));
        QCOMPARE(QString::fromStdString(sent["disposition"]),
                 QStringLiteral(R"(name="image"; filename="a%0D%0Ab.png")"));
    }

    void failures_data()
    {
        QTest::addColumn<int>("status"); // a scripted upload answer; 0: no server at all
        QTest::addColumn<QString>("body");
        QTest::addColumn<ErrorValue>("error");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("reset");
        const ErrorValue generic = UploadError::defaultUploadError();
        const QString unknown = QStringLiteral("0: ") + generic.localizedDescription();
        QTest::newRow("403 with an Imgur error")
            << 403 << R"({"data":{"error":"The access token provided is invalid.","request":"/3/image"},"status":403})"
            << UploadError::imgurInvalidToken() << "403: The access token provided is invalid." << true;
        QTest::newRow("403 without data.error")
            << 403 << R"({"data":{},"success":false,"status":403})" << generic << unknown << false;
        QTest::newRow("400 Imgur error") << 400 << R"({"data":{"error":"No image data"},"status":400})" << generic
                                         << "400: No image data" << false;
        QTest::newRow("error as an object")
            << 400 << R"({"data":{"error":{"code":1003,"message":"File type invalid"}},"status":400})" << generic
            << unknown << false;
        QTest::newRow("500 as HTML") << 500 << "<html>oops</html>" << generic << unknown << false;
        QTest::newRow("200 without a link")
            << 200 << R"({"data":{"id":"x"},"status":200})" << generic << unknown << false;
        QTest::newRow("no answer") << 0 << "" << generic << unknown << false;
    }

    void failures()
    {
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(ErrorValue, error);
        QFETCH(QString, message);
        QFETCH(bool, reset);
        auto host = storedHost();
        const QString token = host->accessToken;
        auto uploader = uploaderFor(host);
        if (status)
            standIn.script(QStringLiteral("upload"), status, body);
        else
            aimAtClosedPort();

        auto delegate = test::uploadAndWait(*uploader, pngItem());
        QCOMPARE(delegate->errors, QList<ErrorValue> {error});
        QCOMPARE(takeEvents(),
                 (QStringList {QStringLiteral("upload_imgur failed Pasteboard"),
                               QStringLiteral("upload_imgur failed_info ") + message}));
        QCOMPARE(log::takeCapturedLines().filter(QStringLiteral("Upload to imgur failed: ") + message).size(), 1);
        const auto stored = storedNow(host->id);
        QCOMPARE(stored->accessToken.isEmpty(), reset);
        QCOMPARE(keyringValue(host->id, QStringLiteral("accessToken")).isEmpty(), reset);
        if (!reset)
            QCOMPARE(stored->accessToken, token);
    }

    void localFailures()
    {
        auto upyun = std::make_shared<UpYunImageHost>(QStringLiteral("U"));
        auto delegate = test::uploadAndWait(*uploaderFor(upyun), pngItem());
        QCOMPARE(delegate->errors, QList<ErrorValue> {UploadError::defaultUploadError()});
        QCOMPARE(takeEvents().value(1), QStringLiteral("upload_upyun failed_info Not Imgur image host."));

        delegate = test::uploadAndWait(*uploaderFor(nullptr), pngItem());
        QCOMPARE(takeEvents(),
                 (QStringList {QStringLiteral("upload_ failed Pasteboard"),
                               QStringLiteral("upload_ failed_info Not Imgur image host.")}));
        QCOMPARE(log::takeCapturedLines().filter(QStringLiteral("Upload to  failed: Not Imgur image host.")).size(), 1);

        // The bytes are tested before the host.
        delegate = test::uploadAndWait(*uploaderFor(nullptr), test::imageItem(QStringLiteral("empty"), {}));
        QCOMPARE(takeEvents().value(1), QStringLiteral("upload_ failed_info Image data is nil."));
        QCOMPARE(standIn.log(QStringLiteral("/3/image")).size(), 0);
    }

    // An expired host is refreshed once, however many uploads wait for it;
    // each sends the new token, and the new tokens are stored.
    void expiredHostGetsOneRefresh()
    {
        auto host = storedHost(expire);
        const QString oldAccess = host->accessToken;
        standIn.control(QStringLiteral("hold=token"));
        auto uploader = uploaderFor(host);
        auto second = uploaderFor(host); // another cache of the same host
        QVERIFY(ImgurUploader::isRefreshing(*host));
        auto delegate = std::make_shared<test::RecordingDelegate>();
        uploader->setDelegate(delegate);
        uploader->uploadImage(pngItem());
        QTest::qWait(50);
        QCOMPARE(delegate->outcomes(), 0); // waiting, not sent with the old token
        standIn.control(QStringLiteral("release=token"));
        QVERIFY(QTest::qWaitFor([&] { return delegate->outcomes() > 0; }, 30000));
        QCOMPARE(delegate->links.size(), 1);

        QCOMPARE(standIn.log(QStringLiteral("/oauth2/token")).size(), 2); // the fixture's grant and one refresh
        const QString newAccess = standIn.accessToken();
        QVERIFY(newAccess != oldAccess);
        QCOMPARE(QString::fromStdString(standIn.log(QStringLiteral("/3/image")).value(0)["authorization"]),
                 QStringLiteral("Bearer ") + newAccess);
        QCOMPARE(host->accessToken, oldAccess); // the shared object stays as it was
        QCOMPARE(storedNow(host->id)->accessToken, newAccess);
        QVERIFY(!storedNow(host->id)->isTokenExpired());
        QCOMPARE(keyringValue(host->id, QStringLiteral("accessToken")), newAccess);
        QCOMPARE(keyringValue(host->id, QStringLiteral("refreshToken")), standIn.refreshToken());

        // A host whose token is still good is not refreshed when set.
        uploaderFor(storedNow(host->id));
        QVERIFY(!ImgurUploader::isRefreshing(*host));
    }

    void refreshFailureKeepsTokens_data()
    {
        QTest::addColumn<int>("status"); // a scripted token answer; 0: no server at all
        QTest::addColumn<QString>("body");
        QTest::newRow("no network") << 0 << "";
        QTest::newRow("503") << 503 << R"({"data":{"error":"Over capacity"},"status":503})";
        QTest::newRow("502 as HTML") << 502 << "<html>Bad gateway</html>";
    }

    void refreshFailureKeepsTokens()
    {
        QFETCH(int, status);
        QFETCH(QString, body);
        auto host = storedHost(expire);
        const QString access = host->accessToken;
        const QString refresh = host->refreshToken;
        if (status)
            standIn.script(QStringLiteral("token"), status, body);
        else
            aimAtClosedPort();
        auto uploader = uploaderFor(host);
        waitForRefresh(*host);
        QCOMPARE(storedNow(host->id)->accessToken, access);
        QCOMPARE(storedNow(host->id)->refreshToken, refresh);
        QCOMPARE(keyringValue(host->id, QStringLiteral("accessToken")), access);
        QCOMPARE(keyringValue(host->id, QStringLiteral("refreshToken")), refresh);

        // Once the service answers again, the next upload refreshes and goes out.
        standIn.control(QStringLiteral("unscript=1"));
        standIn.aim();
        QCOMPARE(test::uploadAndWait(*uploader, pngItem())->links.size(), 1);
        QCOMPARE(storedNow(host->id)->accessToken, standIn.accessToken());
    }

    // The token endpoint's refusal ends the authorisation, also in the store.
    void refusedRefreshResetsAndStores()
    {
        auto host = storedHost([](ImgurImageHost &h) {
            expire(h);
            h.refreshToken = QStringLiteral("revoked");
            h.selectedAlbumId = QStringLiteral("a1");
        });
        auto uploader = uploaderFor(host);
        waitForRefresh(*host);
        const auto stored = storedNow(host->id);
        QVERIFY(stored->accessToken.isEmpty() && stored->refreshToken.isEmpty() && stored->selectedAlbumId.isEmpty());
        QCOMPARE(stored->imgurClientSecret, test::ImgurStandIn::clientSecret); // the application key stays
        QVERIFY(keyringValue(host->id, QStringLiteral("accessToken")).isEmpty());
        QVERIFY(keyringValue(host->id, QStringLiteral("refreshToken")).isEmpty());

        // An upload now fails as a host to authorise again, without sending an empty token.
        auto delegate = test::uploadAndWait(*uploader, pngItem());
        QCOMPARE(delegate->errors, QList<ErrorValue> {UploadError::imgurInvalidToken()});
        QCOMPARE(standIn.log(QStringLiteral("/3/image")).size(), 0);
    }

    // A refusal of a refresh token that the stored host no longer holds
    // (authorised anew meanwhile) keeps the stored account and uses it.
    void refusedStaleRefreshTokenKeepsTheNewerAccount()
    {
        auto current = storedHost();
        auto stale = std::static_pointer_cast<ImgurImageHost>(current->clone());
        stale->refreshToken = QStringLiteral("replaced");
        expire(*stale);
        auto uploader = uploaderFor(stale);
        waitForRefresh(*stale);
        QCOMPARE(storedNow(current->id)->accessToken, current->accessToken);
        QCOMPARE(keyringValue(current->id, QStringLiteral("refreshToken")), current->refreshToken);
        auto delegate = test::uploadAndWait(*uploader, pngItem());
        QCOMPARE(delegate->links.size(), 1);
        QCOMPARE(QString::fromStdString(standIn.log(QStringLiteral("/3/image")).value(0)["authorization"]),
                 QStringLiteral("Bearer ") + current->accessToken);
    }

    // A 403 for the old token that lands while a refresh runs leaves the
    // account to the refresh, whose new tokens are then stored.
    void refusedUploadDoesNotUndoARefresh()
    {
        auto host = storedHost();
        // The upload goes out with the still valid token and is held there.
        standIn.control(QStringLiteral("hold=upload"));
        standIn.script(QStringLiteral("upload"), 403,
                       R"({"data":{"error":"The access token provided is invalid."},"status":403})");
        auto uploading = uploaderFor(host);
        auto delegate = std::make_shared<test::RecordingDelegate>();
        uploading->setDelegate(delegate);
        uploading->uploadImage(pngItem());

        // Meanwhile the host, set again once expired, is being refreshed.
        standIn.control(QStringLiteral("hold=token"));
        expire(*host);
        auto refreshing = uploaderFor(host);
        QVERIFY(ImgurUploader::isRefreshing(*host));

        standIn.control(QStringLiteral("release=upload"));
        QVERIFY(QTest::qWaitFor([&] { return delegate->outcomes() > 0; }, 30000));
        QCOMPARE(delegate->errors, QList<ErrorValue> {UploadError::imgurInvalidToken()});
        standIn.control(QStringLiteral("release=token"));
        waitForRefresh(*host);
        const QString fresh = standIn.accessToken();
        QCOMPARE(storedNow(host->id)->accessToken, fresh);
        QCOMPARE(keyringValue(host->id, QStringLiteral("accessToken")), fresh);
    }

    // Without a refresh, the 403 resets the host only while the refused token is still its own.
    void refusedUploadOfAnOldToken()
    {
        auto host = storedHost();
        auto old = std::static_pointer_cast<ImgurImageHost>(host->clone());
        old->accessToken = QStringLiteral("replaced-long-ago");
        standIn.script(QStringLiteral("upload"), 403, R"({"data":{"error":"Invalid"},"status":403})");
        auto delegate = test::uploadAndWait(*uploaderFor(old), pngItem());
        QCOMPARE(delegate->errors, QList<ErrorValue> {UploadError::imgurInvalidToken()});
        QCOMPARE(storedNow(host->id)->accessToken, host->accessToken);
        QVERIFY(!host->accessToken.isEmpty());
    }
};

QTEST_GUILESS_MAIN(ImgurUploaderTest)
#include "tst_imguruploader.moc"
