// The UpYun uploader against a loopback stand-in that checks each request as
// the service does (signature recomputed from the published scheme, Date form
// and freshness, operator rights), reached under the service's own host name.

#include "ImageFixtures.h"
#include "LoopbackServer.h"
#include "TestSupport.h"
#include "UploadTestSupport.h"
#include "model/hosts/UpYunImageHost.h"
#include "model/items/FilenameType.h"
#include "model/settings/ServiceSettings.h"
#include "platform/AppConfig.h"
#include "platform/Log.h"
#include "support/GA.h"
#include "upload/HttpDate.h"
#include "upload/upyun/UpYunUploader.h"

#include <QMutex>
#include <QUrlQuery>
#include <QtTest>

using namespace lumo;
using test::RecordingDelegate;
using Method = HttpClient::Method;

namespace {

const QString endpoint = QStringLiteral("http://v0.api.upyun.com");

std::shared_ptr<UpYunImageHost> makeHost(const QString &bucket = QStringLiteral("pics"),
                                         const QString &operatorName = QStringLiteral("op"),
                                         const QString &password = QStringLiteral("secret"))
{
    auto host = std::make_shared<UpYunImageHost>(QStringLiteral("UpYun"));
    host->bucket = bucket;
    host->operatorName = operatorName;
    host->passwordMD5
        = QString::fromLatin1(QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Md5).toHex());
    host->urlPrefix = QStringLiteral("https://img.example.test");
    host->keyPrefix = QStringLiteral("shots");
    host->urlSuffix = QStringLiteral("!thumb");
    host->filenameType = FilenameType::OnlyFilename();
    return host;
}

ImageHelperPtr makeItem(const QString &title, const char *format = "png")
{
    return test::imageItem(title, test::encodedImage(test::gradientPicture(16, 16), format));
}

} // namespace

class UpYunUploaderTest : public QObject
{
    Q_OBJECT

    test::LoopbackServer server {QStringLiteral("upyun_server.py"),
                                 {QStringLiteral("--operator"), QStringLiteral("op:secret:pics,other"),
                                  QStringLiteral("--operator"), QStringLiteral("guest:guestpw:other"),
                                  QStringLiteral("--bucket"), QStringLiteral("pics"), QStringLiteral("--bucket"),
                                  QStringLiteral("other")}};
    QMutex eventsMutex;
    QList<GA::Event> events;

    void aimAt(quint16 port)
    {
        HttpClient::setTestHooks({{QStringLiteral("v0.api.upyun.com:80:127.0.0.1:%1").arg(port)}, {}});
    }

    HttpResult control(const QString &pathAndQuery)
    {
        HttpRequest request;
        request.url = server.baseUrl() + pathAndQuery;
        return test::syncRequest(Method::Get, std::move(request));
    }

    QList<nlohmann::json> requestLog()
    {
        const HttpResult result = control(QStringLiteral("/__log"));
        QList<nlohmann::json> entries;
        if (result.json)
            for (const auto &entry : *result.json)
                entries << entry;
        return entries;
    }

    std::optional<QByteArray> storedObject(const QString &path)
    {
        const HttpResult result
            = control(QStringLiteral("/__object?path=") + QString::fromLatin1(QUrl::toPercentEncoding(path)));
        if (result.statusCode != 200)
            return std::nullopt;
        return result.body;
    }

    QList<GA::Event> takeEvents()
    {
        QMutexLocker lock(&eventsMutex);
        return std::exchange(events, {});
    }

    std::shared_ptr<UpYunUploader> uploaderFor(ImageHostPtr host)
    {
        auto uploader = std::make_shared<UpYunUploader>(endpoint);
        uploader->setImageHost(std::move(host));
        return uploader;
    }

private Q_SLOTS:
    void initTestCase()
    {
        log::install();
        QVERIFY(server.start());
        GA::setTestSink([this](const GA::Event &e) {
            QMutexLocker lock(&eventsMutex);
            events << e;
        });
    }

    void init()
    {
        aimAt(server.port());
        control(QStringLiteral("/__control?clear=1"));
        takeEvents();
        log::takeCapturedLines();
    }

    void cleanupTestCase()
    {
        GA::setTestSink({});
        HttpClient::setTestHooks({});
    }

    // Fixed vectors of the published scheme (computed apart from this code).
    void signatureAndDate()
    {
        const QDateTime instant(QDate(1994, 11, 6), QTime(8, 49, 37), QTimeZone::utc());
        QCOMPARE(httpDate(instant), QStringLiteral("Sun, 06 Nov 1994 08:49:37 GMT"));
        const QString date = QStringLiteral("Sun, 06 Nov 1994 08:49:37 GMT");
        const QString passwordMD5 = QStringLiteral("5ebe2294ecd0e0f08eab7690d2a6ee69"); // MD5 of "secret"
        QCOMPARE(UpYunUploader::makeUpYunSignature("PUT", "/pics/shots/a%20b.png", date, 1000, passwordMD5),
                 QStringLiteral("1d716071ab28045dd3d267bee37bcbc5"));

        // Probe and upload: length 0 and the body's length, the Date header and
        // the signature from one instant, the uri encoded once.
        UpYunUploader uploader(endpoint);
        auto host = makeHost();
        const auto headRequest
            = uploader.makeUpYunRequest(*host, UpYunRequestType::headObject, "a b.png", 1000, instant);
        QCOMPARE(headRequest.url, endpoint + QStringLiteral("/pics/shots/a%20b.png"));
        QCOMPARE(headRequest.headers,
                 (HttpFields {{"Authorization", "UpYun op:81d19f0378a92c700ae9f6a04eb4170f"}, {"Date", date}}));
        const auto putRequest = uploader.makeUpYunRequest(*host, UpYunRequestType::upload, "a b.png", 1000, instant);
        QCOMPARE(putRequest.headers.first().second, QStringLiteral("UpYun op:1d716071ab28045dd3d267bee37bcbc5"));
    }

    void uploadStoresTheBytesAndReportsTheLink()
    {
        auto host = makeHost();
        host->keyPrefix = QStringLiteral("my shots"); // encoded in the request, as stored in the link
        auto item = makeItem(QStringLiteral("a pic ü.png"));
        auto delegate = test::uploadAndWait(*uploaderFor(host), item);
        QCOMPARE(delegate->errors, QList<ErrorValue> {});
        QCOMPARE(delegate->links,
                 QStringList {QStringLiteral("https://img.example.test/my shots/a%20pic%20%C3%BC.png!thumb")});
        QCOMPARE(delegate->titles, QStringList {item->title()});
        QVERIFY(!delegate->offMainThread);
        QVERIFY(!delegate->progress.isEmpty());
        QCOMPARE(storedObject(QStringLiteral("/pics/my shots/a pic ü.png")), item->imageData);
        const auto log = requestLog();
        QCOMPARE(log.size(), 2);
        QCOMPARE(log[0]["method"], "HEAD");
        QCOMPARE(log[0]["status"], 404);
        QCOMPARE(log[1]["method"], "PUT");
        QCOMPARE(log[1]["status"], 200);
    }

    // A taken name moves to the next free one; the probe is signed like the upload.
    void takenNameMovesToTheNextFreeOne()
    {
        auto host = makeHost();
        test::uploadAndWait(*uploaderFor(host), makeItem(QStringLiteral("a.png")));
        test::uploadAndWait(*uploaderFor(host), makeItem(QStringLiteral("a.png")));
        auto delegate = test::uploadAndWait(*uploaderFor(host), makeItem(QStringLiteral("a.png")));
        QVERIFY(delegate->links.value(0).endsWith(QStringLiteral("/shots/a-2.png!thumb")));
        QVERIFY(storedObject(QStringLiteral("/pics/shots/a-1.png")));
        QVERIFY(storedObject(QStringLiteral("/pics/shots/a-2.png")));
        QStringList heads;
        for (const auto &entry : requestLog())
            if (entry["method"] == "HEAD")
                heads << QString::fromStdString(entry["path"].get<std::string>()) + QStringLiteral(" ")
                        + QString::number(entry["status"].get<int>());
        QCOMPARE(heads.mid(3),
                 (QStringList {"/pics/shots/a.png 200", "/pics/shots/a-1.png 200", "/pics/shots/a-2.png 404"}));
    }

    // A BMP goes as JPEG, and its object is named for what was sent.
    void reencodedImageIsNamedByItsType()
    {
        auto delegate = test::uploadAndWait(*uploaderFor(makeHost()), makeItem(QStringLiteral("scan.bmp"), "bmp"));
        QVERIFY(delegate->links.value(0).endsWith(QStringLiteral("/shots/scan.jpg!thumb")));
        QVERIFY(storedObject(QStringLiteral("/pics/shots/scan.jpg"))->startsWith("\xFF\xD8\xFF"));
    }

    // Every name taken: the probing ends after the bound with the generic error.
    void everyNameTakenEndsAfterTheBound()
    {
        control(QStringLiteral("/__control?all_exist=1"));
        auto delegate = test::uploadAndWait(*uploaderFor(makeHost()), makeItem(QStringLiteral("a.png")), 120000);
        QCOMPARE(delegate->errors, QList<ErrorValue> {UploadError::defaultUploadError()});
        const auto log = requestLog();
        QCOMPARE(log.size(), BucketUploader::maxNameProbes);
        QVERIFY(std::all_of(log.begin(), log.end(), [](const auto &e) { return e["method"] == "HEAD"; }));
    }

    void serviceErrorsAreMapped_data()
    {
        QTest::addColumn<QString>("bucket");
        QTest::addColumn<QString>("operatorName");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<ErrorValue>("error");
        QTest::addColumn<QString>("text");
        const ErrorValue generic = UploadError::defaultUploadError();
        QTest::newRow("wrong password") << "pics"
                                        << "op"
                                        << "wrong"
                                        << "" << UploadError::upYunAuthorizationFailed() << "Authorization failed.";
        QTest::newRow("unknown operator") << "pics"
                                          << "nobody"
                                          << "secret"
                                          << "" << UploadError::upYunOperatorNotExist() << "Operator doesn't exist.";
        QTest::newRow("unknown bucket") << "gone"
                                        << "op"
                                        << "secret"
                                        << "" << UploadError::upYunBucketNotExist() << "Bucket doesn't exist.";
        QTest::newRow("no permission") << "pics"
                                       << "guest"
                                       << "guestpw"
                                       << "" << UploadError::upYunOperatorNeedsPermission()
                                       << "Operator needs permission.";
        QTest::newRow("other integer code")
            << "pics"
            << "op"
            << "secret"
            << "put_status=403&put_body={\"code\":40300011,\"msg\":\"x\"}" << generic << QString(GA::defaultLabel);
        QTest::newRow("code as text") << "pics"
                                      << "op"
                                      << "secret"
                                      << "put_status=401&put_body={\"code\":\"40100005\"}" << generic
                                      << "Invalid json format.";
        QTest::newRow("5xx without body") << "pics"
                                          << "op"
                                          << "secret"
                                          << "put_status=503" << generic << "Invalid json format.";
        QTest::newRow("JSON that is no object")
            << "pics"
            << "op"
            << "secret"
            << "put_status=500&put_body=[40100005]" << generic << "Invalid json format.";
        QTest::newRow("reset mid-upload") << "pics"
                                          << "op"
                                          << "secret"
                                          << "reset_after=100" << generic << "Invalid json format.";
    }

    void serviceErrorsAreMapped()
    {
        QFETCH(QString, bucket);
        QFETCH(QString, operatorName);
        QFETCH(QString, password);
        QFETCH(QString, fault);
        QFETCH(ErrorValue, error);
        QFETCH(QString, text);
        if (!fault.isEmpty()) {
            QUrlQuery query(fault);
            QUrlQuery encoded;
            for (const auto &[name, value] : query.queryItems(QUrl::FullyDecoded))
                encoded.addQueryItem(name, QString::fromLatin1(QUrl::toPercentEncoding(value)));
            control(QStringLiteral("/__control?") + encoded.toString(QUrl::FullyEncoded));
        }
        auto item = makeItem(QStringLiteral("a.png"));
        // Large enough that a reset arrives while the body is still on its way.
        if (fault.startsWith(QStringLiteral("reset")))
            item->imageData = test::encodedImage(test::gradientPicture(1200, 1200), "png");
        auto delegate = test::uploadAndWait(*uploaderFor(makeHost(bucket, operatorName, password)), item);
        QCOMPARE(delegate->errors, QList<ErrorValue> {error});
        QVERIFY(delegate->links.isEmpty());
        QVERIFY(!delegate->offMainThread);
        const auto sent = takeEvents();
        QVERIFY(std::any_of(sent.begin(), sent.end(), [&](const GA::Event &e) {
            return e.category == "upload_upyun" && e.event == "failed_info" && e.label == text;
        }));
        QVERIFY(log::takeCapturedLines().filter(QStringLiteral("Upload to upyun failed: ") + text).size() == 1);
    }

    // A closed port: neither the probe nor the upload gets an answer.
    void refusedConnectionFails()
    {
        const quint16 port = test::closedLoopbackPort();
        aimAt(port);
        auto delegate = test::uploadAndWait(*uploaderFor(makeHost()), makeItem(QStringLiteral("a.png")));
        QCOMPARE(delegate->errors, QList<ErrorValue> {UploadError::defaultUploadError()});
        QCOMPARE(log::takeCapturedLines().filter(QStringLiteral("Upload to upyun failed: Invalid json format.")).size(),
                 1);
    }

    // A slow answer still succeeds; the simulated steps move meanwhile, on the main thread.
    void slowAnswerKeepsProgressMoving()
    {
        control(QStringLiteral("/__control?delay=1.0"));
        auto delegate = test::uploadAndWait(*uploaderFor(makeHost()), makeItem(QStringLiteral("slow.png")));
        QCOMPARE(delegate->links.size(), 1);
        QVERIFY(delegate->progress.contains(0.05));
        QVERIFY(delegate->progress.contains(0.1)); // a tick 0.4 s later, while the server waited
        QVERIFY(!delegate->offMainThread);
    }

    // The endpoint is a setting with the service's public default.
    void endpointIsASetting()
    {
        QCOMPARE(settings::value(settings::UpYunRestEndpointKey), QStringLiteral("https://v0.api.upyun.com"));
    }
};

QTEST_GUILESS_MAIN(UpYunUploaderTest)
#include "tst_upyunuploader.moc"
