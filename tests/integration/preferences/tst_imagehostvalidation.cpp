// Validation in the Image Host pane against the loopback stand-ins (moto's S3
// with signature checks, the UpYun stand-in), and Apply after an upload
// stored what it discovered, with the real Secret Service as the keyring.

#include "LoopbackServer.h"
#include "UploadTestSupport.h"
#include "model/Constants.h"
#include "model/UploadError.h"
#include "model/hosts/ImgurImageHost.h"
#include "model/hosts/S3ImageHost.h"
#include "model/hosts/UpYunImageHost.h"
#include "model/settings/CredentialStorage.h"
#include "model/settings/PreferenceManager.h"
#include "model/settings/ServiceSettings.h"
#include "platform/AppConfig.h"
#include "platform/CredentialStore.h"
#include "platform/HttpClient.h"
#include "platform/UserDefaults.h"
#include "preferences/imagehost/ImageHostViewController.h"
#include "support/Utilities.h"
#include "upload/RetryHelper.h"
#include "upload/services/UploaderHelper.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QtTest>

using namespace lumo;

namespace {

const QString Domain = QStringLiteral("s3.lumo.test");
const QString UrlPrefix = QStringLiteral("https://cdn.lumo.test");
const QString UpYunEndpoint = QStringLiteral("http://v0.api.upyun.com");

void typeInto(QLineEdit *edit, const QString &text)
{
    QVERIFY(edit);
    edit->setText(text);
    Q_EMIT edit->editingFinished();
}

} // namespace

class ImageHostValidationTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<test::LoopbackServer> m_moto;
    test::LoopbackServer m_upYun {QStringLiteral("upyun_server.py"),
                                  {QStringLiteral("--operator"), QStringLiteral("op:secret:pics"),
                                   QStringLiteral("--bucket"), QStringLiteral("pics")}};
    QString m_keyId;
    QString m_secret;
    QString m_readerKeyId;
    QString m_readerSecret;
    PreferenceManager &store = sharedPreferenceManager();

    void aimAtMoto()
    {
        HttpClient::setTestHooks(
            {{QStringLiteral("::127.0.0.1:%1").arg(m_moto->port())}, m_dir.filePath(QStringLiteral("ca.pem"))});
    }

    void aimAtUpYun()
    {
        HttpClient::setTestHooks({{QStringLiteral("v0.api.upyun.com:80:127.0.0.1:%1").arg(m_upYun.port())}, {}});
    }

    std::shared_ptr<S3ImageHost> s3Host(const QString &keyId, const QString &secret)
    {
        auto host = std::make_shared<S3ImageHost>(QStringLiteral("S3"));
        host->bucket = QStringLiteral("lumo-west");
        host->accessKey = keyId;
        host->secretKey = secret;
        host->urlPrefix = UrlPrefix;
        return host;
    }

    std::unique_ptr<ImageHostViewController> makePane(const ImageHostList &hosts)
    {
        store.setImageHosts(hosts);
        auto pane = std::make_unique<ImageHostViewController>();
        pane->show();
        return pane;
    }

    // Validates the selected host and waits for the shown result.
    void validate(ImageHostViewController &pane)
    {
        pane.validate();
        QVERIFY(!pane.validateButtonEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(pane.validateButtonEnabled(), 60000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        const QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected() || !bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets"))) {
            if (qEnvironmentVariable("LUMO_REQUIRE_SECRET_SERVICE") == "1")
                QFAIL("LUMO_REQUIRE_SECRET_SERVICE=1 but no Secret Service is on the session bus");
            QSKIP("No Secret Service on the session bus; run under "
                  "`dbus-run-session -- scripts/run-tests-in-session.sh -R imagehostvalidation`");
        }
        AppConfig::set(AppConfig::BundleIdentifierKey, QStringLiteral("org.lumo.tests.imagehostvalidation"));
        CredentialStore::setShared(std::make_shared<SecretServiceCredentialStore>());
        credentials::clearCache();

        QVERIFY(m_dir.isValid());
        const QString credentialsFile = m_dir.filePath(QStringLiteral("credentials.json"));
        m_moto = std::make_unique<test::LoopbackServer>(QStringLiteral("moto_s3.py"),
                                                        QStringList {"--tls", m_dir.path(), "--credentials",
                                                                     credentialsFile, "--domain", Domain, "--bucket",
                                                                     "lumo-west:eu-west-2"});
        QVERIFY(m_moto->start());
        QVERIFY(m_upYun.start());
        QFile file(credentialsFile);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QJsonObject keys = QJsonDocument::fromJson(file.readAll()).object();
        m_keyId = keys["uploader"][0].toString();
        m_secret = keys["uploader"][1].toString();
        m_readerKeyId = keys["reader"][0].toString();
        m_readerSecret = keys["reader"][1].toString();
        QVERIFY(!m_keyId.isEmpty() && !m_readerSecret.isEmpty());

        AppConfig::set(settings::S3ServiceDomainKey, Domain);
        AppConfig::set(settings::UpYunRestEndpointKey, UpYunEndpoint);
        // The retries of a region discovery run at once.
        sharedUploadRetry().setWait(
            [](double, std::function<void()> closure) { Utilities::delay(0, std::move(closure)); });
    }

    void cleanupTestCase()
    {
        sharedUploadRetry().setWait({});
        HttpClient::setTestHooks({});
    }

    void s3Results_data()
    {
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("isError");
        QTest::newRow("passed") << "uploader"
                                << "Passed" << false;
        QTest::newRow("unknown key id") << "unknown"
                                        << "Invalid access key." << true;
        QTest::newRow("read-only key") << "reader"
                                       << "No Permission." << true;
        QTest::newRow("wrong secret: not recognised") << "wrong-secret"
                                                      << "Failed" << true;
    }
    void s3Results()
    {
        QFETCH(QString, keys);
        QFETCH(QString, text);
        QFETCH(bool, isError);
        aimAtMoto();
        auto host = keys == "reader" ? s3Host(m_readerKeyId, m_readerSecret) : s3Host(m_keyId, m_secret);
        if (keys == "unknown")
            host->accessKey = QStringLiteral("AKIAUNKNOWN000000000");
        if (keys == "wrong-secret")
            host->secretKey = QStringLiteral("not-the-secret");
        auto pane = makePane({host});
        validate(*pane);
        QCOMPARE(pane->validateResultText(), text);
        QCOMPARE(pane->validateResultIsError(), isError);
        if (!isError) {
            QVERIFY2(pane->validateResultLink().startsWith(UrlPrefix + "/"), qPrintable(pane->validateResultLink()));
            QVERIFY(pane->validateResultLink().endsWith(QStringLiteral("Validate.jpg")));
        } else {
            QVERIFY(pane->validateResultLink().isEmpty());
        }
        // The test ran on a copy: the working copy is as it was.
        QVERIFY(std::static_pointer_cast<S3ImageHost>(pane->hosts().at(0))->region.isEmpty());
    }

    // The values as typed are what is validated, before any Apply.
    void upYunValidatesTypedValues()
    {
        aimAtUpYun();
        auto host = std::make_shared<UpYunImageHost>(QStringLiteral("UpYun"));
        host->bucket = QStringLiteral("pics");
        host->operatorName = QStringLiteral("op");
        host->urlPrefix = QStringLiteral("http://pics.example");
        auto pane = makePane({host});
        typeInto(pane->fieldOfEditor("password"), QStringLiteral("wrong"));
        validate(*pane);
        QCOMPARE(pane->validateResultText(), UploadError::upYunAuthorizationFailed().localizedDescription());
        QVERIFY(pane->validateResultIsError());

        typeInto(pane->fieldOfEditor("password"), QStringLiteral("secret"));
        validate(*pane);
        QCOMPARE(pane->validateResultText(), QStringLiteral("Passed"));
        QVERIFY(pane->validateResultLink().startsWith(QStringLiteral("http://pics.example/")));
        QVERIFY(store.imageHosts().at(0)->equal(*host)); // nothing applied
    }

    void selectionChangeDropsLateReport()
    {
        aimAtUpYun();
        auto host = std::make_shared<UpYunImageHost>(QStringLiteral("UpYun"));
        host->bucket = QStringLiteral("pics");
        host->operatorName = QStringLiteral("op");
        host->passwordMD5 = md5String(QStringLiteral("secret"));
        auto pane = makePane({host, std::make_shared<UpYunImageHost>(QStringLiteral("Other"))});
        bool reported = false;
        connect(pane.get(), &ImageHostViewController::validationFinished, this, [&] { reported = true; });
        pane->validate();
        QVERIFY(!pane->validateButtonEnabled());
        pane->selectImageHostOfIndex(1);
        QVERIFY(pane->validateButtonEnabled());
        // The upload still finishes at the stand-in; its report is dropped.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                HttpRequest request;
                request.url = m_upYun.baseUrl() + QStringLiteral("/__log");
                const HttpResult result = test::syncRequest(HttpClient::Method::Get, std::move(request));
                return result.body.contains("PUT") && result.body.contains("Validate");
            }(),
            30000);
        QTest::qWait(200);
        QVERIFY(!reported);
        QVERIFY(pane->validateResultText().isEmpty());
    }

    // Apply keeps what an upload stored while the pane was open: a region
    // that the S3 uploader discovered and an account reset, in the settings
    // file and in the keyring.
    void applyKeepsDiscoveredValues()
    {
        aimAtMoto();
        auto s3 = s3Host(m_keyId, m_secret);
        auto imgur = ImgurImageHost::create(false);
        imgur->title = QStringLiteral("Imgur");
        imgur->accessToken = QStringLiteral("token-before");
        imgur->refreshToken = QStringLiteral("refresh-before");
        auto pane = makePane({s3, imgur});

        // An upload of the stored host finds the bucket's region and stores it.
        UploaderPtr uploader = sharedUploaderHelper().uploaderForImageHost(store.imageHosts().at(0));
        QVERIFY(uploader);
        QTRY_COMPARE_WITH_TIMEOUT(std::static_pointer_cast<S3ImageHost>(store.imageHosts().at(0))->region,
                                  QStringLiteral("eu-west-2"), 60000);
        // The account was reset after a rejected upload.
        QVERIFY(store.modifyImageHost(imgur->id,
                                      [](ImageHost &stored) { dynamic_cast<ImgurImageHost &>(stored).reset(); }));

        // An unrelated edit, applied.
        pane->selectImageHostOfIndex(0);
        typeInto(pane->fieldOfEditor("urlPrefix"), QStringLiteral("https://img.lumo.test"));
        pane->applyImageHostChange();

        QVERIFY(store.userDefaults.synchronize());
        credentials::clearCache();
        UserDefaults reread(store.userDefaults.filePath());
        PreferenceManager fromDisk(reread);
        const ImageHostList stored = fromDisk.imageHosts();
        QCOMPARE(stored.size(), 2);
        auto storedS3 = std::static_pointer_cast<S3ImageHost>(stored.at(0));
        QCOMPARE(storedS3->region, QStringLiteral("eu-west-2"));
        QCOMPARE(storedS3->urlPrefix, QStringLiteral("https://img.lumo.test"));
        QCOMPARE(storedS3->secretKey, m_secret); // from the keyring
        auto storedImgur = std::static_pointer_cast<ImgurImageHost>(stored.at(1));
        QVERIFY(!storedImgur->isTokenValid());
        QVERIFY(storedImgur->refreshToken.isEmpty());
        const auto item = CredentialStore::shared().read(imgur->id, QStringLiteral("accessToken"));
        QVERIFY(item.status != CredentialStore::Status::Ok || item.value.isEmpty());
        // The pane shows what was stored.
        QCOMPARE(std::static_pointer_cast<S3ImageHost>(pane->hosts().at(0))->region, QStringLiteral("eu-west-2"));
        QVERIFY(!std::static_pointer_cast<ImgurImageHost>(pane->hosts().at(1))->isTokenValid());
    }
};

QTEST_MAIN(ImageHostValidationTest)
#include "tst_imagehostvalidation.moc"
