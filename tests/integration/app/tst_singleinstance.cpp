#include "ImageFixtures.h"
#include "LoopbackServer.h"
#include "TestSupport.h"

#include "model/hosts/UpYunImageHost.h"
#include "model/items/FilenameType.h"
#include "model/settings/PreferenceManager.h"
#include "platform/UserDefaults.h"

#include <QCryptographicHash>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

#include <algorithm>
#include <csignal>
#include <memory>

using namespace lumo;

namespace {

constexpr int startTimeoutMs = 60000;

} // namespace

// The real program, two and more copies of it, each its own process with the
// test's private runtime and configuration directories.
class TestSingleInstance : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_bin; // a fake xdg-open that records what the program opens
    QString m_runtime;
    QString m_config;
    std::vector<std::unique_ptr<QProcess>> m_processes;

    QString openedLog() const { return m_bin.filePath(QStringLiteral("opened.log")); }
    QString settingsFile() const { return m_config + QStringLiteral("/org.lumo.Lumo/org.lumo.Lumo.plist"); }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_config);
        env.insert(QStringLiteral("PATH"), m_bin.path() + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
        // The copies run on the real X display. Under AddressSanitizer, the
        // uninstrumented X keyboard library reads past what strndup was given,
        // which the strict string checks report; only that check is relaxed.
        if (env.contains(QStringLiteral("ASAN_OPTIONS")))
            env.insert(QStringLiteral("ASAN_OPTIONS"),
                       env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":strict_string_checks=0"));
        return env;
    }

    QProcess *start(const QStringList &arguments = {})
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment());
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(QStringLiteral(LUMO_PROGRAM), arguments);
        if (!process->waitForStarted(startTimeoutMs))
            return nullptr;
        m_processes.push_back(std::move(process));
        return m_processes.back().get();
    }

    // The process that holds the lock, by the first line of the lock file.
    qint64 lockHolder() const
    {
        QFile file(m_runtime + QStringLiteral("/org.lumo.Lumo.lock"));
        return file.open(QIODevice::ReadOnly) ? file.readLine().trimmed().toLongLong() : 0;
    }

    // Starts a copy that is the only one and waits until it takes requests.
    QProcess *startRunningCopy()
    {
        QProcess *process = start();
        if (!process)
            return nullptr;
        QDeadlineTimer deadline(startTimeoutMs);
        while (!deadline.hasExpired() && process->state() == QProcess::Running) {
            if (lockHolder() == process->processId() && forward())
                return process;
            QTest::qWait(20);
        }
        return nullptr;
    }

    // A start that must hand its request over and end with 0.
    bool forward(const QStringList &arguments = {})
    {
        QProcess *process = start(arguments);
        if (!process || !process->waitForFinished(startTimeoutMs))
            return false;
        return process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0;
    }

    static bool ends(QProcess *process, int expectedCode = 0)
    {
        return process->waitForFinished(startTimeoutMs) && process->exitStatus() == QProcess::NormalExit
            && process->exitCode() == expectedCode;
    }

    QByteArray settingsBytes() const
    {
        QFile file(settingsFile());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QStringList opened() const
    {
        QFile file(openedLog());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_bin.isValid());
        QFile script(m_bin.filePath(QStringLiteral("xdg-open")));
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + QFile::encodeName(openedLog()) + "'\n");
        script.close();
        QVERIFY(script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    }

    void init()
    {
        m_runtime = test::usePrivateRuntimeDirectory();
        m_config = test::testHome() + QStringLiteral("/config-") + QString::fromLatin1(QTest::currentTestFunction());
        QDir(m_config).removeRecursively();
        QFile::remove(openedLog());
    }

    void cleanup()
    {
        for (auto &process : m_processes) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(startTimeoutMs);
            }
        }
        m_processes.clear();
    }

    // A later start hands its link to the running copy, which handles it,
    // and ends with 0 without writing the settings.
    void secondStartHandsItsLinkOver()
    {
        QProcess *first = startRunningCopy();
        QVERIFY(first);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(settingsFile()), startTimeoutMs);
        const QByteArray before = settingsBytes();

        const QString missing = m_bin.filePath(QStringLiteral("missing.png"));
        const QString link = QStringLiteral("lumo://x/upload?filePath=%1&callback=client%3A%2F%2Fdone")
                                 .arg(QString::fromLatin1(QUrl::toPercentEncoding(missing)));
        QVERIFY(forward({link}));
        QVERIFY(forward({QStringLiteral("--upload-pending")}));
        QVERIFY(forward({QStringLiteral("--upload"), QStringLiteral("relative.png")}));

        // The file does not exist: the callback is answered with the path alone.
        QTRY_COMPARE_WITH_TIMEOUT(opened().size(), 1, startTimeoutMs);
        const QUrl callback(opened().constFirst());
        QCOMPARE(callback.scheme(), QStringLiteral("client"));
        QCOMPARE(QUrlQuery(callback).queryItemValue(QStringLiteral("filePath"), QUrl::FullyDecoded), missing);
        QCOMPARE(settingsBytes(), before);
        QCOMPARE(first->state(), QProcess::Running);
    }

    // A client program's link uploads the file to the selected host (an UpYun
    // stand-in that checks every signature) and opens the client's callback
    // with the link.
    void linkUploadsAndCallsBack()
    {
        test::LoopbackServer upyun {QStringLiteral("upyun_server.py"),
                                    {QStringLiteral("--operator"), QStringLiteral("op:secret:pics"),
                                     QStringLiteral("--bucket"), QStringLiteral("pics")}};
        QVERIFY(upyun.start());
        // The copies read this test process's own settings, where the host is stored.
        m_config = qEnvironmentVariable("XDG_CONFIG_HOME");
        QDir().mkpath(m_config + QStringLiteral("/lumo"));
        QFile conf(m_config + QStringLiteral("/lumo/lumo.conf"));
        QVERIFY(conf.open(QIODevice::WriteOnly));
        conf.write("[General]\nUpYunRESTEndpoint=" + upyun.baseUrl().toUtf8() + "\n");
        conf.close();

        auto host = std::make_shared<UpYunImageHost>(QStringLiteral("UpYun"));
        host->bucket = QStringLiteral("pics");
        host->operatorName = QStringLiteral("op");
        host->passwordMD5 = QString::fromLatin1(QCryptographicHash::hash("secret", QCryptographicHash::Md5).toHex());
        host->urlPrefix = QStringLiteral("https://img.example.test");
        host->filenameType = FilenameType::OnlyFilename();
        PreferenceManager &preferences = sharedPreferenceManager();
        preferences.setImageHosts({host});
        preferences.setSelectedImageHostId(host->id);
        QVERIFY(preferences.userDefaults.synchronize());

        QFile image(m_bin.filePath(QStringLiteral("shot.png")));
        QVERIFY(image.open(QIODevice::WriteOnly));
        image.write(test::encodedImage(test::gradientPicture(16, 16), "png"));
        image.close();

        QProcess *first = startRunningCopy();
        QVERIFY(first);
        const QString link = QStringLiteral("lumo://x/upload?filePath=%1&callback=client%3A%2F%2Fdone")
                                 .arg(QString::fromLatin1(QUrl::toPercentEncoding(image.fileName())));
        // The running copy reads the host's credentials from the keyring in
        // the background after it starts; until they arrived, a request is
        // answered without a link, so the client asks again.
        QString url;
        for (int attempt = 1; attempt <= 20 && url.isEmpty(); ++attempt) {
            QVERIFY(forward({link}));
            QTRY_COMPARE_WITH_TIMEOUT(opened().size(), attempt, startTimeoutMs);
            const QUrlQuery answer(QUrl(opened().constLast()));
            QCOMPARE(answer.queryItemValue(QStringLiteral("filePath"), QUrl::FullyDecoded), image.fileName());
            url = answer.queryItemValue(QStringLiteral("url"), QUrl::FullyDecoded);
            if (url.isEmpty())
                QTest::qWait(100);
        }
        QCOMPARE(url, QStringLiteral("https://img.example.test/shot.png"));
        QFile::remove(conf.fileName());
    }

    // SIGTERM and SIGINT run the clean-up of a quit and end the program with 0;
    // the stored first-run flag, key and records show it ran.
    void signalsQuitCleanly_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::addColumn<bool>("twice");
        QTest::newRow("SIGTERM") << SIGTERM << false;
        QTest::newRow("SIGINT") << SIGINT << false;
        QTest::newRow("SIGTERM during the wait") << SIGTERM << true;
    }
    void signalsQuitCleanly()
    {
        QFETCH(int, signalNumber);
        QFETCH(bool, twice);
        QProcess *first = startRunningCopy();
        QVERIFY(first);
        ::kill(pid_t(first->processId()), signalNumber);
        if (twice)
            ::kill(pid_t(first->processId()), signalNumber);
        QVERIFY(ends(first));

        UserDefaults stored(settingsFile());
        QCOMPARE(stored.boolean(QStringLiteral("Initialized")), std::optional<bool>(true));
        QVERIFY(stored.data(QStringLiteral("Secret Key")));
        QVERIFY(stored.data(QStringLiteral("UploadRecords")));
        // Gone with the copy, so the next start runs on its own.
        QVERIFY(!QFile::exists(m_runtime + QStringLiteral("/org.lumo.Lumo.socket")));
        QVERIFY(!QFile::exists(m_runtime + QStringLiteral("/org.lumo.Lumo.lock")));
    }

    // A copy killed outright leaves its socket and lock behind; the next
    // start takes both over and becomes the running copy.
    void killedCopyIsTakenOver()
    {
        QProcess *first = startRunningCopy();
        QVERIFY(first);
        first->kill();
        QVERIFY(first->waitForFinished(startTimeoutMs));
        QVERIFY(QFile::exists(m_runtime + QStringLiteral("/org.lumo.Lumo.socket")));

        QProcess *next = startRunningCopy();
        QVERIFY(next);
        QCOMPARE(next->state(), QProcess::Running);
        ::kill(pid_t(next->processId()), SIGTERM);
        QVERIFY(ends(next));
    }

    // Copies started at the same moment: one runs, every other hands over
    // and ends with 0.
    void simultaneousStartsLeaveOneRunning()
    {
        QList<QProcess *> copies;
        for (int i = 0; i < 4; ++i) {
            QProcess *copy = start();
            QVERIFY(copy);
            copies << copy;
        }
        // Some copy holds the lock; once a later start gets through, it listens.
        QTRY_VERIFY_WITH_TIMEOUT(std::any_of(copies.cbegin(), copies.cend(),
                                             [this](QProcess *copy) { return copy->processId() == lockHolder(); }),
                                 startTimeoutMs);
        bool forwarded = false;
        for (int attempt = 0; attempt < 5 && !forwarded; ++attempt)
            forwarded = forward();
        QVERIFY(forwarded);
        int running = 0;
        for (QProcess *copy : copies) {
            if (copy->state() == QProcess::Running && !copy->waitForFinished(2000))
                ++running;
            else
                QVERIFY(copy->exitStatus() == QProcess::NormalExit && copy->exitCode() == 0);
        }
        QCOMPARE(running, 1);
    }

    void refusedCommandLine()
    {
        QProcess *copy = start({QStringLiteral("--no-such-option")});
        QVERIFY(copy);
        QVERIFY(ends(copy, 2));
        QVERIFY(!QFile::exists(settingsFile()));
    }
};

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_singleinstance.moc"
