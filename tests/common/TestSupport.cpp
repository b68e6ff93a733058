#include "TestSupport.h"

#include <QDir>
#include <QFile>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lumo::test {

QString testHome()
{
    QString home = qEnvironmentVariable("LUMO_TEST_HOME");
    if (home.isEmpty())
        home = QDir::tempPath() + QStringLiteral("/lumo-test");
    QDir().mkpath(home);
    return home;
}

QString usePrivateRuntimeDirectory()
{
    const QString dir = testHome() + QStringLiteral("/runtime");
    QDir(dir).removeRecursively();
    QDir().mkpath(dir);
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir));
    return dir;
}

QString clientProgram(const QString &name)
{
    return QStringLiteral(LUMO_TEST_CLIENTS_DIR "/") + name;
}

quint16 closedLoopbackPort()
{
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool ok = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr *>(&address), length) == 0
        && ::getsockname(probe, reinterpret_cast<sockaddr *>(&address), &length) == 0;
    if (probe >= 0)
        ::close(probe);
    if (!ok)
        qFatal("no free loopback port");
    return ntohs(address.sin_port);
}

} // namespace lumo::test
