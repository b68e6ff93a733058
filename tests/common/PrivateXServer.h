#pragma once

#include <QByteArray>

namespace lumo::test {

// Starts an X server of this test's own (Xvfb, a free display number), so that
// its tray, clipboard and key grabs meet no other test's; the server ends when
// the process does. Call before the application object exists. Returns the
// display name (":5"), empty when Xvfb did not start.
QByteArray startPrivateXServer();

} // namespace lumo::test
