#include "platform/Log.h"

#include "platform/AppConfig.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QStringList>

#include <syslog.h>

// What reaches this handler ends up in the journal and in a file that is
// attached to feedback mails. Callers write one line a person can act on and
// never a secret: no credential, token, cookie, signature or key-server answer.

namespace lumo::log {

namespace {

// Enough for a test to look at what a step logged without the list growing
// without bound in a long-running program.
constexpr qsizetype MaxCapturedLines = 1000;

struct LogState
{
    QMutex mutex;
    QFile file;
    QStringList captured;
    QByteArray ident; // openlog keeps the pointer, so the bytes must outlive it
    bool installed = false;
};

LogState &state()
{
    static LogState *s = new LogState; // never released: messages may come during exit
    return *s;
}

const char *levelName(QtMsgType type)
{
    switch (type) {
    case QtWarningMsg:
        return "WARNING";
    case QtCriticalMsg:
        return "CRITICAL";
    case QtFatalMsg:
        return "FATAL";
    case QtDebugMsg:
    case QtInfoMsg:
        break;
    }
    return "";
}

int syslogPriority(QtMsgType type)
{
    switch (type) {
    case QtCriticalMsg:
        return LOG_ERR;
    case QtFatalMsg:
        return LOG_CRIT;
    default:
        return LOG_WARNING;
    }
}

// A message with line breaks must stay one line, or a reader (and anyone
// feeding text into a message) could make it look like several entries.
QString singleLine(const QString &message)
{
    QString text = message;
    text.replace(QLatin1String("\r\n"), QLatin1String(" "));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    return text;
}

void handler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtDebugMsg || type == QtInfoMsg)
        return;

    const QString text = singleLine(message);
    const QByteArray utf8 = text.toUtf8();
    syslog(syslogPriority(type), "%s", utf8.constData());

    const QString line = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs) + QLatin1Char(' ')
        + QLatin1String(levelName(type)) + QLatin1Char(' ') + text;

    LogState &s = state();
    QMutexLocker lock(&s.mutex);
    if (s.file.isOpen()) {
        s.file.write(line.toUtf8() + '\n');
        s.file.flush(); // a crash right after must not lose the line
    }
    s.captured.append(line);
    if (s.captured.size() > MaxCapturedLines)
        s.captured.removeFirst();
}

} // namespace

QString filePath()
{
    // GenericStateLocation is newer than the Qt we build on; follow the XDG rule
    // directly: a relative XDG_STATE_HOME is to be ignored.
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (base.isEmpty() || QDir::isRelativePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/state");
    return base + QLatin1Char('/') + AppConfig::bundleIdentifier() + QStringLiteral("/lumo.log");
}

void install()
{
    LogState &s = state();
    {
        QMutexLocker lock(&s.mutex);
        if (s.installed)
            return;
        s.installed = true;

        s.ident = AppConfig::bundleIdentifier().toUtf8();
        openlog(s.ident.constData(), LOG_PID, LOG_USER);

        const QString path = filePath();
        QDir().mkpath(QFileInfo(path).absolutePath());
        s.file.setFileName(path);
        if (!s.file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
            const QByteArray reason = (path + QStringLiteral(": ") + s.file.errorString()).toUtf8();
            syslog(LOG_WARNING, "Cannot open the log file %s", reason.constData());
        }
    }
    qInstallMessageHandler(handler);
}

void close()
{
    LogState &s = state();
    QMutexLocker lock(&s.mutex);
    if (s.file.isOpen())
        s.file.close();
}

QStringList takeCapturedLines()
{
    LogState &s = state();
    QMutexLocker lock(&s.mutex);
    return std::exchange(s.captured, {});
}

} // namespace lumo::log
