#include "support/Utilities.h"

#include "platform/MainQueue.h"
#include "platform/Workspace.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <memory>

namespace lumo {

namespace {

// Timers may wake a little early and take at most INT_MAX milliseconds, so
// the closure waits for the deadline itself and re-arms for what is left.
void runAtDeadline(QDeadlineTimer deadline, std::shared_ptr<std::function<void()>> closure)
{
    const qint64 remaining = deadline.remainingTimeNSecs(); // -1: forever
    if (remaining == 0) {
        (*closure)();
        return;
    }
    const qint64 ms = remaining < 0 ? INT_MAX : (remaining + 999999) / 1000000;
    QTimer::singleShot(int(std::min<qint64>(ms, INT_MAX)), Qt::PreciseTimer, QCoreApplication::instance(),
                       [deadline, closure] { runAtDeadline(deadline, closure); });
}

// An argument of a desktop entry's Exec key: quoted when it holds a reserved
// character, with the quoting escapes of the Exec key and then the escapes of
// a string value, and "%" doubled so it is no field code.
QString desktopExecArgument(const QString &argument)
{
    static const QRegularExpression reserved(QStringLiteral("[\\s\"'\\\\><~|&;$*?#()`]"));
    QString text = argument;
    if (text.contains(reserved)) {
        QString quoted;
        for (const QChar c : text) {
            if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
                quoted += u'\\';
            quoted += c;
        }
        text = u'"' + quoted + u'"';
    }
    text.replace(u'\\', QStringLiteral("\\\\"));
    text.replace(u'%', QStringLiteral("%%"));
    return text;
}

} // namespace

void Utilities::delay(double seconds, std::function<void()> closure)
{
    if (!closure)
        return;
    // The deadline is taken now, so time spent reaching the main thread counts.
    QDeadlineTimer deadline(QDeadlineTimer::Forever, Qt::PreciseTimer);
    if (!(seconds > 0))
        deadline = QDeadlineTimer(0, Qt::PreciseTimer);
    else if (seconds < 9e9) // beyond that the nanoseconds overflow: as good as never
        deadline = QDeadlineTimer(std::chrono::nanoseconds(qint64(std::ceil(seconds * 1e9))), Qt::PreciseTimer);
    auto shared = std::make_shared<std::function<void()>>(std::move(closure));
    postToMain([deadline, shared] { runAtDeadline(deadline, shared); });
}

bool Utilities::openURL(const QString &address)
{
    const QUrl url(address, QUrl::StrictMode);
    if (address.isEmpty() || !url.isValid())
        return false;
    return Workspace::shared().openUrl(url);
}

bool Utilities::isValidHttpURL(const QString &address)
{
    const QUrl url(address, QUrl::StrictMode);
    const QString scheme = url.scheme();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        && !url.host().isEmpty();
}

QHash<QString, QString> Utilities::parseDictFrom(const QString &query)
{
    QHash<QString, QString> dict;
    for (const QString &pair : query.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        const qsizetype equals = pair.indexOf(QLatin1Char('='));
        if (equals < 0)
            dict.insert(pair, QString());
        else
            dict.insert(pair.left(equals), pair.mid(equals + 1));
    }
    return dict;
}

std::optional<quint64> Utilities::getFileSize(const std::optional<QString> &path)
{
    if (!path || path->isEmpty())
        return std::nullopt;
    const QFileInfo info(*path);
    if (!info.isFile())
        return std::nullopt;
    return quint64(info.size());
}

QString Utilities::getAppVersion()
{
    return QStringLiteral(LUMO_VERSION);
}

QString Utilities::getOSXVersion()
{
    const QString version = QSysInfo::productVersion();
    if (version.isEmpty() || version == QLatin1String("unknown"))
        return QSysInfo::kernelVersion();
    return version;
}

int Utilities::getAppBuildNumber()
{
    return LUMO_BUILD_NUMBER;
}

QString Utilities::autoLaunchHelperPath()
{
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + u'/'
                           + QLatin1String(LUMO_LAUNCHER_FROM_MAIN_PROGRAM));
}

bool Utilities::setAutoLaunchHelperApp(const QString &helperIdentifier, bool enabled)
{
    static const QRegularExpression plainName(QStringLiteral("^[A-Za-z0-9_-]+(\\.[A-Za-z0-9_-]+)*$"));
    if (!plainName.match(helperIdentifier).hasMatch()) {
        qWarning("Start at login: the launcher identifier \"%s\" is no file name", qUtf8Printable(helperIdentifier));
        return false;
    }
    const QString folder
        = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart");
    const QString path = folder + u'/' + helperIdentifier + QStringLiteral(".desktop");

    if (!enabled) {
        if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink())
            return true;
        QFile file(path);
        if (file.remove())
            return true;
        qWarning("Start at login: cannot remove %s: %s", qUtf8Printable(path), qUtf8Printable(file.errorString()));
        return false;
    }

    const QString launcher = autoLaunchHelperPath();
    const QFileInfo launcherInfo(launcher);
    // A line break in the path would end the entry's line early.
    const bool printable = std::none_of(launcher.cbegin(), launcher.cend(), [](QChar c) { return c.unicode() < 0x20; });
    if (!printable || !launcherInfo.isFile() || !launcherInfo.isExecutable()) {
        qWarning("Start at login: the launcher %s is missing or not executable", qUtf8Printable(launcher));
        return false;
    }
    if (!QDir().mkpath(folder)) {
        qWarning("Start at login: cannot create the folder %s", qUtf8Printable(folder));
        return false;
    }
    const QString exec = desktopExecArgument(launcher);
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=Lumo\n"
                                         "Comment=Starts Lumo at login\n"
                                         "Icon=lumo\n"
                                         "TryExec=%1\n"
                                         "Exec=%2\n"
                                         "Terminal=false\n"
                                         "NoDisplay=true\n"
                                         "X-GNOME-Autostart-enabled=true\n")
                              .arg(launcherInfo.absoluteFilePath().replace(u'\\', QStringLiteral("\\\\")), exec);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(entry.toUtf8()) < 0 || !file.commit()) {
        qWarning("Start at login: cannot write %s: %s", qUtf8Printable(path), qUtf8Printable(file.errorString()));
        return false;
    }
    return true;
}

} // namespace lumo
