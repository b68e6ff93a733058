#include "ImageFixtures.h"
#include "TestSupport.h"
#include "model/items/ImageEncoding.h"
#include "model/items/ImageHelper.h"
#include "model/items/ImageIntake.h"
#include "platform/Pasteboard.h"

#include <QBuffer>
#include <QDateTime>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QMimeData>
#include <QRegularExpression>
#include <QtTest>

using namespace lumo;

namespace {

using test::encodedImage;

QImage picture(int w = 40, int h = 30)
{
    return test::gradientPicture(w, h);
}

QString writeFile(const QString &name, const QByteArray &bytes)
{
    const QString path = test::testHome() + QLatin1Char('/') + name;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

QByteArray fileURL(const QString &path)
{
    return QUrl::fromLocalFile(path).toEncoded();
}

} // namespace

class ImageIntakeTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // A small file that declares a huge picture, and a cut image (which a
    // decoder would fill with grey), are no image for the intake.
    void bombsAndCutImagesAreRefused_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("type");
        QByteArray gifBomb = test::onePixelGif();
        gifBomb[6] = gifBomb[8] = char(0x80); // 16000 x 16000, little-endian 0x3E80
        gifBomb[7] = gifBomb[9] = char(0x3E);
        QTest::newRow("35-byte GIF of 16000 x 16000") << gifBomb << "image/gif";
        const QByteArray jpeg = encodedImage(picture(300, 200), "jpeg");
        QTest::newRow("cut JPEG") << jpeg.left(jpeg.size() / 2) << "image/jpeg";
        const QByteArray png = encodedImage(picture(300, 200), "png");
        QTest::newRow("cut PNG") << png.chopped(20) << "image/png";
    }
    void bombsAndCutImagesAreRefused()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, type);
        const QString path = writeFile(QStringLiteral("bomb.img"), bytes);
        QVERIFY(!ImageHelper::generateFromFileURL(QUrl::fromLocalFile(path)));
        QVERIFY(!ImageHelper::generateFromPasteboardItem(PasteboardItem::withData({{type, bytes}})));
        QVERIFY(decodeImage(bytes).isNull());
    }

    // A file that is sent as it is costs its bytes and a thumbnail at intake:
    // a large JPEG is read at a small scale, not decoded at full size (here
    // the reader's allocation limit, lowered below the full size, shows it).
    void largeFilesAreReadAtThumbnailSize()
    {
        QImage large(3000, 3000, QImage::Format_RGB32);
        large.fill(Qt::darkCyan);
        const QByteArray jpeg = encodedImage(large, "jpeg");
        const QString path = writeFile(QStringLiteral("large.jpg"), jpeg);
        QVERIFY(!decodeImage(jpeg).isNull()); // whole, and within the usual limit
        QImageReader::setAllocationLimit(16); // MB; the full picture needs 36
        QVERIFY(decodeImage(jpeg).isNull());
        const auto item = ImageHelper::generateFromFileURL(QUrl::fromLocalFile(path));
        QImageReader::setAllocationLimit(imageAllocationLimitMB);
        QVERIFY(item);
        QCOMPARE(item->thumbnail.size(), QSize(160, 160));
        QCOMPARE(item->getUploadData({MimeType::JPG})->data, jpeg);
    }

    void sizeLimitAt50MB_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("largest accepted") << qint64(52428799) << true;
        QTest::newRow("limit refused") << qint64(52428800) << false;
    }
    void sizeLimitAt50MB()
    {
        QFETCH(qint64, size);
        QFETCH(bool, accepted);
        // A real PNG padded after its end chunk: the reader ignores the padding.
        QByteArray bytes = encodedImage(picture(64, 64), "png");
        bytes.append(QByteArray(size - bytes.size(), '\0'));
        const QString path = writeFile(QStringLiteral("big.png"), bytes);
        bytes.clear();
        QCOMPARE(ImageHelper::isFileSizeOK(path), accepted);
        QCOMPARE(ImageHelper::generateFromFileURL(QUrl::fromLocalFile(path)) != nullptr, accepted);
        QFile::remove(path);
    }

    void fileFormats_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("png named .jpg") << "photo.jpg" << encodedImage(picture(20, 10), "png") << true;
        QTest::newRow("jpeg") << "a.jpeg" << encodedImage(picture(20, 10), "jpeg") << true;
        QTest::newRow("bmp") << "a.bmp" << encodedImage(picture(20, 10), "bmp") << true;
        QTest::newRow("tiff") << "a.tif" << encodedImage(picture(20, 10), "tiff") << true;
        QTest::newRow("webp") << "a.webp" << encodedImage(picture(20, 10), "webp") << false;
        QTest::newRow("svg") << "a.svg" << QByteArray("<svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'/>")
                             << false;
        QTest::newRow("icon") << "a.ico" << encodedImage(picture(16, 16), "ico") << false;
        QTest::newRow("text starting with G") << "notes.gif" << QByteArray("Groceries: milk, eggs") << false;
        QTest::newRow("0x89 then junk") << "x.png" << QByteArray("\x89PNG\r\n\x1A\n but then nothing") << false;
        QTest::newRow("empty") << "empty.png" << QByteArray() << false;
    }
    void fileFormats()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        QFETCH(bool, accepted);
        QVERIFY(!bytes.isNull() || name == "empty.png");
        const QString path = writeFile(name, bytes);
        QCOMPARE(ImageHelper::generateFromFileURL(QUrl::fromLocalFile(path)) != nullptr, accepted);
    }

    void missingFilesAndWebLinksAreRefused()
    {
        QVERIFY(!ImageHelper::isFileSizeOK(test::testHome() + QStringLiteral("/nothing-here.png")));
        QVERIFY(!ImageHelper::generateFromFileURL(
            QUrl::fromLocalFile(test::testHome() + QStringLiteral("/nothing-here.png"))));
        QVERIFY(!ImageHelper::isFileSizeOK(test::testHome()));
        // The same path as an https: URL is no file.
        const QString path = writeFile(QStringLiteral("web.png"), encodedImage(picture(8, 8), "png"));
        QVERIFY(!ImageHelper::generateFromFileURL(QUrl(QStringLiteral("https://example.com") + path)));
    }

    void fileItemHoldsPathTitleAndThumbnail_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QSize>("thumbnail");
        QTest::newRow("scaled down") << QSize(400, 200) << QSize(160, 80);
        QTest::newRow("tall") << QSize(100, 500) << QSize(32, 160);
        QTest::newRow("small keeps size") << QSize(100, 50) << QSize(100, 50);
    }
    void fileItemHoldsPathTitleAndThumbnail()
    {
        QFETCH(QSize, size);
        QFETCH(QSize, thumbnail);
        const QString path
            = writeFile(QStringLiteral("pic:1.png"), encodedImage(picture(size.width(), size.height()), "png"));
        const auto item = ImageHelper::generateFromFileURL(QUrl::fromLocalFile(path));
        QVERIFY(item);
        QCOMPARE(item->imageType, ImageType::File);
        QCOMPARE(item->title(), QStringLiteral("pic-1.png"));
        QCOMPARE(item->imageFilePath, path);
        QVERIFY(!item->imageData);
        QCOMPARE(item->thumbnail.size(), thumbnail);
    }

    void pastedImageBecomesJpegTitledByTime_data()
    {
        QTest::addColumn<QString>("firstType");
        QTest::addColumn<QByteArray>("firstData");
        QTest::newRow("tiff first") << "image/tiff" << encodedImage(picture(300, 100), "tiff");
        QTest::newRow("png first") << "image/png" << encodedImage(picture(300, 100), "png");
        QTest::newRow("undecodable first") << "image/tiff" << QByteArray("not a tiff");
    }
    void pastedImageBecomesJpegTitledByTime()
    {
        QFETCH(QString, firstType);
        QFETCH(QByteArray, firstData);
        const auto pasted = PasteboardItem::withData(
            {{firstType, firstData}, {QStringLiteral("image/png"), encodedImage(picture(300, 100), "png")}});
        const QString before = QDateTime::currentDateTimeUtc().toString(QStringLiteral("HHmmss"));
        const auto item = ImageHelper::generateFromPasteboardItem(pasted);
        const QString after = QDateTime::currentDateTimeUtc().toString(QStringLiteral("HHmmss"));
        QVERIFY(item);
        QCOMPARE(item->imageType, ImageType::Pasteboard);
        QVERIFY(QRegularExpression(QStringLiteral("^\\d{6}\\.jpg$")).match(item->title()).hasMatch());
        QVERIFY(item->title() == before + ".jpg" || item->title() == after + ".jpg");
        QCOMPARE(ImageHelper::detectMimeType(*item->imageData), MimeType::JPG);
        QCOMPARE(decodeImage(*item->imageData, "jpeg").size(), QSize(300, 100));
        QCOMPARE(item->thumbnail.size(), QSize(160, 53));
    }

    void fileURLsOnThePasteboard()
    {
        const QByteArray png = encodedImage(picture(30, 30), "png");
        const QString good = writeFile(QStringLiteral("good.png"), png);
        const QString refused = writeFile(QStringLiteral("refused.webp"), encodedImage(picture(30, 30), "webp"));
        const QString uriList = QStringLiteral("text/uri-list");

        // A file URL before image data: the file decides, even when refused.
        auto item = ImageHelper::generateFromPasteboardItem(
            PasteboardItem::withData({{uriList, fileURL(good)}, {QStringLiteral("image/png"), png}}));
        QVERIFY(item);
        QCOMPARE(item->imageType, ImageType::File);
        QVERIFY(!ImageHelper::generateFromPasteboardItem(
            PasteboardItem::withData({{uriList, fileURL(refused)}, {QStringLiteral("image/png"), png}})));

        // Image data that does not decode, then a file URL: taken as the file.
        item = ImageHelper::generateFromPasteboardItem(
            PasteboardItem::withData({{QStringLiteral("image/png"), "garbage"}, {uriList, fileURL(good)}}));
        QVERIFY(item);
        QCOMPARE(item->imageFilePath, good);

        // Three items, the second only text: two items in order.
        const auto items = ImageHelper::generateFromPasteboardItems(
            {PasteboardItem::withData({{uriList, fileURL(good)}}),
             PasteboardItem::withData({{QStringLiteral("text/plain"), "hello"}}),
             PasteboardItem::withData({{QStringLiteral("image/png"), png}})});
        QCOMPARE(items.size(), 2);
        QCOMPARE(items[0]->imageType, ImageType::File);
        QCOMPARE(items[1]->imageType, ImageType::Pasteboard);
        QVERIFY(!ImageHelper::generateFromPasteboardItem(PasteboardItem()));
    }

    // One copy is one image unless it names several files: the picture that
    // a file manager offers beside the files it copied is not one more image.
    void mimeDataBecomesOneItemPerFileURLOrOneForTheRest()
    {
        const QByteArray png = encodedImage(picture(30, 30), "png");
        const QString a = writeFile(QStringLiteral("a.png"), png);
        const QString b = writeFile(QStringLiteral("b.png"), png);
        QMimeData data;
        data.setUrls(
            {QUrl::fromLocalFile(a), QUrl(QStringLiteral("https://example.com/c.png")), QUrl::fromLocalFile(b)});
        data.setData(QStringLiteral("image/png"), png);
        const auto items = pasteboard::itemsOf(&data);
        QCOMPARE(items.size(), 2);
        QCOMPARE(items[0].types(), QStringList {"text/uri-list"});
        QCOMPARE(QUrl::fromEncoded(*items[1].dataForType("text/uri-list")).toLocalFile(), b);

        const auto made = ImageHelper::generateFromPasteboardItems(items);
        QCOMPARE(made.size(), 2);
        QCOMPARE(made[0]->imageFilePath, a);
        QCOMPARE(made[1]->imageFilePath, b);

        // One file and its picture: the file, once.
        QMimeData one;
        one.setUrls({QUrl::fromLocalFile(a)});
        one.setData(QStringLiteral("image/png"), png);
        const auto oneMade = ImageHelper::generateFromPasteboardItems(pasteboard::itemsOf(&one));
        QCOMPARE(oneMade.size(), 1);
        QCOMPARE(oneMade[0]->imageFilePath, a);

        // A browser's copy: a web link and the picture. The link is no file,
        // so the picture is what is taken.
        QMimeData browser;
        browser.setUrls({QUrl(QStringLiteral("https://example.com/c.png"))});
        browser.setImageData(picture(12, 12));
        const auto browserItems = ImageHelper::generateFromPasteboardItems(pasteboard::itemsOf(&browser));
        QCOMPARE(browserItems.size(), 1);
        QCOMPARE(browserItems[0]->imageType, ImageType::Pasteboard);
    }
};

QTEST_GUILESS_MAIN(ImageIntakeTest)
#include "tst_imageintake.moc"
