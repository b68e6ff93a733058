#include "PrivateXServer.h"

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace lumo::test {

namespace {

pid_t serverPid = 0;

void stopServer()
{
    if (serverPid > 0) {
        kill(serverPid, SIGTERM);
        waitpid(serverPid, nullptr, 0);
        serverPid = 0;
    }
}

} // namespace

QByteArray startPrivateXServer()
{
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    serverPid = fork();
    if (serverPid < 0)
        return {};
    if (serverPid == 0) {
        close(fds[0]);
        const std::string fd = std::to_string(fds[1]);
        // -displayfd: the server picks a free display and writes its number there.
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
               static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    QByteArray number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(fds[0]);
    if (number.isEmpty()) {
        stopServer();
        return {};
    }
    std::atexit(stopServer);
    return ":" + number;
}

} // namespace lumo::test
