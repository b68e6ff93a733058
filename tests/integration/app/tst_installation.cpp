#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

// What `cmake --install` puts under a prefix, and whether the desktop takes
// its entries.
class TestInstallation : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_prefix;

    static int run(const QString &program, const QStringList &arguments, QByteArray *output = nullptr)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, arguments);
        if (!process.waitForFinished(120000))
            return -1;
        if (output)
            *output = process.readAll();
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_prefix.isValid());
        QByteArray output;
        QCOMPARE(run(QStringLiteral("cmake"),
                     {QStringLiteral("--install"), QStringLiteral(LUMO_BUILD_TREE), QStringLiteral("--prefix"),
                      m_prefix.path()},
                     &output),
                 0);
    }

    void programAndIcon()
    {
        const QFileInfo program(m_prefix.filePath(QStringLiteral("bin/lumo")));
        QVERIFY(program.isExecutable());
        QVERIFY(QFile::exists(m_prefix.filePath(QStringLiteral("share/icons/hicolor/scalable/apps/lumo.svg"))));
    }

    void desktopEntries_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("exec");
        QTest::addColumn<QString>("mimeType");
        QTest::newRow("launcher and links") << "lumo.desktop"
                                            << "%u"
                                            << "x-scheme-handler/lumo;";
        QTest::newRow("Open With") << "lumo-upload.desktop"
                                   << "--upload %F"
                                   << "image/jpeg;";
    }
    void desktopEntries()
    {
        QFETCH(QString, entry);
        QFETCH(QString, exec);
        QFETCH(QString, mimeType);
        const QString path = m_prefix.filePath(QStringLiteral("share/applications/") + entry);
        QByteArray output;
        QCOMPARE(run(QStringLiteral("desktop-file-validate"), {path}, &output), 0);
        QVERIFY2(output.trimmed().isEmpty(), output.constData());

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        QVERIFY(text.contains(QStringLiteral("\nExec=") + QStringLiteral(LUMO_INSTALL_PREFIX)
                              + QStringLiteral("/bin/lumo ") + exec + QLatin1Char('\n')));
        QVERIFY(text.contains(QStringLiteral("\nMimeType=") + mimeType));
    }
};

QTEST_GUILESS_MAIN(TestInstallation)
#include "tst_installation.moc"
