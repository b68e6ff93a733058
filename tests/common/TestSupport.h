#pragma once

#include <QString>

namespace lumo::test {

// The private home directory of the running test (set by CTest), created on demand.
QString testHome();

} // namespace lumo::test
