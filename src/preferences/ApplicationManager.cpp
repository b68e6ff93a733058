#include "preferences/ApplicationManager.h"

#include "platform/MainQueue.h"
#include "preferences/PreferencesViewController.h"
#include "preferences/imagehost/ImageHostViewController.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>

namespace lumo {

namespace {

QString dialogText(const char *text)
{
    return QCoreApplication::translate("ApplicationManager", text, "Dialog");
}

} // namespace

ApplicationManager &ApplicationManager::shared()
{
    static ApplicationManager *manager = new ApplicationManager; // never released
    return *manager;
}

void ApplicationManager::setTerminateHandler(std::function<void()> handler)
{
    m_terminateHandler = std::move(handler);
}

bool ApplicationManager::deferCloseForUnappliedChanges(bool terminate)
{
    if (m_closingWithoutAsking)
        return false;
    PreferencesViewController *tabs = preferencesViewController;
    ImageHostViewController *pane = imageHostViewController;
    if (!tabs || !pane)
        return false;
    QWidget *window = tabs->window();
    if (!window || !pane->hostsChanged())
        return false;

    // A second request while the box is open (the close button again, or a
    // quit) waits for the same answer; a quit among them makes it quit.
    if (m_sheet) {
        m_sheetTerminates = m_sheetTerminates || terminate;
        m_sheet->raise();
        return true;
    }

    tabs->selectImageHostTab();
    // On the quit path the window may lie behind others or be minimised.
    window->showNormal();
    window->raise();
    window->activateWindow();

    auto *box = new QMessageBox(window);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Question);
    box->setText(dialogText("Would you like to apply your changes before closing?"));
    box->setInformativeText(QString());
    QPushButton *apply = box->addButton(dialogText("Apply"), QMessageBox::AcceptRole);
    QPushButton *cancel = box->addButton(dialogText("Cancel"), QMessageBox::RejectRole);
    QPushButton *dontApply = box->addButton(dialogText("Don't Apply"), QMessageBox::DestructiveRole);
    box->setDefaultButton(apply);
    box->setEscapeButton(cancel);

    m_sheet = box;
    m_sheetTerminates = terminate;
    QPointer<ImageHostViewController> paneRef(pane);
    QPointer<QWidget> windowRef(window);
    QObject::connect(box, &QMessageBox::finished, box, [this, box, apply, dontApply, paneRef, windowRef] {
        const QAbstractButton *clicked = box->clickedButton();
        // Closing the box any other way (the window manager's close) stays.
        const SheetAnswer answer = clicked == apply ? Apply : clicked == dontApply ? DontApply : Cancel;
        sheetFinished(answer, paneRef, windowRef);
    });
    box->open();
    return true;
}

void ApplicationManager::sheetFinished(SheetAnswer answer, QPointer<ImageHostViewController> pane,
                                       QPointer<QWidget> window)
{
    const bool terminate = m_sheetTerminates;
    m_sheet = nullptr;
    m_sheetTerminates = false;
    switch (answer) {
    case Cancel:
        return;
    case Apply:
        if (pane)
            pane->applyImageHostChange();
        break;
    case DontApply:
        if (pane)
            pane->revertImageHostChange();
        break;
    }
    if (window)
        closeWithoutAsking(window);
    if (!terminate)
        return;
    // On a later turn, once the box has gone: the quit asks the guard again,
    // which by then has nothing to ask.
    postToMain([this] {
        if (m_terminateHandler)
            m_terminateHandler();
        else
            QCoreApplication::quit();
    });
}

void ApplicationManager::closeWithoutAsking(QWidget *window)
{
    if (!window)
        return;
    const bool wasClosing = m_closingWithoutAsking;
    m_closingWithoutAsking = true;
    window->close();
    m_closingWithoutAsking = wasClosing;
}

} // namespace lumo
