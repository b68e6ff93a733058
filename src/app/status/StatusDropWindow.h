#pragma once

#include <QWidget>

class QLabel;
class QMenu;
class QToolButton;

namespace lumo {

class PasteboardItem;

// The drop target of the tray application: tray protocols take no drops, so
// images are dropped on this small window, which the tray icon's click and a
// menu item open. It shows the status icon as the tray does (drop highlight
// and progress circle included) and carries the status menu, so that it can
// stand in for the tray where the desktop has none.
class StatusDropWindow : public QWidget
{
    Q_OBJECT
public:
    explicit StatusDropWindow(QMenu *statusMenu, QWidget *parent = nullptr);

    // Whether a drag holding these items would be taken: at least one of them
    // becomes an upload item.
    static bool acceptsItems(const QList<PasteboardItem> &items);
    // Hands dropped items to the drop service (event "drag").
    static void dropItems(const QList<PasteboardItem> &items);

    // Brings the window up, raised and focused.
    void present();

protected:
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dragLeaveEvent(QDragLeaveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    void showIcon(const QIcon &icon);

    QLabel *m_icon;
    QLabel *m_hint;
    QToolButton *m_menuButton;
};

} // namespace lumo
