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

    // The clipboard's images while another program owns it with a web link,
    // a picture and, unless `file` is "-", that file's URL.
    QList<ImageHelperPtr> imagesCopiedBy(const QString &file)
    {
        QProcess owner;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LUMO_CLIPBOARD_OWNER_FILE"), file);
        owner.setProcessEnvironment(env);
        owner.start(QCoreApplication::applicationFilePath(), {});
        if (!owner.waitForStarted() || !owner.waitForReadyRead(20000)) // "ready" once it owns the clipboard
            return {};
        if (owner.readLine().trimmed() != "ready")
            return {};
        const auto made = ImageHelper::generateFromPasteboardItems(pasteboard::generalPasteboardItems());
        owner.closeWriteChannel();
        owner.waitForFinished(20000);
        return made;
    }

    void fileAndPictureFromAnotherProgram()
    {
        const QString file = test::testHome() + QStringLiteral("/copied.png");
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(test::encodedImage(test::gradientPicture(50, 40), "png"));
        out.close();

        // One copy, one image: the https: link is left out, and the picture
        // offered beside the file is that file's, not a second image.
        const auto made = imagesCopiedBy(file);
        QCOMPARE(made.size(), 1);
        QCOMPARE(made[0]->imageType, ImageType::File);
        QCOMPARE(made[0]->imageFilePath, file);
    }

    void pictureFromAnotherProgram()
    {
        const auto made = imagesCopiedBy(QStringLiteral("-"));
        QCOMPARE(made.size(), 1);
        QCOMPARE(made[0]->imageType, ImageType::Pasteboard);
        QCOMPARE(made[0]->thumbnail.size(), QSize(30, 30));
    }
};

// The owner: puts a file URL (unless the file is "-"), a web link and a
// picture on the clipboard and serves them until its standard input closes.
static int runOwner(int argc, char **argv, const QString &file)
{
    QGuiApplication app(argc, argv);
    auto *data = new QMimeData;
    QList<QUrl> urls {QUrl(QStringLiteral("https://example.com/x.png"))};
    if (file != u"-")
        urls.prepend(QUrl::fromLocalFile(file));
    data->setUrls(urls);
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
