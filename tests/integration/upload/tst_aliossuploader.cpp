// The OSS uploader against the loopback stand-in of the service, which checks
// every signature, date and header the way OSS does and keeps what is stored.

#include "ImageFixtures.h"
#include "LoopbackServer.h"
#include "MemoryCredentialStore.h"
#include "MemoryCredentials.h"
#include "TestSupport.h"
#include "UploadTestSupport.h"
#include "model/hosts/AliOSSImageHost.h"
#include "model/hosts/QiniuImageHost.h"
#include "model/items/FilenameType.h"
#include "model/settings/PreferenceManager.h"
#include "model/settings/ServiceSettings.h"
#include "platform/AppConfig.h"
#include "platform/HttpClient.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "support/GA.h"
#include "support/Utilities.h"
#include "upload/ProgressSimulator.h"
#include "upload/RetryHelper.h"
#include "upload/oss/AliOSSUploader.h"

#include <QMutex>
#include <QTemporaryDir>
#include <QtTest>

using namespace lumo;
using json = nlohmann::json;
using test::RecordingDelegate;

Q_DECLARE_METATYPE(json)
Q_DECLARE_METATYPE(lumo::ErrorValue)
Q_DECLARE_METATYPE(lumo::ImageHostPtr)

namespace {

QString serviceHostOf(const ImageHostPtr &host)
{
    auto oss = std::dynamic_pointer_cast<AliOSSImageHost>(host);
    return oss ? oss->aliOSSHost : QStringLiteral("<not an OSS host>");
}

QString str(const json &value)
{
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

ImageHelperPtr item(const QString &title, const char *format = "png", int size = 16)
{
    return test::imageItem(title, test::encodedImage(test::gradientPicture(size, size), format));
}

std::shared_ptr<AliOSSImageHost> makeHost(const QString &bucket = QStringLiteral("pics"),
                                          const QString &region = QStringLiteral("oss-cn-beijing"))
{
    auto host = std::make_shared<AliOSSImageHost>(QStringLiteral("OSS"));
    host->bucket = bucket;
    host->aliOSSHost = region.isEmpty() ? QString() : QStringLiteral("https://%1.%2.oss.test").arg(bucket, region);
    host->accessKey = QStringLiteral("AK-owner");
    host->secretKey = QStringLiteral("owner/secret+key");
    host->urlPrefix = QStringLiteral("https://cdn.example.test");
    host->keyPrefix = QStringLiteral("shots");
    host->urlSuffix = QStringLiteral("!s");
    host->filenameType = FilenameType::OnlyFilename();
    return host;
}

} // namespace

class AliOSSUploaderTest : public QObject
{
    Q_OBJECT

    QTemporaryDir tlsDir;
    test::LoopbackServer server {QStringLiteral("oss_server.py"), {QStringLiteral("--tls"), tlsDir.path()}};
    HttpClient::TestHooks hooks;

    QMutex eventsMutex;
    QList<GA::Event> events;
    QList<double> waits;

    QList<GA::Event> takeEvents()
    {
        QMutexLocker lock(&eventsMutex);
        return std::exchange(events, {});
    }
    bool hasEvent(const QString &category, const QString &event, const QString &label)
    {
        QMutexLocker lock(&eventsMutex);
        return std::any_of(events.cbegin(), events.cend(), [&](const GA::Event &e) {
            return e.category == category && e.event == event && e.label == label;
        });
    }

    // A control request to the stand-in; blocks until it is answered.
    HttpResult admin(HttpClient::Method method, const QString &path, std::optional<QByteArray> body = {})
    {
        HttpRequest request;
        request.url = QStringLiteral("https://127.0.0.1") + path;
        request.body = std::move(body);
        return test::syncRequest(method, std::move(request));
    }
    void setFaults(const json &faults)
    {
        QCOMPARE(
            admin(HttpClient::Method::Post, QStringLiteral("/__admin/faults"), QByteArray::fromStdString(faults.dump()))
                .statusCode,
            200);
    }
    json requestLog()
    {
        return json::parse(admin(HttpClient::Method::Get, QStringLiteral("/__admin/log")).body.toStdString());
    }
    // Method and path of every request the stand-in served, in order.
    QStringList requestLines()
    {
        QStringList lines;
        for (const auto &r : requestLog())
            lines << str(r["method"]) + QLatin1Char(' ') + str(r["path"])
                    + (str(r["query"]).isEmpty() ? QString() : QLatin1Char('?') + str(r["query"]));
        return lines;
    }
    HttpResult storedObject(const QString &bucket, const QString &key)
    {
        return admin(HttpClient::Method::Get,
                     QStringLiteral("/__admin/object?bucket=%1&key=%2")
                         .arg(bucket, QString::fromLatin1(QUrl::toPercentEncoding(key))));
    }
    void storeObject(const QString &bucket, const QString &key, const QByteArray &data)
    {
        admin(HttpClient::Method::Post,
              QStringLiteral("/__admin/object?bucket=%1&key=%2")
                  .arg(bucket, QString::fromLatin1(QUrl::toPercentEncoding(key))),
              data);
    }

private Q_SLOTS:
    void initTestCase()
    {
        log::install();
        test::installMemoryCredentialStore();
        GA::setTestSink([this](const GA::Event &e) {
            QMutexLocker lock(&eventsMutex);
            events << e;
        });
        QVERIFY(tlsDir.isValid());
        QVERIFY(server.start());
        hooks.connectTo = QStringList {QStringLiteral("::127.0.0.1:%1").arg(server.port())};
        hooks.caInfo = tlsDir.filePath(QStringLiteral("ca.pem"));
        HttpClient::setTestHooks(hooks);
        AppConfig::set(settings::OSSServiceDomainKey, QStringLiteral("oss.test"));
        AppConfig::set(settings::OSSLocationEndpointKey, QStringLiteral("oss-cn-hangzhou.oss.test"));
    }

    void cleanupTestCase()
    {
        GA::setTestSink({});
        sharedUploadRetry().setWait({});
    }

    void init()
    {
        HttpClient::setTestHooks(hooks);
        const json config = {{"keys", {{"AK-owner", "owner/secret+key"}, {"AK-other", "other-secret"}}},
                             {"buckets",
                              {{"pics", {{"region", "oss-cn-beijing"}, {"owner", "AK-owner"}}},
                               {"south", {{"region", "oss-cn-shanghai"}, {"owner", "AK-owner"}}},
                               {"foreign", {{"region", "oss-cn-beijing"}, {"owner", "AK-other"}}}}}};
        QCOMPARE(
            admin(HttpClient::Method::Post, QStringLiteral("/__admin/config"), QByteArray::fromStdString(config.dump()))
                .statusCode,
            200);
        waits.clear();
        sharedUploadRetry().setWait([this](double seconds, std::function<void()> closure) {
            waits << seconds;
            Utilities::delay(0, std::move(closure));
        });
        sharedPreferenceManager().setImageHosts({});
        takeEvents();
        log::takeCapturedLines();
    }

    void uploadsAndReadsBack_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QByteArray>("format");
        QTest::addColumn<json>("faults");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("contentType");
        QTest::addColumn<QString>("link");
        QTest::newRow("png unchanged") << "my pic.png" << QByteArray("png") << json::array() << "shots/my pic.png"
                                       << "image/png"
                                       << "https://cdn.example.test/shots/my%20pic.png!s";
        QTest::newRow("non-ASCII name") << QStringLiteral("照片.jpg") << QByteArray("jpeg") << json::array()
                                        << QStringLiteral("shots/照片.jpg") << "image/jpeg"
                                        << "https://cdn.example.test/shots/%E7%85%A7%E7%89%87.jpg!s";
        QTest::newRow("bmp sent as jpeg") << "scan.bmp" << QByteArray("bmp") << json::array() << "shots/scan.jpg"
                                          << "image/jpeg"
                                          << "https://cdn.example.test/shots/scan.jpg!s";
        QTest::newRow("slow answer") << "slow.png" << QByteArray("png")
                                     << json::array({{{"method", "PUT"}, {"delay", 1.5}}}) << "shots/slow.png"
                                     << "image/png"
                                     << "https://cdn.example.test/shots/slow.png!s";
    }

    void uploadsAndReadsBack()
    {
        QFETCH(QString, title);
        QFETCH(QByteArray, format);
        QFETCH(json, faults);
        QFETCH(QString, key);
        QFETCH(QString, contentType);
        QFETCH(QString, link);
        setFaults(faults);
        auto uploader = std::make_shared<AliOSSUploader>();
        uploader->setImageHost(makeHost());
        auto image = item(title, format.constData(), 64);
        const QByteArray original = *image->imageData;

        auto delegate = test::uploadAndWait(*uploader, image);
        QCOMPARE(delegate->errors.size(), 0);
        QCOMPARE(delegate->links, QStringList {link});
        QVERIFY(!delegate->offMainThread);
        QVERIFY(!delegate->progress.isEmpty());
        QVERIFY(std::all_of(delegate->progress.cbegin(), delegate->progress.cend(),
                            [](double p) { return p >= 0 && p <= 1; }));

        const HttpResult stored = storedObject(QStringLiteral("pics"), key);
        QCOMPARE(stored.statusCode, 200);
        QCOMPARE(stored.header(QStringLiteral("x-stored-content-type")), contentType);
        QCOMPARE(stored.header(QStringLiteral("x-stored-cache-control")), QStringLiteral("max-age=604800"));
        if (format == "bmp")
            QVERIFY(stored.body.startsWith("\xFF\xD8\xFF"));
        else
            QCOMPARE(stored.body, original);
        QVERIFY(hasEvent(QStringLiteral("upload_alioss"), QStringLiteral("succeed"), QStringLiteral("Pasteboard")));
        // One probe (the name is free), one accepted upload; no location query for a valid host.
        const json log = requestLog();
        QCOMPARE(log.size(), size_t(2));
        QCOMPARE(str(log[0]["method"]) + str(log[0]["code"]), QStringLiteral("HEADNoSuchKey"));
        QCOMPARE(str(log[1]["method"]) + str(log[1]["code"]), QStringLiteral("PUTOK"));
    }

    void takesTheNextFreeName()
    {
        storeObject(QStringLiteral("pics"), QStringLiteral("shots/a.png"), "old");
        storeObject(QStringLiteral("pics"), QStringLiteral("shots/a-1.png"), "old");
        auto uploader = std::make_shared<AliOSSUploader>();
        uploader->setImageHost(makeHost());
        auto delegate = test::uploadAndWait(*uploader, item(QStringLiteral("a.png")));
        QCOMPARE(delegate->links, QStringList {QStringLiteral("https://cdn.example.test/shots/a-2.png!s")});
        QCOMPARE(
            requestLines(),
            (QStringList {"HEAD /shots/a.png", "HEAD /shots/a-1.png", "HEAD /shots/a-2.png", "PUT /shots/a-2.png"}));
        QCOMPARE(storedObject(QStringLiteral("pics"), QStringLiteral("shots/a.png")).body, QByteArray("old"));
    }

    // A bucket that says every name exists is probed a bounded number of times, then the upload fails.
    void probingForAFreeNameEnds()
    {
        setFaults(json::array({{{"method", "HEAD"}, {"raw_status", 200}, {"count", 5000}}}));
        auto uploader = std::make_shared<AliOSSUploader>();
        uploader->setImageHost(makeHost());
        auto delegate = test::uploadAndWait(*uploader, item(QStringLiteral("a.png")), 120000);
        QCOMPARE(delegate->errors, QList<ErrorValue> {UploadError::defaultUploadError()});
        const QStringList lines = requestLines();
        QCOMPARE(lines.size(), BucketUploader::maxNameProbes);
        QVERIFY(lines.filter(QStringLiteral("PUT ")).isEmpty());
        QCOMPARE(lines.last(), QStringLiteral("HEAD /shots/a-%1.png").arg(BucketUploader::maxNameProbes - 1));
    }

    // Only 404 means free: a probe that cannot tell lets the upload go ahead under that name.
    void undeterminedProbeUploadsUnderTheName()
    {
        storeObject(QStringLiteral("pics"), QStringLiteral("shots/a.png"), "old");
        setFaults(json::array({{{"method", "HEAD"}, {"status", 403}, {"code", "AccessDenied"}}}));
        auto uploader = std::make_shared<AliOSSUploader>();
        uploader->setImageHost(makeHost());
        auto delegate = test::uploadAndWait(*uploader, item(QStringLiteral("a.png")));
        QCOMPARE(delegate->links, QStringList {QStringLiteral("https://cdn.example.test/shots/a.png!s")});
        QCOMPARE(requestLines(), (QStringList {"HEAD /shots/a.png", "PUT /shots/a.png"}));
        QVERIFY(storedObject(QStringLiteral("pics"), QStringLiteral("shots/a.png")).body.startsWith("\x89PNG"));
    }

    // libcurl sends a request once more on a new connection when a reused one
    // dies before any answer, so the faults that cut connections strike twice.
    void failuresMapToUploadErrors_data()
    {
        QTest::addColumn<QString>("bucket");
        QTest::addColumn<QString>("region");
        QTest::addColumn<QString>("accessKey");
        QTest::addColumn<QString>("secretKey");
        QTest::addColumn<json>("faults");
        QTest::addColumn<bool>("refused");
        QTest::addColumn<ErrorValue>("error");
        // The failure text; "*" stands for the HTTP client's reason text, whatever its wording.
        QTest::addColumn<QString>("text");
        const ErrorValue generic = UploadError::defaultUploadError();
        const QString ak = QStringLiteral("AK-owner");
        const QString sk = QStringLiteral("owner/secret+key");
        const QString beijing = QStringLiteral("oss-cn-beijing");
        const json none = json::array();
        QTest::newRow("AccessDenied: another account's bucket")
            << "foreign" << beijing << ak << sk << none << false << UploadError::aliOSSNoPermission()
            << "No Permission.";
        QTest::newRow("AccessDenied: another region's endpoint")
            << "pics"
            << "oss-cn-shanghai" << ak << sk << none << false << UploadError::aliOSSNoPermission() << "No Permission.";
        QTest::newRow("InvalidAccessKeyId") << "pics" << beijing << "AK-unknown" << sk << none << false
                                            << UploadError::aliOSSInvalidAccessKey() << "Invalid access key.";
        QTest::newRow("NoSuchBucket") << "gone" << beijing << ak << sk << none << false
                                      << UploadError::aliOSSBucketNotExist() << "Bucket doesn't exist.";
        QTest::newRow("SignatureDoesNotMatch")
            << "pics" << beijing << ak << "wrong" << none << false << generic << "SignatureDoesNotMatch";
        QTest::newRow("5xx with a code") << "pics" << beijing << ak << sk
                                         << json::array(
                                                {{{"method", "PUT"}, {"status", 503}, {"code", "ServiceUnavailable"}}})
                                         << false << generic << "ServiceUnavailable";
        QTest::newRow("5xx without a body")
            << "pics" << beijing << ak << sk << json::array({{{"method", "PUT"}, {"raw_status", 502}}}) << false
            << generic << "*";
        QTest::newRow("reset mid-upload")
            << "pics" << beijing << ak << sk
            << json::array({{{"method", "PUT"}, {"reset_after_body", 4096}, {"count", 2}}}) << false << generic << "*";
        QTest::newRow("closed without an answer")
            << "pics" << beijing << ak << sk << json::array({{{"method", "PUT"}, {"drop", true}, {"count", 2}}})
            << false << generic << "*";
        QTest::newRow("connection refused") << "pics" << beijing << ak << sk << none << true << generic << "*";
    }

    void failuresMapToUploadErrors()
    {
        QFETCH(QString, bucket);
        QFETCH(QString, region);
        QFETCH(QString, accessKey);
        QFETCH(QString, secretKey);
        QFETCH(json, faults);
        QFETCH(bool, refused);
        QFETCH(ErrorValue, error);
        QFETCH(QString, text);
        setFaults(faults);
        if (refused) {
            HttpClient::setTestHooks(
                {{QStringLiteral("::127.0.0.1:%1").arg(test::closedLoopbackPort())}, hooks.caInfo});
        }
        auto host = makeHost(bucket, region);
        host->accessKey = accessKey;
        host->secretKey = secretKey;
        auto uploader = std::make_shared<AliOSSUploader>();
        uploader->setImageHost(host);
        auto delegate = test::uploadAndWait(*uploader, item(QStringLiteral("a.png"), "png", 256));
        HttpClient::setTestHooks(hooks);

        QCOMPARE(delegate->errors, QList<ErrorValue> {error});
        QVERIFY(!delegate->offMainThread);
        QVERIFY(waits.isEmpty()); // a valid service host is not retried
        QString info;
        for (const GA::Event &e : takeEvents())
            if (e.category == QLatin1String("upload_alioss") && e.event == QLatin1String("failed_info"))
                info = e.label;
        if (text == QLatin1String("*"))
            QVERIFY2(!info.isEmpty() && !info.contains(QLatin1Char('<')), qPrintable(info));
        else
            QCOMPARE(info, text);
        const QStringList lines = log::takeCapturedLines().filter(QStringLiteral("Upload to alioss failed: "));
        QCOMPARE(lines.size(), 1);
        QVERIFY(lines.first().endsWith(QStringLiteral("Upload to alioss failed: ") + info));
        // The secret is an HMAC key only: it shows up in no line of the log.
        QVERIFY(!lines.first().contains(secretKey));
    }

    void anotherKindOfHostIsRefused()
    {
        auto uploader = std::make_shared<AliOSSUploader>();
        uploader->setImageHost(std::make_shared<QiniuImageHost>());
        auto delegate = test::uploadAndWait(*uploader, item(QStringLiteral("a.png")));
        QCOMPARE(delegate->errors, QList<ErrorValue> {UploadError::defaultUploadError()});
        QVERIFY(hasEvent(QStringLiteral("upload_qiniu"), QStringLiteral("failed_info"),
                         QStringLiteral("Not AliOSS image host.")));
        QVERIFY(requestLines().isEmpty());
    }

    // A late lookup stores only the service host it found: edits made to the
    // stored host in the meantime stay.
    void lookupWritesBackOnlyTheServiceHost()
    {
        auto host = makeHost(QStringLiteral("south"), QString());
        sharedPreferenceManager().setImageHosts({host->clone()});
        setFaults(json::array({{{"method", "GET"}, {"path", "/"}, {"delay", 1.0}}}));
        auto uploader = std::make_shared<AliOSSUploader>();
        uploader->setImageHost(host);

        // The user renames the host and changes its suffix while the lookup runs.
        auto edited = std::static_pointer_cast<AliOSSImageHost>(host->clone());
        edited->title = QStringLiteral("Edited");
        edited->urlSuffix = QStringLiteral("!edited");
        sharedPreferenceManager().setImageHosts({edited});

        const QString found = QStringLiteral("https://south.oss-cn-shanghai.oss.test");
        QTRY_COMPARE_WITH_TIMEOUT(serviceHostOf(uploader->imageHost()), found, 20000);
        // The object handed in is read by other threads meanwhile: it stays as it was.
        QCOMPARE(host->aliOSSHost, QString());
        const ImageHostList stored = sharedPreferenceManager().imageHosts();
        QCOMPARE(stored.size(), 1);
        auto storedHost = std::dynamic_pointer_cast<AliOSSImageHost>(stored.first());
        QVERIFY(storedHost);
        QCOMPARE(storedHost->aliOSSHost, found);
        QCOMPARE(storedHost->title, QStringLiteral("Edited"));
        QCOMPARE(storedHost->urlSuffix, QStringLiteral("!edited"));

        const json log = requestLog();
        QCOMPARE(log.size(), size_t(1));
        QCOMPARE(str(log[0]["host"]), QStringLiteral("south.oss-cn-hangzhou.oss.test"));
        QCOMPARE(str(log[0]["query"]), QStringLiteral("location"));
        QCOMPARE(str(log[0]["code"]), QStringLiteral("OK"));
    }

    void lookupRunsOnlyForAnInvalidServiceHost_data()
    {
        QTest::addColumn<ImageHostPtr>("host");
        QTest::addColumn<int>("lookups");
        QTest::newRow("valid") << ImageHostPtr(makeHost()) << 0;
        QTest::newRow("empty") << ImageHostPtr(makeHost(QStringLiteral("pics"), QString())) << 1;
        auto stale = makeHost();
        stale->bucket = QStringLiteral("south");
        QTest::newRow("another bucket's") << ImageHostPtr(stale) << 1;
        auto malformed = makeHost();
        malformed->aliOSSHost = QStringLiteral("pics.oss-cn-beijing.oss.test");
        QTest::newRow("malformed") << ImageHostPtr(malformed) << 1;
        QTest::newRow("another kind") << ImageHostPtr(std::make_shared<QiniuImageHost>()) << 0;
        QTest::newRow("none") << ImageHostPtr() << 0;
    }

    void lookupRunsOnlyForAnInvalidServiceHost()
    {
        QFETCH(ImageHostPtr, host);
        QFETCH(int, lookups);
        auto uploader = std::make_shared<AliOSSUploader>();
        uploader->setImageHost(host);
        // An upload through another uploader afterwards: the lookup, if any, was sent before it.
        auto other = std::make_shared<AliOSSUploader>();
        other->setImageHost(makeHost());
        QCOMPARE(test::uploadAndWait(*other, item(QStringLiteral("b.png")))->links.size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(int(requestLines().filter(QStringLiteral("?location")).size()), lookups, 10000);
    }

    // The answer's region becomes part of every upload URL: anything but a
    // region name is refused, as a failed lookup.
    void lookupRefusesWhatIsNoRegionName_data()
    {
        QTest::addColumn<QString>("region");
        QTest::newRow("another host") << QStringLiteral("oss-cn-x.evil.test/steal?");
        QTest::newRow("user part") << QStringLiteral("oss-cn-beijing@evil.test");
        QTest::newRow("no prefix") << QStringLiteral("cn-hangzhou");
        QTest::newRow("upper case") << QStringLiteral("oss-CN-HANGZHOU");
        QTest::newRow("too long") << QStringLiteral("oss-") + QString(40, QLatin1Char('a'));
    }

    void lookupRefusesWhatIsNoRegionName()
    {
        QFETCH(QString, region);
        QVERIFY(!AliOSSHelper::isRegionName(region));
        const QString body = QStringLiteral("<?xml version=\"1.0\"?><LocationConstraint>%1</LocationConstraint>")
                                 .arg(region.toHtmlEscaped());
        setFaults(json::array({{{"method", "GET"}, {"path", "/"}, {"raw_status", 200}, {"body", body.toStdString()}}}));
        auto host = makeHost(QStringLiteral("south"), QString());
        auto uploader = std::make_shared<AliOSSUploader>();
        uploader->setImageHost(host);
        QTRY_VERIFY_WITH_TIMEOUT(hasEvent(QStringLiteral("upload_alioss"), QStringLiteral("failed_info"),
                                          QStringLiteral("Failed to get host.")),
                                 20000);
        QCOMPARE(serviceHostOf(uploader->imageHost()), QString());
        QVERIFY(AliOSSHelper::isRegionName(QStringLiteral("oss-cn-hangzhou")));
        QVERIFY(AliOSSHelper::isRegionName(QStringLiteral("oss-ap-southeast-1")));
    }

    void failedLookupLeavesTheHost()
    {
        auto host = makeHost(QStringLiteral("south"), QString());
        host->accessKey = QStringLiteral("AK-unknown");
        sharedPreferenceManager().setImageHosts({host->clone()});
        auto uploader = std::make_shared<AliOSSUploader>();
        uploader->setImageHost(host);
        QTRY_VERIFY_WITH_TIMEOUT(hasEvent(QStringLiteral("upload_alioss"), QStringLiteral("failed_info"),
                                          QStringLiteral("Failed to get host.")),
                                 20000);
        QCOMPARE(serviceHostOf(uploader->imageHost()), QString());
        QCOMPARE(std::static_pointer_cast<AliOSSImageHost>(sharedPreferenceManager().imageHosts().first())->aliOSSHost,
                 QString());
        QVERIFY(log::takeCapturedLines().filter(QStringLiteral("Upload to")).isEmpty());
    }

    // Without a service host the upload is tried four times, 2, 4 and 6 s apart.
    void invalidServiceHostIsRetriedThenFails()
    {
        auto host = makeHost(QStringLiteral("gone"), QString());
        auto uploader = std::make_shared<AliOSSUploader>();
        uploader->setImageHost(host);
        sharedUploadRetry().retryTimes = 3; // left over from an earlier upload
        auto delegate = test::uploadAndWait(*uploader, item(QStringLiteral("a.png")));
        QCOMPARE(delegate->errors, QList<ErrorValue> {UploadError::defaultUploadError()});
        QCOMPARE(waits, (QList<double> {2, 4, 6}));
        const QStringList lines = log::takeCapturedLines().filter(QStringLiteral("Upload to alioss failed: "));
        QCOMPARE(lines.size(), 1);
        QVERIFY(lines.first().endsWith(QStringLiteral("Failed to get host.")));
    }

    // A lookup that finishes during the retry waits sends the next attempt to the found host.
    void lookupFinishingDuringRetriesLetsTheUploadSucceed()
    {
        QList<std::function<void()>> pending;
        sharedUploadRetry().setWait([&](double seconds, std::function<void()> closure) {
            waits << seconds;
            pending << std::move(closure);
        });
        setFaults(json::array({{{"method", "GET"}, {"path", "/"}, {"delay", 1.0}}}));
        auto host = makeHost(QStringLiteral("south"), QString());
        auto uploader = std::make_shared<AliOSSUploader>();
        uploader->setImageHost(host);
        auto delegate = std::make_shared<RecordingDelegate>();
        uploader->setDelegate(delegate);
        uploader->uploadImage(item(QStringLiteral("late.png")));

        QTRY_COMPARE_WITH_TIMEOUT(int(pending.size()), 1, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(std::static_pointer_cast<AliOSSImageHost>(uploader->imageHost())->isAliOSSHostValid(),
                                 20000);
        QCOMPARE(delegate->outcomes(), 0);
        postToMain(pending.takeFirst());
        QTRY_COMPARE_WITH_TIMEOUT(delegate->outcomes(), 1, 20000);
        sharedProgressSimulator().stopProgress();
        QCOMPARE(delegate->links, QStringList {QStringLiteral("https://cdn.example.test/shots/late.png!s")});
        QCOMPARE(waits, QList<double> {2});
        QCOMPARE(storedObject(QStringLiteral("south"), QStringLiteral("shots/late.png")).statusCode, 200);
        QVERIFY(requestLines().contains(QStringLiteral("PUT /shots/late.png")));
    }
};

QTEST_GUILESS_MAIN(AliOSSUploaderTest)
#include "tst_aliossuploader.moc"
