// The common bucket flow, driven through a scripted uploader whose probe and
// upload answers the test decides, so every branch runs without a network.

#include "ImageFixtures.h"
#include "UploadTestSupport.h"
#include "model/hosts/QiniuImageHost.h"
#include "model/hosts/UpYunImageHost.h"
#include "model/items/FilenameType.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "support/GA.h"
#include "support/Utilities.h"
#include "upload/BucketUploader.h"
#include "upload/ProgressSimulator.h"
#include "upload/RetryHelper.h"

#include <QMutex>
#include <QThread>
#include <QtTest>

#include <cmath>
#include <thread>

using namespace lumo;
using lumo::test::RecordingDelegate;

namespace {

// Serves UpYun hosts; probes and uploads answer from scripts, on another thread.
class ScriptedUploader : public BucketUploader
{
public:
    QMutex mutex;
    QSet<QString> existing; // names whose probe says Exists
    bool allExist = false;
    QList<int> uploadStatus {200}; // one per upload attempt; the last repeats
    QStringList probed;
    QStringList uploadedNames;
    QList<QByteArray> sentBytes;
    QStringList sentTypes;
    RetryHelper retry {2, 0, 1};
    bool useRetry = false;

protected:
    bool acceptsHost(const ImageHost &host) const override { return dynamic_cast<const UpYunImageHost *>(&host); }
    QString wrongHostText() const override { return QStringLiteral("Not UpYun image host."); }
    RetryHelper *retryHelper() const override { return useRetry ? const_cast<RetryHelper *>(&retry) : nullptr; }

    void probeObject(const UploadTaskPtr &task, std::function<void(ProbeResult)> done) override
    {
        bool exists;
        {
            QMutexLocker lock(&mutex);
            probed << task->name;
            exists = allExist || existing.contains(task->name);
        }
        std::thread([done, exists] { done(exists ? ProbeResult::Exists : ProbeResult::Absent); }).detach();
    }

    void sendUpload(const UploadTaskPtr &task, HttpRequest request) override
    {
        int status;
        {
            QMutexLocker lock(&mutex);
            uploadedNames << task->name;
            sentBytes << task->data.data;
            sentTypes << rawValue(task->data.mimeType);
            status = uploadStatus.size() > 1 ? uploadStatus.takeFirst() : uploadStatus.first();
        }
        std::thread([request, status] {
            // A fast transfer: many reports in a row, the main thread may see fewer.
            // 127 parts: no fraction but the last is a step of the simulator.
            for (int done = 1; done <= 127; ++done)
                request.progress({HttpProgress::Direction::Sending, done, 127});
            HttpResult result;
            result.statusCode = status;
            result.reason = QStringLiteral("HTTP %1").arg(status);
            request.completion(result);
        }).detach();
    }

    void onUploadFailure(const UploadTaskPtr &task, const HttpResult &result) override
    {
        if (useRetry && retry.retryTimes < retry.maxRetryTimes) {
            auto self = std::static_pointer_cast<ScriptedUploader>(shared_from_this());
            retry.retry([self, task] { self->uploadAgain(task); });
            return;
        }
        dealWithUploadFailed(std::nullopt, QStringLiteral("status %1").arg(*result.statusCode));
    }
};

std::shared_ptr<UpYunImageHost> makeHost()
{
    auto host = std::make_shared<UpYunImageHost>(QStringLiteral("UpYun"));
    host->bucket = QStringLiteral("pics");
    host->urlPrefix = QStringLiteral("https://cdn.example.test");
    host->keyPrefix = QStringLiteral("shots");
    host->urlSuffix = QStringLiteral("!small");
    host->filenameType = FilenameType::OnlyFilename();
    return host;
}

ImageHelperPtr pngItem(const QString &title)
{
    return test::imageItem(title, test::encodedImage(test::gradientPicture(8, 8), "png"));
}

} // namespace

class BucketUploaderTest : public QObject
{
    Q_OBJECT

    QMutex eventsMutex;
    QList<GA::Event> events;

    QList<GA::Event> takeEvents()
    {
        QMutexLocker lock(&eventsMutex);
        return std::exchange(events, {});
    }

    std::shared_ptr<RecordingDelegate> run(const std::shared_ptr<ScriptedUploader> &uploader, ImageHelperPtr item)
    {
        return test::uploadAndWait(*uploader, std::move(item));
    }

private Q_SLOTS:
    void initTestCase()
    {
        log::install();
        GA::setTestSink([this](const GA::Event &e) {
            QMutexLocker lock(&eventsMutex);
            events << e;
        });
    }

    void cleanupTestCase() { GA::setTestSink({}); }

    void successForwardsProgressAndTheLinkOnTheMainThread()
    {
        auto uploader = std::make_shared<ScriptedUploader>();
        uploader->setImageHost(makeHost());
        takeEvents();
        auto delegate = run(uploader, pngItem(QStringLiteral("my pic.png")));
        QCOMPARE(delegate->errors.size(), 0);
        // Only the name is encoded; prefixes and suffix stand as stored.
        QCOMPARE(delegate->titles, QStringList {QStringLiteral("my pic.png")});
        QCOMPARE(delegate->links, QStringList {QStringLiteral("https://cdn.example.test/shots/my%20pic.png!small")});
        // The transfer's last fraction arrives, and none goes backwards.
        QList<double> transfer = delegate->progress;
        transfer.removeIf([](double v) { return v < 1.0 && std::abs(v * 20 - std::round(v * 20)) < 1e-9; });
        QVERIFY(!transfer.isEmpty());
        QCOMPARE(transfer.last(), 1.0);
        QVERIFY(std::is_sorted(transfer.begin(), transfer.end()));
        QVERIFY(delegate->progress.contains(0.05)); // the simulator's immediate step
        QVERIFY(!delegate->offMainThread);
        QCOMPARE(uploader->sentTypes, QStringList {QStringLiteral("image/png")});
        const auto sent = takeEvents();
        QVERIFY(sent.contains(GA::Event {QStringLiteral("upload_upyun"), QStringLiteral("succeed"),
                                         QStringLiteral("Pasteboard"), sent.value(0).clientId}));
    }

    // The delegate written last, even after the upload started, gets the report.
    void reportGoesToTheLatestDelegate()
    {
        auto uploader = std::make_shared<ScriptedUploader>();
        uploader->setImageHost(makeHost());
        auto first = std::make_shared<RecordingDelegate>();
        auto second = std::make_shared<RecordingDelegate>();
        uploader->setDelegate(first);
        uploader->uploadImage(pngItem(QStringLiteral("a.png")));
        uploader->setDelegate(second);
        QVERIFY(QTest::qWaitFor([&] { return second->outcomes() > 0; }, 20000));
        QCOMPARE(first->outcomes(), 0);
        sharedProgressSimulator().stopProgress();
    }

    void probeLoopTakesTheNextFreeName()
    {
        auto uploader = std::make_shared<ScriptedUploader>();
        uploader->setImageHost(makeHost());
        uploader->existing = {QStringLiteral("a.png"), QStringLiteral("a-1.png")};
        auto delegate = run(uploader, pngItem(QStringLiteral("a.png")));
        QCOMPARE(uploader->probed, (QStringList {"a.png", "a-1.png", "a-2.png"}));
        QCOMPARE(uploader->uploadedNames, QStringList {QStringLiteral("a-2.png")});
        QVERIFY(delegate->links.value(0).endsWith(QStringLiteral("/shots/a-2.png!small")));
    }

    // A bucket where every name is taken ends with the generic error after the bound.
    void probeLoopIsBounded()
    {
        auto uploader = std::make_shared<ScriptedUploader>();
        uploader->setImageHost(makeHost());
        uploader->allExist = true;
        log::takeCapturedLines();
        auto delegate = run(uploader, pngItem(QStringLiteral("a.png")));
        QCOMPARE(uploader->probed.size(), BucketUploader::maxNameProbes);
        QVERIFY(uploader->uploadedNames.isEmpty());
        QCOMPARE(delegate->errors, QList<ErrorValue> {UploadError::defaultUploadError()});
        QVERIFY(log::takeCapturedLines().join('\n').contains(
            QStringLiteral("Upload to upyun failed: No free object name after 1000 tries.")));
    }

    // The object name and content type follow the bytes sent: a BMP goes as JPEG named .jpg.
    void reencodedItemIsNamedByItsNewType()
    {
        auto uploader = std::make_shared<ScriptedUploader>();
        uploader->setImageHost(makeHost());
        auto item = pngItem(QStringLiteral("scan.bmp"));
        item->imageData = test::encodedImage(test::gradientPicture(8, 8), "bmp");
        auto delegate = run(uploader, item);
        QCOMPARE(uploader->uploadedNames, QStringList {QStringLiteral("scan.jpg")});
        QCOMPARE(uploader->sentTypes, QStringList {QStringLiteral("image/jpeg")});
        QVERIFY(uploader->sentBytes.value(0).startsWith("\xFF\xD8"));
        QVERIFY(delegate->links.value(0).endsWith(QStringLiteral("/scan.jpg!small")));
    }

    void failuresReachTheRoutineOnce_data()
    {
        QTest::addColumn<ImageHostPtr>("host");
        QTest::addColumn<bool>("withItem");
        QTest::addColumn<std::optional<QByteArray>>("bytes"); // none: the item's own PNG
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("category");
        QTest::addColumn<QString>("typeLabel");
        QTest::addColumn<ErrorValue>("error");
        const ErrorValue generic = UploadError::defaultUploadError();
        const std::optional<QByteArray> own;
        QTest::newRow("other kind of host")
            << ImageHostPtr(std::make_shared<QiniuImageHost>()) << true << own << "Not UpYun image host."
            << "upload_qiniu"
            << "Pasteboard" << generic;
        QTest::newRow("no host") << ImageHostPtr() << true << own << "Not UpYun image host."
                                 << "upload_"
                                 << "Pasteboard" << generic;
        QTest::newRow("no item") << ImageHostPtr(makeHost()) << false << own << "Image helper is nil."
                                 << "upload_upyun"
                                 << "default" << generic;
        // The delegate gets the intake's own words; the log and analytics the fixed text.
        QTest::newRow("no bytes") << ImageHostPtr(makeHost()) << true << std::optional(QByteArray())
                                  << "Image data is nil."
                                  << "upload_upyun"
                                  << "Pasteboard"
                                  << UploadError::imageDataError("The image “a.png” could not be read.");
        QTest::newRow("no image") << ImageHostPtr(makeHost()) << true << std::optional(QByteArray("Grocery list"))
                                  << "Image data is nil."
                                  << "upload_upyun"
                                  << "Pasteboard" << UploadError::imageDataError("“a.png” is not an image.");
        QTest::newRow("service refuses") << ImageHostPtr(makeHost()) << true << own << "status 500"
                                         << "upload_upyun"
                                         << "Pasteboard" << generic;
    }

    void failuresReachTheRoutineOnce()
    {
        QFETCH(ImageHostPtr, host);
        QFETCH(bool, withItem);
        QFETCH(std::optional<QByteArray>, bytes);
        QFETCH(QString, text);
        QFETCH(QString, category);
        QFETCH(QString, typeLabel);
        QFETCH(ErrorValue, error);
        auto uploader = std::make_shared<ScriptedUploader>();
        uploader->setImageHost(host);
        uploader->uploadStatus = {500};
        ImageHelperPtr item;
        if (withItem) {
            item = pngItem(QStringLiteral("a.png"));
            if (bytes)
                item->imageData = *bytes;
        }
        takeEvents();
        log::takeCapturedLines();
        auto delegate = run(uploader, item);
        QCOMPARE(delegate->errors, QList<ErrorValue> {error});
        QCOMPARE(delegate->links.size(), 0);
        QVERIFY(!delegate->offMainThread);
        QList<GA::Event> failures;
        for (const GA::Event &e : takeEvents())
            if (e.category.startsWith(QStringLiteral("upload_")))
                failures << GA::Event {e.category, e.event, e.label, {}};
        QCOMPARE(failures,
                 (QList<GA::Event> {{category, "failed", typeLabel, {}}, {category, "failed_info", text, {}}}));
        const QString label = category.mid(7);
        const QStringList lines = log::takeCapturedLines();
        QCOMPARE(lines.filter(QStringLiteral("Upload to ")).size(), 1);
        QVERIFY(lines.filter(QStringLiteral("Upload to "))
                    .first()
                    .endsWith(QStringLiteral("Upload to %1 failed: %2").arg(label, text)));
        QVERIFY(sharedProgressSimulator().isRunning() == false);
    }

    // The start of an upload resets the counter; retries run the upload again.
    void retriesRunTheUploadAgain()
    {
        auto uploader = std::make_shared<ScriptedUploader>();
        uploader->setImageHost(makeHost());
        uploader->useRetry = true;
        uploader->retry.retryTimes = 2; // left over from an earlier upload
        QList<double> waits;
        uploader->retry.setWait([&waits](double seconds, std::function<void()> closure) {
            waits << seconds;
            Utilities::delay(0, std::move(closure));
        });
        uploader->uploadStatus = {503, 503, 200};
        auto delegate = run(uploader, pngItem(QStringLiteral("a.png")));
        QCOMPARE(waits, (QList<double> {1, 2}));
        QCOMPARE(uploader->uploadedNames.size(), 3);
        QCOMPARE(uploader->probed.size(), 1); // the probe is not repeated
        QCOMPARE(delegate->links.size(), 1);
    }
};

QTEST_GUILESS_MAIN(BucketUploaderTest)
#include "tst_bucketuploader.moc"
