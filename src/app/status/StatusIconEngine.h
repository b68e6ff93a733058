#pragma once

#include "app/status/PercentCircle.h"

#include <QIcon>
#include <QIconEngine>

#include <optional>

namespace lumo {

// The status icon at whatever size and pixel ratio the tray asks for: the
// style's SVG drawing and, while uploading, the progress arc over it, so the
// circle is as sharp as the drawing on a HiDPI panel.
class StatusIconEngine : public QIconEngine
{
public:
    StatusIconEngine(QIcon base, std::optional<PercentCircle> circle);

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override;
    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override;
    QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State state, qreal scale) override;
    QSize actualSize(const QSize &size, QIcon::Mode mode, QIcon::State state) override;
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override;
    QString key() const override;
    QIconEngine *clone() const override;
    bool isNull() override;

private:
    QIcon m_base;
    std::optional<PercentCircle> m_circle;
};

} // namespace lumo
