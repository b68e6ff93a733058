#include "app/status/StatusDropWindow.h"

#include "app/status/StatusIconHelper.h"
#include "model/items/ImageHelper.h"
#include "platform/MainQueue.h"
#include "platform/Pasteboard.h"
#include "upload/services/InternalUploadService.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QToolButton>
#include <QVBoxLayout>

namespace lumo {

namespace {
constexpr int iconSide = 96;
}

StatusDropWindow::StatusDropWindow(QMenu *statusMenu, QWidget *parent)
    : QWidget(parent, Qt::Window)
    , m_icon(new QLabel(this))
    , m_hint(new QLabel(tr("Drop images here to upload them"), this))
    , m_menuButton(new QToolButton(this))
{
    setWindowTitle(QStringLiteral("Lumo"));
    setAcceptDrops(true);
    setAttribute(Qt::WA_QuitOnClose, false);
    setMinimumWidth(220);

    m_icon->setAlignment(Qt::AlignCenter);
    m_icon->setMinimumSize(iconSide + 24, iconSide + 24);
    // The tray icon is drawn light with a dark halo; a dark well shows it as on a panel.
    m_icon->setStyleSheet(QStringLiteral("QLabel { background: #3a3a3a; border-radius: 12px; }"));
    m_hint->setAlignment(Qt::AlignCenter);
    m_hint->setWordWrap(true);
    m_menuButton->setText(tr("Menu"));
    m_menuButton->setMenu(statusMenu);
    m_menuButton->setPopupMode(QToolButton::InstantPopup);
    m_menuButton->setToolButtonStyle(Qt::ToolButtonTextOnly);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_icon, 1);
    layout->addWidget(m_hint);
    layout->addWidget(m_menuButton, 0, Qt::AlignHCenter);

    StatusIconHelper &helper = sharedStatusIconHelper();
    showIcon(helper.currentIcon());
    connect(&helper, &StatusIconHelper::iconChanged, this, &StatusDropWindow::showIcon);
}

void StatusDropWindow::showIcon(const QIcon &icon)
{
    m_icon->setPixmap(icon.pixmap(QSize(iconSide, iconSide), devicePixelRatioF()));
}

void StatusDropWindow::present()
{
    show();
    raise();
    activateWindow();
}

bool StatusDropWindow::acceptsItems(const QList<PasteboardItem> &items)
{
    for (const PasteboardItem &item : items)
        if (ImageHelper::generateFromPasteboardItem(item))
            return true;
    return false;
}

void StatusDropWindow::dropItems(const QList<PasteboardItem> &items)
{
    InternalUploadService::sharedInstance().uploadImageFiles(items, QStringLiteral("drag"));
    // The queue starts the drop's first upload from the main queue, which
    // shows its style; when an upload was already running, or nothing was
    // taken, this then shows the queue's style (circle included) again.
    postToMain([] { sharedStatusIconHelper().setDropHighlighted(false); });
}

void StatusDropWindow::dragEnterEvent(QDragEnterEvent *event)
{
    if (acceptsItems(pasteboard::itemsOf(event->mimeData()))) {
        sharedStatusIconHelper().setDropHighlighted(true);
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void StatusDropWindow::dragMoveEvent(QDragMoveEvent *event)
{
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void StatusDropWindow::dragLeaveEvent(QDragLeaveEvent *event)
{
    sharedStatusIconHelper().setDropHighlighted(false);
    event->accept();
}

void StatusDropWindow::dropEvent(QDropEvent *event)
{
    event->setDropAction(Qt::CopyAction);
    event->accept();
    dropItems(pasteboard::itemsOf(event->mimeData()));
}

} // namespace lumo
