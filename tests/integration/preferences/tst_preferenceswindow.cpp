// The preferences window on the offscreen platform: tab selection, the
// per-tab sizes with the top edge kept, their storage, and closing at quit.

#include "TestSupport.h"

#include "model/Constants.h"
#include "model/settings/PreferenceManager.h"
#include "platform/AppConfig.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "preferences/ApplicationManager.h"
#include "preferences/GeneralViewController.h"
#include "preferences/PreferencesViewController.h"
#include "preferences/PreferencesWindowController.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QScreen>
#include <QStandardPaths>
#include <QTest>

using namespace lumo;

namespace {

QSize storedSize(PreferenceManager &store, const QString &tab)
{
    const auto size = store.tabViewSizes().value(tab);
    return size ? size->size().toSize() : QSize();
}

} // namespace

// One window serves the whole run, so the cases build on one another in order.
class PreferencesWindowTest : public QObject
{
    Q_OBJECT

private:
    PreferencesWindowController *controller() { return PreferencesWindowController::sharedController(); }
    QWidget *window() { return controller()->window(); }
    PreferencesViewController *tabs() { return controller()->contentViewController(); }

private Q_SLOTS:
    void initTestCase()
    {
        // A fresh settings file, whatever an earlier run of this test left.
        QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + u'/'
             + AppConfig::bundleIdentifier())
            .removeRecursively();
        // Sizes of an earlier run.
        PreferenceManager::shared().setTabViewSizes({
            {QStringLiteral("General"), std::make_shared<SizeArchiver>(520.0, 300.0)},
            {QStringLiteral("ImageHost"), std::make_shared<SizeArchiver>(800.0, 560.0)},
        });
        QVERIFY(!PreferencesWindowController::sharedController());
        QVERIFY(!ApplicationManager::shared().deferCloseForUnappliedChanges(true));
    }

    void opensOnTheFirstTabAtItsStoredSize()
    {
        QVERIFY(PreferencesWindowController::showPreferencesWindow());
        QVERIFY(QTest::qWaitForWindowExposed(window()));
        QCOMPARE(tabs()->selectedTabIdentifier(), QStringLiteral("General"));
        QCOMPARE(window()->windowTitle(), QStringLiteral("General"));
        QCOMPARE(window()->size(), QSize(520, 300));
        // The General tab cannot be resized.
        QCOMPARE(window()->minimumSize(), window()->maximumSize());
    }

    void imageHostTabTakesItsSizeKeepingTheTopEdge()
    {
        window()->move(100, 200);
        QTRY_VERIFY(window()->geometry().top() > 150);
        const QPoint topLeft = window()->geometry().topLeft();
        PreferencesWindowController *first = controller();

        QVERIFY(PreferencesWindowController::showPreferencesWindow(QStringLiteral("ImageHost")));
        QCOMPARE(controller(), first); // the same window again
        QCOMPARE(tabs()->selectedTabIdentifier(), QStringLiteral("ImageHost"));
        QCOMPARE(window()->windowTitle(), QStringLiteral("Image Host"));
        QTRY_COMPARE(window()->geometry(), QRect(topLeft, QSize(800, 560)));
        QVERIFY(window()->maximumWidth() > 800 && window()->maximumHeight() > 560);
    }

    void anUnknownTabChangesNothing()
    {
        QVERIFY(PreferencesWindowController::showPreferencesWindow(QStringLiteral("Advanced")));
        QCOMPARE(tabs()->selectedTabIdentifier(), QStringLiteral("ImageHost"));
    }

    // A resized Image Host tab keeps its size when the user switches away,
    // and the sizes are stored when the window closes.
    void sizesSurviveARestart()
    {
        window()->resize(900, 640);
        QTRY_COMPARE(window()->size(), QSize(900, 640));
        const int top = window()->geometry().top();
        tabs()->selectTabViewBy(QStringLiteral("General"));
        QTRY_COMPARE(window()->size(), QSize(520, 300));
        QCOMPARE(window()->geometry().top(), top);
        window()->close();
        QVERIFY(!window()->isVisible());
        QVERIFY(PreferenceManager::shared().userDefaults.synchronize());

        UserDefaults nextRun(PreferenceManager::shared().userDefaults.filePath());
        PreferenceManager nextStore(nextRun);
        QCOMPARE(storedSize(nextStore, QStringLiteral("ImageHost")), QSize(900, 640));
        QCOMPARE(storedSize(nextStore, QStringLiteral("General")), QSize(520, 300));
        QVERIFY(nextRun.data(PreferencesWindowController::frameAutosaveName));
    }

    // Shown again after a close, the window still closes when the program
    // quits, and what its General pane holds is stored by then.
    void closesAtQuitAfterAnEarlierClose()
    {
        QVERIFY(PreferencesWindowController::showPreferencesWindow(QString()));
        QVERIFY(QTest::qWaitForWindowExposed(window()));
        QCOMPARE(tabs()->selectedTabIdentifier(), QStringLiteral("General"));
        tabs()->generalViewController()->compressBeforeUploadCheckBox()->click();

        NotificationCenter::defaultCenter().post(NotificationAppWillTerminate());
        // Closed on a later turn of the event loop, after the clean-up.
        QVERIFY(window()->isVisible());
        QTRY_VERIFY(!window()->isVisible());
        QVERIFY(PreferenceManager::shared().compressBeforeUpload());
    }

    // The stored size of a tab is never larger than the screen nor smaller
    // than what the tab needs.
    void storedSizesAreKeptUsable()
    {
        PreferenceManager::shared().setTabViewSizes({
            {QStringLiteral("General"), std::make_shared<SizeArchiver>(1.0, 1.0)},
            {QStringLiteral("ImageHost"), std::make_shared<SizeArchiver>(1e6, 1e6)},
        });
        PreferencesViewController reread(PreferenceManager::shared());
        reread.show();
        QVERIFY(QTest::qWaitForWindowExposed(&reread));
        reread.applySelectedTab();
        QVERIFY(reread.width() >= reread.minimumSizeHint().width());
        QVERIFY(reread.height() >= reread.minimumSizeHint().height());
        reread.selectTabViewBy(QStringLiteral("ImageHost"));
        QVERIFY(reread.width() <= reread.screen()->availableSize().width());
        QVERIFY(reread.height() <= reread.screen()->availableSize().height());
    }
};

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    PreferencesWindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_preferenceswindow.moc"
