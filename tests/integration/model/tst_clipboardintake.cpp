#include "ImageFixtures.h"
#include "TestSupport.h"
#include "model/items/ImageHelper.h"
#include "platform/Pasteboard.h"

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QMimeData>
#include <QProcess>
#include <QSocketNotifier>
#include <QtTest>

#include <cstdio>

using namespace lumo;

// The clipboard is read from another process that owns it, so the data goes
// through the X server's selection conversion as it does between programs.
class ClipboardIntakeTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs an X display (run inside the test session)");
    }

    void filesAndPictureFromAnotherProgram()
    {
        const QString file = test::testHome() + QStringLiteral("/copied.png");
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(test::encodedImage(test::gradientPicture(50, 40), "png"));
        out.close();

        QProcess owner;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LUMO_CLIPBOARD_OWNER_FILE"), file);
        owner.setProcessEnvironment(env);
        owner.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(owner.waitForStarted());
        QVERIFY(owner.waitForReadyRead(20000)); // "ready" once it owns the clipboard
        QCOMPARE(owner.readLine().trimmed(), QByteArray("ready"));

        const QList<PasteboardItem> items = pasteboard::generalPasteboardItems();
        const auto made = ImageHelper::generateFromPasteboardItems(items);
        owner.closeWriteChannel();
        owner.waitForFinished(20000);

        // The https: link is left out; the file and the picture stay.
        QCOMPARE(made.size(), 2);
        QCOMPARE(made[0]->imageType, ImageType::File);
        QCOMPARE(made[0]->imageFilePath, file);
        QCOMPARE(made[1]->imageType, ImageType::Pasteboard);
        QCOMPARE(made[1]->thumbnail.size(), QSize(30, 30));
    }
};

// The owner: puts a file URL, a web link and a picture on the clipboard and
// serves them until its standard input closes.
static int runOwner(int argc, char **argv, const QString &file)
{
    QGuiApplication app(argc, argv);
    auto *data = new QMimeData;
    data->setUrls({QUrl::fromLocalFile(file), QUrl(QStringLiteral("https://example.com/x.png"))});
    data->setData(QStringLiteral("image/png"), test::encodedImage(test::gradientPicture(30, 30), "png"));
    QGuiApplication::clipboard()->setMimeData(data);
    QSocketNotifier stdinClosed(0, QSocketNotifier::Read);
    QObject::connect(&stdinClosed, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    QTimer::singleShot(0, [] {
        std::fputs("ready\n", stdout);
        std::fflush(stdout);
    });
    return app.exec();
}

int main(int argc, char **argv)
{
    const QString ownerFile = qEnvironmentVariable("LUMO_CLIPBOARD_OWNER_FILE");
    if (!ownerFile.isEmpty())
        return runOwner(argc, argv, ownerFile);
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    ClipboardIntakeTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_clipboardintake.moc"
