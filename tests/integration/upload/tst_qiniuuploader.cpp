// The Qiniu uploader against the loopback stand-in of the service
// (tests/servers/qiniu_server.py), which checks every upload's token, policy,
// bucket, region and key as the service does. The service's real endpoint
// names are aimed at the stand-in over TLS with a throw-away CA.

#include "ImageFixtures.h"
#include "LoopbackServer.h"
#include "MemoryCredentialStore.h"
#include "MemoryCredentials.h"
#include "TestSupport.h"
#include "UploadTestSupport.h"
#include "model/hosts/S3ImageHost.h"
#include "model/items/FilenameType.h"
#include "model/settings/PreferenceManager.h"
#include "platform/HttpClient.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "support/GA.h"
#include "upload/qiniu/QiniuUploader.h"

#include <QMutex>
#include <QTemporaryDir>
#include <QtTest>

using namespace lumo;

Q_DECLARE_METATYPE(std::optional<lumo::ErrorValue>)

namespace {

const QString z0 = QStringLiteral("https://upload.qiniup.com/");
const QString z1 = QStringLiteral("https://upload-z1.qiniup.com/");
const QString z2 = QStringLiteral("https://upload-z2.qiniup.com/");
const QString refused = QStringLiteral("https://refused.qiniu.test/");

nlohmann::json controlRequest(HttpClient::Method method, const QString &url, const QByteArray &body = {})
{
    HttpRequest request;
    request.url = url;
    if (method == HttpClient::Method::Post)
        request.body = body;
    const HttpResult result = test::syncRequest(method, std::move(request));
    if (result.statusCode != 200 || !result.json)
        qFatal("control request failed: %s", qPrintable(result.reason));
    return *result.json;
}

QString str(const nlohmann::json &value)
{
    return QString::fromStdString(value.get<std::string>());
}

} // namespace

class QiniuUploaderTest : public QObject
{
    Q_OBJECT

    QTemporaryDir tls;
    test::LoopbackServer server {
        QStringLiteral("qiniu_server.py"),
        {QStringLiteral("--account"), QStringLiteral("AK:the-secret"), QStringLiteral("--bucket"),
         QStringLiteral("photos:z0"), QStringLiteral("--bucket"), QStringLiteral("far:z1"), QStringLiteral("--region"),
         QStringLiteral("z0=upload.qiniup.com"), QStringLiteral("--region"), QStringLiteral("z1=upload-z1.qiniup.com"),
         QStringLiteral("--region"), QStringLiteral("z2=upload-z2.qiniup.com"), QStringLiteral("--tls"), tls.path()}};
    QMutex eventsMutex;
    QList<GA::Event> events;

    QString control(const QString &path) const { return server.baseUrl().replace("http:", "https:") + path; }

    void addFaults(const nlohmann::json &faults)
    {
        controlRequest(HttpClient::Method::Post, control(QStringLiteral("/__faults")),
                       QByteArray::fromStdString(faults.dump()));
    }
    void takeNames(const QString &bucket, const QStringList &keys)
    {
        nlohmann::json request {{"bucket", bucket.toStdString()}, {"keys", nlohmann::json::array()}};
        for (const QString &key : keys)
            request["keys"].push_back(key.toStdString());
        controlRequest(HttpClient::Method::Post, control(QStringLiteral("/__objects")),
                       QByteArray::fromStdString(request.dump()));
    }
    nlohmann::json uploadLog() { return controlRequest(HttpClient::Method::Get, control(QStringLiteral("/__log"))); }
    nlohmann::json objects() { return controlRequest(HttpClient::Method::Get, control(QStringLiteral("/__objects"))); }

    static std::shared_ptr<QiniuImageHost> makeHost(const QString &bucket = QStringLiteral("photos"))
    {
        auto host = std::make_shared<QiniuImageHost>(QStringLiteral("Qiniu"));
        host->bucket = bucket;
        host->accessKey = QStringLiteral("AK");
        host->secretKey = QStringLiteral("the-secret");
        host->urlPrefix = QStringLiteral("https://cdn.example.test");
        host->keyPrefix = QStringLiteral("shots");
        host->urlSuffix = QStringLiteral("!s");
        host->filenameType = FilenameType::OnlyFilename();
        return host;
    }

    static ImageHelperPtr pngItem(const QString &title, int size = 16)
    {
        return test::imageItem(title, test::encodedImage(test::gradientPicture(size, size), "png"));
    }

    // An uploader whose retry waits are recorded and shortened a thousandfold.
    std::shared_ptr<QiniuUploader> makeUploader(ImageHostPtr host, std::shared_ptr<QList<double>> waits)
    {
        auto uploader = QiniuUploader::create();
        uploader->retry().setWait([waits](double seconds, std::function<void()> closure) {
            postToMain([waits, seconds] { *waits << seconds; });
            RetryHelper::scaledWait(0.001)(seconds, std::move(closure));
        });
        uploader->setImageHost(std::move(host));
        return uploader;
    }

    static std::shared_ptr<test::RecordingDelegate> run(const std::shared_ptr<QiniuUploader> &uploader,
                                                        ImageHelperPtr item)
    {
        return test::uploadAndWait(*uploader, std::move(item), 60000);
    }

    QList<GA::Event> takeEvents()
    {
        QMutexLocker lock(&eventsMutex);
        return std::exchange(events, {});
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(tls.isValid());
        QVERIFY(server.start());
        const QString port = QString::number(server.port());
        QStringList connectTo;
        for (const char *name : {"upload.qiniup.com", "upload-z1.qiniup.com", "upload-z2.qiniup.com"})
            connectTo << QLatin1String(name) + QStringLiteral(":443:127.0.0.1:") + port;
        connectTo << QStringLiteral("refused.qiniu.test:443:127.0.0.1:") + QString::number(test::closedLoopbackPort());
        HttpClient::setTestHooks({connectTo, tls.filePath(QStringLiteral("ca.pem"))});
        test::installMemoryCredentialStore();
        log::install();
        GA::setTestSink([this](const GA::Event &e) {
            QMutexLocker lock(&eventsMutex);
            events << e;
        });
    }

    void cleanupTestCase() { GA::setTestSink({}); }

    void init()
    {
        controlRequest(HttpClient::Method::Post, control(QStringLiteral("/__clear")));
        sharedPreferenceManager().setQiniuUploadHostList({z0, z1, z2});
        QCOMPARE(QiniuImageHost::defaultUploadHost(), z0);
    }

    void uploadStoresTheExactBytes()
    {
        auto waits = std::make_shared<QList<double>>();
        auto uploader = makeUploader(makeHost(), waits);
        auto item = pngItem(QStringLiteral("my pic.png"), 300);
        takeEvents();
        auto delegate = run(uploader, item);

        QCOMPARE(delegate->errors.size(), 0);
        // Only the name is encoded in the link; prefixes and suffix stand as stored.
        QCOMPARE(delegate->links, QStringList {QStringLiteral("https://cdn.example.test/shots/my%20pic.png!s")});
        const auto stored = objects().at("photos").at("shots/my pic.png");
        QCOMPARE(QByteArray::fromBase64(QByteArray::fromStdString(stored.at("data_b64").get<std::string>())),
                 *item->imageData);
        QCOMPARE(str(stored.at("filename")), QStringLiteral("my pic.png"));
        const auto log = uploadLog();
        QCOMPARE(log.size(), size_t(1));
        QCOMPARE(str(log[0].at("host")), QStringLiteral("upload.qiniup.com"));
        QVERIFY(waits->isEmpty());

        QVERIFY(!delegate->offMainThread);
        QVERIFY(delegate->progress.contains(0.05)); // the simulator's first step
        QVERIFY(std::any_of(delegate->progress.begin(), delegate->progress.end(),
                            [](double p) { return p > 0.05 && p <= 1.0; }));
        const auto sent = takeEvents();
        QVERIFY(std::any_of(sent.begin(), sent.end(), [](const GA::Event &e) {
            return e.category == QLatin1String("upload_qiniu") && e.event == QLatin1String("succeed")
                && e.label == QLatin1String("Pasteboard");
        }));
    }

    // "file exists" sends the next free name at once, without counting a retry.
    void nameClashTakesTheNextFreeName()
    {
        takeNames(QStringLiteral("photos"), {QStringLiteral("shots/a.png"), QStringLiteral("shots/a-1.png")});
        auto waits = std::make_shared<QList<double>>();
        auto uploader = makeUploader(makeHost(), waits);
        auto delegate = run(uploader, pngItem(QStringLiteral("a.png")));
        QCOMPARE(delegate->links, QStringList {QStringLiteral("https://cdn.example.test/shots/a-2.png!s")});
        QStringList keys;
        for (const auto &record : uploadLog())
            keys << str(record.at("key"));
        QCOMPARE(keys, (QStringList {"shots/a.png", "shots/a-1.png", "shots/a-2.png"}));
        QCOMPARE(uploader->retry().retryTimes.load(), 0);
        QVERIFY(waits->isEmpty());
    }

    // A bucket where every candidate name is taken must not be tried for ever.
    void nameClashesAreBounded()
    {
        QStringList taken {QStringLiteral("shots/a.png")};
        for (int i = 1; i < BucketUploader::maxNameProbes; ++i)
            taken << QStringLiteral("shots/a-%1.png").arg(i);
        takeNames(QStringLiteral("photos"), taken);
        auto waits = std::make_shared<QList<double>>();
        auto uploader = makeUploader(makeHost(), waits);
        log::takeCapturedLines();
        auto delegate = run(uploader, pngItem(QStringLiteral("a.png")));
        QCOMPARE(delegate->errors, QList<ErrorValue> {UploadError::defaultUploadError()});
        QCOMPARE(uploadLog().size(), size_t(BucketUploader::maxNameProbes));
        QVERIFY(log::takeCapturedLines().join('\n').contains(
            QStringLiteral("Upload to qiniu failed: No free object name after 1000 tries.")));
        QVERIFY(waits->isEmpty());
    }

    // Each answer as the uploader maps it: retries after growing waits (a new
    // token first on 401), the bucket error at once, the generic error once
    // the five retries are used up.
    void answersAreMapped_data()
    {
        QTest::addColumn<QString>("bucket");
        QTest::addColumn<QString>("secret");
        QTest::addColumn<QByteArray>("faults");
        QTest::addColumn<int>("posts"); // -1: not counted
        QTest::addColumn<QList<double>>("waits");
        QTest::addColumn<std::optional<ErrorValue>>("error"); // none: success
        QTest::addColumn<QString>("failureText");

        const QList<double> all {2, 4, 6, 8, 10};
        const auto noError = std::optional<ErrorValue>();
        QTest::newRow("no such bucket") << "nosuch"
                                        << "the-secret" << QByteArray("[]") << 1 << QList<double> {}
                                        << std::optional(UploadError::qiniuBucketNotExist()) << "status code: 631";
        QTest::newRow("wrong secret, retried with new tokens")
            << "photos"
            << "not-the-secret" << QByteArray("[]") << 6 << all << std::optional(UploadError::defaultUploadError())
            << "status code: 401";
        QTest::newRow("one 401, then a new token succeeds")
            << "photos"
            << "the-secret" << QByteArray(R"([{"status":401}])") << 2 << QList<double> {2} << noError << "";
        QTest::newRow("5xx until the retries run out")
            << "photos"
            << "the-secret"
            << QByteArray(R"([{"status":599},{"status":599},{"status":503},)"
                          R"({"status":599},{"status":500},{"status":599}])")
            << 6 << all << std::optional(UploadError::defaultUploadError()) << "status code: 599";
        QTest::newRow("two 503, then success") << "photos"
                                               << "the-secret" << QByteArray(R"([{"status":503},{"status":503}])") << 3
                                               << QList<double> {2, 4} << noError << "";
        QTest::newRow("200 without a key is retried") << "photos"
                                                      << "the-secret" << QByteArray(R"([{"status":200,"body":"busy"}])")
                                                      << 2 << QList<double> {2} << noError << "";
        QTest::newRow("slow answer") << "photos"
                                     << "the-secret" << QByteArray(R"([{"delay":1.0}])") << 1 << QList<double> {}
                                     << noError << "";
        // curl sends a request once more by itself when a reused connection
        // dies, so the stand-in resets twice; the uploader does not retry.
        QTest::newRow("reset mid-upload, not retried")
            << "photos"
            << "the-secret" << QByteArray(R"([{"reset":true},{"reset":true}])") << -1 << QList<double> {}
            << std::optional(UploadError::defaultUploadError()) << "Failed without status code.";
    }
    void answersAreMapped()
    {
        QFETCH(QString, bucket);
        QFETCH(QString, secret);
        QFETCH(QByteArray, faults);
        QFETCH(int, posts);
        QFETCH(QList<double>, waits);
        QFETCH(std::optional<ErrorValue>, error);
        QFETCH(QString, failureText);

        addFaults(nlohmann::json::parse(faults.begin(), faults.end()));
        auto host = makeHost(bucket);
        host->secretKey = secret;
        auto recorded = std::make_shared<QList<double>>();
        auto uploader = makeUploader(host, recorded);
        log::takeCapturedLines();
        // A big item, so that the reset comes while the body is still being sent.
        auto delegate = run(uploader, pngItem(QStringLiteral("x.png"), 600));

        if (posts >= 0)
            QCOMPARE(int(uploadLog().size()), posts);
        QCOMPARE(*recorded, waits);
        QVERIFY(!delegate->offMainThread);
        if (!error) {
            QCOMPARE(delegate->errors.size(), 0);
            QCOMPARE(delegate->links, QStringList {QStringLiteral("https://cdn.example.test/shots/x.png!s")});
            return;
        }
        QCOMPARE(delegate->links.size(), 0);
        QCOMPARE(delegate->errors, QList<ErrorValue> {*error});
        QVERIFY(log::takeCapturedLines().join('\n').contains(QStringLiteral("Upload to qiniu failed: ") + failureText));
    }

    void refusedConnectionFailsWithoutRetry()
    {
        auto host = makeHost();
        host->uploadHost = refused;
        auto waits = std::make_shared<QList<double>>();
        auto uploader = makeUploader(host, waits);
        auto delegate = run(uploader, pngItem(QStringLiteral("x.png")));
        QCOMPARE(delegate->errors, QList<ErrorValue> {UploadError::defaultUploadError()});
        QVERIFY(waits->isEmpty());
    }

    // A bucket in another region: each rejected endpoint moves the host along
    // the stored list until one serves it. The stored host gets the endpoint,
    // and only the endpoint: an edit made meanwhile stays.
    void rejectedEndpointMovesAlongTheStoredList()
    {
        PreferenceManager &store = sharedPreferenceManager();
        store.setQiniuUploadHostList({z0, z2, z1});
        auto host = makeHost(QStringLiteral("far"));
        store.setImageHosts({host->clone()});
        auto waits = std::make_shared<QList<double>>();
        auto uploader = makeUploader(host, waits);
        QVERIFY(store.modifyImageHost(host->id, [](ImageHost &stored) { stored.title = QStringLiteral("Edited"); }));

        auto delegate = run(uploader, pngItem(QStringLiteral("x.png")));
        QCOMPARE(delegate->errors.size(), 0);
        QStringList endpoints;
        for (const auto &record : uploadLog())
            endpoints << str(record.at("host"));
        QCOMPARE(endpoints, (QStringList {"upload.qiniup.com", "upload-z2.qiniup.com", "upload-z1.qiniup.com"}));
        QCOMPARE(*waits, (QList<double> {2, 4}));
        QCOMPARE(uploader->qiniuImageHost()->uploadHost, z1);

        const auto stored = std::dynamic_pointer_cast<QiniuImageHost>(store.imageHosts().value(0));
        QVERIFY(stored);
        QCOMPARE(stored->uploadHost, z1);
        QCOMPARE(stored->title, QStringLiteral("Edited"));
        QCOMPARE(stored->bucket, QStringLiteral("far"));

        // The next upload starts where the last one ended.
        controlRequest(HttpClient::Method::Post, control(QStringLiteral("/__clear")));
        delegate = run(uploader, pngItem(QStringLiteral("y.png")));
        QCOMPARE(delegate->errors.size(), 0);
        QCOMPARE(uploadLog().size(), size_t(1));
        QCOMPARE(uploader->retry().retryTimes.load(), 0);
    }

    // Another kind of host leaves the default copy and the empty token: the
    // stand-in refuses the empty token, and the retries cannot mend it.
    void otherKindOfHostUploadsWithTheDefaultCopy()
    {
        auto waits = std::make_shared<QList<double>>();
        auto uploader = makeUploader(std::make_shared<S3ImageHost>(), waits);
        QCOMPARE(uploader->token(), QString());
        auto delegate = run(uploader, pngItem(QStringLiteral("x.png")));
        QCOMPARE(delegate->errors, QList<ErrorValue> {UploadError::defaultUploadError()});
        const auto log = uploadLog();
        QCOMPARE(log.size(), size_t(6));
        QCOMPARE(str(log[0].at("host")), QStringLiteral("upload.qiniup.com"));
        QCOMPARE(log[0].at("status").get<int>(), 401);
    }
};

QTEST_GUILESS_MAIN(QiniuUploaderTest)
#include "tst_qiniuuploader.moc"
