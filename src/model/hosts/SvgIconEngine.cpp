#include "model/hosts/SvgIconEngine.h"

#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

namespace lumo {

SvgIconEngine::SvgIconEngine(const QString &path)
    : m_renderer(std::make_shared<QSvgRenderer>(path))
{
}

void SvgIconEngine::paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State)
{
    if (isNull() || rect.isEmpty())
        return;
    if (mode != QIcon::Disabled) {
        m_renderer->render(painter, actualRect(rect));
        return;
    }
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    const QRect target = actualRect(rect);
    QImage image = render(target.size() * ratio, mode);
    image.setDevicePixelRatio(ratio);
    painter->drawImage(target, image);
}

QRect SvgIconEngine::actualRect(const QRect &rect) const
{
    QSize size = actualSizeFor(rect.size());
    return QRect(rect.x() + (rect.width() - size.width()) / 2, rect.y() + (rect.height() - size.height()) / 2,
                 size.width(), size.height());
}

QSize SvgIconEngine::actualSizeFor(const QSize &size) const
{
    const QSize natural = m_renderer->defaultSize();
    if (natural.isEmpty())
        return size;
    return natural.scaled(size, Qt::KeepAspectRatio);
}

QSize SvgIconEngine::naturalSize() const
{
    return m_renderer->defaultSize();
}

QSize SvgIconEngine::actualSize(const QSize &size, QIcon::Mode, QIcon::State)
{
    return isNull() ? QSize() : actualSizeFor(size);
}

QPixmap SvgIconEngine::pixmap(const QSize &size, QIcon::Mode mode, QIcon::State)
{
    if (isNull() || size.isEmpty())
        return QPixmap();
    return QPixmap::fromImage(render(actualSizeFor(size), mode));
}

QList<QSize> SvgIconEngine::availableSizes(QIcon::Mode, QIcon::State)
{
    // Every size is drawn on request; these are the ones that panels and
    // menus ask for, which a tray protocol that ships pixmaps sends along.
    if (isNull())
        return {};
    QList<QSize> sizes;
    for (int side : {16, 22, 24, 32, 48, 64, 128, 256})
        sizes << actualSizeFor(QSize(side, side));
    return sizes;
}

QString SvgIconEngine::key() const
{
    return QStringLiteral("LumoSvgIconEngine");
}

QIconEngine *SvgIconEngine::clone() const
{
    return new SvgIconEngine(*this);
}

bool SvgIconEngine::isNull()
{
    return !m_renderer->isValid();
}

QImage SvgIconEngine::render(const QSize &pixels, QIcon::Mode mode) const
{
    if (!m_renderer->isValid() || pixels.isEmpty())
        return QImage();
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        m_renderer->render(&painter, QRectF(QPointF(0, 0), QSizeF(pixels)));
    }
    if (mode == QIcon::Disabled) {
        // Grey at half strength, the way disabled icons look in menus.
        for (int y = 0; y < image.height(); ++y) {
            auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
            for (int x = 0; x < image.width(); ++x) {
                const QRgb pixel = line[x];
                const int grey = qGray(pixel) / 2;
                const int alpha = qAlpha(pixel) / 2;
                line[x] = qRgba(grey, grey, grey, alpha);
            }
        }
    }
    return image;
}

} // namespace lumo
