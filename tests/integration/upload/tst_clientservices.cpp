// The shared-pasteboard service and the URL route end to end: client programs
// in their own processes (tests/clients/example_client) upload through the
// shared pasteboard, and the route uploads files, with real UpYun uploaders
// against the loopback stand-in that checks requests as the service does.

#include "ImageFixtures.h"
#include "LoopbackServer.h"
#include "MemoryCredentialStore.h"
#include "MemoryCredentials.h"
#include "RecordingWorkspace.h"
#include "TestSupport.h"
#include "UploadTestSupport.h"

#include "clientkit/LumoPasteboard.h"
#include "model/Constants.h"
#include "model/hosts/UpYunImageHost.h"
#include "model/items/FilenameType.h"
#include "model/settings/PreferenceManager.h"
#include "model/settings/ServiceSettings.h"
#include "platform/AppConfig.h"
#include "platform/Workspace.h"
#include "upload/services/UploadService.h"
#include "upload/services/UploadServiceByPasteboard.h"
#include "upload/services/UploaderHelper.h"

#include <QCryptographicHash>
#include <QUrlQuery>
#include <QtTest>

using namespace lumo;

namespace {

std::shared_ptr<UpYunImageHost> upYunHost(const QString &id, const QString &keyPrefix)
{
    auto host = std::make_shared<UpYunImageHost>("UpYun " + id);
    host->id = id;
    host->bucket = "pics";
    host->operatorName = "op";
    host->passwordMD5 = QString::fromLatin1(QCryptographicHash::hash("secret", QCryptographicHash::Md5).toHex());
    host->urlPrefix = "https://img.example.test";
    host->keyPrefix = keyPrefix;
    host->filenameType = FilenameType::OnlyFilename();
    return host;
}

QByteArray imageBytes(int seed)
{
    return test::encodedImage(test::gradientPicture(20 + seed, 12), "png");
}

QString writeImage(const QString &name, int seed)
{
    const QString path = test::testHome() + "/" + name;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(path));
    file.write(imageBytes(seed));
    return path;
}

// Starts a client program; its answer is read with answerOf.
std::unique_ptr<QProcess> startClient(const QStringList &arguments)
{
    auto process = std::make_unique<QProcess>();
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(test::clientProgram("example_client"), arguments);
    return process;
}

QString answerOf(QProcess &process)
{
    // The event loop runs meanwhile: the service answers from it.
    if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 60000))
        return "<still running>";
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

} // namespace

class ClientServicesTest : public QObject
{
    Q_OBJECT

    test::LoopbackServer server {"upyun_server.py", {"--operator", "op:secret:pics", "--bucket", "pics"}};
    std::shared_ptr<RecordingWorkspace> workspace = std::make_shared<RecordingWorkspace>();
    std::unique_ptr<UploaderHelper> factory;
    std::shared_ptr<UploadServiceByPasteboard> pasteboardService;
    std::shared_ptr<UploadService> routeService;

    std::optional<QByteArray> storedObject(const QString &path)
    {
        HttpRequest request;
        request.url = server.baseUrl() + "/__object?path=" + QString::fromLatin1(QUrl::toPercentEncoding(path));
        const HttpResult result = test::syncRequest(HttpClient::Method::Get, std::move(request));
        return result.statusCode == 200 ? std::optional(result.body) : std::nullopt;
    }

    void control(const QString &query)
    {
        HttpRequest request;
        request.url = server.baseUrl() + "/__control?" + query;
        test::syncRequest(HttpClient::Method::Get, std::move(request));
    }

private Q_SLOTS:
    void initTestCase()
    {
        qputenv("no_proxy", "*");
        test::usePrivateRuntimeDirectory();
        test::installMemoryCredentialStore();
        QVERIFY(server.start());
        AppConfig::set(settings::UpYunRestEndpointKey, "http://v0.api.upyun.com");
        HttpClient::setTestHooks({{QStringLiteral("v0.api.upyun.com:80:127.0.0.1:%1").arg(server.port())}, {}});
        Workspace::setShared(workspace);

        sharedPreferenceManager().setImageHosts({upYunHost("A", "a"), upYunHost("B", "b")});
        sharedPreferenceManager().setSelectedImageHostId("A");
        factory = std::make_unique<UploaderHelper>();
        pasteboardService = std::make_shared<UploadServiceByPasteboard>(*factory, LumoPasteboardName);
        pasteboardService->startObserving();
        routeService = std::make_shared<UploadService>(*factory);
    }

    void init()
    {
        control("clear=1");
        workspace->clear();
    }

    void cleanupTestCase()
    {
        pasteboardService->stopObserving();
        Workspace::setShared(nullptr);
        HttpClient::setTestHooks({});
    }

    void aClientProcessAsksForTheVersion()
    {
        auto client = startClient({"version", "20000"});
        QCOMPARE(answerOf(*client), QString("version 1"));
    }

    void twoClientProcessesBackToBackEachGetTheirOwnAnswer()
    {
        const QString one = writeImage("one.png", 1);
        const QString two = writeImage("two.png", 2);
        // Requests overlap: the second arrives while the first is uploading.
        control("delay=0.3");
        auto first = startClient({"upload", one, "-", "client-one"});
        auto second = startClient({"upload", two, "-", "client-two"});
        QCOMPARE(answerOf(*first), QString("url https://img.example.test/a/one.png"));
        QCOMPARE(answerOf(*second), QString("url https://img.example.test/a/two.png"));
        QCOMPARE(storedObject("/pics/a/one.png"), imageBytes(1));
        QCOMPARE(storedObject("/pics/a/two.png"), imageBytes(2));
    }

    void aClientNamesTheHostOrOneThatDoesNotExist()
    {
        const QString three = writeImage("three.png", 3);
        auto named = startClient({"upload", three, "B", "client-b"});
        auto unknown = startClient({"upload", three, "no-such-host", "client-z"});
        QCOMPARE(answerOf(*named), QString("url https://img.example.test/b/three.png"));
        QCOMPARE(answerOf(*unknown), QString("error 1 Image host not found."));
        QCOMPARE(storedObject("/pics/b/three.png"), imageBytes(3));
    }

    void theRouteAndAClientUploadAtOnceAndEachGetsItsOwnLink()
    {
        const QString routed = writeImage("routed.png", 4);
        const QString shared = writeImage("shared.png", 5);
        control("delay=0.3");
        routeService->upload("file://" + routed, "myapp://done?ticket=42");
        auto client = startClient({"upload", shared, "-", "client-overlap"});
        QCOMPARE(answerOf(*client), QString("url https://img.example.test/a/shared.png"));
        QTRY_COMPARE_WITH_TIMEOUT(workspace->opened().size(), 1, 30000);
        const QUrlQuery answer(workspace->opened()[0]);
        QCOMPARE(answer.queryItems(QUrl::FullyDecoded),
                 (QList<std::pair<QString, QString>> {
                     {"ticket", "42"}, {"filePath", routed}, {"url", "https://img.example.test/a/routed.png"}}));
        QCOMPARE(storedObject("/pics/a/routed.png"), imageBytes(4));
    }

    void theRouteAnswersAFailedUploadWithThePathOnly()
    {
        auto wrong = upYunHost("A", "a");
        wrong->operatorName = "nobody";
        sharedPreferenceManager().setImageHosts({wrong});
        NotificationCenter::defaultCenter().post(NotificationImageHostsChanged());
        const QString file = writeImage("refused.png", 6);
        routeService->upload(file, "myapp://done");
        QTRY_COMPARE_WITH_TIMEOUT(workspace->opened().size(), 1, 30000);
        QCOMPARE(QUrlQuery(workspace->opened()[0]).queryItems(QUrl::FullyDecoded),
                 (QList<std::pair<QString, QString>> {{"filePath", file}}));
        sharedPreferenceManager().setImageHosts({upYunHost("A", "a"), upYunHost("B", "b")});
        NotificationCenter::defaultCenter().post(NotificationImageHostsChanged());
    }
};

QTEST_GUILESS_MAIN(ClientServicesTest)
#include "tst_clientservices.moc"
