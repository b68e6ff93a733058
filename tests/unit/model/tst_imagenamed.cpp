#include "model/Constants.h"
#include "model/hosts/ImageNamed.h"
#include "model/items/ImageEncoding.h"
#include "model/items/ValidateImageHelper.h"

#include <QPixmap>
#include <QtTest>

using namespace lumo;

namespace {

// How many opaque pixels are light and how many dark, to tell whether a glyph
// stands out on a light and on a dark panel.
struct Contrast
{
    int light = 0;
    int dark = 0;
};

Contrast contrastOf(const QImage &image)
{
    Contrast contrast;
    const QImage pixels = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < pixels.height(); ++y)
        for (int x = 0; x < pixels.width(); ++x) {
            const QRgb pixel = pixels.pixel(x, y);
            if (qAlpha(pixel) < 200)
                continue;
            if (qGray(pixel) > 200)
                ++contrast.light;
            else if (qGray(pixel) < 60)
                ++contrast.dark;
        }
    return contrast;
}

} // namespace

class ImageNamedTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void everyNamedImageShips_data()
    {
        QTest::addColumn<QString>("name");
        for (const char *name : {"AppIcon", "RateIcon", "UploadFailedIcon", "StatusBarIcon", "EmptyStatusIcon",
                                 "StatusBarDropIcon", "DefaultImageHostIcon", "QiniuIcon", "UpYunIcon", "AliOSSIcon",
                                 "ImgurIcon", "FlickrIcon", "S3Icon", "ImgurAvatarIcon", "FlickrAvatarIcon"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }

    void everyNamedImageShips()
    {
        QFETCH(QString, name);
        const QImage image = imageNamed(name);
        QVERIFY(!image.isNull());
        QCOMPARE(image.width(), image.height());
        QVERIFY(image.hasAlphaChannel());

        // Drawn at the size asked for, not scaled from one bitmap: a HiDPI
        // pixmap holds the pixels of the larger drawing.
        const QIcon icon = iconNamed(name);
        QVERIFY(!icon.isNull());
        const QPixmap hidpi = icon.pixmap(QSize(16, 16), 2.0);
        QCOMPARE(hidpi.size(), QSize(32, 32));
        QCOMPARE(hidpi.deviceIndependentSize(), QSizeF(16, 16));
        QImage pixels = hidpi.toImage().convertToFormat(QImage::Format_ARGB32);
        pixels.setDevicePixelRatio(1.0);
        QCOMPARE(pixels, icon.pixmap(QSize(32, 32), 1.0).toImage().convertToFormat(QImage::Format_ARGB32));
        QCOMPARE(imageNamed(name, QSize(22, 22)).size(), QSize(22, 22));
        QVERIFY(icon.availableSizes().contains(QSize(22, 22)));
    }

    void unknownNameGivesNothing()
    {
        QVERIFY(imageNamed(QStringLiteral("NoSuchIcon")).isNull());
        QVERIFY(iconNamed(QStringLiteral("NoSuchIcon")).isNull());
    }

    // Tray glyphs carry both a light body and a dark halo, so each of them
    // stands out on light and on dark panels.
    void trayStylesReadOnLightAndDarkPanels_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("normal") << QStringLiteral("StatusBarIcon");
        QTest::newRow("uploading") << QStringLiteral("EmptyStatusIcon");
        QTest::newRow("drop") << QStringLiteral("StatusBarDropIcon");
    }

    void trayStylesReadOnLightAndDarkPanels()
    {
        QFETCH(QString, name);
        for (int side : {16, 22, 44}) {
            const Contrast contrast = contrastOf(imageNamed(name, QSize(side, side)));
            QVERIFY2(contrast.dark >= side / 2, qPrintable(QString::number(side)));
            if (name != QStringLiteral("EmptyStatusIcon"))
                QVERIFY2(contrast.light >= side, qPrintable(QString::number(side)));
        }
    }

    void validationImageIsTheApplicationIcon()
    {
        const auto item = makeValidateImageHelper();
        QVERIFY(item->imageData);
        QCOMPARE(item->imageData->left(2), QByteArray("\xFF\xD8"));
        QCOMPARE(decodeImage(*item->imageData, "jpeg").size(), QSize(32, 32));
    }
};

QTEST_MAIN(ImageNamedTest)
#include "tst_imagenamed.moc"
