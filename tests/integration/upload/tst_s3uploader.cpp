// The S3 uploader and its signed requests against moto's S3 with IAM signature
// checks on (tests/servers/moto_s3.py): a wrong canonical request, scope or
// key derivation makes every upload here fail.

#include "ImageFixtures.h"
#include "LoopbackServer.h"
#include "MemoryCredentialStore.h"
#include "MemoryCredentials.h"
#include "UploadTestSupport.h"
#include "model/Constants.h"
#include "model/hosts/QiniuImageHost.h"
#include "model/hosts/S3ImageHost.h"
#include "model/items/FilenameType.h"
#include "model/items/ValidateImageHelper.h"
#include "model/settings/PreferenceManager.h"
#include "model/settings/ServiceSettings.h"
#include "platform/AppConfig.h"
#include "platform/MainQueue.h"
#include "support/GA.h"
#include "support/Utilities.h"
#include "upload/RetryHelper.h"
#include "upload/s3/S3Helper.h"
#include "upload/s3/S3Uploader.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QTemporaryDir>
#include <QtTest>

#include <future>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace lumo;

namespace {

const QString Domain = QStringLiteral("s3.lumo.test");
const QString UrlPrefix = QStringLiteral("https://cdn.lumo.test");

struct Keys
{
    QString id;
    QString secret;
};

ImageHelperPtr makeItem(const QString &title, const QByteArray &bytes)
{
    return test::imageItem(title, bytes);
}

// A loopback port that nothing listens on: bound, never listened, closed.
quint16 closedPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

QByteArray png(int seed)
{
    return test::encodedImage(test::gradientPicture(16 + seed, 12), "png");
}

} // namespace

Q_DECLARE_METATYPE(lumo::ErrorValue)

class S3UploaderTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<test::LoopbackServer> m_server;
    Keys m_uploader;
    Keys m_reader;
    QMutex m_eventsMutex;
    QList<GA::Event> m_events;
    QMutex m_waitsMutex;
    QList<double> m_waits;
    QList<std::function<void()>> m_heldRetries;
    bool m_holdRetries = false;

    HttpClient::TestHooks hooks(quint16 port) const
    {
        return {{QStringLiteral("::127.0.0.1:%1").arg(port)}, m_dir.filePath(QStringLiteral("ca.pem"))};
    }

    HttpResult control(HttpClient::Method method, const QString &path, const QByteArray &body = {})
    {
        HttpRequest request;
        request.url = QStringLiteral("https://127.0.0.1:%1%2").arg(m_server->port()).arg(path);
        if (method == HttpClient::Method::Post)
            request.body = body;
        return test::syncRequest(method, std::move(request));
    }

    void injectFaults(const QJsonArray &faults)
    {
        QCOMPARE(control(HttpClient::Method::Post, "/__faults", QJsonDocument(faults).toJson()).statusCode, 200);
    }

    QJsonObject storedObject(const QString &bucket, const QString &key)
    {
        const HttpResult result = control(HttpClient::Method::Get,
                                          QStringLiteral("/__object?bucket=%1&key=%2")
                                              .arg(bucket, QString::fromLatin1(QUrl::toPercentEncoding(key))));
        return result.statusCode == 200 ? QJsonDocument::fromJson(result.body).object() : QJsonObject();
    }

    // The S3 requests the server saw for one object path.
    QJsonArray requestsFor(const QString &path)
    {
        QJsonArray matching;
        for (const QJsonValue &entry : QJsonDocument::fromJson(control(HttpClient::Method::Get, "/__log").body).array())
            if (entry[QStringLiteral("path")].toString() == path)
                matching.append(entry);
        return matching;
    }

    // "<acl or none> <status>" of each PUT the server saw for one object path.
    QStringList putsFor(const QString &path)
    {
        QStringList puts;
        for (const QJsonValue &entry : requestsFor(path))
            if (entry["method"] == "PUT")
                puts << entry["acl"].toString("none") + " " + QString::number(entry["status"].toInt());
        return puts;
    }

    // Region discoveries so far: PUTs of the validation image under a UUID name.
    int discoveryCount()
    {
        static const QRegularExpression discoveryPath(QStringLiteral("^/[0-9A-F-]{36}$"));
        int count = 0;
        for (const QJsonValue &entry : QJsonDocument::fromJson(control(HttpClient::Method::Get, "/__log").body).array())
            count += entry["method"] == "PUT" && discoveryPath.match(entry["path"].toString()).hasMatch();
        return count;
    }

    static QString regionOf(const ImageHostPtr &host)
    {
        auto s3 = std::dynamic_pointer_cast<S3ImageHost>(host);
        return s3 ? s3->region : QStringLiteral("<not an S3 host>");
    }

    std::shared_ptr<S3ImageHost> makeHost(const QString &bucket, const QString &region, const Keys &keys)
    {
        auto host = std::make_shared<S3ImageHost>(QStringLiteral("S3"));
        host->bucket = bucket;
        host->region = region;
        host->accessKey = keys.id;
        host->secretKey = keys.secret;
        host->urlPrefix = UrlPrefix;
        host->filenameType = FilenameType::OnlyFilename();
        return host;
    }

    std::shared_ptr<test::RecordingDelegate> upload(const std::shared_ptr<S3Uploader> &uploader,
                                                    const ImageHelperPtr &item)
    {
        return test::uploadAndWait(*uploader, item, 60000);
    }

    std::shared_ptr<S3Uploader> uploaderFor(const ImageHostPtr &host)
    {
        auto uploader = std::make_shared<S3Uploader>();
        uploader->setImageHost(host);
        return uploader;
    }

    QStringList eventLabels(const QString &category, const QString &event)
    {
        QMutexLocker lock(&m_eventsMutex);
        QStringList labels;
        for (const GA::Event &e : m_events)
            if (e.category == category && e.event == event)
                labels << e.label;
        return labels;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        test::installMemoryCredentialStore();
        // Region discovery uploads the shipped application icon.
        QVERIFY(makeValidateImageHelper()->imageData);
        const QString credentials = m_dir.filePath(QStringLiteral("credentials.json"));
        m_server = std::make_unique<test::LoopbackServer>(
            QStringLiteral("moto_s3.py"),
            QStringList {"--tls", m_dir.path(), "--credentials", credentials, "--domain", Domain, "--bucket",
                         "lumo-east:us-east-1", "--bucket", "lumo-west:eu-west-2", "--bucket",
                         "lumo-owned:eu-central-1:no-acl", "--bucket", "img.lumo-dots:eu-west-2"});
        QVERIFY(m_server->start());
        QFile file(credentials);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QJsonObject keys = QJsonDocument::fromJson(file.readAll()).object();
        m_uploader = {keys["uploader"][0].toString(), keys["uploader"][1].toString()};
        m_reader = {keys["reader"][0].toString(), keys["reader"][1].toString()};
        QVERIFY(!m_uploader.id.isEmpty() && !m_reader.secret.isEmpty());

        AppConfig::set(settings::S3ServiceDomainKey, Domain);
        HttpClient::setTestHooks(hooks(m_server->port()));
        GA::setTestSink([this](const GA::Event &event) {
            QMutexLocker lock(&m_eventsMutex);
            m_events << event;
        });
        // Waits are recorded and cut short; a test may hold them to act in between.
        sharedUploadRetry().setWait([this](double seconds, std::function<void()> closure) {
            QMutexLocker lock(&m_waitsMutex);
            m_waits << seconds;
            if (m_holdRetries)
                m_heldRetries << std::move(closure);
            else
                Utilities::delay(0, std::move(closure));
        });
    }

    void init()
    {
        QMutexLocker events(&m_eventsMutex);
        m_events.clear();
        QMutexLocker waits(&m_waitsMutex);
        m_waits.clear();
        m_heldRetries.clear();
        m_holdRetries = false;
    }

    void cleanupTestCase()
    {
        GA::setTestSink({});
        sharedUploadRetry().setWait({});
        HttpClient::setTestHooks({});
    }

    void uploadsAndReadsBack_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("keyPrefix");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("contentType");

        const QByteArray picture = png(1);
        QTest::newRow("png unchanged") << "plain.png" << picture << ""
                                       << "plain.png" << UrlPrefix + "/plain.png"
                                       << "image/png";
        QTest::newRow("bmp sent as jpeg")
            << "scan.bmp" << test::encodedImage(test::gradientPicture(20, 10), "bmp") << ""
            << "scan.jpg" << UrlPrefix + "/scan.jpg"
            << "image/jpeg";
        QTest::newRow("prefix and escaped name") << "my pic.png" << picture << "photos"
                                                 << "photos/my pic.png" << UrlPrefix + "/photos/my%20pic.png"
                                                 << "image/png";
    }
    void uploadsAndReadsBack()
    {
        QFETCH(QString, title);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, keyPrefix);
        QFETCH(QString, key);
        QFETCH(QString, link);
        QFETCH(QString, contentType);

        auto host = makeHost("lumo-west", "eu-west-2", m_uploader);
        host->keyPrefix = keyPrefix;
        const auto delegate = upload(uploaderFor(host), makeItem(title, bytes));
        QCOMPARE(delegate->errors, QList<ErrorValue>());
        QCOMPARE(delegate->links, QStringList {link});

        const QJsonObject stored = storedObject("lumo-west", key);
        const QByteArray storedBytes = QByteArray::fromBase64(stored["body_b64"].toString().toLatin1());
        if (contentType == QLatin1String("image/png"))
            QCOMPARE(storedBytes, bytes);
        else
            QCOMPARE(ImageHelper::detectMimeType(storedBytes), MimeType::JPG);
        QCOMPARE(stored["metadata"]["content-type"].toString(), contentType);
        QCOMPARE(stored["metadata"]["cache-control"].toString(), QStringLiteral("max-age=604800"));
        QVERIFY(stored["public_read"].toBool());
        QCOMPARE(eventLabels("upload_s3", "succeed"), QStringList {"Pasteboard"});
    }

    void takesTheNextFreeName()
    {
        const auto uploader = uploaderFor(makeHost("lumo-east", "us-east-1", m_uploader));
        const QByteArray first = png(2), second = png(3);
        QCOMPARE(upload(uploader, makeItem("twice.png", first))->links, QStringList {UrlPrefix + "/twice.png"});
        const QString next = ImageHelper::generateNextAvailableKey("twice.png");
        QCOMPARE(upload(uploader, makeItem("twice.png", second))->links, QStringList {UrlPrefix + "/" + next});
        QCOMPARE(QByteArray::fromBase64(storedObject("lumo-east", "twice.png")["body_b64"].toString().toLatin1()),
                 first);
        QCOMPARE(QByteArray::fromBase64(storedObject("lumo-east", next)["body_b64"].toString().toLatin1()), second);
    }

    void probeAnswers_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("wrongSecret");
        QTest::addColumn<bool>("serverError");
        QTest::addColumn<int>("exists"); // -1: undetermined
        QTest::addColumn<int>("status");
        QTest::newRow("present") << "probe.png" << false << false << 1 << 200;
        QTest::newRow("absent") << "nothing-here.png" << false << false << 0 << 404;
        QTest::newRow("forbidden counts as absent") << "probe.png" << true << false << 0 << 403;
        QTest::newRow("server error is undetermined") << "probe.png" << false << true << -1 << 500;
    }
    void probeAnswers()
    {
        QFETCH(QString, key);
        QFETCH(bool, wrongSecret);
        QFETCH(bool, serverError);
        QFETCH(int, exists);
        QFETCH(int, status);

        auto host = makeHost("lumo-east", "us-east-1", m_uploader);
        if (storedObject("lumo-east", "probe.png").isEmpty())
            QVERIFY(upload(uploaderFor(host), makeItem("probe.png", png(4)))->errors.isEmpty());
        if (wrongSecret)
            host->secretKey += "x";
        if (serverError)
            injectFaults({QJsonObject {{"status", 500}}});

        auto promise = std::make_shared<std::promise<std::pair<std::optional<bool>, std::optional<int>>>>();
        auto future = promise->get_future();
        S3Helper::requestHeadObject(*host, key, [promise](std::optional<bool> found, std::optional<int> code) {
            promise->set_value({found, code});
        });
        const auto [found, code] = future.get();
        QCOMPARE(found.has_value() ? int(*found) : -1, exists);
        QCOMPARE(code.value_or(0), status);
    }

    void failuresAreMapped_data()
    {
        QTest::addColumn<QString>("who"); // uploader, reader, wrong-secret, unknown-key
        QTest::addColumn<QJsonArray>("faults");
        QTest::addColumn<bool>("refused");
        QTest::addColumn<ErrorValue>("error");
        QTest::addColumn<QString>("failureText"); // "" when it is the transport's own wording

        const QJsonObject onUpload {{"method", "PUT"}, {"path", "^/fail.png$"}};
        QJsonObject serverError = onUpload, reset = onUpload;
        serverError["status"] = 503;
        reset["reset"] = true;
        QTest::newRow("AccessDenied") << "reader" << QJsonArray() << false << UploadError::s3NoPermission()
                                      << UploadError::s3NoPermission().localizedDescription();
        QTest::newRow("InvalidAccessKeyId")
            << "unknown-key" << QJsonArray() << false << UploadError::s3InvalidAccessKey()
            << UploadError::s3InvalidAccessKey().localizedDescription();
        QTest::newRow("wrong secret") << "wrong-secret" << QJsonArray() << false << UploadError::defaultUploadError()
                                      << "SignatureDoesNotMatch";
        QTest::newRow("5xx") << "uploader" << QJsonArray {serverError} << false << UploadError::defaultUploadError()
                             << "InternalError";
        QTest::newRow("reset mid-upload")
            << "uploader" << QJsonArray {reset} << false << UploadError::defaultUploadError() << "";
        QTest::newRow("refused") << "uploader" << QJsonArray() << true << UploadError::defaultUploadError() << "";
    }
    void failuresAreMapped()
    {
        QFETCH(QString, who);
        QFETCH(QJsonArray, faults);
        QFETCH(bool, refused);
        QFETCH(ErrorValue, error);
        QFETCH(QString, failureText);

        Keys keys = who == "reader" ? m_reader : m_uploader;
        if (who == "wrong-secret")
            keys.secret += "x";
        if (who == "unknown-key")
            keys.id = "AKIAUNKNOWNKEY000000";
        const auto host = makeHost("lumo-west", "eu-west-2", keys);
        if (!faults.isEmpty())
            injectFaults(faults);
        if (refused)
            HttpClient::setTestHooks(hooks(closedPort()));
        const auto delegate = upload(uploaderFor(host), makeItem("fail.png", png(5)));
        if (refused)
            HttpClient::setTestHooks(hooks(m_server->port()));

        QCOMPARE(delegate->errors, QList<ErrorValue> {error});
        QStringList texts = eventLabels("upload_s3", "failed_info");
        // Refused, the host's own region discovery fails too, with its own event.
        if (refused)
            QCOMPARE(texts.removeAll(S3Uploader::failedToGetRegionText), 1);
        QCOMPARE(texts.size(), 1);
        if (failureText.isEmpty())
            QVERIFY(!texts.first().isEmpty());
        else
            QCOMPARE(texts.first(), failureText);
        // A known region is never retried.
        QMutexLocker lock(&m_waitsMutex);
        QCOMPARE(m_waits, QList<double>());
    }

    // The refusal is the bucket's for good: later uploads to the host in this
    // run go without the ACL at once, not twice each.
    void resendsWithoutAclWhereRefused()
    {
        const auto host = makeHost("lumo-owned", "eu-central-1", m_uploader);
        const auto delegate = upload(uploaderFor(host), makeItem("owned.png", png(6)));
        QCOMPARE(delegate->errors, QList<ErrorValue>());
        QCOMPARE(delegate->links, QStringList {UrlPrefix + "/owned.png"});
        QCOMPARE(putsFor("/owned.png"), QStringList({"public-read 400", "none 200"}));
        QVERIFY(!storedObject("lumo-owned", "owned.png")["public_read"].toBool());

        const auto again = upload(uploaderFor(host->clone()), makeItem("owned-2.png", png(16)));
        QCOMPARE(again->errors, QList<ErrorValue>());
        QCOMPARE(putsFor("/owned-2.png"), QStringList({"none 200"}));
    }

    // One discovery serves the uploader's uploads; the host object handed in,
    // which other threads read, is not written.
    void discoveredRegionServesTheNextUploads()
    {
        const int discoveriesBefore = discoveryCount();
        auto host = makeHost("lumo-west", "", m_uploader);
        const auto uploader = uploaderFor(host);
        QTRY_COMPARE_WITH_TIMEOUT(regionOf(uploader->imageHost()), QStringLiteral("eu-west-2"), 30000);
        QCOMPARE(host->region, QString());
        for (const QString &name : QStringList {"next-1.png", "next-2.png"}) {
            const auto delegate = upload(uploader, makeItem(name, png(17)));
            QCOMPARE(delegate->errors, QList<ErrorValue>());
            QCOMPARE(putsFor("/" + name), QStringList({"public-read 200"}));
        }
        QCOMPARE(discoveryCount() - discoveriesBefore, 1);
        QMutexLocker lock(&m_waitsMutex);
        QCOMPARE(m_waits, QList<double>());
    }

    void discoveryWritesBackOnlyTheRegion()
    {
        auto host = makeHost("lumo-west", "", m_uploader);
        sharedPreferenceManager().setImageHosts({host});
        // The user renames the host after the uploader got its copy.
        auto edited = std::static_pointer_cast<S3ImageHost>(host->clone());
        edited->title = "Renamed";
        sharedPreferenceManager().setImageHosts({edited});

        const auto uploader = uploaderFor(host);
        QTRY_VERIFY_WITH_TIMEOUT(
            [] {
                auto stored = std::dynamic_pointer_cast<S3ImageHost>(sharedPreferenceManager().imageHosts().value(0));
                return stored && stored->region == QLatin1String("eu-west-2");
            }(),
            30000);
        const auto stored = std::dynamic_pointer_cast<S3ImageHost>(sharedPreferenceManager().imageHosts().value(0));
        QCOMPARE(stored->title, QStringLiteral("Renamed"));
        QTRY_COMPARE_WITH_TIMEOUT(regionOf(uploader->imageHost()), QStringLiteral("eu-west-2"), 30000);
        QCOMPARE(host->region, QString());
        QCOMPARE(eventLabels("upload_s3", "failed_info"), QStringList());

        // A bucket the service does not know names no region: only the event.
        auto missing = makeHost("lumo-missing", "us-west-1", m_uploader);
        uploaderFor(missing);
        QTRY_COMPARE_WITH_TIMEOUT(eventLabels("upload_s3", "failed_info"), QStringList {"Failed to get region."},
                                  30000);
        QCOMPARE(missing->region, QStringLiteral("us-west-1"));
    }

    void retriesUntilTheRegionIsKnown()
    {
        // Discoveries fail; every attempt is signed without a region.
        const QJsonObject discovery {{"method", "PUT"}, {"path", "^/[0-9A-F-]{36}$"}, {"status", 503}};
        injectFaults({discovery});
        auto host = makeHost("lumo-west", "", m_uploader);
        auto delegate = upload(uploaderFor(host), makeItem("later.png", png(7)));
        QCOMPARE(delegate->errors, QList<ErrorValue> {UploadError::defaultUploadError()});
        QCOMPARE(eventLabels("upload_s3", "failed_info"),
                 QStringList({"Failed to get region.", "Failed to get region."}));
        int puts = 0;
        for (const QJsonValue &entry : requestsFor("/later.png"))
            puts += entry["method"] == "PUT";
        QCOMPARE(puts, 4);
        {
            QMutexLocker lock(&m_waitsMutex);
            QCOMPARE(m_waits, QList<double>({2, 4, 6}));
        }

        // A discovery that ends during the first wait makes the next attempt succeed.
        injectFaults({discovery});
        {
            QMutexLocker lock(&m_waitsMutex);
            m_waits.clear();
            m_holdRetries = true;
        }
        host = makeHost("lumo-west", "", m_uploader);
        const auto uploader = uploaderFor(host);
        delegate = std::make_shared<test::RecordingDelegate>();
        uploader->setDelegate(delegate);
        uploader->uploadImage(makeItem("later.png", png(8)));
        QTRY_VERIFY_WITH_TIMEOUT(
            [this] {
                QMutexLocker lock(&m_waitsMutex);
                return !m_heldRetries.isEmpty();
            }(),
            30000);
        uploader->setImageHost(host);
        QTRY_COMPARE_WITH_TIMEOUT(regionOf(uploader->imageHost()), QStringLiteral("eu-west-2"), 30000);
        std::function<void()> retry;
        {
            QMutexLocker lock(&m_waitsMutex);
            retry = m_heldRetries.takeFirst();
        }
        retry();
        QTRY_COMPARE_WITH_TIMEOUT(delegate->outcomes(), 1, 30000);
        QCOMPARE(delegate->errors, QList<ErrorValue>());
        QMutexLocker lock(&m_waitsMutex);
        QCOMPARE(m_waits, QList<double> {2});
    }

    // A dotted bucket name fits no wildcard certificate as a host name: the
    // requests go in path form (to the region's endpoint once it is found),
    // and the link is the same as for any bucket.
    void dottedBucketGoesInPathForm()
    {
        auto host = makeHost("img.lumo-dots", "", m_uploader);
        const auto uploader = uploaderFor(host);
        QTRY_COMPARE_WITH_TIMEOUT(regionOf(uploader->imageHost()), QStringLiteral("eu-west-2"), 30000);
        const auto delegate = upload(uploader, makeItem("dotted.png", png(18)));
        QCOMPARE(delegate->errors, QList<ErrorValue>());
        QCOMPARE(delegate->links, QStringList {UrlPrefix + "/dotted.png"});
        QVERIFY(!storedObject("img.lumo-dots", "dotted.png").isEmpty());
        const QJsonArray requests = requestsFor("/img.lumo-dots/dotted.png");
        QVERIFY(!requests.isEmpty());
        for (const QJsonValue &entry : requests)
            QCOMPARE(entry["host"].toString(), QStringLiteral("s3.eu-west-2.lumo.test"));
    }

    // The stand-in refuses what the service refuses, so a signing fault
    // cannot pass here: a payload hash that is not the body's, and a date
    // far from now.
    void standInRefusesWhatTheServiceRefuses_data()
    {
        QTest::addColumn<qint64>("age");
        QTest::addColumn<bool>("bodyChanged");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("code");
        QTest::newRow("sound") << qint64(0) << false << 200 << QString();
        QTest::newRow("body not the hashed one") << qint64(0) << true << 400 << "XAmzContentSHA256Mismatch";
        QTest::newRow("signed two days ago") << qint64(2 * 86400) << false << 403 << "RequestTimeTooSkewed";
        QTest::newRow("signed an hour ahead") << qint64(-3600) << false << 403 << "RequestTimeTooSkewed";
    }

    void standInRefusesWhatTheServiceRefuses()
    {
        QFETCH(qint64, age);
        QFETCH(bool, bodyChanged);
        QFETCH(int, status);
        QFETCH(QString, code);
        const auto host = makeHost("lumo-east", "us-east-1", m_uploader);
        const QByteArray body = png(19);
        const S3Request signedRequest
            = S3Helper::buildRequest(*host, S3RequestType::upload, "checked.png", body, "image/png",
                                     QDateTime::currentDateTimeUtc().addSecs(-age));
        HttpRequest request;
        request.url = signedRequest.url;
        request.headers = signedRequest.headers;
        request.body = bodyChanged ? png(20) : body;
        const HttpResult result = test::syncRequest(HttpClient::Method::Put, std::move(request));
        QCOMPARE(result.statusCode, status);
        QCOMPARE(S3Helper::errorCodeInReply(result.text).value_or(QString()), code);
    }

    void refusesOtherHosts()
    {
        auto qiniu = std::make_shared<QiniuImageHost>(QStringLiteral("Qiniu"));
        auto uploader = std::make_shared<S3Uploader>();
        uploader->setImageHost(qiniu);
        const auto delegate = upload(uploader, makeItem("x.png", png(9)));
        QCOMPARE(delegate->errors, QList<ErrorValue> {UploadError::defaultUploadError()});
        QCOMPARE(eventLabels("upload_qiniu", "failed_info"), QStringList {"Not S3 image host."});
    }
};

QTEST_GUILESS_MAIN(S3UploaderTest)
#include "tst_s3uploader.moc"
