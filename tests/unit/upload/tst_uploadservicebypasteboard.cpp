#include "FakeUploaders.h"
#include "ImageFixtures.h"
#include "MemoryCredentialStore.h"
#include "MemoryCredentials.h"
#include "TestSupport.h"
#include "UploadTestSupport.h"

#include "clientkit/Lumo.h"
#include "clientkit/LumoPasteboard.h"
#include "clientkit/LumoUploaderClient.h"
#include "model/hosts/UpYunImageHost.h"
#include "model/settings/PreferenceManager.h"
#include "support/GA.h"
#include "upload/services/UploadServiceByPasteboard.h"

#include <QMutex>
#include <QtTest>

using namespace lumo;
using test::FakeUploader;
using namespace std::chrono_literals;

namespace {

ImageHostPtr upYunHost(const QString &id)
{
    auto host = std::make_shared<UpYunImageHost>("UpYun " + id);
    host->id = id;
    return host;
}

QByteArray png()
{
    return test::encodedImage(test::gradientPicture(12, 8), "png");
}

LumoImage request(const QString &identifier, std::optional<QString> hostId = {})
{
    LumoImage image;
    image.identifier = identifier;
    image.imageHostId = hostId;
    image.fileURLString = "file:///pictures/" + identifier + ".png";
    image.imageData = png();
    return image;
}

// Every result written on the shared pasteboard, in order, as a client sees them.
class ResultLog
{
public:
    ResultLog()
    {
        m_helper.addObserver(1, [this](NamedPasteboard &pasteboard) {
            if (pasteboard.types().contains(PasteboardTypeLumoUploadResult))
                if (auto result = LumoUploadResult::fromArchive(pasteboard.data(PasteboardTypeLumoUploadResult)))
                    results << *result;
        });
    }
    // Writes a raw change, as a client program would.
    void write(const QString &type, const QByteArray &data) { m_helper.pasteboard().writeObjects({{type, data}}); }
    void send(const LumoImage &image) { write(PasteboardTypeLumoImage, *image.archivedData()); }

    QList<LumoUploadResult> results;

private:
    PasteboardHelper m_helper {LumoPasteboardName};
};

// Notes how deeply uploadNextImage nests, per thread.
class DepthProbeService : public UploadServiceByPasteboard
{
public:
    using UploadServiceByPasteboard::UploadServiceByPasteboard;
    std::atomic<int> deepest {0};

protected:
    void uploadNextImage() override
    {
        static thread_local int depth = 0;
        ++depth;
        deepest = std::max(deepest.load(), depth);
        UploadServiceByPasteboard::uploadNextImage();
        --depth;
    }
};

} // namespace

class UploadServiceByPasteboardTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<test::FakeUploaderFactory> factory;
    std::shared_ptr<UploadServiceByPasteboard> service;
    std::unique_ptr<ResultLog> log;
    QMutex eventsMutex;
    QList<GA::Event> events;

    // The uploader that got the n-th upload of the test (waits for it).
    std::shared_ptr<FakeUploader> uploaderOfUpload(int n)
    {
        if (!QTest::qWaitFor([&] { return factory->uploads().size() >= n; }, 10000)) {
            qWarning("upload %d never started", n);
            return nullptr;
        }
        return factory->uploads()[n - 1];
    }

    int uploadsStarted() const { return int(factory->uploads().size()); }

    // The service answers the client before it sends its analytics events, so
    // tests wait for them.
    QList<GA::Event> eventsSeen()
    {
        QMutexLocker lock(&eventsMutex);
        return events;
    }

private Q_SLOTS:
    void initTestCase()
    {
        test::usePrivateRuntimeDirectory();
        test::installMemoryCredentialStore();
        GA::setTestSink([this](const GA::Event &e) {
            QMutexLocker lock(&eventsMutex);
            if (e.category == "LumoUploader")
                events << e;
        });
    }

    void init()
    {
        sharedPreferenceManager().setImageHosts({upYunHost("A"), upYunHost("B")});
        sharedPreferenceManager().setSelectedImageHostId("A");
        factory = std::make_unique<test::FakeUploaderFactory>();
        service = std::make_shared<UploadServiceByPasteboard>(*factory, LumoPasteboardName);
        service->startObserving();
        log = std::make_unique<ResultLog>();
        QMutexLocker lock(&eventsMutex);
        events.clear();
    }

    void cleanup()
    {
        service->stopObserving();
        std::weak_ptr<UploadServiceByPasteboard> weak = service;
        service.reset();
        QTRY_VERIFY(weak.expired()); // a request's pool task may still hold it a moment
        factory.reset();
        log.reset();
    }

    void cleanupTestCase() { GA::setTestSink({}); }

    void aVersionQueryIsAnsweredWhateverItsText()
    {
        LumoUploaderClient client;
        QCOMPARE(client.queryVersionAndWait(10s), Lumo::shared().version());
        log->write(PasteboardTypeLumoUploaderVersion, "anything at all");
        QCOMPARE(client.queryVersionAndWait(10s), Lumo::shared().version());
    }

    void aRequestForTheSelectedHostIsAnsweredUnderItsIdentifier()
    {
        LumoUploaderClient client;
        std::optional<LumoUploadResult> answer;
        client.upload(
            request("req-1"), [&](auto result) { answer = result; }, 10s);
        const auto uploader = uploaderOfUpload(1);
        QVERIFY(uploader);
        QCOMPARE(uploader->imageHost()->id, QString("A"));
        const auto item = uploader->items()[0];
        QCOMPARE(item->imageType, ImageType::Pasteboard);
        QCOMPARE(item->title(), QString("req-1.png"));
        QCOMPARE(item->imageData, png());

        uploader->succeed("https://img.example/req-1.png");
        QTRY_VERIFY(answer);
        QCOMPARE(answer->identifier, QString("req-1"));
        QCOMPARE(answer->url, QString("https://img.example/req-1.png"));
        QVERIFY(!answer->error);
        // The service's cached uploader serves the next request of the selected host too.
        log->send(request("req-2"));
        QCOMPARE(uploaderOfUpload(2), uploader);
        QTRY_COMPARE(eventsSeen(), (QList<GA::Event> {{"LumoUploader", "upload", "succeed", {}}}));
    }

    void requestsWaitWhileOneUploadsAndEachGetsItsOwnAnswer()
    {
        log->send(request("first"));
        const auto uploader = uploaderOfUpload(1);
        log->send(request("second"));
        log->send(request("third"));
        QTRY_COMPARE(service->pendingRequestCount(), 2);
        QCOMPARE(uploadsStarted(), 1);

        uploader->succeed("https://img.example/first");
        QCOMPARE(uploaderOfUpload(2)->items().last()->title(), QString("second.png"));
        uploader->succeed("https://img.example/second");
        QCOMPARE(uploaderOfUpload(3)->items().last()->title(), QString("third.png"));
        uploader->succeed("https://img.example/third");
        QTRY_COMPARE(log->results.size(), 3);
        for (const QString id : {"first", "second", "third"}) {
            const int i = QStringList {"first", "second", "third"}.indexOf(id);
            QCOMPARE(log->results[i].identifier, id);
            QCOMPARE(log->results[i].url, "https://img.example/" + id);
        }
    }

    void theIdentifierOfTheUploadingRequestWaitsForItsOwnUpload()
    {
        LumoImage again = request("same");
        again.fileURLString = "file:///pictures/again.png";
        log->send(request("same"));
        const auto uploader = uploaderOfUpload(1);
        log->send(again);
        QTRY_COMPARE(service->pendingRequestCount(), 1);
        QCOMPARE(uploadsStarted(), 1);
        uploader->succeed("https://img.example/same.png");
        QCOMPARE(uploaderOfUpload(2)->items().last()->title(), QString("again.png"));
        uploader->succeed("https://img.example/again.png");
        QTRY_COMPARE(log->results.size(), 2);
        QCOMPARE(log->results[0].url, QString("https://img.example/same.png"));
        QCOMPARE(log->results[1].url, QString("https://img.example/again.png"));
        QCOMPARE(log->results[1].identifier, QString("same"));
    }

    void aRepeatedWaitingRequestReplacesTheWaitingOne()
    {
        log->send(request("busy"));
        const auto uploader = uploaderOfUpload(1);
        LumoImage later = request("twice");
        later.fileURLString = "file:///pictures/later.png";
        log->send(request("twice"));
        log->send(later);
        log->send(request("sentinel"));
        QTRY_COMPARE(service->pendingRequestCount(), 2); // "twice" once, then "sentinel"
        uploader->succeed("https://img.example/busy");
        QCOMPARE(uploaderOfUpload(2)->items().last()->title(), QString("later.png"));
        uploader->succeed("https://img.example/twice");
        QCOMPARE(uploaderOfUpload(3)->items().last()->title(), QString("sentinel.png"));
        QTRY_COMPARE(log->results.size(), 2);
        QCOMPARE(log->results[1].identifier, QString("twice"));
        QCOMPARE(log->results[1].url, QString("https://img.example/twice"));
    }

    void aNamedHostGetsANewUploaderAndAnUnknownOneIsNotFound()
    {
        log->send(request("busy"));
        const auto cached = uploaderOfUpload(1);
        log->send(request("to-b", QString("B")));
        log->send(request("to-nowhere", QString("Z")));
        log->send(request("after"));
        QTRY_COMPARE(service->pendingRequestCount(), 3);
        cached->succeed("https://img.example/busy");

        const auto forB = uploaderOfUpload(2);
        QVERIFY(forB != cached);
        QCOMPARE(forB->imageHost()->id, QString("B"));
        forB->succeed("https://b.example/to-b");
        // The unknown host is answered at once, and the next request starts.
        QCOMPARE(uploaderOfUpload(3), cached);
        cached->succeed("https://img.example/after");
        QTRY_COMPARE(log->results.size(), 4);
        QCOMPARE(log->results[2].identifier, QString("to-nowhere"));
        QCOMPARE(log->results[2].error, LumoUploadError::ImageHostNotFound);
        QVERIFY(!log->results[2].url);
        QCOMPARE(log->results[3].url, QString("https://img.example/after"));
    }

    // At most maxPendingRequests wait; the excess is answered at once and the
    // oldest are served first.
    void waitingRequestsAreBounded()
    {
        log->send(request("busy"));
        const auto uploader = uploaderOfUpload(1);
        constexpr int sent = UploadServiceByPasteboard::maxPendingRequests + 3;
        for (int i = 0; i < sent; ++i)
            log->send(request(QStringLiteral("w%1").arg(i)));
        QTRY_COMPARE(log->results.size(), 3);
        QCOMPARE(service->pendingRequestCount(), UploadServiceByPasteboard::maxPendingRequests);
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(log->results[i].identifier,
                     QStringLiteral("w%1").arg(UploadServiceByPasteboard::maxPendingRequests + i));
            QCOMPARE(log->results[i].error, LumoUploadError::FailedToUpload);
        }
        uploader->succeed("https://img.example/busy");
        QCOMPARE(uploaderOfUpload(2)->items().last()->title(), QString("w0.png"));
    }

    // Waiting requests that are refused one after another are answered in a
    // loop, not by ever deeper calls.
    void refusedRequestsAreAnsweredInALoop()
    {
        service->stopObserving();
        auto probe = std::make_shared<DepthProbeService>(*factory, LumoPasteboardName);
        probe->startObserving();
        log->send(request("busy"));
        const auto uploader = uploaderOfUpload(1);
        constexpr int refused = 20;
        for (int i = 0; i < refused; ++i)
            log->send(request(QStringLiteral("n%1").arg(i), QString("Z")));
        log->send(request("last"));
        QTRY_COMPARE(probe->pendingRequestCount(), refused + 1);
        uploader->succeed("https://img.example/busy");
        QCOMPARE(uploaderOfUpload(2)->items().last()->title(), QString("last.png"));
        QTRY_COMPARE(log->results.size(), 1 + refused);
        QCOMPARE(log->results.last().error, LumoUploadError::ImageHostNotFound);
        QCOMPARE(probe->deepest.load(), 1);
        probe->stopObserving();
    }

    void withoutAnyHostTheRequestIsNotFound()
    {
        sharedPreferenceManager().setImageHosts({});
        LumoUploaderClient client;
        const auto answer = client.uploadAndWait(request("lonely"), 10s);
        QVERIFY(answer);
        QCOMPARE(answer->error, LumoUploadError::ImageHostNotFound);
        QTRY_COMPARE(eventsSeen().size(), 2);
        QCOMPARE(eventsSeen()[1], (GA::Event {"LumoUploader", "failed", "Image host not found.", {}}));
    }

    void uploadErrorsReachTheClientAsItsTwoKinds_data()
    {
        QTest::addColumn<ErrorValue>("error");
        QTest::addColumn<qint64>("clientCode");
        QTest::newRow("host configuration")
            << UploadError::upYunAuthorizationFailed() << LumoUploadError::InvalidImageHost.code();
        QTest::newRow("generic") << UploadError::defaultUploadError() << LumoUploadError::FailedToUpload.code();
    }

    void uploadErrorsReachTheClientAsItsTwoKinds()
    {
        QFETCH(ErrorValue, error);
        QFETCH(qint64, clientCode);
        log->send(request("doomed"));
        uploaderOfUpload(1)->fail(error);
        QTRY_COMPARE(log->results.size(), 1);
        QCOMPARE(log->results[0].error->code(), clientCode);
        QTRY_COMPARE(eventsSeen(),
                     (QList<GA::Event> {{"LumoUploader", "upload", "failed", {}},
                                        {"LumoUploader", "failed", error.localizedDescription(), {}}}));
    }

    void titlesComeFromTheFileURLOrTheData_data()
    {
        QTest::addColumn<std::optional<QString>>("fileURL");
        QTest::addColumn<std::optional<QByteArray>>("data");
        QTest::addColumn<QString>("pattern");
        QTest::newRow("file URL") << std::optional<QString>("file:///a/b/shot%201.png") << std::optional(png())
                                  << "^shot 1\\.png$";
        QTest::newRow("PNG data") << std::optional<QString>() << std::optional(png()) << "^\\d{6}\\.png$";
        QTest::newRow("neither") << std::optional<QString>() << std::optional<QByteArray>() << "^\\d{6}\\.jpg$";
    }

    void titlesComeFromTheFileURLOrTheData()
    {
        QFETCH(std::optional<QString>, fileURL);
        QFETCH(std::optional<QByteArray>, data);
        QFETCH(QString, pattern);
        LumoImage image;
        image.fileURLString = fileURL;
        image.imageData = data;
        const auto item = UploadServiceByPasteboard::parseLumoImageToImageHelper(image);
        QVERIFY2(QRegularExpression(pattern).match(item->title()).hasMatch(), qPrintable(item->title()));
        QCOMPARE(item->imageType, ImageType::Pasteboard);
        QCOMPARE(item->imageData, data);
    }

    void undecodableRequestsAreIgnored_data()
    {
        QTest::addColumn<QByteArray>("data");
        const QByteArray good = *request("x").archivedData();
        QTest::newRow("truncated") << good.left(good.size() - 40);
        QTest::newRow("noise") << QByteArray(4096, '\xa5');
        QTest::newRow("empty") << QByteArray();
        LumoUploadResult result(QString("u"), std::nullopt);
        QTest::newRow("a result in the request's place") << *result.archivedData();
    }

    void undecodableRequestsAreIgnored()
    {
        QFETCH(QByteArray, data);
        log->write(PasteboardTypeLumoImage, data);
        log->send(request("fine"));
        QCOMPARE(uploaderOfUpload(1)->items().last()->title(), QString("fine.png"));
        QCOMPARE(uploadsStarted(), 1);
        uploaderOfUpload(1)->succeed("https://img.example/fine");
        QTRY_COMPARE(log->results.size(), 1);
        QCOMPARE(log->results[0].identifier, QString("fine"));
    }

    void theStatusMenuAndTheServiceUploadSideBySide()
    {
        auto menu = std::make_shared<test::RecordingDelegate>();
        const auto menuUploader = std::static_pointer_cast<FakeUploader>(factory->uploaderWithDelegate(menu));
        menuUploader->uploadImage(std::make_shared<ImageHelper>());
        log->send(request("client"));
        const auto serviceUploader = uploaderOfUpload(2);
        QVERIFY(serviceUploader != menuUploader);
        QCOMPARE(factory->uploaderWithDelegate(menu), menuUploader); // the menu's next hand-out
        serviceUploader->succeed("https://img.example/client");
        menuUploader->succeed("https://img.example/menu");
        QCOMPARE(menu->links, QStringList {"https://img.example/menu"});
        QTRY_COMPARE(log->results.size(), 1);
        QCOMPARE(log->results[0].url, QString("https://img.example/client"));
    }
};

QTEST_GUILESS_MAIN(UploadServiceByPasteboardTest)
#include "tst_uploadservicebypasteboard.moc"
