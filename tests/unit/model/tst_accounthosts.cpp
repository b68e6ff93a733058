#include "MemoryCredentialStore.h"
#include "MemoryCredentials.h"
#include "RawArchiveRecord.h"

#include "model/hosts/BuiltInAppKeys.h"
#include "model/hosts/FlickrImageHost.h"
#include "model/hosts/ImageNamed.h"
#include "model/hosts/ImgurImageHost.h"
#include "model/hosts/WeiboImageHost.h"
#include "model/settings/KeyServerHooks.h"
#include "model/settings/ServiceSettings.h"
#include "platform/AppConfig.h"

#include <QDateTime>
#include <QtTest>

using namespace lumo;
using lumo::test::RawArchiveRecord;

namespace {

const QString ImgurTable
    = QStringLiteral("0123456789abcde:") + QString(40, 'a') + QStringLiteral(" 1123456789abcde:") + QString(40, 'b');
const QString FlickrTable = QString(32, '1') + QStringLiteral(":") + QString(16, 'a') + QStringLiteral(",")
    + QString(32, '2') + QStringLiteral(":") + QString(16, 'b');

double now()
{
    return QDateTime::currentMSecsSinceEpoch() / 1000.0;
}

// A stand-in key server whose answer the test chooses; counts the requests.
struct FakeKeyServer
{
    int appKeyRequests = 0;
    int cookieRequests = 0;
    QList<KeyServerHooks::AppServer> servers;
    std::optional<std::pair<QString, QString>> appKey;
    std::optional<std::pair<QString, double>> cookie;
    // Handlers kept for answering later, as the real client does.
    QList<KeyServerHooks::AppKeyHandler> heldAppKeyHandlers;
    bool hold = false;

    void install()
    {
        KeyServerHooks::setGetAppKey([this](KeyServerHooks::AppServer server, KeyServerHooks::AppKeyHandler handler) {
            ++appKeyRequests;
            servers << server;
            if (hold)
                heldAppKeyHandlers << handler;
            else
                handler(appKey);
        });
        KeyServerHooks::setGenerateCookie([this](KeyServerHooks::CookieHandler handler) {
            ++cookieRequests;
            handler(cookie);
        });
    }
};

} // namespace

// The Weibo, Imgur and Flickr records, albums and the account-host contract.
class AccountHostsTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<FakeKeyServer> m_server;
    std::shared_ptr<MemoryCredentialStore> m_store;

private Q_SLOTS:
    void init()
    {
        m_store = lumo::test::installMemoryCredentialStore();
        AppConfig::resetOverrides();
        AppConfig::set(settings::ImgurAppKeysKey, ImgurTable);
        AppConfig::set(settings::FlickrAppKeysKey, FlickrTable);
        m_server = std::make_unique<FakeKeyServer>();
        m_server->install();
    }
    void cleanup()
    {
        KeyServerHooks::setGetAppKey({});
        KeyServerHooks::setGenerateCookie({});
    }

    // --- Weibo ---

    void weiboCookieValidity_data()
    {
        QTest::addColumn<QString>("cookie");
        QTest::addColumn<double>("deadlineFromNow");
        QTest::addColumn<bool>("valid");
        QTest::newRow("future") << "SUB=1" << 3600.0 << true;
        QTest::newRow("past") << "SUB=1" << -1.0 << false;
        QTest::newRow("empty cookie") << "" << 3600.0 << false;
    }
    void weiboCookieValidity()
    {
        QFETCH(QString, cookie);
        QFETCH(double, deadlineFromNow);
        WeiboImageHost host;
        host.cookieValue = cookie;
        host.cookieDeadlineTimeInterval = now() + deadlineFromNow;
        QTEST(host.isCookieValid(), "valid");
        host.cookieDeadlineTimeInterval = 0;
        QVERIFY(!host.isCookieValid());
    }

    void weiboNewHostAndSharedInstance()
    {
        WeiboImageHost host;
        QCOMPARE(host.title, QStringLiteral("Default"));
        QCOMPARE(host.cookieValue, QString());
        QCOMPARE(host.cookieDeadlineTimeInterval, 0.0);
        QVERIFY(!host.logo.isNull());
        QCOMPARE(WeiboImageHost::sharedInstance().get(), WeiboImageHost::sharedInstance().get());
        QVERIFY(WeiboImageHost::sharedInstance()->id != host.id);
    }

    void weiboEqualityIgnoresTheCookie()
    {
        auto a = std::make_shared<WeiboImageHost>();
        auto b = std::static_pointer_cast<WeiboImageHost>(a->clone());
        b->cookieValue = "other";
        b->cookieDeadlineTimeInterval = 5;
        QVERIFY(a->equal(*b));
        ImageHost plain;
        plain.copyFrom(*a);
        QVERIFY(!a->equal(plain));
    }

    void weiboBuiltInDecodesLikeWeiboAndClonesToIt()
    {
        auto builtIn = RawArchiveRecord::decode<WeiboImageHost>(
            "WeiboBuiltInImageHost", {{"ID", "W"}, {"Title", "T"}, {"cookieDeadlineTimeInterval", 77.5}});
        QVERIFY(builtIn);
        QVERIFY(dynamic_cast<WeiboBuiltInImageHost *>(builtIn.get()));
        QCOMPARE(builtIn->cookieValue, QString());
        QCOMPARE(builtIn->cookieDeadlineTimeInterval, 77.5);
        builtIn->cookieValue = "c";
        auto clone = builtIn->clone();
        QCOMPARE(typeid(*clone).name(), typeid(WeiboImageHost).name());
        auto weibo = std::static_pointer_cast<WeiboImageHost>(clone);
        QCOMPARE(weibo->id, QStringLiteral("W"));
        QCOMPARE(weibo->title, QStringLiteral("T"));
        QCOMPARE(weibo->cookieValue, QStringLiteral("c"));
        QCOMPARE(weibo->cookieDeadlineTimeInterval, 77.5);

        auto bare = RawArchiveRecord::decode<WeiboImageHost>("WeiboImageHost", {{"ID", "W"}, {"Title", "T"}});
        QCOMPARE(bare->cookieValue, QString());
        QCOMPARE(bare->cookieDeadlineTimeInterval, 0.0);
    }

    void weiboGenerateCookie()
    {
        auto host = std::make_shared<WeiboImageHost>();
        m_server->cookie = std::pair {QStringLiteral("SUB=new"), now() + 100};
        std::optional<QString> got;
        int calls = 0;
        host->generateCookie([&](std::optional<QString> cookie) {
            ++calls;
            got = cookie;
        });
        QCOMPARE(calls, 1);
        QCOMPARE(got, std::optional<QString>("SUB=new"));
        QCOMPARE(host->cookieDeadlineTimeInterval, m_server->cookie->second);
        QVERIFY(host->isCookieValid());

        // A failed fetch leaves the record reset, not with its old cookie.
        m_server->cookie.reset();
        host->generateCookie([&](std::optional<QString> cookie) {
            ++calls;
            got = cookie;
        });
        QCOMPARE(calls, 2);
        QVERIFY(!got);
        QCOMPARE(host->cookieValue, QString());
        QCOMPARE(host->cookieDeadlineTimeInterval, 0.0);
        QCOMPARE(m_server->cookieRequests, 2);
    }

    // --- Imgur ---

    void imgurNewHostTakesABuiltInKeyAndFetchesOnlyWhenAsked()
    {
        auto host = ImgurImageHost::create(false);
        QCOMPARE(m_server->appKeyRequests, 0);
        QVERIFY(!host->appKeyInitialized);
        const auto table = builtInAppKeys::table(settings::ImgurAppKeysKey);
        QCOMPARE(table.size(), 2);
        QVERIFY(table.contains(std::pair {host->imgurClientId, host->imgurClientSecret}));
        QCOMPARE(host->title, QString());
        QCOMPARE(host->expireTimeInterval, 0.0);

        m_server->appKey = std::pair {QStringLiteral("server-id"), QStringLiteral("server-secret")};
        auto fetched = ImgurImageHost::create(true);
        QCOMPARE(m_server->appKeyRequests, 1);
        QCOMPARE(m_server->servers.value(0), KeyServerHooks::AppServer::imgur);
        QCOMPARE(fetched->imgurClientId, QStringLiteral("server-id"));
        QCOMPARE(fetched->imgurClientSecret, QStringLiteral("server-secret"));
        QVERIFY(fetched->appKeyInitialized);
    }

    void imgurFetchAnswerWithAnEmptyPartChangesNothing_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("secret");
        QTest::newRow("empty id") << ""
                                  << "s";
        QTest::newRow("empty secret") << "i"
                                      << "";
    }
    void imgurFetchAnswerWithAnEmptyPartChangesNothing()
    {
        QFETCH(QString, id);
        QFETCH(QString, secret);
        m_server->hold = true;
        auto host = ImgurImageHost::create(true);
        const QString idBefore = host->imgurClientId;
        m_server->heldAppKeyHandlers.takeFirst()(std::pair {id, secret});
        QCOMPARE(host->imgurClientId, idBefore);
        QVERIFY(!host->appKeyInitialized);
    }

    void imgurHostStaysAliveUntilTheKeyServerAnswers()
    {
        m_server->hold = true;
        std::weak_ptr<ImgurImageHost> weak = ImgurImageHost::create(true);
        QVERIFY(!weak.expired());
        auto handler = m_server->heldAppKeyHandlers.takeFirst();
        handler(std::pair {QStringLiteral("i"), QStringLiteral("s")});
        QCOMPARE(weak.lock()->imgurClientId, QStringLiteral("i"));
        handler = {};
        QVERIFY(weak.expired());
    }

    void imgurTokenState()
    {
        auto host = ImgurImageHost::create(false);
        QVERIFY(host->isTokenExpired());
        QVERIFY(!host->isTokenValid());
        host->expireTimeInterval = now() + 60;
        QVERIFY(!host->isTokenExpired());
        host->expireTimeInterval = now() - 1;
        host->accessToken = "t";
        QVERIFY(host->isTokenExpired());
        QVERIFY(host->isTokenValid());
    }

    void imgurEqualityAndReset()
    {
        auto host = ImgurImageHost::create(false);
        host->accessToken = "a";
        host->refreshToken = "r";
        host->expireTimeInterval = 9;
        host->username = "u";
        host->albumList = {std::make_shared<Album>("t", "1")};
        host->selectedAlbumId = "1";
        auto clone = std::static_pointer_cast<ImgurImageHost>(host->clone());
        QVERIFY(clone->equal(*host));
        QVERIFY(clone->albumList.first() != host->albumList.first());
        clone->appKeyInitialized = !host->appKeyInitialized;
        QVERIFY(clone->equal(*host));
        clone->albumList.first()->title = "other";
        QVERIFY(!clone->equal(*host));

        host->appKeyInitialized = true;
        const auto key = std::pair {host->imgurClientId, host->imgurClientSecret};
        host->reset();
        QCOMPARE(host->accessToken, QString());
        QCOMPARE(host->refreshToken, QString());
        QCOMPARE(host->expireTimeInterval, 0.0);
        QCOMPARE(host->username, QString());
        QVERIFY(host->albumList.isEmpty());
        QCOMPARE(host->selectedAlbumId, QString());
        QVERIFY(host->appKeyInitialized);
        QCOMPARE(std::pair(host->imgurClientId, host->imgurClientSecret), key);
    }

    void imgurAvatarIsFixed()
    {
        auto host = ImgurImageHost::create(false);
        ImageHostWithAuth *auth = host.get();
        QImage other(2, 2, QImage::Format_RGB32);
        auth->setAvatar(other);
        QCOMPARE(auth->avatar(), imageNamed("ImgurAvatarIcon"));
        QVERIFY(!auth->avatar().isNull());
        QCOMPARE(ImgurImageHost::LumoRedirectURL(), QStringLiteral("lumo://imgur"));
    }

    void imgurDecoding()
    {
        // Not yet initialised: decoding asks the key server again.
        auto host = RawArchiveRecord::decode<ImgurImageHost>("ImgurImageHost",
                                                             {{"ID", "I"},
                                                              {"App Key Initialized", false},
                                                              {"Imgur Client ID", "stored-id"},
                                                              {"expireTimeInterval", 12.0},
                                                              {"username", 3}});
        QVERIFY(host);
        QCOMPARE(m_server->appKeyRequests, 1);
        QCOMPARE(host->imgurClientId, QStringLiteral("stored-id"));
        QCOMPARE(host->imgurClientSecret, QString());
        QCOMPARE(host->expireTimeInterval, 12.0);
        QCOMPARE(host->username, QString());
        QVERIFY(host->albumList.isEmpty());

        auto initialised = RawArchiveRecord::decode<ImgurImageHost>(
            "ImgurImageHost", {{"ID", "I"}, {"App Key Initialized", true}, {"Imgur Client ID", "stored-id"}});
        QCOMPARE(m_server->appKeyRequests, 1);
        QVERIFY(initialised->appKeyInitialized);
    }

    void imgurFixedIdentifierGetsFreshIdentityAndBuiltInKey()
    {
        const QList<QPair<QString, QVariant>> values {{"ID", "9DF79084-BBD6-4B07-913C-5EDD09A084B1"},
                                                      {"App Key Initialized", true},
                                                      {"Imgur Client ID", "stored-id"},
                                                      {"imgurClientSecret", "stored-secret"}};
        auto first = RawArchiveRecord::decode<ImgurImageHost>("ImgurImageHost", values);
        auto second = RawArchiveRecord::decode<ImgurImageHost>("ImgurImageHost", values);
        QVERIFY(first && second);
        QVERIFY(first->id != "9DF79084-BBD6-4B07-913C-5EDD09A084B1");
        QVERIFY(first->id != second->id);
        QVERIFY(first->appKeyInitialized);
        QVERIFY(builtInAppKeys::table(settings::ImgurAppKeysKey)
                    .contains(std::pair {first->imgurClientId, first->imgurClientSecret}));

        // A successful fetch still replaces the built-in key.
        m_server->appKey = std::pair {QStringLiteral("server-id"), QStringLiteral("server-secret")};
        auto fetched = RawArchiveRecord::decode<ImgurImageHost>(
            "ImgurImageHost", {{"ID", "9DF79084-BBD6-4B07-913C-5EDD09A084B1"}, {"App Key Initialized", false}});
        QCOMPARE(fetched->imgurClientId, QStringLiteral("server-id"));
    }

    // --- Flickr ---

    void flickrNewHost()
    {
        auto host = FlickrImageHost::create(false);
        QCOMPARE(m_server->appKeyRequests, 0);
        QVERIFY(builtInAppKeys::table(settings::FlickrAppKeysKey).contains(std::pair {host->appKey, host->appSecret}));
        QVERIFY(host->avatar().isNull());
        QVERIFY(!host->isTokenValid());
        QCOMPARE(FlickrImageHost::LumoRedirectURL(), QStringLiteral("lumo://flickr"));

        m_server->appKey = std::pair {QStringLiteral("k"), QStringLiteral("s")};
        auto fetched = FlickrImageHost::create(true);
        QCOMPARE(m_server->servers.value(0), KeyServerHooks::AppServer::flickr);
        QCOMPARE(fetched->appKey, QStringLiteral("k"));
        QCOMPARE(fetched->appSecret, QStringLiteral("s"));
        QVERIFY(fetched->appKeyInitialized);
    }

    void flickrDecodingWithoutKeyTakesTheFirstEntry()
    {
        auto host = RawArchiveRecord::decode<FlickrImageHost>("FlickrImageHost", {{"ID", "F"}, {"userNSID", "n"}});
        QVERIFY(host);
        QCOMPARE(host->appKey, QString(32, '1'));
        QCOMPARE(host->appSecret, QString(16, 'a'));
        QCOMPARE(m_server->appKeyRequests, 1);
        QCOMPARE(host->userNSID, QStringLiteral("n"));
        // No stored avatar: the default one; reset then leaves none.
        QCOMPARE(host->avatar(), FlickrImageHost::defaultAvatar());
        QVERIFY(!host->avatar().isNull());
        host->reset();
        QVERIFY(host->avatar().isNull());

        // Each of the two falls back on its own.
        auto keyOnly = RawArchiveRecord::decode<FlickrImageHost>(
            "FlickrImageHost", {{"ID", "F2"}, {"App Key Initialized", true}, {"appKey", "own-key"}});
        QCOMPARE(keyOnly->appKey, QStringLiteral("own-key"));
        QCOMPARE(keyOnly->appSecret, QString(16, 'a'));
        QCOMPARE(m_server->appKeyRequests, 1);
    }

    // A keyring that cannot be read must not have the built-in secret written
    // over the secret it still holds.
    void flickrSecretOfALockedKeyringIsNotReplaced()
    {
        m_store->write("F3", "appSecret", "real-secret");
        m_store->setAvailable(false);
        auto host = RawArchiveRecord::decode<FlickrImageHost>(
            "FlickrImageHost", {{"ID", "F3"}, {"App Key Initialized", true}, {"appKey", "own-key"}});
        QCOMPARE(host->appSecret, QString());
        KeyedArchiver::archivedData(archiveValue(host));
        m_store->setAvailable(true);
        QCOMPARE(m_store->items().at({"F3", "appSecret"}), QStringLiteral("real-secret"));
    }

    void flickrEqualityAndCopy()
    {
        auto a = FlickrImageHost::create(false);
        a->accessToken = "t";
        a->accessTokenSecret = "ts";
        a->userNSID = "n";
        a->albumList = {std::make_shared<Album>("x", "1"), std::make_shared<Album>("y", "2")};
        QVERIFY(a->isTokenValid());
        auto b = std::static_pointer_cast<FlickrImageHost>(a->clone());
        QVERIFY(b->equal(*a));
        QCOMPARE(b->appKey, a->appKey);

        // Avatar, request fields and appKeyInitialized take no part.
        QImage avatar(2, 2, QImage::Format_RGB32);
        avatar.fill(Qt::blue);
        b->setAvatar(avatar);
        b->requestToken = "rt";
        b->appKeyInitialized = true;
        QVERIFY(b->equal(*a));

        // Copying from a host without avatar keeps the destination's; request fields stay.
        b->copyFrom(*a);
        QCOMPARE(b->avatar(), avatar);
        QCOMPARE(b->requestToken, QStringLiteral("rt"));
        QVERIFY(b->appKeyInitialized == a->appKeyInitialized);
        a->setAvatar(FlickrImageHost::defaultAvatar());
        b->copyFrom(*a);
        QCOMPARE(b->avatar(), FlickrImageHost::defaultAvatar());

        b->albumList = {a->albumList[1], a->albumList[0]};
        QVERIFY(!b->equal(*a));
        b->albumList = a->albumList;
        b->userNSID.clear();
        QVERIFY(!b->isTokenValid());
        QVERIFY(!b->equal(*a));

        a->reset();
        QCOMPARE(a->accessToken, QString());
        QCOMPARE(a->accessTokenSecret, QString());
        QVERIFY(a->albumList.isEmpty());
        QVERIFY(!a->appKey.isEmpty());
    }

    // --- Albums ---

    void albums()
    {
        auto flickrAlbum = RawArchiveRecord::decode<Album>("FlickrAlbum", {{"title", "T"}, {"id", 4}});
        QVERIFY(dynamic_cast<FlickrAlbum *>(flickrAlbum.get()));
        QCOMPARE(flickrAlbum->title, QStringLiteral("T"));
        QCOMPARE(flickrAlbum->id, QString());
        auto clone = flickrAlbum->clone();
        QCOMPARE(typeid(*clone).name(), typeid(Album).name());
        QVERIFY(clone->equal(*flickrAlbum));

        const AlbumList list {flickrAlbum, std::make_shared<Album>("U", "u")};
        const AlbumList copies = AlbumHelper::cloneAlbumList(list);
        QCOMPARE(typeid(*copies[0]).name(), typeid(Album).name());
        QVERIFY(AlbumHelper::isAlbumListEqual(list, copies));
        QVERIFY(!AlbumHelper::isAlbumListEqual(list, {copies[1], copies[0]}));
        QVERIFY(!AlbumHelper::isAlbumListEqual(list, {copies[0]}));
        QVERIFY(AlbumHelper::isAlbumListEqual({}, {}));
    }

    void albumListWithAForeignElementDecodesEmpty()
    {
        auto album = std::make_shared<Album>("A", "a");
        auto host = RawArchiveRecord::decode<ImgurImageHost>(
            "ImgurImageHost",
            {{"ID", "I"},
             {"App Key Initialized", true},
             {"albumList", QVariantList {archiveValue(album), QStringLiteral("not an album")}}});
        QVERIFY(host);
        QVERIFY(host->albumList.isEmpty());
    }
};

QTEST_GUILESS_MAIN(AccountHostsTest)
#include "tst_accounthosts.moc"
