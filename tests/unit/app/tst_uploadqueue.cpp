// The status menu's upload queue against fake uploaders made by the real
// factory, a recording notifier and the in-process clipboard (offscreen):
// what each outcome leaves on the clipboard, in the lists and in the
// notifications, for single images and batches.

#include "ImageFixtures.h"
#include "StatusMenuFixture.h"
#include "TestSupport.h"
#include "UploadTestSupport.h"
#include "app/AppSettings.h"
#include "app/status/StatusIconHelper.h"
#include "app/status/StatusMenuController.h"
#include "model/Constants.h"
#include "model/hosts/UpYunImageHost.h"
#include "model/items/ImageLinkType.h"
#include "model/settings/PreferenceManager.h"
#include "platform/AppConfig.h"
#include "platform/NotificationCenter.h"
#include "platform/Pasteboard.h"
#include "upload/services/InternalUploadService.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QMimeData>
#include <QtTest>

using namespace lumo;
using test::FakeUploader;

Q_DECLARE_METATYPE(lumo::ErrorValue)

namespace {

ImageHelperPtr pastedImage(const QString &title, int seed)
{
    auto item = test::imageItem(title, test::encodedImage(test::gradientPicture(10 + seed, 10), "png"));
    item->thumbnail = test::gradientPicture(10 + seed, 10);
    return item;
}

PasteboardItem pngItem(int seed)
{
    return PasteboardItem::withData(
        {{QStringLiteral("image/png"), test::encodedImage(test::gradientPicture(12 + seed, 8), "png")}});
}

} // namespace

class UploadQueueTest : public QObject, test::StatusMenuFixture
{
    Q_OBJECT
    QList<UploadRecordPtr> records;
    QList<std::pair<double, std::function<void()>>> delayed;

    void post(const QList<ImageHelperPtr> &items)
    {
        for (const ImageHelperPtr &item : items)
            NotificationCenter::defaultCenter().post(NotificationUploadImageFiles(), QList<ImageHelperPtr> {item});
    }

    // The upload that the queue has started as the n-th (1-based), once it has.
    std::shared_ptr<FakeUploader> started(int n)
    {
        if (!QTest::qWaitFor([&] { return factory->uploads().size() >= n; }, 10000))
            return nullptr;
        return factory->uploads().at(n - 1);
    }

    QString clipboard() const { return QGuiApplication::clipboard()->text(); }

private Q_SLOTS:
    void initTestCase() { test::installMemoryCredentialStore(); }

    void init()
    {
        records.clear();
        delayed.clear();
        StatusMenuController::Hooks hooks;
        hooks.recordUpload = [this](UploadRecordPtr record) { records << record; };
        hooks.delay = [this](double seconds, std::function<void()> run) { delayed << std::pair(seconds, run); };
        store.setCompressBeforeUpload(false);
        store.setPromptRateState(std::make_shared<AppCheckState>(*store.defaultPromptRateState));
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        reset(hooks);
    }

    void cleanup()
    {
        menu.reset();
        factory.reset();
    }

    void singleImageResult_data()
    {
        QTest::addColumn<QString>("linkType");
        QTest::addColumn<QString>("reported");
        QTest::addColumn<QString>("copied");
        QTest::newRow("plain") << "Normal"
                               << "https://img.example.test/a.png"
                               << "https://img.example.test/a.png";
        QTest::newRow("markdown") << "Markdown"
                                  << "https://img.example.test/a.png"
                                  << "![](https://img.example.test/a.png)";
    }
    void singleImageResult()
    {
        QFETCH(QString, linkType);
        QFETCH(QString, reported);
        QFETCH(QString, copied);
        store.setImageLinkType(linkType == "Markdown" ? ImageLinkType::imageLinkTypeMarkdown()
                                                      : ImageLinkType::imageLinkTypeNormal());
        const ImageHelperPtr image = pastedImage(QStringLiteral("shot.png"), 1);
        post({image});
        auto uploader = started(1);
        QVERIFY(uploader);
        QCOMPARE(sharedStatusIconHelper().statusIconStyle(), StatusIconStyle::uploading);
        QCOMPARE(menu->uploadingImages.size(), 1);
        uploader->succeed(reported);

        QCOMPARE(clipboard(), copied);
        const auto delivered = notes->take();
        QCOMPARE(delivered.size(), 1);
        QCOMPARE(delivered[0].title, QStringLiteral("Uploaded"));
        QCOMPARE(delivered[0].subtitle, QStringLiteral("shot.png"));
        QVERIFY(delivered[0].image.isNull());
        QCOMPARE(delivered[0].userInfo.value("NotificationName").toString(), NotificationOpenURL());
        QCOMPARE(delivered[0].userInfo.value("URL").toString(), reported);
        QCOMPARE(menu->uploadedImages.size(), 1);
        QCOMPARE(menu->uploadedImages[0], image);
        QCOMPARE(*image->imageURL, reported);
        QVERIFY(menu->uploadingImages.isEmpty());
        QVERIFY(!menu->isUploading);
        QCOMPARE(sharedStatusIconHelper().statusIconStyle(), StatusIconStyle::normal);
        QCOMPARE(records.size(), 1);
        QCOMPARE(records[0]->imageHostId, QStringLiteral("A"));
        QCOMPARE(records[0]->url, reported);
        // The history is stored as it changes, not only at quit.
        QCOMPARE(store.uploadedImages().size(), 1);
    }

    void singleImageFailure_data()
    {
        QTest::addColumn<ErrorValue>("error");
        QTest::addColumn<QString>("subtitle");
        QTest::addColumn<QString>("action");
        QTest::newRow("host configuration") << UploadError::aliOSSNoPermission() << "Check image host and try again."
                                            << NotificationOpenImageHostPreferences();
        QTest::newRow("generic") << UploadError::defaultUploadError() << "shot.png" << QString();
    }
    void singleImageFailure()
    {
        QFETCH(ErrorValue, error);
        QFETCH(QString, subtitle);
        QFETCH(QString, action);
        const ImageHelperPtr waiting = pastedImage(QStringLiteral("older.png"), 2);
        menu->pendingImages = {waiting};
        const ImageHelperPtr image = pastedImage(QStringLiteral("shot.png"), 1);
        post({image});
        auto uploader = started(1);
        QVERIFY(uploader);
        uploader->fail(error);

        QCOMPARE(clipboard(), QStringLiteral("before"));
        const auto delivered = notes->take();
        QCOMPARE(delivered.size(), 1);
        QCOMPARE(delivered[0].title, QStringLiteral("Upload Failed"));
        QCOMPARE(delivered[0].subtitle, subtitle);
        QVERIFY(!delivered[0].image.isNull());
        QCOMPARE(delivered[0].userInfo.value("NotificationName").toString(), action);
        QVERIFY(!delivered[0].userInfo.contains("URL"));
        QCOMPARE(menu->pendingImages.size(), 2);
        QCOMPARE(menu->pendingImages[0], image);
        QVERIFY(menu->uploadedImages.isEmpty());
        QVERIFY(records.isEmpty());
        QCOMPARE(sharedStatusIconHelper().statusIconStyle(), StatusIconStyle::normal);
    }

    // One result per batch, whatever fails; the next batch counts from zero,
    // and an image of a batch retried alone gets a result of its own.
    void batchOfThreeWhoseSecondFails()
    {
        InternalUploadService::sharedInstance().uploadImageFiles({pngItem(1), pngItem(2), pngItem(3)},
                                                                 QStringLiteral("drag"));
        auto first = started(1);
        QVERIFY(first);
        QCOMPARE(menu->uploadingImages.size(), 3);
        first->succeed(QStringLiteral("https://x.test/1.jpg"));
        auto second = started(2);
        QVERIFY(second);
        const ImageHelperPtr failing = second->items().last();
        second->fail(UploadError::defaultUploadError());
        auto third = started(3);
        QVERIFY(third);
        QVERIFY(notes->delivered.isEmpty());
        third->succeed(QStringLiteral("https://x.test/3.jpg"));

        auto delivered = notes->take();
        QCOMPARE(delivered.size(), 1);
        QCOMPARE(delivered[0].title, QStringLiteral("Uploaded images: 2"));
        QCOMPARE(delivered[0].subtitle, QStringLiteral("Failed: 1"));
        QVERIFY(!delivered[0].image.isNull());
        QVERIFY(delivered[0].userInfo.isEmpty());
        QCOMPARE(clipboard(), QStringLiteral("https://x.test/1.jpg\nhttps://x.test/3.jpg\n"));
        QCOMPARE(menu->pendingImages.value(0), failing);

        InternalUploadService::sharedInstance().uploadImageFiles({pngItem(4), pngItem(5)}, QStringLiteral("drag"));
        started(4)->succeed(QStringLiteral("https://x.test/4.jpg"));
        started(5)->succeed(QStringLiteral("https://x.test/5.jpg"));
        delivered = notes->take();
        QCOMPARE(delivered.size(), 1);
        QCOMPARE(delivered[0].title, QStringLiteral("Uploaded images: 2"));
        QCOMPARE(delivered[0].subtitle, QString());
        QVERIFY(delivered[0].image.isNull());

        // The failed image from the middle of the first batch, retried from the pending list.
        menu->updatePendingMenuItems();
        menu->onPendingMenuItemClicked(menu->pendingMenuItems.value(0));
        auto retry = started(6);
        QVERIFY(retry);
        QCOMPARE(retry->items().last(), failing);
        retry->succeed(QStringLiteral("https://x.test/2.jpg"));
        delivered = notes->take();
        QCOMPARE(delivered.size(), 1);
        QCOMPARE(delivered[0].title, QStringLiteral("Uploaded"));
        QCOMPARE(clipboard(), QStringLiteral("https://x.test/2.jpg"));
    }

    // The drop's first item is no image: the batch is the two that are, and
    // a success that brings no link counts as a failure.
    void batchWhoseFirstItemYieldsNothing()
    {
        const PasteboardItem text = PasteboardItem::withData({{QStringLiteral("text/plain"), "not an image"}});
        InternalUploadService::sharedInstance().uploadImageFiles({text, pngItem(1), pngItem(2)},
                                                                 QStringLiteral("drag"));
        started(1)->succeed(QString());
        started(2)->succeed(QStringLiteral("https://x.test/b.jpg"));
        const auto delivered = notes->take();
        QCOMPARE(delivered.size(), 1);
        QCOMPARE(delivered[0].title, QStringLiteral("Uploaded images: 1"));
        QCOMPARE(delivered[0].subtitle, QStringLiteral("Failed: 1"));
        QCOMPARE(clipboard(), QStringLiteral("https://x.test/b.jpg\n"));
        QCOMPARE(menu->uploadedImages.size(), 1);
        QCOMPARE(menu->pendingImages.size(), 1);
    }

    // With no uploader the queue does not wait for a report that never comes.
    void noUploaderFailsAndTheQueueMovesOn()
    {
        factory->serves = false;
        post({pastedImage(QStringLiteral("one.png"), 1), pastedImage(QStringLiteral("two.png"), 2)});
        QVERIFY(QTest::qWaitFor([&] { return notes->delivered.size() == 2; }, 10000));
        for (const UserNotification &note : notes->take()) {
            QCOMPARE(note.title, QStringLiteral("Upload Failed"));
            QVERIFY(note.userInfo.isEmpty());
        }
        QVERIFY(!menu->isUploading);
        QVERIFY(menu->uploadingImages.isEmpty());
        QCOMPARE(menu->pendingImages.size(), 2);
        QCOMPARE(sharedStatusIconHelper().statusIconStyle(), StatusIconStyle::normal);

        factory->serves = true;
        menu->uploadPendingImagesByShortcut();
        QVERIFY(menu->pendingImages.isEmpty());
        QCOMPARE(menu->uploadingImages.size(), 2);
        started(1)->succeed(QStringLiteral("https://x.test/1.jpg"));
        started(2)->succeed(QStringLiteral("https://x.test/2.jpg"));
        QCOMPARE(notes->take().size(), 2);
    }

    void recordNamesTheHostThatUploaded()
    {
        post({pastedImage(QStringLiteral("shot.png"), 1)});
        auto uploader = started(1);
        QVERIFY(uploader);
        store.setSelectedImageHostId(QStringLiteral("B"));
        NotificationCenter::defaultCenter().post(NotificationSelectedImageHostChanged());
        uploader->succeed(QStringLiteral("https://x.test/1.jpg"));
        QCOMPARE(records.size(), 1);
        QCOMPARE(records[0]->imageHostId, QStringLiteral("A"));
    }

    // A drop while an upload runs waits behind it; the history keeps fifteen.
    void laterDropsQueueBehindAndHistoryIsCapped()
    {
        for (int i = 0; i < 16; ++i) {
            post({pastedImage(QStringLiteral("%1.png").arg(i), i)});
            if (i == 0)
                QVERIFY(started(1));
        }
        for (int i = 1; i <= 16; ++i) {
            auto uploader = started(i);
            QVERIFY(uploader);
            QCOMPARE(factory->uploads().size(), i); // one at a time
            uploader->succeed(QStringLiteral("https://x.test/%1.jpg").arg(i));
        }
        QCOMPARE(menu->uploadedImages.size(), StatusMenuController::maxUploadedImages);
        QCOMPARE(*menu->uploadedImages.first()->imageURL, QStringLiteral("https://x.test/16.jpg"));
        QCOMPARE(*menu->uploadedImages.last()->imageURL, QStringLiteral("https://x.test/2.jpg"));
        QCOMPARE(records.size(), 16);
    }

    void onlyTheProgramsTemporaryFilesAreDeleted()
    {
        const QString own = StatusMenuController::temporaryDirectory();
        QVERIFY(QDir().mkpath(own));
        const QString users = test::testHome() + QStringLiteral("/mine.png");
        for (const QString &path : {own + QStringLiteral("/made.png"), users}) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("x");
        }
        auto ownItem = pastedImage(QStringLiteral("made.png"), 1);
        ownItem->imageFilePath = own + QStringLiteral("/made.png");
        auto usersItem = pastedImage(QStringLiteral("mine.png"), 2);
        usersItem->imageFilePath = users;
        post({ownItem, usersItem});
        started(1)->succeed(QStringLiteral("https://x.test/1.jpg"));
        started(2)->succeed(QStringLiteral("https://x.test/2.jpg"));
        QVERIFY(!QFile::exists(own + QStringLiteral("/made.png")));
        QVERIFY(QFile::exists(users));
        QVERIFY(!ownItem->imageFilePath && !usersItem->imageFilePath);
    }

    void progressOnlyRisesBelowTheTop()
    {
        post({pastedImage(QStringLiteral("shot.png"), 1)});
        auto uploader = started(1);
        QVERIFY(uploader);
        StatusIconHelper &icon = sharedStatusIconHelper();
        QCOMPARE(icon.progress, 0.0);
        const QList<std::pair<double, std::pair<double, double>>> steps {
            {0.6, {0.6, 0.6}}, {0.5, {0.6, 0.6}}, {0.95, {0.95, 0.6}}, {0.99, {0.95, 0.6}}, {1.0, {0.95, 0.6}}};
        for (const auto &[value, expected] : steps) {
            menu->uploading(value);
            QCOMPARE(icon.progress, expected.first);
            QCOMPARE(icon.percentCircleView().value(), expected.second);
        }
        // A drag crossing a drop target shows the drop icon and then the circle again, as it was.
        icon.setDropHighlighted(true);
        QCOMPARE(icon.currentIcon().cacheKey(), icon.dropIconImage.cacheKey());
        icon.setDropHighlighted(false);
        QCOMPARE(icon.statusIconStyle(), StatusIconStyle::uploading);
        QCOMPARE(icon.percentCircleView().value(), 0.6);
        uploader->succeed(QStringLiteral("https://x.test/1.jpg"));
        QCOMPARE(icon.statusIconStyle(), StatusIconStyle::normal);
    }

    // The clipboard's newest image is the one pending image; text changes nothing.
    void clipboardImagesBecomeThePendingImage()
    {
        QGuiApplication::clipboard()->setImage(test::gradientPicture(30, 20));
        QTRY_COMPARE(menu->pendingImages.size(), 1);
        const ImageHelperPtr first = menu->pendingImages[0];
        QGuiApplication::clipboard()->setText(QStringLiteral("just words"));
        QTest::qWait(50);
        QCOMPARE(menu->pendingImages.value(0), first);
        QGuiApplication::clipboard()->setImage(test::gradientPicture(40, 10));
        QTRY_VERIFY(menu->pendingImages.value(0) != first);
        QCOMPARE(menu->pendingImages.size(), 1);
        QCOMPARE(menu->pendingMenuItems.size(), 1);
        QCOMPARE(menu->pendingMenuItems[0]->shortcut(), QKeySequence(QStringLiteral("1")));

        menu->appWillTerminate(); // no longer watching
        QGuiApplication::clipboard()->setImage(test::gradientPicture(50, 10));
        QTest::qWait(50);
        QCOMPARE(menu->pendingImages.size(), 1);
    }

    void ratePromptAtTheTenthSuccess_data()
    {
        QTest::addColumn<bool>("storePage");
        QTest::addColumn<int>("daysSinceLastPrompt");
        QTest::addColumn<bool>("prompts");
        QTest::newRow("first run") << true << -1 << true;
        QTest::newRow("prompted yesterday") << true << 1 << false;
        QTest::newRow("six days ago") << true << 6 << true;
        QTest::newRow("no store page") << false << -1 << false;
    }
    void ratePromptAtTheTenthSuccess()
    {
        QFETCH(bool, storePage);
        QFETCH(int, daysSinceLastPrompt);
        QFETCH(bool, prompts);
        if (storePage)
            AppConfig::set(AppSettings::AppStorePageURLKey, QStringLiteral("https://store.example.test/lumo"));
        auto state = std::make_shared<AppCheckState>(*store.defaultPromptRateState);
        if (daysSinceLastPrompt >= 0) {
            state->lastCheckDate = QDateTime::currentDateTimeUtc().addDays(-daysSinceLastPrompt);
            state->appBuild = 0;
        }
        store.setPromptRateState(state);
        for (int i = 1; i <= 11; ++i) {
            menu->promptUserToRateIfNeeded();
            if (i == 9)
                QVERIFY(delayed.isEmpty());
        }
        QCOMPARE(menu->totalUploadedImageCount, 11);
        QCOMPARE(delayed.size(), prompts ? 1 : 0);
        if (!prompts)
            return;
        QCOMPARE(delayed[0].first, 6.0);
        QVERIFY(notes->delivered.isEmpty());
        delayed[0].second();
        const auto delivered = notes->take();
        QCOMPARE(delivered.size(), 1);
        QCOMPARE(delivered[0].title, QStringLiteral("Like Lumo? Rate it Now!"));
        QCOMPARE(delivered[0].buttonTitle.value_or(QString()), QStringLiteral("Rate"));
        QCOMPARE(delivered[0].userInfo.value("NotificationName").toString(), NotificationOpenAppStore());
        QVERIFY(store.promptRateState()->lastCheckDate.secsTo(QDateTime::currentDateTimeUtc()) < 60);
    }
};

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    UploadQueueTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_uploadqueue.moc"
