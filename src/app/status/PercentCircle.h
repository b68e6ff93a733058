#pragma once

#include <QRectF>

#include <functional>

class QPainter;

namespace lumo {

// The upload progress drawn as an arc over the empty status icon. It is no
// widget: the tray takes icons, not views, so the status icon helper paints
// it into each icon it hands out and redraws when the circle asks it to.
class PercentCircle
{
public:
    // 0 to 1; values outside are clamped when drawn.
    double value() const { return m_value; }
    void setValue(double value) { m_value = value; }

    // Where the ring lies, in the coordinates of a 22 × 22 icon.
    QRectF frame() const { return m_frame; }
    void setFrame(const QRectF &frame) { m_frame = frame; }

    // Asks the owner to draw the current value (the icon helper listens).
    void refresh();
    void setRefreshHandler(std::function<void()> handler) { m_refresh = std::move(handler); }

    // The arc for the current value, in an icon drawn into `iconRect`.
    void paint(QPainter &painter, const QRectF &iconRect) const;

private:
    double m_value = 0;
    QRectF m_frame;
    std::function<void()> m_refresh;
};

} // namespace lumo
