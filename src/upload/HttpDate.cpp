#include "upload/HttpDate.h"

#include <QLocale>
#include <QTimeZone>

namespace lumo {

QString httpDate(const QDateTime &time)
{
    // The C locale has the English day and month abbreviations the format needs.
    return QLocale::c().toString(time.toTimeZone(QTimeZone::utc()), QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"));
}

} // namespace lumo
