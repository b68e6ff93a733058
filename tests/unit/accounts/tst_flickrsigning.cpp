// Flickr's OAuth 1.0a signing against the published examples, and the readers
// of Flickr's replies. The cross-check against an independent signer runs in
// tst_flickrauthorization against the stand-in.

#include "accounts/flickr/FlickrHelper.h"
#include "model/hosts/FlickrImageHost.h"
#include "model/settings/ServiceSettings.h"
#include "platform/AppConfig.h"

#include <QRegularExpression>
#include <QUrlQuery>
#include <QtTest>

using namespace lumo;
using Stamp = FlickrHelper::OAuthStamp;

namespace {

std::shared_ptr<FlickrImageHost> makeHost()
{
    auto host = FlickrImageHost::create(false);
    host->appKey = QStringLiteral("ck");
    host->appSecret = QStringLiteral("cs");
    host->requestToken = QStringLiteral("rt");
    host->requestTokenSecret = QStringLiteral("rts");
    host->requestVerifier = QStringLiteral("rv");
    host->accessToken = QStringLiteral("at");
    host->accessTokenSecret = QStringLiteral("ats");
    host->selectedAlbumId = QStringLiteral("72157");
    return host;
}

// The name="value" entries of an Authorization header, in header order.
QList<QPair<QString, QString>> headerEntries(const QString &header)
{
    QList<QPair<QString, QString>> entries;
    static const QRegularExpression entry(QStringLiteral("([a-z_]+)=\"([^\"]*)\"(,|$)"));
    auto it = entry.globalMatch(header.mid(QStringLiteral("OAuth ").size()));
    while (it.hasNext()) {
        const auto match = it.next();
        entries.append({match.captured(1), match.captured(2)});
    }
    return entries;
}

} // namespace

class FlickrSigningTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        AppConfig::resetOverrides();
        AppConfig::set(settings::FlickrWebBaseUrlKey, QStringLiteral("https://www.flickr.com"));
        AppConfig::set(settings::FlickrApiBaseUrlKey, QStringLiteral("https://api.flickr.com"));
        AppConfig::set(settings::FlickrUploadBaseUrlKey, QStringLiteral("https://up.flickr.com"));
    }

    // RFC 5849 section 1.2 and OAuth Core 1.0 appendix A. The free-text
    // callback goes into the set encoded, as the helper stores it.
    void publishedSignatures_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("url");
        QTest::addColumn<OAuthParameters>("parameters");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("signature");
        QTest::newRow("RFC 5849 1.2 temporary credentials")
            << "POST"
            << "https://photos.example.net/initiate"
            << OAuthParameters {{"oauth_consumer_key", "dpf43f3p2l4k3l03"},
                                {"oauth_signature_method", "HMAC-SHA1"},
                                {"oauth_timestamp", "137131200"},
                                {"oauth_nonce", "wIjqoS"},
                                {"oauth_callback", "http%3A%2F%2Fprinter.example.com%2Fready"}}
            << "kd94hf93k423kf44&"
            << "74KNZJeDHnMBp0EMJ9ZHt%2FXKycU%3D";
        QTest::newRow("RFC 5849 1.2 protected resource") << "GET"
                                                         << "http://photos.example.net/photos"
                                                         << OAuthParameters {{"file", "vacation.jpg"},
                                                                             {"size", "original"},
                                                                             {"oauth_consumer_key", "dpf43f3p2l4k3l03"},
                                                                             {"oauth_token", "nnch734d00sl2jdk"},
                                                                             {"oauth_signature_method", "HMAC-SHA1"},
                                                                             {"oauth_timestamp", "137131202"},
                                                                             {"oauth_nonce", "chapoH"}}
                                                         << "kd94hf93k423kf44&pfkkdhi9sl3r4s00"
                                                         << "MdpQcU8iPSUjWoN%2FUDMsK2sui9I%3D";
        QTest::newRow("OAuth 1.0 appendix A.5") << "GET"
                                                << "http://photos.example.net/photos"
                                                << OAuthParameters {{"file", "vacation.jpg"},
                                                                    {"size", "original"},
                                                                    {"oauth_consumer_key", "dpf43f3p2l4k3l03"},
                                                                    {"oauth_token", "nnch734d00sl2jdk"},
                                                                    {"oauth_signature_method", "HMAC-SHA1"},
                                                                    {"oauth_timestamp", "1191242096"},
                                                                    {"oauth_nonce", "kllo9940pd9333jh"},
                                                                    {"oauth_version", "1.0"}}
                                                << "kd94hf93k423kf44&pfkkdhi9sl3r4s00"
                                                << "tR3%2BTy81lMeYAr%2FFid0kMTYa%2FWM%3D";
    }

    void publishedSignatures()
    {
        QFETCH(QString, method);
        QFETCH(QString, url);
        QFETCH(OAuthParameters, parameters);
        QFETCH(QString, key);
        QFETCH(QString, signature);
        QCOMPARE(FlickrHelper::makeSignature(*httpMethodFromRaw(method), url, parameters, key), signature);
    }

    void appendixBaseString()
    {
        const OAuthParameters parameters {{"file", "vacation.jpg"},
                                          {"size", "original"},
                                          {"oauth_consumer_key", "dpf43f3p2l4k3l03"},
                                          {"oauth_token", "nnch734d00sl2jdk"},
                                          {"oauth_signature_method", "HMAC-SHA1"},
                                          {"oauth_timestamp", "1191242096"},
                                          {"oauth_nonce", "kllo9940pd9333jh"},
                                          {"oauth_version", "1.0"}};
        QCOMPARE(FlickrHelper::signatureBaseString(HttpMethod::Get, "http://photos.example.net/photos", parameters),
                 QStringLiteral("GET&http%3A%2F%2Fphotos.example.net%2Fphotos&file%3Dvacation.jpg%26oauth_consumer_"
                                "key%3Ddpf43f3p2l4k3l03%26oauth_nonce%3Dkllo9940pd9333jh%26oauth_signature_method%"
                                "3DHMAC-SHA1%26oauth_timestamp%3D1191242096%26oauth_token%3Dnnch734d00sl2jdk%26oauth_"
                                "version%3D1.0%26size%3Doriginal"));
    }

    // The request-token request: its callback in the URL and, encoded twice,
    // in the base string; the endpoint encoded once.
    void requestTokenRequest()
    {
        auto host = makeHost();
        const Stamp stamp {QStringLiteral("abc12345"), 1500000000};
        const auto parameters = FlickrHelper::makeOAuthParameters(*host, FlickrRequestType::requestToken, stamp);
        QCOMPARE(parameters.value("oauth_callback"), QStringLiteral("lumo%3A%2F%2Fflickr"));
        QVERIFY(!parameters.contains("oauth_token"));
        QCOMPARE(FlickrHelper::signatureBaseString(HttpMethod::Get, FlickrHelper::flickrRequestTokenURL(), parameters),
                 QStringLiteral("GET&https%3A%2F%2Fwww.flickr.com%2Fservices%2Foauth%2Frequest_token&oauth_callback%"
                                "3Dlumo%253A%252F%252Fflickr%26oauth_consumer_key%3Dck%26oauth_nonce%3Dabc12345%26"
                                "oauth_signature_method%3DHMAC-SHA1%26oauth_timestamp%3D1500000000%26oauth_version%"
                                "3D1.0"));

        const QString url = FlickrHelper::makeSignedURL(*host, FlickrRequestType::requestToken, {}, stamp);
        QVERIFY(url.startsWith("https://www.flickr.com/services/oauth/request_token?"));
        QVERIFY(url.contains("oauth_callback=lumo%3A%2F%2Fflickr&"));
        const QString signature = FlickrHelper::makeSignature(HttpMethod::Get, FlickrHelper::flickrRequestTokenURL(),
                                                              parameters, QStringLiteral("cs&"));
        QVERIFY(url.endsWith("&oauth_signature=" + signature));
        QCOMPARE(QUrlQuery(QUrl(url).query()).queryItems().size(), parameters.size() + 1);
    }

    void signingKeys_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("appSecret");
        QTest::addColumn<QString>("requestTokenSecret");
        QTest::addColumn<QString>("key");
        QTest::newRow("request token") << int(FlickrRequestType::requestToken) << "cs"
                                       << "rts"
                                       << "cs&";
        QTest::newRow("request token, no consumer secret") << int(FlickrRequestType::requestToken) << ""
                                                           << ""
                                                           << "&";
        QTest::newRow("access token") << int(FlickrRequestType::exchangeAccessToken) << "cs"
                                      << "rts"
                                      << "cs&rts";
        QTest::newRow("access token, no request secret") << int(FlickrRequestType::exchangeAccessToken) << "cs"
                                                         << ""
                                                         << "cs&";
        QTest::newRow("upload") << int(FlickrRequestType::upload) << "cs"
                                << "rts"
                                << "cs&ats";
        QTest::newRow("album") << int(FlickrRequestType::addPhotoInAlbum) << "cs"
                               << "rts"
                               << "cs&ats";
    }

    void signingKeys()
    {
        QFETCH(int, type);
        QFETCH(QString, appSecret);
        QFETCH(QString, requestTokenSecret);
        QFETCH(QString, key);
        auto host = makeHost();
        host->appSecret = appSecret;
        host->requestTokenSecret = requestTokenSecret;
        QCOMPARE(FlickrHelper::signingKey(*host, FlickrRequestType(type)), key);
    }

    void nonceAndTimestamp()
    {
        const Stamp a = Stamp::now();
        const Stamp b = Stamp::now();
        static const QRegularExpression nonce(QStringLiteral("^[0-9a-z]{8}$"));
        QVERIFY(nonce.match(a.nonce).hasMatch());
        QVERIFY(nonce.match(b.nonce).hasMatch());
        QVERIFY(a.nonce != b.nonce);
        QVERIFY(qAbs(a.timestamp - QDateTime::currentSecsSinceEpoch()) <= 2);
        QCOMPARE(Stamp::at(1500000000.999).timestamp, 1500000000);
        const auto parameters
            = FlickrHelper::makeOAuthParameters(*makeHost(), FlickrRequestType::authorize, Stamp::at(12.5));
        QCOMPARE(parameters.value("oauth_timestamp"), QStringLiteral("12"));
        QCOMPARE(parameters.size(), 5);
    }

    void accessTokenAndAlbumParameters()
    {
        auto host = makeHost();
        const Stamp stamp {QStringLiteral("n0000000"), 1};
        const auto exchange = FlickrHelper::makeOAuthParameters(*host, FlickrRequestType::exchangeAccessToken, stamp);
        QCOMPARE(exchange.value("oauth_token"), QStringLiteral("rt"));
        QCOMPARE(exchange.value("oauth_verifier"), QStringLiteral("rv"));

        // Extra parameters replace OAuth ones in the query and in the signed set alike.
        const QString url = FlickrHelper::makeSignedURL(
            *host, FlickrRequestType::addPhotoInAlbum,
            {{"photo_id", "123"}, {"format", "json"}, {"oauth_nonce", "override"}}, stamp);
        QVERIFY(url.startsWith("https://api.flickr.com/services/rest?"));
        const QUrlQuery query(QUrl(url).query());
        QCOMPARE(query.queryItemValue("oauth_nonce"), QStringLiteral("override"));
        QCOMPARE(query.queryItemValue("photoset_id"), QStringLiteral("72157"));
        QCOMPARE(query.queryItemValue("method"), QStringLiteral("flickr.photosets.addPhoto"));
        QCOMPARE(query.queryItemValue("oauth_token"), QStringLiteral("at"));
        QCOMPARE(query.queryItems().last().first, QStringLiteral("oauth_signature"));
        auto signedSet = FlickrHelper::makeOAuthParameters(*host, FlickrRequestType::addPhotoInAlbum, stamp);
        signedSet.insert({{"photo_id", "123"}, {"format", "json"}, {"oauth_nonce", "override"}});
        // Signed as POST although every parameter travels in the URL.
        QVERIFY(url.endsWith(
            "oauth_signature="
            + FlickrHelper::makeSignature(HttpMethod::Post, FlickrHelper::flickrRESTURL(), signedSet, "cs&ats")));
    }

    // The header carries the six protocol parameters, the description and,
    // last, the signature over exactly those values.
    void uploadHeader()
    {
        AppConfig::set(settings::ProductPageUrlKey, QStringLiteral("https://lumo.example/"));
        auto host = makeHost();
        const Stamp stamp {QStringLiteral("n1234567"), 1600000000};
        const auto [url, headers] = FlickrHelper::makeUploadRequest(*host, FlickrRequestType::upload, stamp);
        QCOMPARE(url, QStringLiteral("https://up.flickr.com/services/upload/"));
        QCOMPARE(headers.size(), 1);
        QCOMPARE(headers.first().first, QStringLiteral("Authorization"));
        const QString header = headers.first().second;
        QVERIFY(header.startsWith("OAuth oauth_") || header.startsWith("OAuth description="));
        QVERIFY(!header.contains(", "));
        QVERIFY(!header.contains("realm"));
        const auto entries = headerEntries(header);
        QCOMPARE(entries.size(), 8);
        QCOMPARE(entries.last().first, QStringLiteral("oauth_signature"));
        OAuthParameters sent;
        for (const auto &[name, value] : entries.first(7))
            sent.insert(name, value);
        QCOMPARE(QSet<QString>(sent.keyBegin(), sent.keyEnd()),
                 (QSet<QString> {"oauth_consumer_key", "oauth_nonce", "oauth_signature_method", "oauth_timestamp",
                                 "oauth_token", "oauth_version", "description"}));
        QCOMPARE(sent.value("description"), QStringLiteral("Uploaded%20by%20Lumo%3A%20https%3A%2F%2Flumo.example%2F"));
        QCOMPARE(sent, FlickrHelper::makeOAuthParameters(*host, FlickrRequestType::upload, stamp));
        QCOMPARE(entries.last().second, FlickrHelper::makeSignature(HttpMethod::Post, url, sent, "cs&ats"));
    }

    // Every character of a description is encoded in full (RFC 3986), so the
    // base string is the one that a standard signer makes from the raw field.
    void descriptionWithReservedCharacters()
    {
        AppConfig::set(settings::ProductPageUrlKey, QStringLiteral("https://x.test/a?b=(c)&d=!*'+$,;:@[]é"));
        const auto parameters
            = FlickrHelper::makeOAuthParameters(*makeHost(), FlickrRequestType::upload, {QStringLiteral("n"), 1});
        QCOMPARE(parameters.value("description"),
                 QStringLiteral("Uploaded%20by%20Lumo%3A%20https%3A%2F%2Fx.test%2Fa%3Fb%3D%28c%29%26d%3D%21%2A%27%2B%"
                                "24%2C%3B%3A%40%5B%5D%C3%A9"));
        QCOMPARE(FlickrHelper::percentEncode("-._~AZaz09"), QStringLiteral("-._~AZaz09"));
    }

    void flickrErrors_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        QTest::newRow("error") << R"(jsonFlickrApi({"stat":"fail","code":98,"message":"Invalid auth token"}))"
                               << "98"
                               << "Invalid auth token";
        QTest::newRow("no wrapper") << R"({"stat":"fail","code":98,"message":"Invalid auth token"})" << QString()
                                    << QString();
        QTest::newRow("code as text") << R"(jsonFlickrApi({"stat":"fail","code":"98","message":"m"}))" << QString()
                                      << "m";
        QTest::newRow("ok") << R"(jsonFlickrApi({"stat":"ok"}))" << QString() << QString();
        QTest::newRow("not an object") << R"(jsonFlickrApi([1,2]))" << QString() << QString();
        QTest::newRow("broken json") << R"(jsonFlickrApi({"code":)" << QString() << QString();
        QTest::newRow("empty") << "" << QString() << QString();
    }

    void flickrErrors()
    {
        QFETCH(QString, text);
        QFETCH(QString, code);
        QFETCH(QString, message);
        const auto [gotCode, gotMessage] = FlickrHelper::parseFlickrError(text);
        QCOMPARE(gotCode.value_or(QString()), code);
        QCOMPARE(gotCode.has_value(), !code.isNull());
        QCOMPARE(gotMessage.value_or(QString()), message);
        QCOMPARE(gotMessage.has_value(), !message.isNull());
        QCOMPARE(FlickrHelper::parseFlickrError(std::nullopt),
                 (std::pair<std::optional<QString>, std::optional<QString>> {}));
    }

    void credentialsAreHidden()
    {
        const QString reply = "oauth_callback_confirmed=true&oauth_token=7215-abc&oauth_token_secret=s3cr3t&"
                              "oauth_verifier=v3r oauth_token=\"t2\"";
        const QString redacted = FlickrHelper::redactCredentials(reply);
        QVERIFY2(!redacted.contains("7215-abc") && !redacted.contains("s3cr3t") && !redacted.contains("v3r")
                     && !redacted.contains("t2"),
                 qPrintable(redacted));
        QVERIFY(redacted.contains("oauth_callback_confirmed=true"));
        QVERIFY(redacted.contains("oauth_token_secret=<hidden>"));
    }

    void userInfoAndAlbums()
    {
        QCOMPARE(FlickrHelper::parseUserInfo(
                     R"(jsonFlickrApi({"person":{"iconfarm":5,"iconserver":"4321","nsid":"1@N0"},"stat":"ok"}))"),
                 (std::optional<std::pair<QString, QString>> {{"5", "4321"}}));
        QCOMPARE(FlickrHelper::parseUserInfo(R"(jsonFlickrApi({"person":{"iconfarm":"5","iconserver":"4321"}}))"),
                 std::nullopt);
        QCOMPARE(FlickrHelper::parseUserInfo(R"(jsonFlickrApi({"stat":"fail","code":1,"message":"User not found"}))"),
                 std::nullopt);

        const AlbumList albums = FlickrHelper::parseAlbumList(
            R"(jsonFlickrApi({"photosets":{"photoset":[{"id":"1","title":{"_content":"One"}},{"id":"2"},)"
            R"({"id":3,"title":{"_content":"Three"}},{"id":"4","title":{"_content":"Four"}}]},"stat":"ok"}))");
        QCOMPARE(albums.size(), 2);
        QCOMPARE(albums[0]->id, QStringLiteral("1"));
        QCOMPARE(albums[0]->title, QStringLiteral("One"));
        QCOMPARE(albums[1]->id, QStringLiteral("4"));
        QVERIFY(FlickrHelper::parseAlbumList(R"(jsonFlickrApi({"photosets":{"photoset":{}}}))").isEmpty());
        QVERIFY(FlickrHelper::parseAlbumList(std::nullopt).isEmpty());
    }
};

QTEST_GUILESS_MAIN(FlickrSigningTest)
#include "tst_flickrsigning.moc"
