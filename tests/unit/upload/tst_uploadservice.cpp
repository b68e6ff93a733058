#include "FakeUploaders.h"
#include "ImageFixtures.h"
#include "MemoryCredentialStore.h"
#include "MemoryCredentials.h"
#include "RecordingWorkspace.h"
#include "TestSupport.h"
#include "UploadTestSupport.h"

#include "model/Constants.h"
#include "model/hosts/UpYunImageHost.h"
#include "model/settings/PreferenceManager.h"
#include "platform/NotificationCenter.h"
#include "platform/Workspace.h"
#include "upload/services/UploadService.h"

#include <QUrlQuery>
#include <QtTest>

#include <sys/stat.h>

using namespace lumo;
using test::FakeUploader;

namespace {

QString writeFile(const QString &name, const QByteArray &bytes)
{
    const QString path = test::testHome() + "/" + name;
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

QString writeImage(const QString &name)
{
    return writeFile(name, test::encodedImage(test::gradientPicture(24, 16), "png"));
}

ImageHostPtr upYunHost(const QString &id)
{
    auto host = std::make_shared<UpYunImageHost>("UpYun " + id);
    host->id = id;
    return host;
}

// The answer's own items: filePath and, when present, url.
struct Answer
{
    QString base; // scheme, host and path
    QList<std::pair<QString, QString>> items;
    QString value(const QString &name) const
    {
        for (const auto &[key, value] : items)
            if (key == name)
                return value;
        return "<absent>";
    }
};

// Read as a browser's URLSearchParams reads a query: "+" is a space, so a
// "+" in a value arrives only when it was sent as "%2B".
Answer answerOf(const QUrl &url)
{
    Answer answer;
    answer.base = url.adjusted(QUrl::RemoveQuery).toString();
    auto decoded = [](QString part) {
        return QUrl::fromPercentEncoding(part.replace(QLatin1Char('+'), QLatin1Char(' ')).toUtf8());
    };
    for (const QString &pair : url.query(QUrl::FullyEncoded).split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        const qsizetype equals = pair.indexOf(QLatin1Char('='));
        answer.items.append({decoded(pair.left(equals)), equals < 0 ? QString() : decoded(pair.mid(equals + 1))});
    }
    return answer;
}

// Remembers how deep the stack was at each URL it was asked to open.
class DepthRecordingWorkspace : public RecordingWorkspace
{
public:
    bool openUrl(const QUrl &url) override
    {
        volatile char marker = 0;
        depths.append(quintptr(&marker));
        return RecordingWorkspace::openUrl(url);
    }
    QList<quintptr> depths;
};

} // namespace

class UploadServiceTest : public QObject
{
    Q_OBJECT

    std::shared_ptr<DepthRecordingWorkspace> workspace = std::make_shared<DepthRecordingWorkspace>();
    std::unique_ptr<test::FakeUploaderFactory> factory;
    std::shared_ptr<UploadService> service;

    std::shared_ptr<FakeUploader> routeUploader() const
    {
        const auto made = factory->made();
        return made.isEmpty() ? nullptr : made.last();
    }

private Q_SLOTS:
    void initTestCase()
    {
        test::installMemoryCredentialStore();
        Workspace::setShared(workspace);
    }

    void init()
    {
        sharedPreferenceManager().setImageHosts({upYunHost("A"), upYunHost("B")});
        sharedPreferenceManager().setSelectedImageHostId("A");
        workspace->clear();
        workspace->depths.clear();
        workspace->setAccepts(true);
        factory = std::make_unique<test::FakeUploaderFactory>();
        service = std::make_shared<UploadService>(*factory);
    }

    void cleanup()
    {
        // Nothing else keeps the service: it is gone, with its observers.
        std::weak_ptr<UploadService> weak = service;
        service.reset();
        QVERIFY(weak.expired());
        factory.reset();
    }

    void cleanupTestCase() { Workspace::setShared(nullptr); }

    void requestsAreServedInOrderAndKeepTheCallbacksQuery()
    {
        const QString first = writeImage("first.png");
        const QString second = writeImage("second one+&=.png");
        const QString third = writeImage("third.png");
        service->upload(first, "myapp://done?session=7&note=a%20b");
        service->upload(second, "https://client.example/cb");
        service->upload(third, "myapp://done");

        const auto uploader = routeUploader();
        QVERIFY(uploader);
        QCOMPARE(uploader->items().size(), 1);
        QCOMPARE(uploader->items()[0]->imageType, ImageType::File);
        QCOMPARE(uploader->items()[0]->imageFilePath, first);
        QCOMPARE(uploader->items()[0]->title(), QString("first.png"));
        QCOMPARE(uploader->imageHost()->id, QString("A"));
        QVERIFY(workspace->opened().isEmpty());

        uploader->succeed("https://img.example/first.png");
        QCOMPARE(workspace->opened().size(), 1);
        const Answer a = answerOf(workspace->opened()[0]);
        QCOMPARE(a.base, QString("myapp://done"));
        QCOMPARE(
            a.items,
            (QList<std::pair<QString, QString>> {
                {"session", "7"}, {"note", "a b"}, {"filePath", first}, {"url", "https://img.example/first.png"}}));
        // The second started right after the first callback; the third still waits.
        QCOMPARE(uploader->items().size(), 2);
        QCOMPARE(uploader->items()[1]->imageFilePath, second);

        uploader->fail(UploadError::defaultUploadError());
        QCOMPARE(workspace->opened().size(), 2);
        const Answer b = answerOf(workspace->opened()[1]);
        QCOMPARE(b.value("filePath"), second);
        QCOMPARE(b.value("url"), QString("<absent>"));
        QCOMPARE(uploader->items().size(), 3);

        uploader->succeed("https://img.example/third.png");
        QCOMPARE(answerOf(workspace->opened()[2]).value("url"), QString("https://img.example/third.png"));
        // One uploader served the route throughout: it is the route's own cache.
        QCOMPARE(factory->made().size(), 1);
        // A late second report of the last upload answers nobody.
        uploader->succeed("https://img.example/late.png");
        QCOMPARE(workspace->opened().size(), 3);
    }

    void onlyALeadingFileSchemeIsRemoved()
    {
        // A directory whose name ends in "file:" makes "file://" appear inside the path.
        const QString inner = writeImage("xfile:/inner.png");
        const QString odd = test::testHome() + "/xfile://inner.png";
        service->upload("file://" + inner, "myapp://a");
        routeUploader()->succeed("https://img.example/1");
        service->upload(odd, "myapp://b");
        QCOMPARE(routeUploader()->items().size(), 2);
        QCOMPARE(routeUploader()->items()[0]->imageFilePath, inner);
        QCOMPARE(routeUploader()->items()[1]->imageFilePath, inner); // the same file, its path resolved
        routeUploader()->succeed("https://img.example/2");
        QCOMPARE(answerOf(workspace->opened()[0]).value("filePath"), inner);
        QCOMPARE(answerOf(workspace->opened()[1]).value("filePath"), odd);
    }

    void onlyRegularImageFilesAreUploaded_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("reason");
        const QString home = test::testHome();
        QDir().mkpath(home + "/a-directory.png");
        const QString fifo = home + "/a-fifo.png";
        ::mkfifo(QFile::encodeName(fifo).constData(), 0600);
        const QString text = writeFile("private.txt", "the user's secret notes");
        QFile::remove(home + "/link-to-text.png");
        QFile::link(text, home + "/link-to-text.png");
        const QString big = writeImage("big.png");
        QFile(big).resize(50LL * 1024 * 1024); // a sparse file at the limit

        QTest::newRow("directory") << home + "/a-directory.png"
                                   << "is not a regular file";
        QTest::newRow("fifo") << fifo << "is not a regular file";
        QTest::newRow("device") << "/dev/zero"
                                << "is not a regular file";
        QTest::newRow("text file") << text << "is not an image";
        QTest::newRow("link to a text file") << home + "/link-to-text.png"
                                             << "is not an image";
        QTest::newRow("missing") << home + "/missing.png"
                                 << "does not exist";
        QTest::newRow("relative") << "relative/name.png"
                                  << "is not an absolute path";
        QTest::newRow("50 MB") << big << "is not an image";
    }

    void onlyRegularImageFilesAreUploaded()
    {
        QFETCH(QString, path);
        QFETCH(QString, reason);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("was not uploaded: it " + reason));
        service->upload(path, "myapp://done?k=v");
        QVERIFY(!routeUploader() || routeUploader()->items().isEmpty());
        QCOMPARE(workspace->opened().size(), 1);
        const Answer answer = answerOf(workspace->opened()[0]);
        QCOMPARE(answer.items, (QList<std::pair<QString, QString>> {{"k", "v"}, {"filePath", path}}));

        // The queue moves on.
        service->upload(writeImage("next.png"), "myapp://next");
        QVERIFY(routeUploader());
        QCOMPARE(routeUploader()->items().size(), 1);
    }

    void aLinkToAnImageUploadsTheImage()
    {
        const QString target = writeImage("target.png");
        const QString link = test::testHome() + "/shortcut.png";
        QFile::remove(link);
        QFile::link(target, link);
        service->upload(link, "myapp://x");
        QCOMPARE(routeUploader()->items().size(), 1);
        QCOMPARE(routeUploader()->items()[0]->imageFilePath, target);
        QCOMPARE(routeUploader()->items()[0]->title(), QString("shortcut.png"));
    }

    void refusedCallbacksAreNeverOpened_data()
    {
        QTest::addColumn<QString>("callback");
        QTest::newRow("file") << "file:///home/user/.bashrc";
        QTest::newRow("own scheme") << "lumo:///upload?filePath=/etc/passwd&callback=https://evil.example";
        QTest::newRow("own scheme, upper case") << "LUMO://x";
        QTest::newRow("no scheme") << "relative/callback";
        QTest::newRow("not a URL") << "http://exa mple.com/%zz";
    }

    void refusedCallbacksAreNeverOpened()
    {
        QFETCH(QString, callback);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("callback was refused"));
        service->upload(writeImage("photo.png"), callback);
        service->upload(writeImage("after.png"), "myapp://after");
        // The refused request uploads nothing (nobody could be told); the next one runs.
        QCOMPARE(routeUploader()->items().size(), 1);
        QCOMPARE(routeUploader()->items()[0]->title(), QString("after.png"));
        routeUploader()->succeed("https://img.example/after.png");
        QCOMPARE(workspace->opened().size(), 1);
        QCOMPARE(workspace->opened()[0].scheme(), QString("myapp"));
    }

    void aCallbackThatCannotBeOpenedIsLoggedAndTheQueueMovesOn()
    {
        workspace->setAccepts(false);
        service->upload(writeImage("one.png"), "unregistered-scheme://x");
        service->upload(writeImage("two.png"), "unregistered-scheme://y");
        QTest::ignoreMessage(QtWarningMsg, "The callback URL scheme wasn't registered.");
        routeUploader()->succeed("https://img.example/one.png");
        QCOMPARE(routeUploader()->items().size(), 2);
        QTest::ignoreMessage(QtWarningMsg, "The callback URL scheme wasn't registered.");
        routeUploader()->succeed("https://img.example/two.png");
        QCOMPARE(workspace->opened().size(), 2);
    }

    void withoutAnUploaderEachRequestIsAnsweredAtOnce()
    {
        sharedPreferenceManager().setImageHosts({});
        service->upload(writeImage("one.png"), "myapp://1");
        QCOMPARE(workspace->opened().size(), 1);
        QCOMPARE(answerOf(workspace->opened()[0]).value("url"), QString("<absent>"));
        factory->serves = false; // a host of a kind without an uploader
        sharedPreferenceManager().setImageHosts({upYunHost("A")});
        for (int i = 0; i < 20; ++i)
            service->upload(writeImage("one.png"), "myapp://n");
        QCOMPARE(workspace->opened().size(), 21);
    }

    // Requests that wait behind an upload and are then refused one after the
    // other are answered in a loop, not by ever deeper calls: every answer is
    // opened from the same depth of the stack.
    void refusedWaitingRequestsAreAnsweredInALoop()
    {
        service->upload(writeImage("busy.png"), "myapp://busy");
        const QString text = writeFile("notes.txt", "no image");
        constexpr int refused = 100;
        for (int i = 0; i < refused; ++i) {
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("was not uploaded: it is not an image"));
            service->upload(text, "myapp://n");
        }
        routeUploader()->succeed("https://img.example/busy.png");
        QCOMPARE(workspace->opened().size(), 1 + refused);
        const QList<quintptr> answers = workspace->depths.mid(1);
        const auto [low, high] = std::minmax_element(answers.begin(), answers.end());
        QVERIFY2(*high - *low < 256, qPrintable(QString::number(*high - *low)));
    }

    void theRoutesUploaderIsItsOwnAndFollowsTheSelection()
    {
        // The status menu uploads through the program's cached uploader meanwhile.
        auto menu = std::make_shared<test::RecordingDelegate>();
        const auto menuUploader = std::static_pointer_cast<FakeUploader>(factory->uploaderWithDelegate(menu));
        menuUploader->uploadImage(std::make_shared<ImageHelper>());
        service->upload(writeImage("route.png"), "myapp://route");
        const auto route = routeUploader();
        QVERIFY(route != menuUploader);
        // The menu asks for its uploader again (its next item) while the route's upload runs.
        QCOMPARE(factory->uploaderWithDelegate(menu), menuUploader);
        route->succeed("https://img.example/route.png");
        menuUploader->succeed("https://img.example/menu.png");
        QCOMPARE(menu->links, QStringList {"https://img.example/menu.png"});
        QCOMPARE(answerOf(workspace->opened()[0]).value("url"), QString("https://img.example/route.png"));

        NotificationCenter::defaultCenter().post(NotificationSelectedImageHostChanged());
        sharedPreferenceManager().setSelectedImageHostId("B");
        service->upload(writeImage("later.png"), "myapp://later");
        QCOMPARE(routeUploader()->imageHost()->id, QString("B"));
    }
};

QTEST_GUILESS_MAIN(UploadServiceTest)
#include "tst_uploadservice.moc"
