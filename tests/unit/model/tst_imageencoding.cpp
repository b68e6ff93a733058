#include "ImageFixtures.h"
#include "TestSupport.h"
#include "model/items/ImageEncoding.h"
#include "model/items/ValidateImageHelper.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QPainter>
#include <QtTest>

using namespace lumo;

namespace {

// Four colour bands of equal size, red, green, blue, yellow: from left to
// right (vertical bands) or from top to bottom as QImage rows run (horizontal).
// Every rule keeps a different pair of bands at the two ends, so samples near
// both ends tell each rule apart.
QImage bands(int w, int h, bool vertical)
{
    QImage image(w, h, QImage::Format_RGB32);
    QPainter painter(&image);
    const QList<QColor> colours {Qt::red, Qt::green, Qt::blue, Qt::yellow};
    for (int i = 0; i < 4; ++i)
        painter.fillRect(vertical ? QRect(w * i / 4, 0, w / 4, h) : QRect(0, h * i / 4, w, h / 4), colours[i]);
    return image;
}

QString colourAt(const QImage &image, qreal fx, qreal fy)
{
    const QColor c = image.pixelColor(int(image.width() * fx), int(image.height() * fy));
    auto near = [&](int r, int g, int b) {
        return std::abs(c.red() - r) < 40 && std::abs(c.green() - g) < 40 && std::abs(c.blue() - b) < 40;
    };
    if (near(255, 0, 0))
        return QStringLiteral("red");
    if (near(0, 255, 0))
        return QStringLiteral("green");
    if (near(0, 0, 255))
        return QStringLiteral("blue");
    if (near(255, 255, 0))
        return QStringLiteral("yellow");
    return c.name();
}

} // namespace

class ImageEncodingTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The rules put the origin at the bottom-left: cropStart takes the lower
    // (and left) region, cropEnd the upper (and right) one.
    void resizeGeometry_data()
    {
        QTest::addColumn<QImage>("image");
        QTest::addColumn<int>("rule");
        QTest::addColumn<QSize>("target");
        QTest::addColumn<QSize>("size");
        // Near the upper-left and the lower-right corner, in the middle of the outer bands kept.
        QTest::addColumn<QString>("upperLeft");
        QTest::addColumn<QString>("lowerRight");
        const QImage wide = bands(400, 200, true); // red, green, blue, yellow from the left
        const QImage tall = bands(200, 400, false); // red, green, blue, yellow from the top
        const QSize square(160, 160);
        QTest::newRow("fit wide") << wide << int(ImageResizeType::sizeToFit) << square << QSize(160, 80) << "red"
                                  << "yellow";
        QTest::newRow("fill squeezes") << wide << int(ImageResizeType::sizeToFill) << square << square << "red"
                                       << "yellow";
        QTest::newRow("crop centre x 100-300") << wide << int(ImageResizeType::crop) << square << square << "green"
                                               << "blue";
        QTest::newRow("cropStart x 0-200") << wide << int(ImageResizeType::cropStart) << square << square << "red"
                                           << "green";
        QTest::newRow("cropEnd x 200-400") << wide << int(ImageResizeType::cropEnd) << square << square << "blue"
                                           << "yellow";
        QTest::newRow("fill squeezes tall") << tall << int(ImageResizeType::sizeToFill) << square << square << "red"
                                            << "yellow";
        QTest::newRow("crop centre y") << tall << int(ImageResizeType::crop) << square << square << "green"
                                       << "blue";
        QTest::newRow("cropStart is the bottom")
            << tall << int(ImageResizeType::cropStart) << square << square << "blue"
            << "yellow";
        QTest::newRow("cropEnd is the top") << tall << int(ImageResizeType::cropEnd) << square << square << "red"
                                            << "green";
        QTest::newRow("fit enlarges") << bands(100, 50, true) << int(ImageResizeType::sizeToFit) << square
                                      << QSize(160, 80) << "red"
                                      << "yellow";
        QTest::newRow("fit same") << bands(100, 50, true) << int(ImageResizeType::sizeToFit) << QSize(100, 100)
                                  << QSize(100, 50) << "red"
                                  << "yellow";
    }
    void resizeGeometry()
    {
        QFETCH(QImage, image);
        QFETCH(int, rule);
        QFETCH(QSize, target);
        QFETCH(QSize, size);
        QFETCH(QString, upperLeft);
        QFETCH(QString, lowerRight);
        const QImage result = resize(image, ImageResizeType(rule), target.width(), target.height());
        QCOMPARE(result.size(), size);
        QCOMPARE(colourAt(result, 0.125, 0.125), upperLeft);
        QCOMPARE(colourAt(result, 0.875, 0.875), lowerRight);
    }

    void emptyImagesGiveNothing()
    {
        for (auto rule : {ImageResizeType::sizeToFit, ImageResizeType::sizeToFill, ImageResizeType::crop,
                          ImageResizeType::cropStart, ImageResizeType::cropEnd})
            QVERIFY(resize(QImage(), rule, 160, 160).isNull());
        QVERIFY(!imageDataOf(QImage(), BitmapFileType::PNG));
    }

    void encodings()
    {
        const QImage image = test::gradientPicture(64, 48);
        const auto tiff = imageDataOf(image, BitmapFileType::TIFF);
        QVERIFY(tiff && (tiff->startsWith("II*") || tiff->startsWith("MM")));
        QCOMPARE(quint8(imageDataOf(image, BitmapFileType::JPEG)->at(0)), quint8(0xFF));
        QCOMPARE(quint8(imageDataOf(image, BitmapFileType::PNG)->at(0)), quint8(0x89));
        QVERIFY(imageDataOf(image, BitmapFileType::BMP)->startsWith("BM"));
        QVERIFY(!imageDataOf(image, BitmapFileType::GIF));
        QCOMPARE(decodeImage(*imageDataOf(image, BitmapFileType::PNG), "png").convertToFormat(QImage::Format_RGB32),
                 image);
    }

    void savingWritesWholeFilesOrNothing()
    {
        const QImage image = test::gradientPicture(200, 150);
        const QString dir = test::testHome() + QStringLiteral("/saved");
        QDir(dir).removeRecursively();
        QVERIFY(!saveToPNGFile(image, dir + QStringLiteral("/a.png")));
        QVERIFY(!QFileInfo::exists(dir));

        QDir().mkpath(dir);
        QVERIFY(saveToPNGFile(image, dir + QStringLiteral("/a.png")));
        QCOMPARE(QImage(dir + QStringLiteral("/a.png")).convertToFormat(QImage::Format_RGB32), image);
        QVERIFY(saveToJPEGFile(image, dir + QStringLiteral("/a.jpg")));
        // Saved files are written at quality 90, above the writer's default.
        QFile saved(dir + QStringLiteral("/a.jpg"));
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QVERIFY(saved.size() > imageDataOf(image, BitmapFileType::JPEG)->size());
        QVERIFY(!saveToFile(image, dir + QStringLiteral("/a.gif"), BitmapFileType::GIF));
        QVERIFY(!QFileInfo::exists(dir + QStringLiteral("/a.gif")));
    }

    void validationImage()
    {
        const auto item = makeValidateImageHelper(test::gradientPicture(512, 256));
        QCOMPARE(item->title(), QStringLiteral("Validate.jpg"));
        QCOMPARE(item->imageType, ImageType::Pasteboard);
        QVERIFY(item->imageData);
        QCOMPARE(decodeImage(*item->imageData, "jpeg").size(), QSize(32, 16));
        QCOMPARE(decodeImage(*makeValidateImageHelper(test::gradientPicture(20, 10))->imageData, "jpeg").size(),
                 QSize(20, 10));
        const auto withoutIcon = makeValidateImageHelper(QImage());
        QCOMPARE(withoutIcon->imageType, ImageType::Pasteboard);
        QVERIFY(!withoutIcon->imageData);
    }

    void allocationLimitLetsLargePhotosThroughButNotBombs()
    {
        // 9000 × 8000 decodes to 288 MB, beyond Qt's default of 256 MB.
        QImage large(9000, 8000, QImage::Format_RGB32);
        large.fill(Qt::darkGreen);
        const QByteArray jpeg = *imageDataOf(large, BitmapFileType::JPEG);
        large = QImage();
        QCOMPARE(decodeImage(jpeg, "jpeg").size(), QSize(9000, 8000));

        // A tiny PNG that claims 60000 × 60000 (14 GB) is refused.
        QByteArray bomb = test::encodedImage(test::gradientPicture(2, 2), "png");
        const char side[4] = {0, 0, char(0xEA), 0x60};
        bomb.replace(16, 4, side, 4);
        bomb.replace(20, 4, side, 4);
        // Keep the header's checksum right, so that only the size can refuse it.
        quint32 crc = 0xFFFFFFFFu;
        for (qsizetype i = 12; i < 29; ++i) {
            crc ^= quint8(bomb[i]);
            for (int k = 0; k < 8; ++k)
                crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        crc ^= 0xFFFFFFFFu;
        const char crcBytes[4] = {char(crc >> 24), char(crc >> 16), char(crc >> 8), char(crc)};
        bomb.replace(29, 4, crcBytes, 4);
        QBuffer buffer(&bomb);
        QImageReader header(&buffer, "png");
        QCOMPARE(header.size(), QSize(60000, 60000)); // the header reads: only the size refuses it
        QVERIFY(decodeImage(bomb, "png").isNull());
    }
};

QTEST_GUILESS_MAIN(ImageEncodingTest)
#include "tst_imageencoding.moc"
