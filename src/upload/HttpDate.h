#pragma once

#include <QDateTime>
#include <QString>

namespace lumo {

// The HTTP date text of RFC 7231 ("Tue, 15 Nov 1994 08:12:31 GMT") that the
// OSS and UpYun signatures cover; English names whatever the user's locale.
QString httpDate(const QDateTime &time);

} // namespace lumo
