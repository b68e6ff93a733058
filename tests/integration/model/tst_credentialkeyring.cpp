#include "model/settings/CredentialStorage.h"
#include "model/settings/PreferenceManager.h"
#include "platform/CredentialStore.h"
#include "platform/UserDefaults.h"

#include "TestSupport.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QTest>
#include <QUuid>

using namespace lumo;

// Credential fields against the real Secret Service (gnome-keyring in the
// test session): stored there, absent from the settings file, read back by a
// later run. Needs the D-Bus session that scripts/run-tests-in-session.sh sets up.
class TestCredentialKeyring : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        const QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected() || !bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets"))) {
            if (qEnvironmentVariable("LUMO_REQUIRE_SECRET_SERVICE") == "1")
                QFAIL("LUMO_REQUIRE_SECRET_SERVICE=1 but no Secret Service is on the session bus");
            QSKIP("No Secret Service on the session bus; run under "
                  "`dbus-run-session -- scripts/run-tests-in-session.sh -R credentialkeyring`");
        }
        CredentialStore::setShared(std::make_shared<SecretServiceCredentialStore>());
        credentials::clearCache();
    }

    // The settings store's identity record: the keys go to the keyring, the
    // settings file keeps only the identifier.
    void identityRoundTripThroughTheKeyring()
    {
        const QString path = test::testHome() + QStringLiteral("/keyring-settings.plist");
        QFile::remove(path);
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        auto key = std::make_shared<SecretKey>(id);
        key->setServerKey(QStringLiteral("KeyringServerKey") + QUuid::createUuid().toString(QUuid::Id128).left(16));
        {
            UserDefaults defaults(path);
            PreferenceManager store(defaults);
            store.setSecretKey(key);
            QVERIFY(defaults.synchronize());
        }
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        QVERIFY(bytes.contains(id.toUtf8()));
        QVERIFY(!bytes.contains(key->clientKey().toUtf8()));
        QVERIFY(!bytes.contains(key->serverKey().toUtf8()));

        credentials::clearCache(); // a later run knows only what the keyring holds
        UserDefaults defaults(path);
        PreferenceManager store(defaults);
        const SecretKeyPtr back = store.secretKey();
        QCOMPARE(back->id(), id);
        QCOMPARE(back->clientKey(), key->clientKey());
        QCOMPARE(back->serverKey(), key->serverKey());
        CredentialStore::shared().remove(id, SecretKey::ClientKeyField);
        CredentialStore::shared().remove(id, SecretKey::ServerKeyField);
    }
};

QTEST_GUILESS_MAIN(TestCredentialKeyring)
#include "tst_credentialkeyring.moc"
