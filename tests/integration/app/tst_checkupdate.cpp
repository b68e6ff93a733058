#include "LoopbackServer.h"
#include "RecordingWorkspace.h"

#include "app/AppSettings.h"
#include "app/prompts/CheckUpdateWindowController.h"
#include "model/settings/PreferenceManager.h"
#include "platform/AppConfig.h"
#include "platform/Log.h"
#include "support/GA.h"
#include "support/Utilities.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>
#include <QUrlQuery>

using namespace lumo;

// Nothing here needs the X display; off screen, the X keyboard library
// (which AddressSanitizer's string checks trip over) stays out of the test.
[[maybe_unused]] static const bool offscreen = qputenv("QT_QPA_PLATFORM", "offscreen");

Q_DECLARE_METATYPE(CheckUpdateWindowController::Outcome)

namespace {

constexpr int timeoutMs = 30000;

QByteArray versionFile(const QByteArray &build, const QByteArray &downloadURL = "https://example.com/lumo.tar.gz")
{
    return R"({"latest": {"version": "9.9", "downloadURL": ")" + downloadURL + R"(", "build": )" + build + "}}";
}

} // namespace

// The update check against a loopback server that answers as each case asks.
class TestCheckUpdate : public QObject
{
    Q_OBJECT

private:
    test::LoopbackServer m_server {QStringLiteral("echo_server.py")};
    std::shared_ptr<RecordingWorkspace> m_workspace = std::make_shared<RecordingWorkspace>();
    QList<GA::Event> m_events;

    CheckUpdateWindowController &window() { return CheckUpdateWindowController::sharedInstance(); }

    void serve(const QByteArray &body, int status = 200, int delaySeconds = 0)
    {
        QUrl url(m_server.baseUrl() + QStringLiteral("/reply"));
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("body"), QString::fromUtf8(QUrl::toPercentEncoding(body)));
        query.addQueryItem(QStringLiteral("status"), QString::number(status));
        if (delaySeconds)
            query.addQueryItem(QStringLiteral("delay"), QString::number(delaySeconds));
        url.setQuery(query);
        AppConfig::set(AppSettings::VersionFileURLKey, url.toString(QUrl::FullyEncoded));
    }

    CheckUpdateWindowController::Outcome check(bool interactive)
    {
        QSignalSpy shown(&window(), &CheckUpdateWindowController::resultShown);
        CheckUpdateWindowController::checkUpdate(interactive);
        if (!shown.wait(timeoutMs))
            return CheckUpdateWindowController::Outcome(-1);
        return shown.first().first().value<CheckUpdateWindowController::Outcome>();
    }

    static QString build(int delta) { return QString::number(Utilities::getAppBuildNumber() + delta); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_server.start());
        Workspace::setShared(m_workspace);
        GA::setTestSink([this](const GA::Event &event) { m_events << event; });
        log::install();
    }
    void cleanupTestCase()
    {
        GA::setTestSink({});
        Workspace::setShared(nullptr);
    }
    void init()
    {
        window().setTimeLimit(CheckUpdateWindowController::defaultTimeLimitMs);
        window().hide();
        m_workspace->clear();
        m_events.clear();
        log::takeCapturedLines();
        sharedPreferenceManager().setCheckUpdateState(std::make_shared<AppCheckState>());
    }

    void result_data()
    {
        using O = CheckUpdateWindowController::Outcome;
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<O>("outcome");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("mainButton");

        const QString newer = QStringLiteral("New Version Found");
        const QString upToDate = QStringLiteral("Lumo is up to date.");
        const QString failed = QStringLiteral("Lumo could not check for updates.");
        QTest::newRow("newer build") << versionFile('"' + build(1).toLatin1() + '"') << 200 << O::Newer << newer
                                     << "Download";
        QTest::newRow("same build") << versionFile('"' + build(0).toLatin1() + '"') << 200 << O::UpToDate << upToDate
                                    << "OK";
        QTest::newRow("older build") << versionFile('"' + build(-1).toLatin1() + '"') << 200 << O::UpToDate << upToDate
                                     << "OK";
        QTest::newRow("build as a number") << versionFile(build(1).toLatin1()) << 200 << O::Failed << failed << "OK";
        QTest::newRow("build not decimal") << versionFile("\"12a\"") << 200 << O::Failed << failed << "OK";
        QTest::newRow("member missing") << QByteArray(R"({"latest": {"version": "9.9", "build": "999"}})") << 200
                                        << O::Failed << failed << "OK";
        QTest::newRow("no latest") << QByteArray(R"({"version": "9.9"})") << 200 << O::Failed << failed << "OK";
        QTest::newRow("top level not an object") << QByteArray("\"text\"") << 200 << O::Failed << failed << "OK";
        QTest::newRow("not JSON") << QByteArray("<html>") << 200 << O::Failed << failed << "OK";
        QTest::newRow("server error") << versionFile('"' + build(1).toLatin1() + '"') << 500 << O::Failed << failed
                                      << "OK";
    }
    void result()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(CheckUpdateWindowController::Outcome, outcome);
        QFETCH(QString, title);
        QFETCH(QString, mainButton);
        serve(body, status);

        QCOMPARE(check(true), outcome);
        QCOMPARE(window().title(), title);
        QCOMPARE(window().mainButton()->text(), mainButton);
        QVERIFY(window().isVisible());
        QVERIFY(!window().isWaiting());
        const bool isNewer = outcome == CheckUpdateWindowController::Outcome::Newer;
        QCOMPARE(window().cancelButton()->isVisible(), isNewer);
        QCOMPARE(window().version(), isNewer ? QStringLiteral("9.9") : QString());
        QCOMPARE(sharedPreferenceManager().checkUpdateState()->appBuild,
                 isNewer ? qint64(Utilities::getAppBuildNumber()) : 0);
        QCOMPARE(m_events.size(), isNewer ? 1 : 0);
        const QStringList logged = log::takeCapturedLines();
        QCOMPARE(logged.filter(QStringLiteral("Invalid format for version json file.")).size(),
                 QTest::currentDataTag() == QByteArray("not JSON") ? 1 : 0);
    }

    void noAnswerInTime()
    {
        serve(versionFile('"' + build(1).toLatin1() + '"'), 200, 20);
        window().setTimeLimit(300);
        QCOMPARE(check(true), CheckUpdateWindowController::Outcome::Failed);
        QCOMPARE(window().title(), QStringLiteral("Lumo could not check for updates."));
    }

    // Without the user asking, only a newer build brings the window up.
    void quietCheck_data()
    {
        QTest::addColumn<int>("delta");
        QTest::addColumn<bool>("shown");
        QTest::newRow("newer") << 1 << true;
        QTest::newRow("same") << 0 << false;
    }
    void quietCheck()
    {
        QFETCH(int, delta);
        QFETCH(bool, shown);
        serve(versionFile('"' + build(delta).toLatin1() + '"'));
        check(false);
        QCOMPARE(window().isVisible(), shown);
    }

    // Download opens the address only when it is a web address; the user's
    // action is recorded either way.
    void download_data()
    {
        QTest::addColumn<QByteArray>("address");
        QTest::addColumn<bool>("opened");
        QTest::newRow("https") << QByteArray("https://example.com/lumo.tar.gz") << true;
        QTest::newRow("file") << QByteArray("file:///etc/passwd") << false;
        QTest::newRow("other scheme") << QByteArray("lumo://x/upload?filePath=a&callback=b") << false;
    }
    void download()
    {
        QFETCH(QByteArray, address);
        QFETCH(bool, opened);
        serve(versionFile('"' + build(1).toLatin1() + '"', address));
        QCOMPARE(check(true), CheckUpdateWindowController::Outcome::Newer);
        m_events.clear();
        window().mainButton()->click();
        QCOMPARE(m_workspace->opened(), opened ? QList<QUrl> {QUrl(QString::fromLatin1(address))} : QList<QUrl>());
        QCOMPARE(m_events.size(), opened ? 1 : 0);
        QVERIFY(sharedPreferenceManager().checkUpdateState()->userActed);
        QTRY_VERIFY_WITH_TIMEOUT(!window().isVisible(), timeoutMs);
    }
};

QTEST_MAIN(TestCheckUpdate)
#include "tst_checkupdate.moc"
