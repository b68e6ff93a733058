#pragma once

#include <QProxyStyle>

namespace lumo {

// The status menu's style: menu icons (the image thumbnails) at `iconSize`
// logical pixels, while items without an icon keep the narrow indent of a
// plain menu instead of a column as wide as the thumbnails.
class ThumbnailMenuStyle : public QProxyStyle
{
    Q_OBJECT
public:
    explicit ThumbnailMenuStyle(int iconSize);

    int pixelMetric(PixelMetric metric, const QStyleOption *option = nullptr,
                    const QWidget *widget = nullptr) const override;
    void drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                     const QWidget *widget = nullptr) const override;
    QSize sizeFromContents(ContentsType type, const QStyleOption *option, const QSize &size,
                           const QWidget *widget) const override;

private:
    int m_iconSize;
};

} // namespace lumo
