#pragma once

#include "app/status/PercentCircle.h"
#include "model/Constants.h"

#include <QIcon>
#include <QObject>
#include <QPointer>

#include <QSystemTrayIcon>

namespace lumo {

// Draws the status icon in its styles: normal, uploading (the empty icon with
// the progress circle) and drop target. The tray icon and the drop window show
// whatever it draws; both follow iconChanged. Main thread only.
class StatusIconHelper : public QObject
{
    Q_OBJECT
public:
    StatusIconHelper();

    // The one helper of the program, made on first use.
    static StatusIconHelper &shared();

    QSystemTrayIcon *statusItem() const { return m_statusItem; }
    // The tray icon it draws on; none is fine (the drop window still follows).
    void setStatusItem(QSystemTrayIcon *item);

    StatusIconStyle statusIconStyle() const { return m_style; }
    // Applies the style at once (updateIcon). uploading starts the circle at 0.
    void setStatusIconStyle(StatusIconStyle style);

    // The highest progress shown during the current upload.
    double progress = 0;
    PercentCircle &percentCircleView() { return m_circle; }

    // A drag over a drop target shows the drop icon on top of whatever the
    // queue shows; taking it away shows the queue's style again, circle and
    // all, so a drag that crosses the window mid-upload leaves the progress alone.
    void setDropHighlighted(bool highlighted);
    bool isDropHighlighted() const { return m_dropHighlighted; }

    // Shows the current style on the tray icon and tells the followers.
    void updateIcon();
    // Puts the circle on the ring of the empty icon.
    void layoutPercentCircle();

    // What the status item shows now.
    QIcon currentIcon() const { return m_icon; }
    // The icon of a style as drawn now (the circle at its current value).
    QIcon iconForStyle(StatusIconStyle style) const;

    QIcon normalIconImage;
    QIcon emptyIconImage;
    QIcon dropIconImage;

Q_SIGNALS:
    void iconChanged(const QIcon &icon);

private:
    // The circle's last drawn value in whole percent; redraws skip equal values.
    int drawnPercent() const;

    QPointer<QSystemTrayIcon> m_statusItem;
    StatusIconStyle m_style = StatusIconStyle::normal;
    bool m_dropHighlighted = false;
    PercentCircle m_circle;
    QIcon m_icon;
    int m_drawnPercent = -1;
};

inline StatusIconHelper &sharedStatusIconHelper()
{
    return StatusIconHelper::shared();
}

} // namespace lumo
