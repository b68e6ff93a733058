// The real program under the X display of the run (xvfb-run): the time from
// exec until the running copy takes requests on its socket, its resident
// memory once started, and its wake-ups while idle (voluntary context
// switches of all its threads, from /proc). Run it as
//   xvfb-run -a dbus-run-session -- build/tests/bench_startup

#include "TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <csignal>

namespace {

struct Copy
{
    QTemporaryDir home;
    QProcess process;
};

QString socketPath(const Copy &copy)
{
    return copy.home.filePath(QStringLiteral("runtime/org.lumo.Lumo.socket"));
}

// Starts a copy with directories of its own; false when it does not come up.
bool start(Copy &copy)
{
    QDir(copy.home.path()).mkpath(QStringLiteral("runtime"));
    QFile::setPermissions(copy.home.filePath(QStringLiteral("runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), copy.home.filePath(QStringLiteral("runtime")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), copy.home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_STATE_HOME"), copy.home.filePath(QStringLiteral("state")));
    copy.process.setProcessEnvironment(env);
    copy.process.setProcessChannelMode(QProcess::ForwardedChannels);
    copy.process.start(QStringLiteral(LUMO_PROGRAM), {});
    return copy.process.waitForStarted(30000);
}

// Polls the socket (the benchmark may; the program never does).
bool waitUntilReady(const Copy &copy)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 30000 && copy.process.state() == QProcess::Running) {
        QLocalSocket socket;
        socket.connectToServer(socketPath(copy));
        if (socket.waitForConnected(100))
            return true;
        QThread::usleep(500);
    }
    return false;
}

void stop(Copy &copy)
{
    copy.process.kill(); // the clean-up is not what is measured here
    copy.process.waitForFinished(30000);
}

qint64 statusField(qint64 pid, const char *task, const QByteArray &field)
{
    QFile file(task ? QStringLiteral("/proc/%1/task/%2/status").arg(pid).arg(QString::fromLatin1(task))
                    : QStringLiteral("/proc/%1/status").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : file.readAll().split('\n'))
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').first().toLongLong();
    return 0;
}

qint64 voluntarySwitches(qint64 pid)
{
    qint64 total = 0;
    const QStringList tasks
        = QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &task : tasks)
        total += statusField(pid, task.toLatin1().constData(), "voluntary_ctxt_switches");
    return total;
}

void BM_StartUntilReady(benchmark::State &state)
{
    double rssKiB = 0;
    for (auto _ : state) {
        Copy copy;
        QElapsedTimer timer;
        timer.start();
        if (!start(copy) || !waitUntilReady(copy)) {
            state.SkipWithError("the program did not start");
            return;
        }
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        rssKiB = double(statusField(copy.process.processId(), nullptr, "VmRSS"));
        stop(copy);
    }
    state.counters["rss_MiB"] = rssKiB / 1024.0;
}
BENCHMARK(BM_StartUntilReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_IdleWakeUps(benchmark::State &state)
{
    constexpr int idleSeconds = 10;
    double perSecond = 0;
    double rssKiB = 0;
    for (auto _ : state) {
        Copy copy;
        if (!start(copy) || !waitUntilReady(copy)) {
            state.SkipWithError("the program did not start");
            return;
        }
        // Past the start-up work (the delayed analytics start comes at 10 s).
        QThread::sleep(12);
        const qint64 pid = copy.process.processId();
        const qint64 before = voluntarySwitches(pid);
        QThread::sleep(idleSeconds);
        perSecond = double(voluntarySwitches(pid) - before) / idleSeconds;
        rssKiB = double(statusField(pid, nullptr, "VmRSS"));
        state.SetIterationTime(idleSeconds);
        stop(copy);
    }
    state.counters["wakeups_per_s"] = perSecond;
    state.counters["rss_MiB"] = rssKiB / 1024.0;
}
BENCHMARK(BM_IdleWakeUps)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
