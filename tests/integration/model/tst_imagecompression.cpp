#include "ImageFixtures.h"
#include "TestSupport.h"
#include "model/items/ImageCompression.h"
#include "model/items/ImageEncoding.h"
#include "model/items/ImageHelper.h"
#include "platform/AppConfig.h"
#include "platform/Log.h"
#include "support/GA.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QMutex>
#include <QRandomGenerator>
#include <QThreadPool>
#include <QtTest>

using namespace lumo;
using namespace std::chrono_literals;

namespace {

struct Outcome
{
    QList<CompressionResult> results;
    QList<GA::Event> events;
};

// Runs compress and waits for its handler, then lets every straggler (a
// killed process's finished(), pool tasks) run, so a second call would show.
Outcome compressAndWait(const ImageHelperPtr &item, std::chrono::milliseconds limit = compression::defaultTimeLimit)
{
    Outcome outcome;
    QMutex mutex;
    GA::setTestSink([&](const GA::Event &event) {
        QMutexLocker lock(&mutex);
        outcome.events << event;
    });
    QEventLoop loop;
    item->compress(
        [&](CompressionResult result) {
            QMutexLocker lock(&mutex);
            outcome.results << result;
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        },
        limit);
    if (outcome.results.isEmpty())
        loop.exec();
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    QThreadPool::globalInstance()->waitForDone();
    GA::setTestSink({});
    return outcome;
}

ImageHelperPtr memoryItem(const QByteArray &bytes)
{
    auto item = std::make_shared<ImageHelper>();
    item->imageType = ImageType::Pasteboard;
    item->imageData = bytes;
    item->setTitle(QStringLiteral("x.png"));
    return item;
}

} // namespace

class ImageCompressionTest : public QObject
{
    Q_OBJECT

    QString helperDir;

    // A stand-in compressor in the helper directory, found before the real one.
    void installTool(const QString &name, const QByteArray &script)
    {
        QFile file(helperDir + QLatin1Char('/') + name);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n" + script + "\n");
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

private Q_SLOTS:
    void initTestCase() { log::install(); }

    void init()
    {
        helperDir = test::testHome() + QStringLiteral("/libexec");
        QDir(helperDir).removeRecursively();
        QDir().mkpath(helperDir);
        AppConfig::set(compression::helperDirectoryKey, helperDir);
    }
    void cleanup() { AppConfig::resetOverrides(); }

    void lookupTableAndRawValues()
    {
        QCOMPARE(compressionType(MimeType::JPG)->compressionTool, QStringLiteral("jpegoptim"));
        QCOMPARE(compressionType(MimeType::PNG)->compressionTool, QStringLiteral("pngquant"));
        QCOMPARE(compressionType(MimeType::GIF)->compressionTool, QStringLiteral("gifsicle"));
        QVERIFY(!compressionType(MimeType::TIFF));
        QCOMPARE(compressionResultFromRawValue(QStringLiteral("Compression failed")),
                 CompressionResult::CompressionFailed);
        QCOMPARE(compressionResultFromRawValue(QStringLiteral("compression failed")), std::nullopt);
    }

    void realToolsCompress_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("mime");
        QTest::newRow("jpegoptim") << test::encodedImage(test::gradientPicture(300, 200), "jpeg") << "image/jpeg";
        QTest::newRow("pngquant") << test::encodedImage(test::gradientPicture(300, 200), "png") << "image/png";
        QTest::newRow("gifsicle") << test::onePixelGif() << "image/gif";
    }
    void realToolsCompress()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, mime);
        // A File item: afterwards it holds the compressed bytes in memory.
        const QString path = test::testHome() + QStringLiteral("/to-compress");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        file.close();
        auto item = std::make_shared<ImageHelper>();
        item->imageType = ImageType::File;
        item->imageFilePath = path;
        item->setTitle(QStringLiteral("pic.img"));
        item->thumbnail = test::gradientPicture(4, 4);

        const Outcome outcome = compressAndWait(item);
        QCOMPARE(outcome.results, QList {CompressionResult::CompressionSucceeded});
        QCOMPARE(item->imageType, ImageType::Pasteboard);
        QVERIFY(!item->imageFilePath);
        QVERIFY(item->imageData && !item->imageData->isEmpty());
        QCOMPARE(rawValue(ImageHelper::detectMimeType(*item->imageData)), mime);
        if (mime != "image/gif")
            QVERIFY(*item->imageData != bytes); // the tool's output, not the input passed through
        QCOMPARE(item->title(), QStringLiteral("pic.img"));
        QCOMPARE(item->thumbnail, test::gradientPicture(4, 4));
        QCOMPARE(outcome.events.size(), 1);
        QCOMPARE(outcome.events[0].category, QStringLiteral("compress"));
        QCOMPARE(outcome.events[0].event, mime);
        QCOMPARE(outcome.events[0].label, QStringLiteral("succeed"));
    }

    void answeredAtOnceWithoutARun()
    {
        auto missingFile = std::make_shared<ImageHelper>();
        missingFile->imageType = ImageType::File;
        missingFile->imageFilePath = test::testHome() + QStringLiteral("/gone.png");
        QList<CompressionResult> results;
        GA::setTestSink([](const GA::Event &) { QFAIL("no event expected"); });
        missingFile->compress([&](CompressionResult r) { results << r; });
        memoryItem(test::encodedImage(test::gradientPicture(8, 8), "tiff"))->compress([&](CompressionResult r) {
            results << r;
        });
        memoryItem(test::encodedImage(test::gradientPicture(8, 8), "bmp"))->compress([&](CompressionResult r) {
            results << r;
        });

        // Neither the helper directory nor PATH has gifsicle.
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", helperDir.toLocal8Bit());
        memoryItem(test::onePixelGif())->compress([&](CompressionResult r) { results << r; });
        qputenv("PATH", path);
        GA::setTestSink({});
        QCOMPARE(results,
                 (QList {CompressionResult::NoImageData, CompressionResult::InvalidMimeType,
                         CompressionResult::InvalidMimeType, CompressionResult::NoCompressionTool}));
    }

    void failuresLeaveTheItemAndReportOnce_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QString>("why"); // the log line's reason
        QTest::newRow("exit status 1") << QByteArray("cat >/dev/null; exit 1") << "it exited with status 1";
        QTest::newRow("writes nothing") << QByteArray("cat >/dev/null; exit 0") << "it wrote nothing";
        QTest::newRow("writes no image") << QByteArray("cat >/dev/null; echo 'not a png'")
                                         << "its output is no image of the same type";
        QTest::newRow("exits before reading") << QByteArray("exit 0") << "it wrote nothing";
        QTest::newRow("crashes") << QByteArray("kill -SEGV $$") << "it crashed";
        // Replaced below by a missing interpreter.
        QTest::newRow("cannot start") << QByteArray() << "it could not be started";
        QTest::newRow("hangs") << QByteArray("exec sleep 600") << "it did not finish in time";
        // Its output arrives while the time-out is reported (run it under the sanitizers).
        QTest::newRow("still writing when its time is up")
            << QByteArray("cat >/dev/null; while :; do printf 'partial output of a slow compressor '; done")
            << "it did not finish in time";
    }
    void failuresLeaveTheItemAndReportOnce()
    {
        QFETCH(QByteArray, script);
        QFETCH(QString, why);
        if (script.isEmpty()) {
            QFile file(helperDir + QStringLiteral("/pngquant"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("#!/nonexistent/interpreter\n");
            file.close();
            file.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
        } else {
            installTool(QStringLiteral("pngquant"), script);
        }
        const QByteArray png = test::encodedImage(test::gradientPicture(300, 200), "png");
        auto item = memoryItem(png);
        log::takeCapturedLines();
        const Outcome outcome = compressAndWait(item, 500ms);
        QCOMPARE(outcome.results, QList {CompressionResult::CompressionFailed});
        QCOMPARE(item->imageType, ImageType::Pasteboard);
        QCOMPARE(item->imageData, png);
        QCOMPARE(outcome.events.size(), 1);
        QCOMPARE(outcome.events[0].event, QStringLiteral("image/png"));
        QCOMPARE(outcome.events[0].label, QStringLiteral("failed"));
        const QStringList lines = log::takeCapturedLines().filter(QStringLiteral("Failed to compress."));
        QCOMPARE(lines.size(), 1);
        // The line names the tool by the path it was run from.
        QVERIFY2(lines[0].endsWith(QStringLiteral("/pngquant: ") + why), qPrintable(lines[0]));
    }

    void largeImageReachesTheToolWholeAndOnce()
    {
        // A tool that hands back exactly what it read proves the whole input
        // arrived, once, and that it saw the end of it.
        installTool(QStringLiteral("pngquant"), "exec cat");
        QImage noise(800, 800, QImage::Format_RGB32);
        QRandomGenerator random(7);
        for (int y = 0; y < noise.height(); ++y)
            for (int x = 0; x < noise.width(); ++x)
                noise.setPixel(x, y, random.generate() | 0xFF000000u);
        const QByteArray png = test::encodedImage(noise, "png");
        QVERIFY(png.size() > 1024 * 1024); // well beyond a pipe's buffer
        auto item = memoryItem(png);
        const Outcome outcome = compressAndWait(item);
        QCOMPARE(outcome.results, QList {CompressionResult::CompressionSucceeded});
        QCOMPARE(item->imageData->size(), png.size());
        QVERIFY(*item->imageData == png);
    }
};

QTEST_GUILESS_MAIN(ImageCompressionTest)
#include "tst_imagecompression.moc"
