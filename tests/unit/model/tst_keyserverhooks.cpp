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
};

QTEST_GUILESS_MAIN(KeyServerHooksTest)
#include "tst_keyserverhooks.moc"
