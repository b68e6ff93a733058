#include "app/status/ThumbnailMenuStyle.h"

#include <QStyleFactory>
#include <QStyleOptionMenuItem>

namespace lumo {

namespace {
// The icon column of a menu whose items carry no icon.
constexpr int plainIconColumn = 16;

// A text item is drawn as in a menu without thumbnails.
QStyleOptionMenuItem narrowed(const QStyleOptionMenuItem &item)
{
    QStyleOptionMenuItem copy = item;
    if (copy.icon.isNull())
        copy.maxIconWidth = plainIconColumn;
    return copy;
}
} // namespace

ThumbnailMenuStyle::ThumbnailMenuStyle(int iconSize)
    : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion")))
    , m_iconSize(iconSize)
{
}

int ThumbnailMenuStyle::pixelMetric(PixelMetric metric, const QStyleOption *option, const QWidget *widget) const
{
    if (metric == PM_SmallIconSize)
        return m_iconSize;
    return QProxyStyle::pixelMetric(metric, option, widget);
}

void ThumbnailMenuStyle::drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                                     const QWidget *widget) const
{
    if (element == CE_MenuItem)
        if (const auto *item = qstyleoption_cast<const QStyleOptionMenuItem *>(option)) {
            const QStyleOptionMenuItem copy = narrowed(*item);
            QProxyStyle::drawControl(element, &copy, painter, widget);
            return;
        }
    QProxyStyle::drawControl(element, option, painter, widget);
}

QSize ThumbnailMenuStyle::sizeFromContents(ContentsType type, const QStyleOption *option, const QSize &size,
                                           const QWidget *widget) const
{
    if (type == CT_MenuItem)
        if (const auto *item = qstyleoption_cast<const QStyleOptionMenuItem *>(option)) {
            const QStyleOptionMenuItem copy = narrowed(*item);
            return QProxyStyle::sizeFromContents(type, &copy, size, widget);
        }
    return QProxyStyle::sizeFromContents(type, option, size, widget);
}

} // namespace lumo
