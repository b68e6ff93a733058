#pragma once

#include <QString>
#include <QStringList>

namespace lumo {

// Logging goes through Qt's message functions (qWarning, qCritical). install()
// sets a message handler that writes warnings and worse to the system journal
// (syslog) and to $XDG_STATE_HOME/<bundle id>/lumo.log; lower levels are dropped.
// Callers never pass secrets (credentials, tokens, cookies, key-server answers).
namespace log {

void install();
// The closing call at quit: completes and closes the log file. Later lines
// still reach the system journal.
void close();
// Path of the log file (attached to feedback mails).
QString filePath();

// For tests: every line that the handler took since the last call.
QStringList takeCapturedLines();

} // namespace log
} // namespace lumo
