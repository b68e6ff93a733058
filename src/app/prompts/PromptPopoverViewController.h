#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QWidget>

namespace lumo {

// The first-run guide: a small popup under the status item that invites the
// user to read the tutorial. It closes when the user clicks elsewhere, opens
// the tutorial, or presses its close button. Main thread only.
class PromptPopoverViewController : public QWidget
{
    Q_OBJECT

public:
    explicit PromptPopoverViewController(QWidget *parent = nullptr);

    // Shows the guide under the middle of the status item; statusItemFrame is
    // the item's frame in screen coordinates (QSystemTrayIcon::geometry()),
    // or the drop window's where there is no tray.
    void showPopover(const QRect &statusItemFrame);
    void closePopover();
    // The tutorial button: opens the page for the user's first preferred
    // language and closes the guide.
    void openTutorial();

    // The point the guide hangs from: the middle of the item's lower edge.
    static QPoint anchorPoint(const QRect &statusItemFrame);
    // Where a popup of this size goes: centred under the anchor, kept on the
    // screen, and above the item when the tray is at the bottom of the screen.
    static QPoint popupPosition(const QRect &statusItemFrame, const QSize &popupSize, const QRect &screen);
};

} // namespace lumo
