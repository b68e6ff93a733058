#include "model/hosts/FlickrImageHost.h"
#include "model/hosts/ImgurImageHost.h"
#include "model/hosts/QiniuImageHost.h"
#include "model/hosts/UpYunImageHost.h"
#include "model/hosts/WeiboImageHost.h"
#include "model/settings/CredentialStorage.h"
#include "platform/AppConfig.h"
#include "platform/CredentialStore.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QtTest>

using namespace lumo;

// A host list stored and read back through the real Secret Service: the
// secrets come back from the keyring and never stand in the archive bytes.
class HostKeyringTest : public QObject
{
    Q_OBJECT

    std::shared_ptr<SecretServiceCredentialStore> m_store;
    QList<std::pair<QString, QString>> m_items;

private Q_SLOTS:
    void initTestCase()
    {
        const QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected() || !bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets"))) {
            if (qEnvironmentVariable("LUMO_REQUIRE_SECRET_SERVICE") == "1")
                QFAIL("LUMO_REQUIRE_SECRET_SERVICE=1 but no Secret Service is on the session bus");
            QSKIP("No Secret Service on the session bus; run under "
                  "`dbus-run-session -- scripts/run-tests-in-session.sh -R hostkeyring`");
        }
        AppConfig::set(AppConfig::BundleIdentifierKey, QStringLiteral("org.lumo.tests.hostkeyring"));
        m_store = std::make_shared<SecretServiceCredentialStore>();
        CredentialStore::setShared(m_store);
        credentials::clearCache();
    }

    void cleanupTestCase()
    {
        if (!m_store)
            return;
        for (const auto &[record, field] : std::as_const(m_items))
            m_store->remove(record, field);
    }

    void hostListRoundTrip()
    {
        auto qiniu = std::make_shared<QiniuImageHost>("q");
        qiniu->secretKey = "keyring-qiniu-secret";
        auto upyun = std::make_shared<UpYunImageHost>("u");
        upyun->passwordMD5 = "keyring-upyun-md5";
        auto weibo = std::make_shared<WeiboImageHost>();
        weibo->cookieValue = "keyring-weibo-cookie";
        auto imgur = ImgurImageHost::create(false);
        imgur->appKeyInitialized = true;
        imgur->accessToken = "keyring-imgur-access";
        imgur->refreshToken = "keyring-imgur-refresh";
        imgur->imgurClientSecret = "keyring-imgur-client";
        auto flickr = FlickrImageHost::create(false);
        flickr->appKeyInitialized = true;
        flickr->appSecret = "keyring-flickr-app";
        flickr->accessToken = "keyring-flickr-access";
        flickr->accessTokenSecret = "keyring-flickr-token-secret";
        const ImageHostList hosts {qiniu, upyun, weibo, imgur, flickr};
        m_items = {{qiniu->id, "secretKey"},         {upyun->id, "passwordMD5"},  {weibo->id, "cookieValue"},
                   {imgur->id, "imgurClientSecret"}, {imgur->id, "accessToken"},  {imgur->id, "refreshToken"},
                   {flickr->id, "appSecret"},        {flickr->id, "accessToken"}, {flickr->id, "accessTokenSecret"}};

        QVariantList values;
        for (const ImageHostPtr &host : hosts)
            values.append(archiveValue(host));
        const QByteArray bytes = KeyedArchiver::archivedData(values).value_or(QByteArray());
        QVERIFY(!bytes.isEmpty());
        QVERIFY(!bytes.contains("keyring-"));

        for (const auto &[record, field] : std::as_const(m_items))
            QCOMPARE(m_store->read(record, field).status, CredentialStore::Status::Ok);

        credentials::clearCache();
        const auto root = KeyedUnarchiver::unarchive(bytes);
        QVERIFY(root);
        const QVariantList decoded = root->toList();
        QCOMPARE(decoded.size(), hosts.size());
        for (int i = 0; i < hosts.size(); ++i) {
            auto host = archivableCast<ImageHost>(decoded[i]);
            QVERIFY(host);
            QVERIFY2(host->equal(*hosts[i]), qPrintable(hosts[i]->label()));
        }
        QCOMPARE(archivableCast<WeiboImageHost>(decoded[2])->cookieValue, QStringLiteral("keyring-weibo-cookie"));
        QCOMPARE(archivableCast<FlickrImageHost>(decoded[4])->appSecret, QStringLiteral("keyring-flickr-app"));
    }
};

QTEST_GUILESS_MAIN(HostKeyringTest)
#include "tst_hostkeyring.moc"
