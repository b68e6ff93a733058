// The Weibo uploader against two loopback stand-ins: the key server, which
// hands out the account cookie under the real exchange, and the picture
// service, which checks the query, the one cookie and the one file part the
// way the service does and answers with its preamble and a pid.

#include "ImageFixtures.h"
#include "LoopbackServer.h"
#include "MemoryCredentialStore.h"
#include "UploadTestSupport.h"
#include "accounts/keyserver/SecretKeyHelper.h"
#include "accounts/weibo/WeiboUploader.h"
#include "model/hosts/WeiboImageHost.h"
#include "model/settings/PreferenceManager.h"
#include "model/settings/ServiceSettings.h"
#include "platform/AppConfig.h"
#include "platform/CredentialStore.h"
#include "platform/Log.h"
#include "support/GA.h"
#include "support/Utilities.h"
#include "upload/ProgressSimulator.h"
#include "upload/RetryHelper.h"
#include "upload/services/UploaderHelper.h"

#include <QMutex>
#include <QRegularExpression>
#include <QUuid>
#include <QtTest>

using namespace lumo;
using json = nlohmann::json;
using test::RecordingDelegate;
using Method = HttpClient::Method;

namespace {

const QString CommonKey = QStringLiteral("CommonKeyOfThirtyTwoCharacters00");
// What the key-server stand-in hands out by default.
const QString ServedCookie = QStringLiteral("SUB=weibo-cookie-value");
const QString CookiePath = QStringLiteral("/Lumo/wb/v1/cookie/get");
constexpr int WaitMs = 60000;

QString str(const json &value)
{
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

ImageHelperPtr pngItem(const QString &title, int size = 16)
{
    return test::imageItem(title, test::encodedImage(test::gradientPicture(size, size), "png"));
}

} // namespace

class WeiboUploaderTest : public QObject
{
    Q_OBJECT

    test::LoopbackServer keyServer {QStringLiteral("keyserver.py"), {QStringLiteral("--common-key"), CommonKey}};
    test::LoopbackServer weiboServer {
        QStringLiteral("weibo_server.py"),
        {QStringLiteral("--cookie-name"), QStringLiteral("weibo.com"), QStringLiteral("--cookie"), ServedCookie}};
    QString uploadUrl;

    QMutex mutex;
    QList<GA::Event> events;
    QList<GA::Event> eventsOfTheCase; // kept for the secrets check after each case
    QList<double> waits;
    bool holdRetries = false;
    QList<std::function<void()>> heldRetries;

    QList<GA::Event> takeEvents()
    {
        QMutexLocker lock(&mutex);
        return std::exchange(events, {});
    }
    // The upload's own events, without the key server's.
    QList<GA::Event> takeUploadEvents()
    {
        QList<GA::Event> upload;
        for (const GA::Event &event : takeEvents())
            if (event.category == u"upload_default")
                upload << event;
        return upload;
    }
    QList<double> takeWaits()
    {
        QMutexLocker lock(&mutex);
        return std::exchange(waits, {});
    }

    HttpResult control(const test::LoopbackServer &server, const QString &path, const QByteArray &body = {})
    {
        HttpRequest request;
        request.url = server.baseUrl() + path;
        if (!body.isEmpty())
            request.body = body;
        return test::syncRequest(body.isEmpty() ? Method::Get : Method::Post, std::move(request));
    }
    void nextFaults(const QStringList &faults)
    {
        for (const QString &fault : faults)
            control(weiboServer, QStringLiteral("/__next"), QByteArray("{\"fault\": \"") + fault.toUtf8() + "\"}");
    }
    QList<json> uploadLog()
    {
        QList<json> entries;
        if (const auto log = control(weiboServer, QStringLiteral("/__log")).json)
            for (const auto &entry : *log)
                entries << entry;
        return entries;
    }
    int cookieFetches()
    {
        int n = 0;
        if (const auto log = control(keyServer, QStringLiteral("/__log")).json)
            for (const auto &entry : *log)
                n += str(entry["path"]) == CookiePath;
        return n;
    }
    // The pid that the service gave the upload of this file name.
    QString pidOf(const QString &fileName)
    {
        for (const json &entry : uploadLog())
            if (!entry["parts"].empty() && str(entry["parts"][0]["filename"]) == fileName && entry["pid"].is_string())
                return str(entry["pid"]);
        return {};
    }

    // The shared Weibo host as a restored host would be: this cookie, valid for an hour or expired.
    static void setSharedCookie(const QString &cookie, bool valid)
    {
        const auto &host = WeiboImageHost::sharedInstance();
        host->cookieValue = cookie;
        host->cookieDeadlineTimeInterval = double(QDateTime::currentSecsSinceEpoch()) + (valid ? 3600 : -1);
    }

    // The stored twin of the shared Weibo host, which takes fetched cookies.
    static std::shared_ptr<WeiboImageHost> storedHost()
    {
        for (const ImageHostPtr &host : sharedPreferenceManager().imageHosts())
            if (host->id == WeiboImageHost::sharedInstance()->id)
                return std::dynamic_pointer_cast<WeiboImageHost>(host);
        return nullptr;
    }

    std::shared_ptr<WeiboUploader> uploaderWithServedCookie()
    {
        setSharedCookie(ServedCookie, true);
        auto uploader = WeiboUploader::create();
        uploader->setImageHost(WeiboImageHost::sharedInstance());
        return uploader;
    }

private Q_SLOTS:
    void initTestCase()
    {
        log::install();
        QVERIFY(keyServer.start());
        QVERIFY(weiboServer.start());
        // The client sees real-looking addresses; the test hooks aim them at the stand-ins.
        HttpClient::setTestHooks({{QStringLiteral("keys.lumo.test:80:127.0.0.1:%1").arg(keyServer.port()),
                                   QStringLiteral("picupload.weibo.test:80:127.0.0.1:%1").arg(weiboServer.port())},
                                  {}});
        // The shipped endpoint's path and query, byte for byte, on the stand-in's host.
        const QString shipped = settings::value(settings::WeiboUploadUrlKey);
        uploadUrl = QStringLiteral("http://picupload.weibo.test") + shipped.mid(shipped.indexOf(u"/interface/"));
        CredentialStore::setShared(std::make_shared<MemoryCredentialStore>());
        GA::setTestSink([this](const GA::Event &event) {
            QMutexLocker lock(&mutex);
            events << event;
            eventsOfTheCase << event;
        });
        sharedUploadRetry().setWait([this](double seconds, std::function<void()> closure) {
            QMutexLocker lock(&mutex);
            waits << seconds;
            if (holdRetries)
                heldRetries << std::move(closure);
            else
                Utilities::delay(seconds * 0.001, std::move(closure));
        });

        AppConfig::set(settings::KeyServerBaseUrlKey, QStringLiteral("http://keys.lumo.test"));
        AppConfig::set(settings::KeyServerCommonKeyKey, CommonKey);
        auto key = std::make_shared<SecretKey>(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
        SecretKeyHelper::setCurrentSecretKeyForTesting(key);
        SecretKeyHelper::setSecretKey(false);
        QVERIFY(QTest::qWaitFor([&] { return key->isValid() && !SecretKeyHelper::isSettingSecretKey(); }, WaitMs));
    }

    void init()
    {
        AppConfig::set(settings::KeyServerBaseUrlKey, QStringLiteral("http://keys.lumo.test"));
        AppConfig::set(settings::WeiboUploadUrlKey, uploadUrl);
        control(weiboServer, QStringLiteral("/__clear"), "{}");
        control(weiboServer, QStringLiteral("/__values"), "{\"cookie\": \"SUB=weibo-cookie-value\"}");
        WeiboUploader::resetAccountForTesting();
        sharedPreferenceManager().setImageHosts({WeiboImageHost::sharedInstance()});
        {
            QMutexLocker lock(&mutex);
            holdRetries = false;
            heldRetries.clear();
        }
        takeWaits();
        takeEvents();
        {
            QMutexLocker lock(&mutex);
            eventsOfTheCase.clear();
        }
        log::takeCapturedLines();
    }

    // No cookie reaches a log line or an analytics event.
    void cleanup()
    {
        const QStringList secrets {ServedCookie, QStringLiteral("SUB=stale"), QStringLiteral("SUB=fresh")};
        for (const QString &line : log::takeCapturedLines())
            for (const QString &secret : secrets)
                QVERIFY2(!line.contains(secret), qPrintable(line));
        QMutexLocker lock(&mutex);
        for (const GA::Event &event : std::as_const(eventsOfTheCase))
            for (const QString &secret : secrets)
                QVERIFY2(!event.label.contains(secret), qPrintable(event.label));
    }

    void cleanupTestCase()
    {
        sharedUploadRetry().setWait({});
        GA::setTestSink({});
        HttpClient::setTestHooks({});
    }

    void pidToLink_data()
    {
        QTest::addColumn<QString>("pid");
        QTest::addColumn<QString>("extension");
        QTest::newRow("21 characters") << "006abcdefghijklmnopqg"
                                       << ".jpg";
        QTest::newRow("22nd is g") << "006abcdefghijklmnopqrgstuvwxyz012"
                                   << ".gif";
        QTest::newRow("22nd is G") << "006abcdefghijklmnopqrGstu"
                                   << ".jpg";
        QTest::newRow("22nd is j") << "006abcdefghijklmnopqrjstu"
                                   << ".jpg";
    }
    void pidToLink()
    {
        QFETCH(QString, pid);
        QFETCH(QString, extension);
        const QRegularExpression form(QStringLiteral("^https://wx([1-4])\\.sinaimg\\.cn/large/")
                                      + QRegularExpression::escape(pid + extension) + u'$');
        QSet<QString> servers;
        for (int i = 0; i < 400; ++i) {
            const QString link = WeiboUploader::makeWeiboImageURL(pid);
            const auto match = form.match(link);
            QVERIFY2(match.hasMatch(), qPrintable(link));
            servers << match.captured(1);
        }
        // Drawn anew per link; 400 draws miss a server with odds of about 4 × 0.75^400.
        QCOMPARE(servers, (QSet<QString> {"1", "2", "3", "4"}));
    }

    void answerTexts()
    {
        const QString preamble = settings::value(settings::WeiboReplyPreambleKey);
        QCOMPARE(preamble.size(), 140);
        QCOMPARE(WeiboUploader::parsePID(preamble + R"({"pics":{"pic_1":{"pid":"006abc","name":"pic1"}}})"),
                 std::optional<QString>(QStringLiteral("006abc")));
        QCOMPARE(WeiboUploader::parsePID(preamble + R"({"code":"A20001"})"), std::nullopt);

        HttpResult result;
        result.reason = QStringLiteral("HTTP 200 OK");
        result.text = preamble + QString(1000, u'x');
        QCOMPARE(WeiboUploader::failureText(result), QString(400, u'x') + result.reason);
        result.text = preamble;
        QCOMPARE(WeiboUploader::failureText(result), result.reason);
        result.text.reset();
        result.reason = QStringLiteral("Couldn't connect to server");
        QCOMPARE(WeiboUploader::failureText(result), result.reason + result.reason);
    }

    // A host without a cookie fetches one when it is set; the request carries
    // it as the one cookie, the fixed query and one part "pic1" whose file name
    // cannot break the header; the stored host keeps the cookie.
    void uploadCarriesCookieQueryAndPart()
    {
        setSharedCookie({}, false);
        const int fetchesBefore = cookieFetches();
        auto uploader = WeiboUploader::create();
        uploader->setImageHost(WeiboImageHost::sharedInstance());
        QVERIFY(QTest::qWaitFor([] { return WeiboUploader::cookieValue() == ServedCookie; }, WaitMs));
        QCOMPARE(cookieFetches(), fetchesBefore + 1);
        QCOMPARE(storedHost()->cookieValue, ServedCookie);
        QCOMPARE(storedHost()->cookieDeadlineTimeInterval, 1999999999.5);

        const QString title = QStringLiteral("a \"quoted\"\r\nContent-Type: x\\.png");
        auto item = pngItem(title);
        auto delegate = test::uploadAndWait(*uploader, item, WaitMs);
        QCOMPARE(delegate->errors, QList<ErrorValue> {});
        QCOMPARE(delegate->titles, QStringList {item->title()});
        QVERIFY(item->title().contains(QStringLiteral("\r\n")));
        QVERIFY(!delegate->offMainThread);
        QVERIFY(!delegate->progress.isEmpty());

        const QList<json> log = uploadLog();
        QCOMPARE(log.size(), 1);
        QCOMPARE(log[0]["status"], 200);
        QCOMPARE(log[0]["cookies"].size(), 1u);
        QCOMPARE(str(log[0]["cookies"][0]), QStringLiteral("weibo.com=") + ServedCookie);
        QCOMPARE(log[0]["parts"].size(), 1u);
        QCOMPARE(str(log[0]["parts"][0]["name"]), QStringLiteral("pic1"));
        QCOMPARE(str(log[0]["parts"][0]["filename"]), QString(item->title()).replace(QStringLiteral("\r\n"), "__"));
        QCOMPARE(log[0]["parts"][0]["length"], item->imageData->size());
        const QString pid = str(log[0]["pid"]);
        QCOMPARE(pid.size(), 32);
        QVERIFY2(QRegularExpression(QStringLiteral("^https://wx[1-4]\\.sinaimg\\.cn/large/") + pid + "\\.jpg$")
                     .match(delegate->links.value(0))
                     .hasMatch(),
                 qPrintable(delegate->links.value(0)));
        QCOMPARE(takeUploadEvents(), (QList<GA::Event> {{"upload_default", "succeed", "Pasteboard", {}}}));
        QCOMPARE(cookieFetches(), fetchesBefore + 1); // a good first try fetches nothing more

        // A GIF goes unchanged and its pid gives a GIF link.
        auto gif
            = test::uploadAndWait(*uploader, test::imageItem(QStringLiteral("anim.gif"), test::onePixelGif()), WaitMs);
        QVERIFY2(gif->links.value(0).endsWith(pidOf(QStringLiteral("anim.gif")) + QStringLiteral(".gif")),
                 qPrintable(gif->links.value(0)));
    }

    // A try that fails without an answer or with a server error is sent again
    // after 2 s, with one new cookie, and the second try's link is reported.
    void failedTryIsRetried_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("5xx") << "server_error";
        QTest::newRow("reset") << "reset";
        QTest::newRow("no pid") << "no_pid";
    }
    void failedTryIsRetried()
    {
        QFETCH(QString, fault);
        auto uploader = uploaderWithServedCookie();
        const int fetchesBefore = cookieFetches();
        nextFaults({fault});
        auto delegate = test::uploadAndWait(*uploader, pngItem(QStringLiteral("retry.png")), WaitMs);
        QCOMPARE(delegate->errors, QList<ErrorValue> {});
        QCOMPARE(delegate->links.size(), 1);
        QVERIFY(delegate->links[0].endsWith(pidOf(QStringLiteral("retry.png")) + QStringLiteral(".jpg")));
        QCOMPARE(takeWaits(), QList<double> {2});
        QCOMPARE(uploadLog().size(), 2);
        QVERIFY(QTest::qWaitFor([&] { return cookieFetches() == fetchesBefore + 1; }, WaitMs));
    }

    // Four tries without a pid: one cookie fetch, waits of 2, 4 and 6, then the
    // generic error; the failure text names the service's answer, never the
    // cookie, even when the answer echoes it.
    void exhaustedTriesReportTheGenericError_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("failureInfo");
        QTest::newRow("no pid") << "no_pid"
                                << R"({"code":"A20001","data":{"count":-1,"data":"fail"}}HTTP 200 OK)";
        QTest::newRow("echoed cookie") << "echo"
                                       << "<p>Request with cookie weibo.com=<cookie> refused</p>HTTP 200 OK";
    }
    void exhaustedTriesReportTheGenericError()
    {
        QFETCH(QString, fault);
        QFETCH(QString, failureInfo);
        auto uploader = uploaderWithServedCookie();
        const int fetchesBefore = cookieFetches();
        nextFaults({fault, fault, fault, fault});
        auto item = pngItem(QStringLiteral("fails.png"));
        auto delegate = test::uploadAndWait(*uploader, item, WaitMs);
        QCOMPARE(delegate->links, QStringList {});
        QCOMPARE(delegate->errors, QList<ErrorValue> {UploadError::defaultUploadError()});
        QCOMPARE(takeWaits(), (QList<double> {2, 4, 6}));
        QCOMPARE(uploadLog().size(), 4);
        QVERIFY(QTest::qWaitFor([&] { return cookieFetches() >= fetchesBefore + 1; }, WaitMs));
        QCOMPARE(cookieFetches(), fetchesBefore + 1);
        QCOMPARE(takeUploadEvents(),
                 (QList<GA::Event> {{"upload_default", "failed", "Pasteboard", {}},
                                    {"upload_default", "failed_info", failureInfo, {}}}));
        const QStringList lines = log::takeCapturedLines();
        QVERIFY(std::any_of(lines.begin(), lines.end(), [&](const QString &line) {
            return line.endsWith(QStringLiteral("Upload to default failed: ") + failureInfo);
        }));
    }

    // A restored cookie that the service no longer takes is replaced from the
    // key server at the first failure; the resent try carries the new one, and
    // the stored host keeps it.
    void staleCookieIsReplaced()
    {
        setSharedCookie(QStringLiteral("SUB=stale"), true);
        control(weiboServer, QStringLiteral("/__values"), "{\"cookie\": \"SUB=fresh\"}");
        control(keyServer, QStringLiteral("/__values"), "{\"cookie\": \"SUB=fresh\"}");
        const int fetchesBefore = cookieFetches();
        auto uploader = WeiboUploader::create();
        uploader->setImageHost(WeiboImageHost::sharedInstance());
        QCOMPARE(WeiboUploader::cookieValue(), QStringLiteral("SUB=stale")); // valid by its deadline: no fetch
        {
            QMutexLocker lock(&mutex);
            holdRetries = true;
        }
        auto delegate = std::make_shared<RecordingDelegate>();
        uploader->setDelegate(delegate);
        uploader->uploadImage(pngItem(QStringLiteral("stale.png")));
        QVERIFY(QTest::qWaitFor([] { return WeiboUploader::cookieValue() == u"SUB=fresh"; }, WaitMs));
        QVERIFY(QTest::qWaitFor(
            [&] {
                QMutexLocker lock(&mutex);
                return !heldRetries.isEmpty();
            },
            WaitMs));
        std::function<void()> retry;
        {
            QMutexLocker lock(&mutex);
            retry = heldRetries.takeFirst();
            holdRetries = false;
        }
        retry();
        QVERIFY(QTest::qWaitFor([&] { return delegate->outcomes() > 0; }, WaitMs));
        sharedProgressSimulator().stopProgress();
        QCOMPARE(delegate->errors, QList<ErrorValue> {});
        QCOMPARE(delegate->links.size(), 1);
        const QList<json> log = uploadLog();
        QCOMPARE(log.size(), 2);
        QCOMPARE(str(log[0]["cookies"][0]), QStringLiteral("weibo.com=SUB=stale"));
        QCOMPARE(str(log[1]["cookies"][0]), QStringLiteral("weibo.com=SUB=fresh"));
        QCOMPARE(cookieFetches(), fetchesBefore + 1);
        QCOMPARE(storedHost()->cookieValue, QStringLiteral("SUB=fresh"));
        control(keyServer, QStringLiteral("/__values"), "{\"cookie\": \"SUB=weibo-cookie-value\"}");
    }

    // Out of the box no key server is set: the upload fails at once with the
    // host-configuration error, without a request, a wait or a retry.
    void noKeyServerFailsAtOnce()
    {
        AppConfig::set(settings::KeyServerBaseUrlKey, QString());
        setSharedCookie({}, false);
        const int fetchesBefore = cookieFetches();
        auto uploader = WeiboUploader::create();
        uploader->setImageHost(WeiboImageHost::sharedInstance());
        auto delegate = test::uploadAndWait(*uploader, pngItem(QStringLiteral("offline.png")), WaitMs);
        QCOMPARE(delegate->errors, QList<ErrorValue> {UploadError::weiboUnavailable()});
        QVERIFY(UploadError::isHostConfigurationError(delegate->errors.value(0)));
        QVERIFY(delegate->errors.value(0).localizedDescription().contains(QStringLiteral("Image Host preferences")));
        QCOMPARE(takeWaits(), QList<double> {});
        QCOMPARE(uploadLog().size(), 0);
        QCOMPARE(cookieFetches(), fetchesBefore);
    }

    // Bytes that are no image are not sent; the delegate learns why.
    void noImageTellsWhy()
    {
        auto uploader = uploaderWithServedCookie();
        auto item = test::imageItem(QStringLiteral("notes.gif"), "Grocery list");
        auto delegate = test::uploadAndWait(*uploader, item, WaitMs);
        QCOMPARE(delegate->errors, QList<ErrorValue> {UploadError::imageDataError("“notes.gif” is not an image.")});
        QCOMPARE(uploadLog().size(), 0);
    }

    // Uploads that overlap report to the delegate that started each: two
    // callers of the factory, and two uploads started on one uploader.
    void overlappingUploadsKeepTheirDelegates()
    {
        setSharedCookie(ServedCookie, true);
        UploaderHelper helper;
        auto menuDelegate = std::make_shared<RecordingDelegate>();
        auto serviceDelegate = std::make_shared<RecordingDelegate>();
        UploaderPtr menuUploader = helper.uploaderWithDelegate(menuDelegate);
        UploaderPtr serviceUploader = helper.uploaderForServiceWithDelegate(serviceDelegate);
        QVERIFY(menuUploader && serviceUploader);

        auto sameDelegateA = std::make_shared<RecordingDelegate>();
        auto sameDelegateB = std::make_shared<RecordingDelegate>();
        auto one = uploaderWithServedCookie();

        nextFaults({"delay", "delay", "delay", "delay"}); // all four are under way together
        menuUploader->uploadImage(pngItem(QStringLiteral("menu.png"), 8));
        serviceUploader->uploadImage(pngItem(QStringLiteral("service.png"), 9));
        one->setDelegate(sameDelegateA);
        one->uploadImage(pngItem(QStringLiteral("a.png"), 10));
        one->setDelegate(sameDelegateB);
        one->uploadImage(pngItem(QStringLiteral("b.png"), 11));

        const QList<std::pair<std::shared_ptr<RecordingDelegate>, QString>> expected {
            {menuDelegate, QStringLiteral("menu.png")},
            {serviceDelegate, QStringLiteral("service.png")},
            {sameDelegateA, QStringLiteral("a.png")},
            {sameDelegateB, QStringLiteral("b.png")}};
        QVERIFY(QTest::qWaitFor(
            [&] { return std::all_of(expected.begin(), expected.end(), [](auto &e) { return e.first->outcomes(); }); },
            WaitMs));
        QTest::qWait(50); // a stray second report would show now
        sharedProgressSimulator().stopProgress();
        for (const auto &[delegate, title] : expected) {
            QCOMPARE(delegate->errors, QList<ErrorValue> {});
            QCOMPARE(delegate->titles, QStringList {title});
            const QString pid = pidOf(title);
            QVERIFY(!pid.isEmpty());
            QCOMPARE(delegate->links.size(), 1);
            QVERIFY2(delegate->links[0].endsWith(pid + QStringLiteral(".jpg")), qPrintable(delegate->links[0]));
        }
    }
};

QTEST_GUILESS_MAIN(WeiboUploaderTest)
#include "tst_weibouploader.moc"
