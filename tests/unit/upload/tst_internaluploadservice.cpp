#include "ImageFixtures.h"
#include "TestSupport.h"

#include "model/Constants.h"
#include "model/items/ImageHelper.h"
#include "platform/NotificationCenter.h"
#include "support/GA.h"
#include "upload/services/InternalUploadService.h"

#include <QFile>
#include <QtTest>

using namespace lumo;

namespace {

const QString uriList = QStringLiteral("text/uri-list");

// A pasteboard item of each kind the intake meets, by a short name:
// "a.png", "b.jpg", ... are image files; "notes.txt" is a text file;
// "pasted" is PNG image data in memory.
PasteboardItem itemFor(const QString &kind)
{
    if (kind == "pasted")
        return PasteboardItem::withData({{"image/png", test::encodedImage(test::gradientPicture(20, 10), "png")}});
    const QString path = test::testHome() + "/" + kind;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(path));
    if (kind.endsWith(".txt"))
        file.write("GIF89a? no, just text");
    else
        file.write(test::encodedImage(test::gradientPicture(30, 20), kind.endsWith(".jpg") ? "jpeg" : "png"));
    file.close();
    return PasteboardItem::withData({{uriList, QUrl::fromLocalFile(path).toEncoded()}});
}

} // namespace

class InternalUploadServiceTest : public QObject
{
    Q_OBJECT

    QList<ImageHelperPtr> m_posted;
    QList<GA::Event> m_events;
    NotificationCenter::Token m_token = 0;

private Q_SLOTS:
    void init()
    {
        m_posted.clear();
        m_events.clear();
        m_token = NotificationCenter::defaultCenter().addObserver(
            NotificationUploadImageFiles(), [this](const Notification &n) {
                const auto items = std::any_cast<QList<ImageHelperPtr>>(n.object);
                QCOMPARE(items.size(), 1);
                QVERIFY(n.userInfo.isEmpty());
                m_posted << items;
            });
        GA::setTestSink([this](const GA::Event &event) { m_events << event; });
    }

    void cleanup()
    {
        NotificationCenter::defaultCenter().removeObserver(m_token);
        GA::setTestSink({});
    }

    void itemsArePostedLastFirstWithTheirBatchStates_data()
    {
        QTest::addColumn<QStringList>("pasteboard");
        QTest::addColumn<QString>("event");
        QTest::addColumn<QStringList>("titles");
        QTest::addColumn<QList<qint64>>("batchStates");
        QTest::addColumn<QString>("label");

        QTest::newRow("one dropped file")
            << QStringList {"a.png"} << "drag" << QStringList {"a.png"} << QList<qint64> {0} << "File";
        QTest::newRow("three dropped files")
            << QStringList {"a.png", "b.jpg", "c.png"} << "drag" << QStringList {"c.png", "b.jpg", "a.png"}
            << QList<qint64> {1, 1, 2} << "File";
        QTest::newRow("one image among two files")
            << QStringList {"a.png", "notes.txt"} << "drag" << QStringList {"a.png"} << QList<qint64> {0} << "File";
        QTest::newRow("first of three is no image")
            << QStringList {"notes.txt", "b.jpg", "pasted"} << "drag" << QStringList {"<pasted>", "b.jpg"}
            << QList<qint64> {1, 2} << "File";
        QTest::newRow("image data through the Services entry")
            << QStringList {"pasted"} << "service" << QStringList {"<pasted>"} << QList<qint64> {0} << "Pasteboard";
    }

    void itemsArePostedLastFirstWithTheirBatchStates()
    {
        QFETCH(QStringList, pasteboard);
        QFETCH(QString, event);
        QFETCH(QStringList, titles);
        QFETCH(QList<qint64>, batchStates);
        QFETCH(QString, label);

        QList<PasteboardItem> items;
        for (const QString &kind : pasteboard)
            items << itemFor(kind);
        if (event == "service") {
            QString error = "untouched";
            InternalUploadService::sharedInstance().uploadImageFiles(items, "user data", &error);
            QCOMPARE(error, QString("untouched"));
        } else {
            InternalUploadService::sharedInstance().uploadImageFiles(items, event);
        }

        QCOMPARE(m_posted.size(), titles.size());
        for (int i = 0; i < titles.size(); ++i) {
            if (titles[i] == "<pasted>")
                QCOMPARE(m_posted[i]->imageType, ImageType::Pasteboard);
            else
                QCOMPARE(m_posted[i]->title(), titles[i]);
            QCOMPARE(m_posted[i]->batchState, batchStates[i]);
        }
        QCOMPARE(m_events.size(), 1);
        QCOMPARE(m_events[0].category, QString("upload"));
        QCOMPARE(m_events[0].event, event);
        QCOMPARE(m_events[0].label, label);
    }

    void nothingUsableMeansNothingPosted_data()
    {
        QTest::addColumn<QStringList>("pasteboard");
        QTest::newRow("no items") << QStringList {};
        QTest::newRow("no images") << QStringList {"notes.txt", "notes.txt"};
    }

    void nothingUsableMeansNothingPosted()
    {
        QFETCH(QStringList, pasteboard);
        QList<PasteboardItem> items;
        for (const QString &kind : pasteboard)
            items << itemFor(kind);
        QString error;
        InternalUploadService::sharedInstance().uploadImageFiles(items, "", &error);
        InternalUploadService::sharedInstance().uploadImageFiles(items, "drag");
        QVERIFY(m_posted.isEmpty());
        QVERIFY(m_events.isEmpty());
        QVERIFY(error.isEmpty());
    }
};

QTEST_GUILESS_MAIN(InternalUploadServiceTest)
#include "tst_internaluploadservice.moc"
