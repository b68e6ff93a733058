#include "model/hosts/ImageNamed.h"

#include "model/hosts/SvgIconEngine.h"

#include <QFile>
#include <QHash>
#include <QMutex>

// The resources live in a static library; without this call the linker may drop them.
static void initIconResources()
{
    Q_INIT_RESOURCE(icons);
}

namespace lumo {

namespace {

void ensureResources()
{
    static const bool ready = (initIconResources(), true);
    Q_UNUSED(ready);
}

} // namespace

QString imageSourcePath(const QString &name)
{
    ensureResources();
    return QStringLiteral(":/icons/") + name + QStringLiteral(".svg");
}

QImage imageNamed(const QString &name)
{
    return imageNamed(name, QSize());
}

QImage imageNamed(const QString &name, const QSize &size)
{
    static QMutex mutex;
    static QHash<QString, QImage> cache;

    const QString path = imageSourcePath(name);
    const QString key
        = name + QLatin1Char('@') + QString::number(size.width()) + QLatin1Char('x') + QString::number(size.height());
    QMutexLocker lock(&mutex);
    if (auto it = cache.constFind(key); it != cache.cend())
        return *it;
    QImage image;
    if (QFile::exists(path)) {
        SvgIconEngine engine(path);
        image
            = engine.render(size.isEmpty() ? engine.naturalSize() : engine.actualSize(size, QIcon::Normal, QIcon::Off));
    }
    cache.insert(key, image);
    return image;
}

QIcon iconNamed(const QString &name)
{
    const QString path = imageSourcePath(name);
    if (!QFile::exists(path))
        return QIcon();
    return QIcon(new SvgIconEngine(path));
}

} // namespace lumo
