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

} // namespace lumo::test
