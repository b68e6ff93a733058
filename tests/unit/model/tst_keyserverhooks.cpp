#include "model/settings/KeyServerHooks.h"

#include <QtTest>

using namespace lumo;

class KeyServerHooksTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cleanup()
    {
        KeyServerHooks::setGetAppKey({});
        KeyServerHooks::setGenerateCookie({});
    }

    void unwiredRequestsFailAtOnce()
    {
        int appKeyCalls = 0, cookieCalls = 0;
        KeyServerHooks::getAppKey(KeyServerHooks::AppServer::flickr, [&](auto answer) {
            ++appKeyCalls;
            QVERIFY(!answer);
        });
        KeyServerHooks::generateCookie([&](auto answer) {
            ++cookieCalls;
            QVERIFY(!answer);
        });
        QCOMPARE(appKeyCalls, 1);
        QCOMPARE(cookieCalls, 1);
    }

    void wiredSlotsGetTheRequestAndAnswer()
    {
        KeyServerHooks::AppServer asked = KeyServerHooks::AppServer::imgur;
        KeyServerHooks::setGetAppKey([&](KeyServerHooks::AppServer server, KeyServerHooks::AppKeyHandler handler) {
            asked = server;
            handler(std::pair {QStringLiteral("id"), QStringLiteral("secret")});
        });
        KeyServerHooks::setGenerateCookie([](KeyServerHooks::CookieHandler handler) {
            handler(std::pair {QStringLiteral("SUB=1"), 42.5});
        });

        std::optional<std::pair<QString, QString>> key;
        KeyServerHooks::getAppKey(KeyServerHooks::AppServer::flickr, [&](auto answer) { key = answer; });
        QCOMPARE(asked, KeyServerHooks::AppServer::flickr);
        QVERIFY(key);
        QCOMPARE(key->first, QStringLiteral("id"));
        QCOMPARE(key->second, QStringLiteral("secret"));

        std::optional<std::pair<QString, double>> cookie;
        KeyServerHooks::generateCookie([&](auto answer) { cookie = answer; });
        QVERIFY(cookie);
        QCOMPARE(cookie->second, 42.5);
    }
};

QTEST_GUILESS_MAIN(KeyServerHooksTest)
#include "tst_keyserverhooks.moc"
