#include "support/Utilities.h"

#include "platform/MainQueue.h"
#include "platform/Workspace.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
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

} // namespace lumo
