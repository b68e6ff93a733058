// The login launcher, run as the desktop runs it, in install layouts made for
// each case: it starts the main program of its own installation only.

#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Stands in for the main program: appends one line per start to a file.
const QByteArray recordingProgram = "#!/bin/sh\necho started >> \"$LUMO_LAUNCHER_TEST_RECORD\"\n";

bool writeFile(const QString &path, const QByteArray &content, QFile::Permissions permissions)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size() && file.setPermissions(permissions);
}

const QFile::Permissions executable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
const QFile::Permissions plain = QFile::ReadOwner | QFile::WriteOwner;

} // namespace

class LauncherTest : public QObject
{
    Q_OBJECT

private:
    QString m_record;

    // Runs the launcher at that path; false when it failed to end with 0.
    bool runLauncher(const QString &launcher)
    {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("LUMO_LAUNCHER_TEST_RECORD"), m_record);
        process.setProcessEnvironment(environment);
        process.start(launcher, {});
        if (!process.waitForFinished(60000))
            return false;
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    int recordedStarts() const
    {
        QFile file(m_record);
        if (!file.open(QIODevice::ReadOnly))
            return 0;
        return int(file.readAll().count('\n'));
    }

    // The started program runs detached: wait for its record, then a moment
    // more for a second start that must not come.
    void expectStarts(int expected)
    {
        if (expected > 0)
            QTRY_COMPARE_WITH_TIMEOUT(recordedStarts(), expected, 30000);
        QTest::qWait(200);
        QCOMPARE(recordedStarts(), expected);
    }

private Q_SLOTS:
    void init()
    {
        m_record = QDir(lumo::test::testHome()).filePath(QStringLiteral("launcher-starts.txt"));
        QFile::remove(m_record);
    }

    void startsTheMainProgramOfItsLayout_data()
    {
        QTest::addColumn<QString>("launcherPath");
        QTest::addColumn<QString>("programPath");
        QTest::addColumn<QByteArray>("programContent");
        QTest::addColumn<bool>("programExecutable");
        QTest::addColumn<int>("starts");

        QTest::newRow("installed") << "libexec/lumo/lumo-launcher"
                                   << "bin/lumo" << recordingProgram << true << 1;
        QTest::newRow("prefix with spaces") << "my apps/libexec/lumo/lumo-launcher"
                                            << "my apps/bin/lumo" << recordingProgram << true << 1;
        QTest::newRow("main program missing") << "libexec/lumo/lumo-launcher" << QString() << QByteArray() << true << 0;
        QTest::newRow("main program not executable") << "libexec/lumo/lumo-launcher"
                                                     << "bin/lumo" << recordingProgram << false << 0;
        QTest::newRow("main program is a folder") << "libexec/lumo/lumo-launcher"
                                                  << "bin/lumo/" << QByteArray() << true << 0;
        // A copy one folder too deep finds no program at its fixed place and
        // does not go looking for the one further up.
        QTest::newRow("copied out of its layout") << "libexec/lumo/copy/lumo-launcher"
                                                  << "bin/lumo" << recordingProgram << true << 0;
    }

    void startsTheMainProgramOfItsLayout()
    {
        QFETCH(QString, launcherPath);
        QFETCH(QString, programPath);
        QFETCH(QByteArray, programContent);
        QFETCH(bool, programExecutable);
        QFETCH(int, starts);

        QTemporaryDir prefix;
        QVERIFY(prefix.isValid());
        const QString launcher = prefix.filePath(launcherPath);
        QDir().mkpath(QFileInfo(launcher).absolutePath());
        QVERIFY(QFile::copy(QStringLiteral(LUMO_TEST_LAUNCHER), launcher));
        if (programPath.endsWith(u'/'))
            QVERIFY(QDir().mkpath(prefix.filePath(programPath)));
        else if (!programPath.isEmpty())
            QVERIFY(writeFile(prefix.filePath(programPath), programContent, programExecutable ? executable : plain));

        QVERIFY(runLauncher(launcher));
        expectStarts(starts);
    }

    // A link to the launcher (as a user might put on a desktop) starts the
    // program beside the real launcher, not one beside the link.
    void followsALinkToItsOwnInstallation()
    {
        QTemporaryDir prefix;
        QVERIFY(prefix.isValid());
        const QString launcher = prefix.filePath(QStringLiteral("real/libexec/lumo/lumo-launcher"));
        QDir().mkpath(QFileInfo(launcher).absolutePath());
        QVERIFY(QFile::copy(QStringLiteral(LUMO_TEST_LAUNCHER), launcher));
        QVERIFY(writeFile(prefix.filePath(QStringLiteral("real/bin/lumo")), recordingProgram, executable));
        const QByteArray stranger = "#!/bin/sh\necho stranger >> \"$LUMO_LAUNCHER_TEST_RECORD\"\n";
        QVERIFY(writeFile(prefix.filePath(QStringLiteral("other/bin/lumo")), stranger, executable));
        const QString link = prefix.filePath(QStringLiteral("other/libexec/lumo/lumo-launcher"));
        QDir().mkpath(QFileInfo(link).absolutePath());
        QVERIFY(QFile::link(launcher, link));

        QVERIFY(runLauncher(link));
        expectStarts(1);
        QFile record(m_record);
        QVERIFY(record.open(QIODevice::ReadOnly));
        QCOMPARE(record.readAll(), QByteArray("started\n"));
    }

    // What `cmake --install` lays out is the layout the launcher expects.
    void installedLayoutStartsTheInstalledProgram()
    {
        QTemporaryDir prefix;
        QVERIFY(prefix.isValid());
        QProcess install;
        install.start(QStringLiteral("cmake"),
                      {QStringLiteral("--install"), QStringLiteral(LUMO_BUILD_TREE), QStringLiteral("--prefix"),
                       prefix.path()});
        QVERIFY(install.waitForFinished(120000));
        QVERIFY2(install.exitCode() == 0, install.readAllStandardError().constData());
        const QString launcher = prefix.filePath(QStringLiteral("libexec/lumo/lumo-launcher"));
        const QString program = prefix.filePath(QStringLiteral("bin/lumo"));
        QVERIFY(QFileInfo(launcher).isExecutable());
        QVERIFY(QFileInfo(program).isExecutable());

        // The installed main program would start the whole tray application:
        // put the recorder in its place.
        QVERIFY(QFile::remove(program));
        QVERIFY(writeFile(program, recordingProgram, executable));
        QVERIFY(runLauncher(launcher));
        expectStarts(1);
    }
};

QTEST_GUILESS_MAIN(LauncherTest)
#include "tst_launcher.moc"
