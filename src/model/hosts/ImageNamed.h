#pragma once

#include <QIcon>
#include <QImage>
#include <QSize>
#include <QString>

namespace lumo {

// The application image of that name, drawn from its SVG source in the
// program's resources (":/icons/<name>.svg") at the source's own size, or at
// `size` when one is given. A null image when there is none. Images are drawn
// once per size and then shared (QImage copies share their pixels). Safe on
// any thread.
QImage imageNamed(const QString &name);
QImage imageNamed(const QString &name, const QSize &size);

// The same drawing as an icon that is drawn sharp at whatever size and device
// pixel ratio it is shown (menus, the tray, HiDPI screens). A null icon when
// there is none. For the GUI thread, as every QIcon.
QIcon iconNamed(const QString &name);

// Where the SVG source of that name lives in the resources.
QString imageSourcePath(const QString &name);

} // namespace lumo
