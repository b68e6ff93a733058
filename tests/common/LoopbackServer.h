#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

namespace lumo::test {

// A stand-in server from tests/servers/, run as a child process on loopback.
// The script binds a free port itself and prints it on its first line of
// standard output; its standard error goes to the test's own.
class LoopbackServer
{
public:
    // script: a file name in tests/servers/ or an absolute path. interpreter:
    // the Python that runs it (Debian's /usr/bin/python3 for the stand-ins
    // that need Debian's python3-* modules).
    explicit LoopbackServer(QString script, QStringList arguments = {},
                            QString interpreter = QStringLiteral("python3"));
    ~LoopbackServer();

    LoopbackServer(const LoopbackServer &) = delete;
    LoopbackServer &operator=(const LoopbackServer &) = delete;

    // Starts the script and waits for its port; false (with a warning) when it
    // does not start or prints no port in time.
    bool start();
    void stop();

    bool isRunning() const;
    quint16 port() const { return m_port; }
    // "http://127.0.0.1:<port>"
    QString baseUrl() const;

private:
    QString m_script;
    QStringList m_arguments;
    QString m_interpreter;
    QProcess m_process;
    quint16 m_port = 0;
};

} // namespace lumo::test
