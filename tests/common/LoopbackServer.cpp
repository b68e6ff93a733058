#include "LoopbackServer.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>

#include <csignal>

#include <sys/prctl.h>

namespace lumo::test {

LoopbackServer::LoopbackServer(QString script, QStringList arguments, QString interpreter)
    : m_script(std::move(script))
    , m_arguments(std::move(arguments))
    , m_interpreter(std::move(interpreter))
{
    if (QFileInfo(m_script).isRelative())
        m_script = QDir(QStringLiteral(LUMO_TEST_SERVERS_DIR)).filePath(m_script);
}

LoopbackServer::~LoopbackServer()
{
    stop();
}

bool LoopbackServer::start()
{
    stop();
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // A test that dies without its destructors (a crash, qFatal, a sanitizer)
    // must not leave the server behind: it would hold the test's output pipe
    // open, and CTest would wait for it until the time limit.
    m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    m_process.start(m_interpreter, QStringList {QStringLiteral("-u"), m_script} + m_arguments);
    if (!m_process.waitForStarted(10000)) {
        qWarning("Could not start %s: %s", qPrintable(m_script), qPrintable(m_process.errorString()));
        return false;
    }
    const QDeadlineTimer deadline(20000);
    while (!m_process.canReadLine()) {
        if (m_process.state() != QProcess::Running || deadline.hasExpired()
            || !m_process.waitForReadyRead(int(deadline.remainingTime()))) {
            if (!m_process.canReadLine()) {
                qWarning("%s printed no port", qPrintable(m_script));
                stop();
                return false;
            }
        }
    }
    bool ok = false;
    m_port = quint16(m_process.readLine().trimmed().toUInt(&ok));
    if (!ok || m_port == 0) {
        qWarning("%s printed no valid port", qPrintable(m_script));
        stop();
        return false;
    }
    return true;
}

void LoopbackServer::stop()
{
    m_port = 0;
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

bool LoopbackServer::isRunning() const
{
    return m_process.state() == QProcess::Running && m_port != 0;
}

QString LoopbackServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

} // namespace lumo::test
