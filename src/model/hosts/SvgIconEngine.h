#pragma once

#include <QIconEngine>

#include <memory>

class QSvgRenderer;

namespace lumo {

// An icon drawn from one SVG source at whatever pixel size it is asked for, so
// it is sharp in menus, in the tray and on HiDPI screens alike. The source is
// parsed once per icon; its copies share the parsed drawing.
class SvgIconEngine : public QIconEngine
{
public:
    explicit SvgIconEngine(const QString &path);

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override;
    QSize actualSize(const QSize &size, QIcon::Mode mode, QIcon::State state) override;
    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override;
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override;
    QString key() const override;
    QIconEngine *clone() const override;
    bool isNull() override;

    // The size the source declares for itself.
    QSize naturalSize() const;
    // The drawing at exactly `pixels`, greyed for the disabled mode.
    QImage render(const QSize &pixels, QIcon::Mode mode = QIcon::Normal) const;

private:
    QSize actualSizeFor(const QSize &size) const;
    QRect actualRect(const QRect &rect) const;

    std::shared_ptr<QSvgRenderer> m_renderer;
};

} // namespace lumo
