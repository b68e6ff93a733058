#include "ImageFixtures.h"
#include "TestSupport.h"
#include "model/items/FilenameType.h"
#include "model/items/ImageEncoding.h"
#include "model/items/ImageHelper.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QImageWriter>
#include <QRegularExpression>
#include <QtTest>

using namespace lumo;

namespace {

using test::encodedImage;

QImage picture(int w = 40, int h = 30)
{
    return test::gradientPicture(w, h);
}

QString todayUtc()
{
    return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd"));
}

ImageHelperPtr pasteboardItem(const QByteArray &bytes, const QString &title = QStringLiteral("pic.png"))
{
    auto item = std::make_shared<ImageHelper>();
    item->imageType = ImageType::Pasteboard;
    item->imageData = bytes;
    item->setTitle(title);
    return item;
}

} // namespace

class ImageHelperTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void rawValuesRoundTripAndRefuseOthers()
    {
        QCOMPARE(rawValue(MimeType::BMP), QStringLiteral("image/x-ms-bmp"));
        QCOMPARE(mimeTypeFromRawValue(QStringLiteral("application/octet-stream")), MimeType::DEFAULT);
        QCOMPARE(mimeTypeFromRawValue(QStringLiteral("image/JPEG")), std::nullopt);
        QCOMPARE(imageTypeFromRawValue(QStringLiteral("Pasteboard")), ImageType::Pasteboard);
        QCOMPARE(imageTypeFromRawValue(QStringLiteral("file")), std::nullopt);
        QCOMPARE(batchStateFromRawValue(2), BatchState::batchEnd);
        QCOMPARE(batchStateFromRawValue(3), std::nullopt);
        QCOMPARE(batchStateFromRawValue(-1), std::nullopt);
    }

    void freshItemKeepsEmptyTitleButAssignedEmptyTitleIsToday()
    {
        ImageHelper item;
        QCOMPARE(item.title(), QString());
        QCOMPARE(item.imageType, ImageType::None);
        item.setTitle(QString());
        QCOMPARE(item.title(), todayUtc());
    }

    void titleRule_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("formatted");
        QTest::newRow("reserved") << "a/b:c?*.png"
                                  << "a-b-c--.png";
        QTest::newRow("space and dot stay") << "photo 1.jpg"
                                            << "photo 1.jpg";
        QTest::newRow("all 27") << "`~!$#@=+^()[]{}<>/\\|:;'\",?*" << QString(27, QLatin1Char('-'));
        QTest::newRow("other scripts and percent stay") << "照片 %20_ü-x.png"
                                                        << "照片 %20_ü-x.png";
        QTest::newRow("emoji stays") << "😀&.gif"
                                     << "😀&.gif";
    }
    void titleRule()
    {
        QFETCH(QString, text);
        QFETCH(QString, formatted);
        ImageHelper item;
        item.setTitle(text);
        QCOMPARE(item.title(), formatted);
    }

    void detection_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<MimeType>("type");
        QTest::newRow("empty") << QByteArray() << MimeType::DEFAULT;
        QTest::newRow("jpeg") << QByteArray("\xFF\xD8\xFF\xE0") << MimeType::JPG;
        QTest::newRow("png") << QByteArray("\x89PNG") << MimeType::PNG;
        QTest::newRow("gif") << QByteArray("GIF89a") << MimeType::GIF;
        QTest::newRow("tiff II") << QByteArray("II*") << MimeType::TIFF;
        QTest::newRow("tiff MM") << QByteArray("MM") << MimeType::TIFF;
        QTest::newRow("pdf") << QByteArray("%PDF") << MimeType::PDF;
        QTest::newRow("ole") << QByteArray("\xD0\xCF") << MimeType::VND;
        QTest::newRow("F") << QByteArray("FOO") << MimeType::TXT;
        QTest::newRow("svg") << QByteArray("<svg") << MimeType::SVG;
        QTest::newRow("bmp") << QByteArray("BM") << MimeType::BMP;
        QTest::newRow("psd") << QByteArray("8BPS") << MimeType::PSD;
        QTest::newRow("R is webp whatever follows") << QByteArray("Rubbish") << MimeType::WEBP;
        QTest::newRow("icon") << QByteArray("\0\0\1\0", 4) << MimeType::DEFAULT;
    }
    void detection()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(MimeType, type);
        QCOMPARE(ImageHelper::detectMimeType(bytes), type);
    }

    void imageSignatures_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("image");
        QTest::newRow("real png") << encodedImage(picture(), "png") << true;
        QTest::newRow("real jpeg") << encodedImage(picture(), "jpeg") << true;
        QTest::newRow("real bmp") << encodedImage(picture(), "bmp") << true;
        QTest::newRow("real tiff") << encodedImage(picture(), "tiff") << true;
        QTest::newRow("0x89 then text") << QByteArray("\x89hello, not a picture") << false;
        QTest::newRow("0xFF then zeros") << QByteArray("\xFF\0\0\0", 4) << false;
        QTest::newRow("G of a letter") << QByteArray("Good morning") << false;
        QTest::newRow("BM of a text") << QByteArray("BMW owners' club minutes") << false;
        QTest::newRow("pdf") << QByteArray("%PDF-1.4") << false;
    }
    void imageSignatures()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, image);
        QCOMPARE(ImageHelper::hasImageSignature(bytes, ImageHelper::detectMimeType(bytes)), image);
    }

    void uploadDataOfAnAcceptedTypeIsTheSameBuffer()
    {
        const QByteArray png = encodedImage(picture(), "png");
        auto item = pasteboardItem(png);
        const auto data = item->getUploadData({MimeType::JPG, MimeType::PNG, MimeType::GIF});
        QVERIFY(data);
        QCOMPARE(data->mimeType, MimeType::PNG);
        QCOMPARE(data->name, QStringLiteral("pic.png"));
        QVERIFY(!data->reencoded);
        // Implicit sharing all the way: the bytes were not copied.
        QCOMPARE(data->data.constData(), png.constData());
        QCOMPARE(item->getImageData()->constData(), png.constData());
    }

    void reencodingRenamesAndRetypes_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("name");
        QTest::newRow("bmp") << encodedImage(picture(), "bmp") << "shot.bmp"
                             << "shot.jpg";
        QTest::newRow("tiff, upper case") << encodedImage(picture(), "tiff") << "Scan.TIFF"
                                          << "Scan.jpg";
        QTest::newRow("no extension") << encodedImage(picture(), "bmp") << "2016-06-16"
                                      << "2016-06-16.jpg";
        QTest::newRow("already jpeg") << encodedImage(picture(), "tiff") << "x.jpeg"
                                      << "x.jpeg";
        QTest::newRow("dot in directory only") << encodedImage(picture(), "bmp") << "a.b/c"
                                               << "a.b/c.jpg";
    }
    void reencodingRenamesAndRetypes()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, title);
        QFETCH(QString, name);
        auto item = pasteboardItem(bytes);
        item->setTitle(title);
        const auto data = item->getUploadData({MimeType::JPG, MimeType::PNG, MimeType::GIF});
        QVERIFY(data);
        QVERIFY(data->reencoded);
        QCOMPARE(data->mimeType, MimeType::JPG);
        QCOMPARE(quint8(data->data.at(0)), quint8(0xFF));
        QVERIFY(!decodeImage(data->data, "jpeg").isNull());
        QCOMPARE(data->name, ImageHelper::nameForMimeType(item->title(), MimeType::JPG));
        QCOMPARE(ImageHelper::nameForMimeType(title, MimeType::JPG), name);
        // The item is left as it was.
        QCOMPARE(item->imageData, bytes);
    }

    void bytesThatAreNoImageAreRefusedWithAReason_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("error");
        QTest::newRow("0x89 text, type accepted")
            << QByteArray("\x89 not a png at all") << int(UploadDataError::NotAnImage);
        QTest::newRow("G text, type accepted") << QByteArray("Grocery list") << int(UploadDataError::NotAnImage);
        QTest::newRow("undecodable, re-encode") << QByteArray("%PDF-1.4 nothing") << int(UploadDataError::NotAnImage);
        QTest::newRow("empty") << QByteArray() << int(UploadDataError::NoImageData);
    }
    void bytesThatAreNoImageAreRefusedWithAReason()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, error);
        auto item = pasteboardItem(bytes, QStringLiteral("notes.gif"));
        UploadDataError reason = UploadDataError::EncodingFailed;
        QVERIFY(!item->getUploadData({MimeType::JPG, MimeType::PNG, MimeType::GIF}, &reason));
        QCOMPARE(int(reason), error);
        QVERIFY(item->uploadDataErrorText(reason).contains(QStringLiteral("notes.gif")));
    }

    void fileItemReadsTheFileAtTheTimeOfTheCall()
    {
        const QString path = test::testHome() + QStringLiteral("/file-item.png");
        QFile::remove(path);
        auto item = std::make_shared<ImageHelper>();
        item->imageType = ImageType::File;
        item->imageFilePath = path;
        UploadDataError reason {};
        QVERIFY(!item->getImageData());
        QVERIFY(!item->getUploadData({MimeType::PNG}, &reason));
        QCOMPARE(reason, UploadDataError::NoImageData);

        const QByteArray png = encodedImage(picture(), "png");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(png);
        file.close();
        QCOMPARE(item->getImageData(), png);
        QCOMPARE(item->getUploadData({MimeType::PNG})->data, png);

        ImageHelper none;
        none.imageData = png; // a None item has no bytes, whatever it holds
        QVERIFY(!none.getImageData());
    }

    void fileExtensions()
    {
        QCOMPARE(ImageHelper::fileExtension(MimeType::PSD), QStringLiteral("jpg"));
        QCOMPARE(ImageHelper::fileExtension(MimeType::TIFF), QStringLiteral("tiff"));
        QCOMPARE(ImageHelper::fileExtension(MimeType::WEBP), std::nullopt);
    }

    void equality()
    {
        auto a = pasteboardItem("same", QStringLiteral("a.png"));
        auto b = pasteboardItem("same", QStringLiteral("b.png"));
        QVERIFY(a->equal(*b));
        b->imageData = QByteArray("other");
        QVERIFY(!a->equal(*b));
        b->imageData.reset();
        QVERIFY(!a->equal(*b));
        a->imageData.reset();
        QVERIFY(a->equal(*b)); // two absent buffers

        ImageHelper file1, file2;
        file1.imageType = file2.imageType = ImageType::File;
        file1.imageFilePath = file2.imageFilePath = QStringLiteral("/tmp/x.png");
        QVERIFY(file1.equal(file2));
        auto pasted = pasteboardItem("bytes");
        QVERIFY(!file1.equal(*pasted));

        ImageHelper none;
        QVERIFY(!none.equal(none));
    }

    void fileKeys()
    {
        const QString name = QStringLiteral("pic.jpg");
        QCOMPARE(ImageHelper::generateFileKey(name, *FilenameType::OnlyFilename()), name);
        QCOMPARE(ImageHelper::generateFileKey(name, *FilenameType::DateAndFilename()), todayUtc() + "-pic.jpg");
        const FilenameType emptyRule {QString(), QString(), QString()};
        QCOMPARE(ImageHelper::generateFileKey(name, emptyRule), todayUtc() + "-pic.jpg");
        const QRegularExpression random(QStringLiteral("^[0-9a-z]{5}\\.jpg$"));
        QVERIFY(random.match(ImageHelper::generateFileKey(name, *FilenameType::Random())).hasMatch());
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-z]{5}\\.$"))
                    .match(ImageHelper::generateFileKey(QStringLiteral("README"), *FilenameType::Random()))
                    .hasMatch());
    }

    void archiveKeepsTitleThumbnailLinkAndBatchStateOnly()
    {
        auto item = pasteboardItem(encodedImage(picture(), "png"), QStringLiteral("shot.png"));
        item->thumbnail = picture(20, 10);
        item->imageURL = QStringLiteral("https://a.example/shot.png");
        item->batchState = 2;
        const auto data = KeyedArchiver::archivedData(archiveValue(item));
        QVERIFY(data);
        const auto restored = KeyedUnarchiver::unarchiveObject<ImageHelper>(*data);
        QVERIFY(restored);
        QCOMPARE(restored->title(), QStringLiteral("shot.png"));
        QCOMPARE(restored->thumbnail.convertToFormat(QImage::Format_RGB32), picture(20, 10));
        QCOMPARE(restored->imageURL, item->imageURL);
        QCOMPARE(restored->batchState, 2);
        QCOMPARE(restored->imageType, ImageType::None);
        QVERIFY(!restored->imageData);
        QVERIFY(!restored->imageFilePath);
        QVERIFY(!restored->equal(*restored));

        // An item without thumbnail and link writes neither; the batch state defaults to 0.
        auto bare = std::make_shared<ImageHelper>();
        const auto bareRestored
            = KeyedUnarchiver::unarchiveObject<ImageHelper>(*KeyedArchiver::archivedData(archiveValue(bare)));
        QVERIFY(bareRestored);
        QVERIFY(bareRestored->thumbnail.isNull());
        QVERIFY(!bareRestored->imageURL);
        QCOMPARE(bareRestored->title(), QString());
    }

    // Stored thumbnails are read back as PNG of at most thumbnail size: a
    // settings file cannot make the program decode a huge picture or a GIF.
    void storedThumbnailsAreSmallPNGsOnly_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("taken");
        QTest::newRow("thumbnail PNG") << encodedImage(picture(160, 120), "png") << true;
        QTest::newRow("large PNG") << encodedImage(QImage(2000, 2000, QImage::Format_RGB32), "png") << false;
        QTest::newRow("GIF") << test::onePixelGif() << false;
        QTest::newRow("cut PNG") << encodedImage(picture(160, 120), "png").chopped(20) << false;
    }
    void storedThumbnailsAreSmallPNGsOnly()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, taken);
        class StoredItem : public Archivable
        {
        public:
            explicit StoredItem(QByteArray thumbnail)
                : m_thumbnail(std::move(thumbnail))
            {
            }
            QString archiveClassName() const override { return QStringLiteral("ImageHelper"); }
            void encode(KeyedArchiver &coder) const override
            {
                coder.encodeObject(QStringLiteral("Title"), QStringLiteral("a.png"));
                coder.encodeObject(QStringLiteral("Thumbnail"), m_thumbnail);
            }

        private:
            QByteArray m_thumbnail;
        };
        const auto data = KeyedArchiver::archivedData(archiveValue(std::make_shared<StoredItem>(bytes)));
        const auto restored = KeyedUnarchiver::unarchiveObject<ImageHelper>(*data);
        QVERIFY(restored);
        QCOMPARE(!restored->thumbnail.isNull(), taken);
    }

    void restoredTitleIsNotFormattedAgain()
    {
        // An archive written by an older version may hold characters the rule replaces.
        class RawTitle : public Archivable
        {
        public:
            QString archiveClassName() const override { return QStringLiteral("ImageHelper"); }
            void encode(KeyedArchiver &coder) const override
            {
                coder.encodeObject(QStringLiteral("Title"), QStringLiteral("a:b?.png"));
                coder.encodeObject(QStringLiteral("batchState"), QStringLiteral("not a number"));
            }
        };
        const auto data = KeyedArchiver::archivedData(archiveValue(std::make_shared<RawTitle>()));
        QVERIFY(data);
        const auto restored = KeyedUnarchiver::unarchiveObject<ImageHelper>(*data);
        QVERIFY(restored);
        QCOMPARE(restored->title(), QStringLiteral("a:b?.png"));
        QCOMPARE(restored->batchState, 0);
    }

    void nextKeys_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("next");
        QTest::newRow("first clash") << "pic.jpg"
                                     << "pic-1.jpg";
        QTest::newRow("counts up") << "pic-1.jpg"
                                   << "pic-2.jpg";
        QTest::newRow("carries") << "pic-9.jpg"
                                 << "pic-10.jpg";
        QTest::newRow("leading zeros") << "pic-007.jpg"
                                       << "pic-8.jpg";
        QTest::newRow("date is no number") << "2016-06-16-pic.jpg"
                                           << "2016-06-16-pic-1.jpg";
        QTest::newRow("last match counts") << "a-1.b-2.jpg"
                                           << "a-1.b-3.jpg";
        QTest::newRow("two extensions") << "archive.tar.gz"
                                        << "archive.tar-1.gz";
        QTest::newRow("no dot") << "README"
                                << "README-1";
        QTest::newRow("ends in dot") << "k3x9a."
                                     << "k3x9a.-1";
        QTest::newRow("just below the largest") << "p-9223372036854775806.jpg"
                                                << "p-9223372036854775807.jpg";
        QTest::newRow("largest keeps number") << "p-9223372036854775807.jpg"
                                              << "p-9223372036854775807.jpg-1";
        QTest::newRow("too large") << "p-99999999999999999999.jpg"
                                   << "p-99999999999999999999.jpg-1";
        QTest::newRow("astral plane before") << "😀😀-41.png"
                                             << "😀😀-42.png";
        QTest::newRow("astral plane, first") << "😀.png"
                                             << "😀-1.png";
        QTest::newRow("empty") << ""
                               << "-1";
    }
    void nextKeys()
    {
        QFETCH(QString, key);
        QFETCH(QString, next);
        QCOMPARE(ImageHelper::generateNextAvailableKey(key), next);
    }
};

QTEST_GUILESS_MAIN(ImageHelperTest)
#include "tst_imagehelper.moc"
