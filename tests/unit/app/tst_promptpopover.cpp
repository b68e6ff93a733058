#include "RecordingWorkspace.h"

#include "app/AppSettings.h"
#include "app/prompts/PromptPopoverViewController.h"
#include "support/GA.h"

#include <QPointer>
#include <QPushButton>
#include <QTest>

using namespace lumo;

// Nothing here needs the X display; off screen, the X keyboard library
// (which AddressSanitizer's string checks trip over) stays out of the test.
[[maybe_unused]] static const bool offscreen = qputenv("QT_QPA_PLATFORM", "offscreen");

// The first-run guide: which tutorial page its button opens, where it appears
// and what it reports.
class TestPromptPopover : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void tutorialPage_data()
    {
        QTest::addColumn<QStringList>("languages");
        QTest::addColumn<bool>("chinese");
        QTest::newRow("zh-Hans-CN") << QStringList {"zh-Hans-CN", "en"} << true;
        QTest::newRow("zh-Hans") << QStringList {"zh-Hans"} << true;
        QTest::newRow("zh-CN, as Linux lists it") << QStringList {"zh-CN", "zh"} << true;
        QTest::newRow("zh_SG.UTF-8") << QStringList {"zh_SG.UTF-8"} << true;
        QTest::newRow("zh-Hant") << QStringList {"zh-Hant"} << false;
        QTest::newRow("zh-TW") << QStringList {"zh-TW"} << false;
        QTest::newRow("zh-Hant-CN") << QStringList {"zh-Hant-CN"} << false;
        QTest::newRow("zh alone") << QStringList {"zh"} << false;
        QTest::newRow("en-US") << QStringList {"en-US"} << false;
        QTest::newRow("only the first counts") << QStringList {"en", "zh-Hans"} << false;
        QTest::newRow("empty list") << QStringList {} << false;
    }
    void tutorialPage()
    {
        QFETCH(QStringList, languages);
        QFETCH(bool, chinese);
        QCOMPARE(AppSettings::tutorialPageURL(languages),
                 chinese ? AppSettings::chineseTutorialPageURL() : AppSettings::defaultTutorialPageURL());
        QVERIFY(AppSettings::chineseTutorialPageURL() != AppSettings::defaultTutorialPageURL());
    }

    void position_data()
    {
        QTest::addColumn<QRect>("item");
        QTest::addColumn<QPoint>("position");
        // A 200x100 guide on a 1280x1024 screen.
        QTest::newRow("tray at the top") << QRect(600, 0, 30, 24) << QPoint(515, 24);
        QTest::newRow("tray at the bottom") << QRect(600, 1000, 30, 24) << QPoint(515, 900);
        QTest::newRow("item at the right edge") << QRect(1260, 0, 20, 24) << QPoint(1080, 24);
        QTest::newRow("item at the left edge") << QRect(0, 0, 20, 24) << QPoint(0, 24);
    }
    void position()
    {
        QFETCH(QRect, item);
        QFETCH(QPoint, position);
        QCOMPARE(PromptPopoverViewController::popupPosition(item, QSize(200, 100), QRect(0, 0, 1280, 1024)), position);
    }

    void tutorialButtonOpensAndCloses()
    {
        auto workspace = std::make_shared<RecordingWorkspace>();
        Workspace::setShared(workspace);
        QList<GA::Event> events;
        GA::setTestSink([&](const GA::Event &event) { events << event; });

        QPointer<PromptPopoverViewController> guide = new PromptPopoverViewController;
        guide->showPopover(QRect(600, 0, 30, 24));
        QVERIFY(guide->isVisible());
        QCOMPARE(events.size(), 1);
        QCOMPARE(events.first().label, QStringLiteral("show"));

        guide->findChild<QPushButton *>(QStringLiteral("tutorialButton"))->click();
        QCOMPARE(workspace->opened(), QList<QUrl> {QUrl(AppSettings::tutorialPageURL())});
        QCOMPARE(events.size(), 2);
        QCOMPARE(events.last().event, QStringLiteral("guide"));
        QCOMPARE(events.last().label, QStringLiteral("open"));
        QTRY_VERIFY(guide.isNull()); // closed and released

        GA::setTestSink({});
        Workspace::setShared(nullptr);
    }
};

QTEST_MAIN(TestPromptPopover)
#include "tst_promptpopover.moc"
