#include "MemoryCredentialStore.h"
#include "accounts/keyserver/SecretKeyHelper.h"
#include "model/settings/CredentialStorage.h"
#include "model/settings/ServiceSettings.h"
#include "platform/AppConfig.h"
#include "platform/CredentialStore.h"
#include "platform/HttpClient.h"
#include "platform/Log.h"
#include "support/GA.h"

#include "LoopbackServer.h"
#include "UploadTestSupport.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QSemaphore>
#include <QTest>
#include <QUuid>

using namespace lumo;

namespace {

const QString CommonKey = QStringLiteral("CommonKeyOfThirtyTwoCharacters00");
constexpr int WaitMs = 20000;

// Waits for one outcome that arrives on the HTTP client's thread.
template<class T> struct Outcome
{
    QSemaphore done;
    QMutex mutex;
    T value {};
    void set(T v)
    {
        {
            QMutexLocker lock(&mutex);
            value = std::move(v);
        }
        done.release();
    }
    bool wait() { return done.tryAcquire(1, WaitMs); }
};

} // namespace

class TestSecretKeyHelper : public QObject
{
    Q_OBJECT

    test::LoopbackServer server {QStringLiteral("keyserver.py"), {QStringLiteral("--common-key"), CommonKey}};
    QMutex eventsMutex;
    QList<GA::Event> events;
    QSemaphore eventArrived;

    QList<GA::Event> takeEvents()
    {
        QMutexLocker lock(&eventsMutex);
        return std::exchange(events, {});
    }
    bool waitForEvents(int count) { return eventArrived.tryAcquire(count, WaitMs); }

    // A synchronous helper request to the stand-in's control endpoints.
    QByteArray control(const QString &path, const QByteArray &body = {})
    {
        HttpRequest request;
        request.url = server.baseUrl() + path;
        if (!body.isEmpty())
            request.body = body;
        return test::syncRequest(body.isEmpty() ? HttpClient::Method::Get : HttpClient::Method::Post,
                                 std::move(request))
            .body;
    }
    void nextFault(const char *fault)
    {
        control(QStringLiteral("/__next"), QByteArray("{\"fault\": \"") + fault + "\"}");
    }
    QJsonArray serverLog() { return QJsonDocument::fromJson(control(QStringLiteral("/__log"))).array(); }
    int registrations()
    {
        int n = 0;
        for (const auto &entry : serverLog())
            n += entry.toObject().value(QStringLiteral("path")).toString() == u"/Lumo/key/v1/set";
        return n;
    }

    SecretKeyPtr key;

    // A registered identity, as after a first successful run.
    void registerKey()
    {
        SecretKeyHelper::setSecretKey(false);
        QVERIFY(waitForEvents(1));
        QCOMPARE(takeEvents().first().label, QStringLiteral("set"));
        QVERIFY(key->isValid());
    }

    // Captured lines carry a time and a level in front.
    static bool logged(const QStringList &lines, const QString &text)
    {
        return std::any_of(lines.begin(), lines.end(), [&](const QString &line) { return line.endsWith(text); });
    }

    void verifyNoSecretInLog()
    {
        const QStringList lines = log::takeCapturedLines();
        for (const QString &line : lines) {
            QVERIFY2(!line.contains(key->clientKey()), qPrintable(line));
            if (!key->serverKey().isEmpty())
                QVERIFY2(!line.contains(key->serverKey()), qPrintable(line));
            QVERIFY2(!line.contains(QStringLiteral("weibo-cookie-value")), qPrintable(line));
            QVERIFY2(!line.contains(QStringLiteral("client-secret")), qPrintable(line));
        }
    }

private Q_SLOTS:
    void initTestCase()
    {
        log::install();
        QVERIFY(server.start());
        // The client sees a real-looking address; the test hooks aim it at the stand-in.
        HttpClient::setTestHooks({{QStringLiteral("keys.lumo.test:80:127.0.0.1:%1").arg(server.port())}, {}});
        CredentialStore::setShared(std::make_shared<MemoryCredentialStore>());
        GA::setTestSink([this](const GA::Event &event) {
            {
                QMutexLocker lock(&eventsMutex);
                events.append(event);
            }
            eventArrived.release();
        });
    }

    void init()
    {
        AppConfig::set(settings::KeyServerBaseUrlKey, QStringLiteral("http://keys.lumo.test"));
        AppConfig::set(settings::KeyServerCommonKeyKey, CommonKey);
        key = std::make_shared<SecretKey>(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
        SecretKeyHelper::setCurrentSecretKeyForTesting(key);
        eventArrived.tryAcquire(eventArrived.available());
        takeEvents();
        log::takeCapturedLines();
    }

    void cleanup() { verifyNoSecretInLog(); }

    void registration()
    {
        const QString clientKey = key->clientKey();
        SecretKeyHelper::setSecretKey(false);
        QVERIFY(SecretKeyHelper::isSettingSecretKey());
        SecretKeyHelper::setSecretKey(false); // dropped while the first is on its way
        QVERIFY(waitForEvents(1));
        QCOMPARE(takeEvents(), (QList<GA::Event> {{"api", "secret_key", "set", {}}}));
        QVERIFY(!SecretKeyHelper::isSettingSecretKey());

        const QJsonObject entry = serverLog().last().toObject();
        QCOMPARE(registrations(), 1);
        QCOMPARE(entry.value(QStringLiteral("id")).toString(), key->id()); // the server could read the request
        QCOMPARE(entry.value(QStringLiteral("clientKey")).toString(), clientKey);
        QCOMPARE(key->serverKey(), entry.value(QStringLiteral("serverKey")).toString());
        QVERIFY(logged(log::takeCapturedLines(), QStringLiteral("Set new secret key.")));

        // Complete and not renewed: nothing happens.
        SecretKeyHelper::setSecretKey(false);
        QVERIFY(!SecretKeyHelper::isSettingSecretKey());
        QCOMPARE(registrations(), 1);
        QVERIFY(takeEvents().isEmpty());

        // A renewal makes a new client key and registers it.
        SecretKeyHelper::setSecretKey(true);
        QVERIFY(key->clientKey() != clientKey);
        QVERIFY(waitForEvents(1));
        QCOMPARE(serverLog().last().toObject().value(QStringLiteral("clientKey")).toString(), key->clientKey());
    }

    void registrationWithoutIdentifier()
    {
        key = std::make_shared<SecretKey>();
        SecretKeyHelper::setCurrentSecretKeyForTesting(key);
        const int before = registrations();
        SecretKeyHelper::setSecretKey(true);
        QCOMPARE(key->clientKey().size(), 32);
        QVERIFY(!SecretKeyHelper::isSettingSecretKey());
        QCOMPARE(registrations(), before);
        QVERIFY(takeEvents().isEmpty());
    }

    void registrationFailures_data()
    {
        QTest::addColumn<QByteArray>("fault");
        QTest::addColumn<bool>("wrongCommonKey");
        QTest::newRow("answer under another key") << QByteArray("wrong_key") << false;
        QTest::newRow("answer not Base64") << QByteArray("bad_base64") << false;
        QTest::newRow("server error") << QByteArray("server_error") << false;
        QTest::newRow("not JSON") << QByteArray("non_json") << false;
        QTest::newRow("common key not the server's") << QByteArray() << true;
    }
    void registrationFailures()
    {
        QFETCH(QByteArray, fault);
        QFETCH(bool, wrongCommonKey);
        if (!fault.isEmpty())
            nextFault(fault.constData());
        if (wrongCommonKey)
            AppConfig::set(settings::KeyServerCommonKeyKey, QStringLiteral("NotTheServersCommonKeyAtAll00000"));
        SecretKeyHelper::setSecretKey(false);
        QVERIFY(waitForEvents(1));
        QCOMPARE(takeEvents(), (QList<GA::Event> {{"api", "secret_key", "set_failed", {}}}));
        QVERIFY(key->serverKey().isEmpty());
        QVERIFY(!SecretKeyHelper::isSettingSecretKey());
    }

    void authenticatedAnswers()
    {
        registerKey();
        Outcome<std::optional<std::pair<QString, double>>> cookie;
        SecretKeyHelper::generateCookie([&](auto value) { cookie.set(value); });
        QVERIFY(cookie.wait());
        QCOMPARE(cookie.value, (std::pair<QString, double>(QStringLiteral("SUB=weibo-cookie-value"), 1999999999.5)));

        Outcome<std::optional<std::pair<QString, QString>>> imgur, flickr;
        SecretKeyHelper::getAppKey(SecretKeyHelper::AppServer::imgur, [&](auto value) { imgur.set(value); });
        SecretKeyHelper::getAppKey(SecretKeyHelper::AppServer::flickr, [&](auto value) { flickr.set(value); });
        QVERIFY(imgur.wait() && flickr.wait());
        QCOMPARE(imgur.value, (std::pair<QString, QString>("imgur-client-id", "imgur-client-secret")));
        QCOMPARE(flickr.value, (std::pair<QString, QString>("flickr-api-key", "flickr-secret")));

        Outcome<std::optional<QStringList>> hosts;
        SecretKeyHelper::getQiniuUploadHostList([&](auto value) { hosts.set(value); });
        QVERIFY(hosts.wait());
        QCOMPARE(hosts.value, (QStringList {"https://up-a.example.test/", "https://up-b.example.test/"}));

        QVERIFY(waitForEvents(4));
        QList<GA::Event> got = takeEvents();
        std::sort(got.begin(), got.end(), [](const auto &a, const auto &b) { return a.event < b.event; });
        QCOMPARE(got,
                 (QList<GA::Event> {{"api", "flickr", "get_app_key", {}},
                                    {"api", "imgur", "get_app_key", {}},
                                    {"api", "qiniu", "get_host", {}},
                                    {"api", "weibo", "get_cookie", {}}}));
        const QStringList lines = log::takeCapturedLines();
        QVERIFY(logged(lines, QStringLiteral("Set new Weibo cookie: ") + key->id()));
        QVERIFY(logged(lines, QStringLiteral("Got qiniu host list: 2")));
        QVERIFY(logged(lines, QStringLiteral("Get new app key for imgur.")));

        // "state" is looked at only when the answer fails.
        nextFault("invalid_state");
        SecretKeyHelper::generateCookie([&](auto value) { cookie.set(value); });
        QVERIFY(cookie.wait());
        QVERIFY(cookie.value);
        QVERIFY(waitForEvents(1)); // the event follows the handler
    }

    void invalidSecretKeyStartsOneRegistration()
    {
        registerKey();
        const QString oldClientKey = key->clientKey();
        const int before = registrations();
        nextFault("forget"); // the server no longer knows the identity
        Outcome<std::optional<std::pair<QString, QString>>> appKey;
        SecretKeyHelper::getAppKey(SecretKeyHelper::AppServer::imgur, [&](auto value) { appKey.set(value); });
        QVERIFY(appKey.wait());
        QVERIFY(!appKey.value);
        QVERIFY(waitForEvents(2)); // the failure, then the renewed registration
        QList<GA::Event> got = takeEvents();
        QVERIFY(got.contains(GA::Event {"api", "imgur", "get_app_key_failed", {}}));
        QVERIFY(got.contains(GA::Event {"api", "secret_key", "set", {}}));
        QCOMPARE(registrations(), before + 1);
        QVERIFY(key->clientKey() != oldClientKey);
        QVERIFY(logged(log::takeCapturedLines(), QStringLiteral("Invalid secret key.")));

        // The renewed identity works again.
        SecretKeyHelper::getAppKey(SecretKeyHelper::AppServer::imgur, [&](auto value) { appKey.set(value); });
        QVERIFY(appKey.wait());
        QVERIFY(appKey.value);
        QVERIFY(waitForEvents(1));
    }

    void failedAnswers_data()
    {
        QTest::addColumn<QByteArray>("fault");
        QTest::newRow("member not Base64") << QByteArray("bad_base64");
        QTest::newRow("member under another key") << QByteArray("wrong_key");
        QTest::newRow("not JSON") << QByteArray("non_json");
        QTest::newRow("server error") << QByteArray("server_error");
        QTest::newRow("expiry as a string") << QByteArray("expire_string");
    }
    void failedAnswers()
    {
        QFETCH(QByteArray, fault);
        registerKey();
        nextFault(fault.constData());
        Outcome<std::optional<std::pair<QString, double>>> cookie;
        cookie.value = std::pair<QString, double>(); // must be replaced by none
        SecretKeyHelper::generateCookie([&](auto value) { cookie.set(value); });
        QVERIFY(cookie.wait());
        QVERIFY(!cookie.value);
        QVERIFY(waitForEvents(1));
        QCOMPARE(takeEvents(), (QList<GA::Event> {{"api", "weibo", "get_cookie_failed", {}}}));
        const QStringList lines = log::takeCapturedLines();
        QVERIFY(std::any_of(lines.begin(), lines.end(), [&](const QString &line) {
            return line.contains(QStringLiteral("Failed to get cookie: ") + key->id() + QStringLiteral(": "));
        }));
    }

    void unregisteredIdentityFailsCleanly()
    {
        // No server key yet: nothing in the answer can be decrypted.
        Outcome<std::optional<QStringList>> hosts;
        nextFault("invalid_state");
        SecretKeyHelper::getQiniuUploadHostList([&](auto value) { hosts.set(value); });
        QVERIFY(hosts.wait());
        QVERIFY(!hosts.value);
        // The state of the answer started a renewal; let it finish here.
        QVERIFY(waitForEvents(2));
        QVERIFY(takeEvents().contains(GA::Event {"api", "qiniu", "get_host_failed", {}}));
    }

    void unconfiguredServer()
    {
        AppConfig::set(settings::KeyServerBaseUrlKey, QString());
        const int before = registrations();
        Outcome<std::optional<std::pair<QString, QString>>> appKey;
        appKey.value = std::pair<QString, QString>();
        SecretKeyHelper::getAppKey(SecretKeyHelper::AppServer::flickr, [&](auto value) { appKey.set(value); });
        QVERIFY(appKey.wait());
        QVERIFY(!appKey.value);
        SecretKeyHelper::setSecretKey(false);
        QVERIFY(waitForEvents(2));
        QCOMPARE(
            takeEvents(),
            (QList<GA::Event> {{"api", "flickr", "get_app_key_failed", {}}, {"api", "secret_key", "set_failed", {}}}));
        QVERIFY(!SecretKeyHelper::isSettingSecretKey());
        AppConfig::set(settings::KeyServerBaseUrlKey, QStringLiteral("http://keys.lumo.test"));
        QCOMPARE(registrations(), before);
    }
};

QTEST_GUILESS_MAIN(TestSecretKeyHelper)
#include "tst_secretkeyhelper.moc"
