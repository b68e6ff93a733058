#pragma once

#include <QString>

namespace lumo::test {

// The private home directory of the running test (set by CTest), created on demand.
QString testHome();

// Points XDG_RUNTIME_DIR at a fresh directory inside the test's home, so the
// named pasteboards of parallel tests (and of the user's session) stay apart.
// Child processes started afterwards inherit it. Returns the directory.
QString usePrivateRuntimeDirectory();

// The path of a client program built from tests/clients/.
QString clientProgram(const QString &name);

// A loopback TCP port that was free a moment ago and has no listener: bound,
// read back and closed. Connections to it are refused.
quint16 closedLoopbackPort();

} // namespace lumo::test
