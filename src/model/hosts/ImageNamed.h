#pragma once

#include <QImage>
#include <QString>

namespace lumo {

// The application image of that name, from the program's resources
// (":/images/<name>.png"). A null image when there is none. Images are loaded
// once and then shared (QImage copies share their pixels).
QImage imageNamed(const QString &name);

} // namespace lumo
