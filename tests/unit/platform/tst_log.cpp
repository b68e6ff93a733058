#include "platform/AppConfig.h"
#include "platform/Log.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QtConcurrent>
#include <QtTest>

using namespace lumo;

namespace {

QStringList fileLines()
{
    QFile file(log::filePath());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QStringList linesContaining(const QString &marker)
{
    QStringList result;
    for (const QString &line : fileLines())
        if (line.contains(marker))
            result << line;
    return result;
}

const QRegularExpression
    linePattern(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (WARNING|CRITICAL) (.*)$)"));

} // namespace

class LogTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QFile::remove(log::filePath()); // left by an earlier run
        log::install();
        log::takeCapturedLines();
    }

    void fileLivesUnderTheStateDirectory()
    {
        const QString state = qEnvironmentVariable("XDG_STATE_HOME");
        QVERIFY(!state.isEmpty());
        QCOMPARE(log::filePath(), state + "/" + AppConfig::bundleIdentifier() + "/lumo.log");
        QVERIFY(QFile::exists(log::filePath()));
    }

    void warningsAndWorseAreWrittenLowerLevelsDropped()
    {
        qDebug("level-check debug");
        qInfo("level-check info");
        qWarning("level-check warning %d", 7);
        qCritical("level-check critical");

        const QStringList lines = linesContaining("level-check");
        QCOMPARE(lines.size(), 2);
        auto warning = linePattern.match(lines[0]);
        QVERIFY2(warning.hasMatch(), qPrintable(lines[0]));
        QCOMPARE(warning.captured(1), QStringLiteral("WARNING"));
        QCOMPARE(warning.captured(2), QStringLiteral("level-check warning 7"));
        auto critical = linePattern.match(lines[1]);
        QVERIFY2(critical.hasMatch(), qPrintable(lines[1]));
        QCOMPARE(critical.captured(1), QStringLiteral("CRITICAL"));

        QCOMPARE(log::takeCapturedLines(), lines);
        QVERIFY(log::takeCapturedLines().isEmpty());
    }

    void messageWithLineBreaksStaysOneLine()
    {
        qWarning("break-check first\nsecond\r\nthird\rfourth");
        const QStringList lines = linesContaining("break-check");
        QCOMPARE(lines.size(), 1);
        QVERIFY(lines[0].endsWith("WARNING break-check first second third fourth"));
        log::takeCapturedLines();
    }

    void concurrentWritesGiveIntactLines()
    {
        constexpr int threads = 8;
        constexpr int perThread = 100;
        const QString padding(200, QLatin1Char('x')); // long lines make torn writes visible
        QList<QFuture<void>> running;
        for (int t = 0; t < threads; ++t)
            running << QtConcurrent::run([t, &padding] {
                for (int i = 0; i < perThread; ++i)
                    qWarning("concurrent %d-%d %s", t, i, qPrintable(padding));
            });
        for (auto &future : running)
            future.waitForFinished();

        QSet<QString> expected;
        for (int t = 0; t < threads; ++t)
            for (int i = 0; i < perThread; ++i)
                expected.insert(QStringLiteral("concurrent %1-%2 %3").arg(t).arg(i).arg(padding));

        const QStringList lines = linesContaining("concurrent ");
        QCOMPARE(lines.size(), threads * perThread);
        QSet<QString> seen;
        for (const QString &line : lines) {
            auto match = linePattern.match(line);
            QVERIFY2(match.hasMatch(), qPrintable(line.left(80)));
            seen.insert(match.captured(2));
        }
        QCOMPARE(seen, expected);
        QCOMPARE(log::takeCapturedLines().size(), threads * perThread);
    }
};

QTEST_GUILESS_MAIN(LogTest)
#include "tst_log.moc"
