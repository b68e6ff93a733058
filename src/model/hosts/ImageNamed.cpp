#include "model/hosts/ImageNamed.h"

#include <QHash>
#include <QMutex>

// The resources live in a static library; without this call the linker may drop them.
static void initHostIconResources()
{
    Q_INIT_RESOURCE(hosticons);
}

namespace lumo {

QImage imageNamed(const QString &name)
{
    static QMutex mutex;
    static QHash<QString, QImage> cache;
    static const bool resourcesReady = (initHostIconResources(), true);
    Q_UNUSED(resourcesReady);

    QMutexLocker lock(&mutex);
    if (auto it = cache.constFind(name); it != cache.cend())
        return *it;
    QImage image(QStringLiteral(":/images/") + name + QStringLiteral(".png"));
    cache.insert(name, image);
    return image;
}

} // namespace lumo
