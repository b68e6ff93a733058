#include "app/status/PercentCircle.h"

#include <QPainter>
#include <QPen>

#include <algorithm>
#include <cmath>

namespace lumo {

namespace {
// The icon sources are drawn on a 22 × 22 grid.
constexpr qreal iconGrid = 22.0;
// The width of the track's light ring in EmptyStatusIcon, which the arc covers.
constexpr qreal arcWidth = 2.5;
} // namespace

void PercentCircle::refresh()
{
    if (m_refresh)
        m_refresh();
}

void PercentCircle::paint(QPainter &painter, const QRectF &iconRect) const
{
    const double value = std::clamp(std::isnan(m_value) ? 0.0 : m_value, 0.0, 1.0);
    if (value <= 0 || m_frame.isEmpty())
        return;
    const qreal scale = std::min(iconRect.width(), iconRect.height()) / iconGrid;
    const QRectF ring(iconRect.x() + m_frame.x() * scale, iconRect.y() + m_frame.y() * scale, m_frame.width() * scale,
                      m_frame.height() * scale);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(Qt::white, arcWidth * scale, Qt::SolidLine, Qt::FlatCap);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // Clockwise from twelve o'clock, in sixteenths of a degree.
    painter.drawArc(ring, 90 * 16, -int(std::lround(value * 360 * 16)));
    painter.restore();
}

} // namespace lumo
