// The General pane against the real file system and tools: the autostart
// entry in this test's own XDG_CONFIG_HOME (checked with desktop-file-validate
// and dex), the settings in a private file, and the recorder fed real key events.

#include "RecordingWorkspace.h"
#include "TestSupport.h"

#include "model/Constants.h"
#include "model/settings/PreferenceManager.h"
#include "model/settings/ShortcutHelper.h"
#include "model/settings/ShortcutKeyMap.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "platform/Workspace.h"
#include "preferences/GeneralSettings.h"
#include "preferences/GeneralViewController.h"
#include "preferences/ShortcutRecorderView.h"
#include "support/GA.h"
#include "support/Utilities.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <mutex>

using namespace lumo;

Q_DECLARE_METATYPE(QKeyCombination)

class GeneralPaneTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<UserDefaults> m_defaults;
    std::unique_ptr<PreferenceManager> m_store;
    std::mutex m_eventsMutex;
    QList<GA::Event> m_events;

    QString settingsFile() const { return m_dir->filePath(QStringLiteral("settings.plist")); }
    static QString autostartFolder()
    {
        return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart");
    }
    static QString entryPath()
    {
        return autostartFolder() + u'/' + GeneralSettings::helperBundleIdentifier() + QStringLiteral(".desktop");
    }

    // What a new run of the program reads from the same settings file.
    void restart()
    {
        QVERIFY(m_defaults->synchronize());
        m_store.reset();
        m_defaults = std::make_unique<UserDefaults>(settingsFile());
        m_store = std::make_unique<PreferenceManager>(*m_defaults);
    }

    QList<GA::Event> takeEvents(const QString &category)
    {
        std::lock_guard lock(m_eventsMutex);
        QList<GA::Event> taken;
        for (const GA::Event &event : std::as_const(m_events)) {
            if (event.category == category)
                taken.append(event);
        }
        m_events.clear();
        return taken;
    }

    static QPair<int, QString> run(const QString &program, const QStringList &arguments)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, arguments);
        if (!process.waitForFinished(60000))
            return {-1, QStringLiteral("did not finish")};
        return {process.exitCode(), QString::fromUtf8(process.readAll())};
    }

    // Showing and hiding the pane is what switching tabs or closing the window does to it.
    static void leave(GeneralViewController &pane) { pane.hide(); }

private Q_SLOTS:
    void initTestCase()
    {
        GA::setTestSink([this](const GA::Event &event) {
            std::lock_guard lock(m_eventsMutex);
            m_events.append(event);
        });
    }

    void init()
    {
        QDir(autostartFolder()).removeRecursively();
        QFile::remove(autostartFolder());
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_defaults = std::make_unique<UserDefaults>(settingsFile());
        m_store = std::make_unique<PreferenceManager>(*m_defaults);
        takeEvents({});
    }

    void cleanup()
    {
        m_store.reset();
        m_defaults.reset();
        QFile::remove(autostartFolder());
        QDir(autostartFolder()).removeRecursively();
    }

    // The program finds the launcher built beside it, as it finds the
    // installed one: the entry's command must be that file.
    void launcherIsTheBuiltOne()
    {
        QCOMPARE(QFileInfo(Utilities::autoLaunchHelperPath()).canonicalFilePath(),
                 QFileInfo(QStringLiteral(LUMO_TEST_LAUNCHER)).canonicalFilePath());
    }

    void startAtLoginWritesAndRemovesTheAutostartEntry()
    {
        {
            GeneralViewController pane(*m_store);
            pane.show();
            QVERIFY(!pane.startAtLoginCheckBox()->isChecked());
            pane.startAtLoginCheckBox()->click();
            leave(pane);
        }
        QVERIFY(QFileInfo(entryPath()).isFile());
        QVERIFY(m_store->startAtLogin());
        const auto events = takeEvents(QStringLiteral("preferences"));
        QCOMPARE(events.size(), 1);
        QCOMPARE(events[0].event, QStringLiteral("auto_start"));
        QCOMPARE(events[0].label, QString(GA::onLabel));

        const auto validated = run(QStringLiteral("desktop-file-validate"), {entryPath()});
        QVERIFY2(validated.first == 0 && validated.second.trimmed().isEmpty(), qPrintable(validated.second));
        // What the desktop would start at login: the launcher, nothing else.
        const auto dex = run(QStringLiteral("dex"),
                             {QStringLiteral("--autostart"), QStringLiteral("--dry-run"),
                              QStringLiteral("--search-paths"), autostartFolder()});
        QCOMPARE(dex.first, 0);
        QVERIFY2(dex.second.contains(QStringLiteral("Executing command: ") + Utilities::autoLaunchHelperPath()),
                 qPrintable(dex.second));

        restart();
        GeneralViewController pane(*m_store);
        pane.show();
        QVERIFY(pane.startAtLoginCheckBox()->isChecked());
        pane.startAtLoginCheckBox()->click();
        QVERIFY(!QFileInfo::exists(entryPath()));
        QVERIFY(!m_store->startAtLogin());
    }

    // The entry cannot be written: the setting stays as it was, the box keeps
    // the user's choice, and leaving the pane once the way is clear stores it.
    void refusedEntryLeavesTheSettingUnstored()
    {
        QDir().mkpath(QFileInfo(autostartFolder()).absolutePath());
        QFile blocker(autostartFolder());
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();

        GeneralViewController pane(*m_store);
        pane.show();
        pane.startAtLoginCheckBox()->click();
        leave(pane);
        QVERIFY(!m_store->startAtLogin());
        QVERIFY(!m_defaults->storedValues().contains(m_store->startAtLoginKey));
        QVERIFY(pane.startAtLoginCheckBox()->isChecked());
        QVERIFY(takeEvents(QStringLiteral("preferences")).isEmpty());

        QVERIFY(QFile::remove(autostartFolder()));
        pane.show();
        leave(pane);
        QVERIFY(m_store->startAtLogin());
        QVERIFY(QFileInfo(entryPath()).isFile());
    }

    // Stored when ticked, not only when the pane is left: a quit that never
    // hides the pane keeps it too.
    void compressionIsStoredWhenTicked()
    {
        GeneralViewController pane(*m_store);
        pane.show();
        pane.compressBeforeUploadCheckBox()->click();
        QVERIFY(m_store->compressBeforeUpload());
        restart();
        QVERIFY(m_store->compressBeforeUpload());
        GeneralViewController again(*m_store);
        QVERIFY(again.compressBeforeUploadCheckBox()->isChecked());
    }

    void recordedShortcutIsWhatTheKeyGrabBinds_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<quint32>("keyCode");
        QTest::addColumn<quint32>("flags");

        QTest::newRow("Super+Shift+U") << int(Qt::Key_U) << int(Qt::MetaModifier | Qt::ShiftModifier) << true
                                       << quint32(32) << quint32(Shortcut::CommandFlag | Shortcut::ShiftFlag);
        QTest::newRow("Ctrl+Alt+P") << int(Qt::Key_P) << int(Qt::ControlModifier | Qt::AltModifier) << true
                                    << quint32(0x23) << quint32(Shortcut::ControlFlag | Shortcut::OptionFlag);
        QTest::newRow("F5 alone") << int(Qt::Key_F5) << int(Qt::NoModifier) << true << quint32(0x60) << quint32(0);
        // Keys that would be taken away from typing in every program.
        QTest::newRow("U alone") << int(Qt::Key_U) << int(Qt::NoModifier) << false << quint32(0) << quint32(0);
        QTest::newRow("Shift+U") << int(Qt::Key_U) << int(Qt::ShiftModifier) << false << quint32(0) << quint32(0);
    }

    void recordedShortcutIsWhatTheKeyGrabBinds()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(bool, accepted);
        QFETCH(quint32, keyCode);
        QFETCH(quint32, flags);

        const Shortcut original(32, Shortcut::CommandFlag | Shortcut::ShiftFlag);
        ShortcutHelper::registerDefaultShortcut(*m_defaults, uploadPendingShortcutKey, original);
        int changes = 0;
        const auto observer = NotificationCenter::defaultCenter().addObserver(
            NotificationUploadPendingShortcutChanged(), [&](const Notification &) { ++changes; });

        GeneralViewController pane(*m_store);
        pane.show();
        ShortcutRecorderView *recorder = pane.uploadPendingShortcutView();
        QCOMPARE(recorder->combination(), ShortcutKeyMap::keyCombination(original));
        // Super pressed on its own waits for the key instead of being taken as one.
        QTest::keyPress(recorder, Qt::Key_Super_L, Qt::MetaModifier);
        QTest::keyClick(recorder, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QTest::keyRelease(recorder, Qt::Key_Super_L);
        NotificationCenter::defaultCenter().removeObserver(observer);

        const auto stored = ShortcutKeyMap::storedShortcut(*m_defaults, uploadPendingShortcutKey);
        QVERIFY(stored);
        if (accepted) {
            QCOMPARE(stored->keyCode, keyCode);
            QCOMPARE(stored->modifierFlags, flags);
            QCOMPARE(changes, 1);
            // The grab reads the stored value back as the very combination recorded.
            QCOMPARE(ShortcutKeyMap::keyCombination(*stored),
                     QKeyCombination(Qt::KeyboardModifiers(modifiers), Qt::Key(key)));
        } else {
            QCOMPARE(stored->keyCode, original.keyCode);
            QCOMPARE(stored->modifierFlags, original.modifierFlags);
            QCOMPARE(changes, 0);
        }
        QCOMPARE(recorder->combination(), ShortcutKeyMap::keyCombination(*stored));
    }

    // Leaving the pane reports a changed shortcut once; a change undone
    // before leaving and a cleared recorder report nothing.
    void shortcutChangeIsReportedWhenLeaving()
    {
        ShortcutHelper::registerDefaultShortcut(*m_defaults, uploadPendingShortcutKey,
                                                Shortcut(32, Shortcut::CommandFlag | Shortcut::ShiftFlag));
        GeneralViewController pane(*m_store);
        pane.show();
        ShortcutRecorderView *recorder = pane.uploadPendingShortcutView();

        QTest::keyClick(recorder, Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
        leave(pane);
        auto events = takeEvents(QStringLiteral("shortcut"));
        QCOMPARE(events.size(), 1);
        QCOMPARE(events[0].event, QStringLiteral("upload_pending"));
        QCOMPARE(events[0].label,
                 QKeySequence(Qt::ControlModifier | Qt::AltModifier | Qt::Key_K).toString(QKeySequence::NativeText));

        pane.show();
        QTest::keyClick(recorder, Qt::Key_J, Qt::ControlModifier | Qt::AltModifier);
        QTest::keyClick(recorder, Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
        leave(pane);
        QVERIFY(takeEvents(QStringLiteral("shortcut")).isEmpty());

        pane.show();
        recorder->findChild<QLineEdit *>()->clear(); // the recorder's clear button
        QTRY_VERIFY(!m_defaults->object(uploadPendingShortcutKey).isValid());
        leave(pane);
        QVERIFY(takeEvents(QStringLiteral("shortcut")).isEmpty());
    }

    void versionLinksToTheChangeLog_data()
    {
        QTest::addColumn<QStringList>("languages");
        QTest::addColumn<bool>("chinese");
        QTest::newRow("zh-Hans") << QStringList {QStringLiteral("zh-Hans"), QStringLiteral("en")} << true;
        QTest::newRow("zh-Hans-CN") << QStringList {QStringLiteral("zh-Hans-CN")} << true;
        QTest::newRow("zh-Hant") << QStringList {QStringLiteral("zh-Hant"), QStringLiteral("zh-Hans")} << false;
        QTest::newRow("zh") << QStringList {QStringLiteral("zh")} << false;
        QTest::newRow("en-US") << QStringList {QStringLiteral("en-US")} << false;
        QTest::newRow("none") << QStringList {} << false;
    }

    void versionLinksToTheChangeLog()
    {
        QFETCH(QStringList, languages);
        QFETCH(bool, chinese);
        auto workspace = std::make_shared<RecordingWorkspace>();
        Workspace::setShared(workspace);
        GeneralViewController pane(*m_store);
        pane.setTitle(languages);
        const QString page = chinese ? GeneralSettings::chineseChangeLogURL() : GeneralSettings::defaultChangeLogURL();
        QCOMPARE(pane.versionTextView()->text(),
                 QStringLiteral("Version: <a href=\"%1\">%2</a>").arg(page, Utilities::getAppVersion()));
        Q_EMIT pane.versionTextView()->linkActivated(page);
        QCOMPARE(workspace->opened(), QList<QUrl> {QUrl(page)});
        Workspace::setShared(nullptr);
    }
};

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    GeneralPaneTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_generalpane.moc"
