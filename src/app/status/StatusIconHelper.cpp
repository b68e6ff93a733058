#include "app/status/StatusIconHelper.h"

#include "app/status/StatusIconEngine.h"
#include "model/hosts/ImageNamed.h"

#include <QSystemTrayIcon>

#include <cmath>

namespace lumo {

StatusIconHelper::StatusIconHelper()
    : normalIconImage(iconNamed(QStringLiteral("StatusBarIcon")))
    , emptyIconImage(iconNamed(QStringLiteral("EmptyStatusIcon")))
    , dropIconImage(iconNamed(QStringLiteral("StatusBarDropIcon")))
{
    layoutPercentCircle();
    m_circle.setRefreshHandler([this] {
        if (m_style == StatusIconStyle::uploading && !m_dropHighlighted && drawnPercent() != m_drawnPercent)
            updateIcon();
    });
    m_icon = normalIconImage;
}

StatusIconHelper &StatusIconHelper::shared()
{
    static StatusIconHelper *helper = new StatusIconHelper; // lives for the whole run
    return *helper;
}

void StatusIconHelper::setStatusItem(QSystemTrayIcon *item)
{
    m_statusItem = item;
    updateIcon();
}

void StatusIconHelper::setStatusIconStyle(StatusIconStyle style)
{
    switch (style) {
    case StatusIconStyle::uploaded:
    case StatusIconStyle::uPloadFailed:
        return; // styles without a drawing of their own
    case StatusIconStyle::uploading:
        progress = 0;
        m_circle.setValue(0);
        break;
    case StatusIconStyle::normal:
    case StatusIconStyle::drop:
        break;
    }
    m_style = style;
    // The queue's styles end a drop highlight: a started upload shows its circle.
    if (style != StatusIconStyle::drop)
        m_dropHighlighted = false;
    updateIcon();
}

void StatusIconHelper::setDropHighlighted(bool highlighted)
{
    if (m_dropHighlighted == highlighted)
        return;
    m_dropHighlighted = highlighted;
    updateIcon();
}

int StatusIconHelper::drawnPercent() const
{
    return int(std::lround(std::clamp(m_circle.value(), 0.0, 1.0) * 100));
}

QIcon StatusIconHelper::iconForStyle(StatusIconStyle style) const
{
    switch (style) {
    case StatusIconStyle::uploading:
        if (emptyIconImage.isNull())
            return {};
        return QIcon(new StatusIconEngine(emptyIconImage, m_circle));
    case StatusIconStyle::drop:
        return dropIconImage;
    default:
        return normalIconImage;
    }
}

void StatusIconHelper::updateIcon()
{
    const StatusIconStyle shown = m_dropHighlighted ? StatusIconStyle::drop : m_style;
    m_icon = iconForStyle(shown);
    m_drawnPercent = shown == StatusIconStyle::uploading ? drawnPercent() : -1;
    if (m_statusItem)
        m_statusItem->setIcon(m_icon);
    Q_EMIT iconChanged(m_icon);
}

void StatusIconHelper::layoutPercentCircle()
{
    // The light ring of EmptyStatusIcon: radius 7 around the centre of its 22 × 22 grid.
    m_circle.setFrame(QRectF(4, 4, 14, 14));
}

} // namespace lumo
