#include "app/status/StatusIconEngine.h"

#include <QPainter>
#include <QPixmap>

#include <cmath>

namespace lumo {

StatusIconEngine::StatusIconEngine(QIcon base, std::optional<PercentCircle> circle)
    : m_base(std::move(base))
    , m_circle(std::move(circle))
{
    if (m_circle)
        m_circle->setRefreshHandler({}); // a snapshot: it asks nobody to redraw
}

void StatusIconEngine::paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state)
{
    m_base.paint(painter, rect, Qt::AlignCenter, mode, state);
    if (m_circle) {
        const int side = std::min(rect.width(), rect.height());
        const QRectF square(rect.x() + (rect.width() - side) / 2.0, rect.y() + (rect.height() - side) / 2.0, side,
                            side);
        m_circle->paint(*painter, square);
    }
}

QPixmap StatusIconEngine::pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state)
{
    return scaledPixmap(size, mode, state, 1.0);
}

QPixmap StatusIconEngine::scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State state, qreal scale)
{
    const QSize pixels(int(std::lround(size.width() * scale)), int(std::lround(size.height() * scale)));
    if (pixels.isEmpty())
        return {};
    QPixmap pixmap(pixels);
    pixmap.fill(Qt::transparent);
    {
        QPainter painter(&pixmap);
        paint(&painter, QRect(QPoint(0, 0), pixels), mode, state);
    }
    pixmap.setDevicePixelRatio(scale);
    return pixmap;
}

QSize StatusIconEngine::actualSize(const QSize &size, QIcon::Mode, QIcon::State)
{
    return size;
}

QList<QSize> StatusIconEngine::availableSizes(QIcon::Mode mode, QIcon::State state)
{
    return m_base.availableSizes(mode, state);
}

QString StatusIconEngine::key() const
{
    return QStringLiteral("StatusIconEngine");
}

QIconEngine *StatusIconEngine::clone() const
{
    return new StatusIconEngine(m_base, m_circle);
}

bool StatusIconEngine::isNull()
{
    return m_base.isNull();
}

} // namespace lumo
