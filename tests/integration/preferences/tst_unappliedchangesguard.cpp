// The unapplied-changes guard on the offscreen platform, with a real edit in
// the Image Host pane: each answer of its box, on the close button and on the
// quit path.

#include "model/settings/PreferenceManager.h"
#include "preferences/ApplicationManager.h"
#include "preferences/PreferencesViewController.h"
#include "preferences/PreferencesWindowController.h"
#include "preferences/imagehost/ImageHostViewController.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

using namespace lumo;

class UnappliedChangesGuardTest : public QObject
{
    Q_OBJECT

private:
    int m_quitRequests = 0;
    int m_quits = 0;

    QWidget *window() { return PreferencesWindowController::sharedController()->window(); }
    PreferencesViewController *tabs()
    {
        return PreferencesWindowController::sharedController()->contentViewController();
    }
    ImageHostViewController *pane() { return tabs()->imageHostViewController(); }

    // The program's quit entry as the delegate runs it: the guard first.
    void requestQuit()
    {
        ++m_quitRequests;
        if (!ApplicationManager::shared().deferCloseForUnappliedChanges(true))
            ++m_quits;
    }

    int storedHostCount() { return int(PreferenceManager::shared().imageHosts().size()); }

    // Opens the window on General with one host added and not applied.
    void openWithAnEdit()
    {
        QVERIFY(PreferencesWindowController::showPreferencesWindow(QStringLiteral("General")));
        QVERIFY(QTest::qWaitForWindowExposed(window()));
        pane()->addS3ImageHost();
        QVERIFY(pane()->hostsChanged());
    }

    void press(const QString &buttonText)
    {
        QMessageBox *box = ApplicationManager::shared().openSheet();
        QVERIFY(box);
        for (QAbstractButton *button : box->buttons()) {
            if (button->text() == buttonText) {
                button->click();
                return;
            }
        }
        QFAIL(qPrintable(QStringLiteral("no button ") + buttonText));
    }

private Q_SLOTS:
    void initTestCase()
    {
        ApplicationManager::shared().setTerminateHandler([this] { requestQuit(); });
        QVERIFY(!ApplicationManager::shared().deferCloseForUnappliedChanges(false));
    }

    void init()
    {
        m_quitRequests = 0;
        m_quits = 0;
    }

    void closeWithoutEditsCloses()
    {
        QVERIFY(PreferencesWindowController::showPreferencesWindow());
        QVERIFY(QTest::qWaitForWindowExposed(window()));
        QVERIFY(window()->close());
        QVERIFY(!window()->isVisible());
        requestQuit();
        QCOMPARE(m_quits, 1);
    }

    void applyOnCloseSavesAndCloses()
    {
        openWithAnEdit();
        const int before = storedHostCount();
        QVERIFY(!window()->close());
        QVERIFY(window()->isVisible());
        QCOMPARE(tabs()->selectedTabIdentifier(), QStringLiteral("ImageHost"));
        QVERIFY(ApplicationManager::shared().openSheet()->windowModality() == Qt::WindowModal);
        QCOMPARE(ApplicationManager::shared().openSheet()->text(),
                 QStringLiteral("Would you like to apply your changes before closing?"));
        press(QStringLiteral("Apply"));
        QVERIFY(!window()->isVisible());
        QCOMPARE(storedHostCount(), before + 1);
        QVERIFY(!pane()->hostsChanged());
        QCOMPARE(m_quitRequests, 0);
    }

    void cancelOnQuitKeepsRunningWithTheEdits()
    {
        openWithAnEdit();
        requestQuit();
        QCOMPARE(m_quits, 0);
        QVERIFY(ApplicationManager::shared().openSheet());
        press(QStringLiteral("Cancel"));
        QTest::qWait(50);
        QVERIFY(window()->isVisible());
        QVERIFY(pane()->hostsChanged());
        QCOMPARE(m_quitRequests, 1);
        QCOMPARE(m_quits, 0);
    }

    // "Don't Apply" drops the edits, closes the window and quits once more,
    // which the guard then lets through.
    void dontApplyOnQuitRevertsAndQuits()
    {
        const int before = storedHostCount();
        if (!pane()->hostsChanged())
            openWithAnEdit();
        requestQuit();
        QCOMPARE(m_quits, 0);
        press(QStringLiteral("Don't Apply"));
        QVERIFY(!window()->isVisible());
        QVERIFY(!pane()->hostsChanged());
        QCOMPARE(storedHostCount(), before);
        QTRY_COMPARE(m_quits, 1);
        QCOMPARE(m_quitRequests, 2);
    }
};

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    UnappliedChangesGuardTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_unappliedchangesguard.moc"
