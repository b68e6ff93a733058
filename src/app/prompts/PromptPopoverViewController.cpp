#include "app/prompts/PromptPopoverViewController.h"

#include "app/AppSettings.h"
#include "model/Constants.h"
#include "model/hosts/ImageNamed.h"
#include "support/GA.h"
#include "support/Utilities.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

namespace lumo {

PromptPopoverViewController::PromptPopoverViewController(QWidget *parent)
    : QWidget(parent, Qt::Popup)
{
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("PromptPopoverViewController"));

    auto *icon = new QLabel(this);
    icon->setPixmap(QPixmap::fromImage(imageNamed(appIconName, QSize(48, 48))));
    auto *text = new QLabel(tr("Lumo is in your tray. Drop images on it, copy them, or press the upload "
                               "shortcut, and the link is on your clipboard."),
                            this);
    text->setWordWrap(true);
    text->setMinimumWidth(240);

    auto *tutorial = new QPushButton(tr("Read the Tutorial"), this);
    tutorial->setObjectName(QStringLiteral("tutorialButton"));
    tutorial->setDefault(true);
    connect(tutorial, &QPushButton::clicked, this, &PromptPopoverViewController::openTutorial);
    auto *close = new QPushButton(tr("Close"), this);
    close->setObjectName(QStringLiteral("closeButton"));
    connect(close, &QPushButton::clicked, this, &PromptPopoverViewController::closePopover);

    auto *top = new QHBoxLayout;
    top->addWidget(icon, 0, Qt::AlignTop);
    top->addWidget(text, 1);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(close);
    buttons->addWidget(tutorial);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addLayout(buttons);
}

QPoint PromptPopoverViewController::anchorPoint(const QRect &statusItemFrame)
{
    return QPoint(statusItemFrame.x() + statusItemFrame.width() / 2, statusItemFrame.y() + statusItemFrame.height());
}

QPoint PromptPopoverViewController::popupPosition(const QRect &statusItemFrame, const QSize &popupSize,
                                                  const QRect &screen)
{
    const QPoint anchor = anchorPoint(statusItemFrame);
    int x = anchor.x() - popupSize.width() / 2;
    int y = anchor.y();
    if (y + popupSize.height() > screen.bottom() + 1)
        y = statusItemFrame.y() - popupSize.height();
    x = std::clamp(x, screen.left(), std::max(screen.left(), screen.right() + 1 - popupSize.width()));
    y = std::clamp(y, screen.top(), std::max(screen.top(), screen.bottom() + 1 - popupSize.height()));
    return QPoint(x, y);
}

void PromptPopoverViewController::showPopover(const QRect &statusItemFrame)
{
    adjustSize();
    QScreen *screen = QGuiApplication::screenAt(anchorPoint(statusItemFrame));
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (screen)
        move(popupPosition(statusItemFrame, size(), screen->availableGeometry()));
    show();
    GA::sendEvent(QStringLiteral("app"), QStringLiteral("guide"), QStringLiteral("show"));
}

void PromptPopoverViewController::closePopover()
{
    close();
}

void PromptPopoverViewController::openTutorial()
{
    Utilities::openURL(AppSettings::tutorialPageURL());
    closePopover();
    GA::sendEvent(QStringLiteral("app"), QStringLiteral("guide"), QStringLiteral("open"));
}

} // namespace lumo
