#include "preferences/PreferencesWindowController.h"

#include "model/Constants.h"
#include "model/hosts/ImageNamed.h"
#include "model/settings/PreferenceManager.h"
#include "platform/MainQueue.h"
#include "platform/UserDefaults.h"
#include "preferences/ApplicationManager.h"
#include "preferences/PreferencesViewController.h"

#include <QApplication>
#include <QCloseEvent>
#include <QIcon>
#include <QVBoxLayout>
#include <QWidget>

namespace lumo {

namespace {

PreferencesWindowController *cachedController = nullptr; // filled once, never released

} // namespace

PreferencesWindowController::PreferencesWindowController()
    : m_window(std::make_unique<QWidget>())
{
    m_window->setObjectName(QStringLiteral("PreferencesWindow"));
    m_window->setAttribute(Qt::WA_QuitOnClose, false);
    m_window->setWindowIcon(iconNamed(appIconName));
    m_content = new PreferencesViewController(PreferenceManager::shared(), m_window.get());
    auto *layout = new QVBoxLayout(m_window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_content);
    windowDidLoad();
}

PreferencesWindowController::~PreferencesWindowController()
{
    NotificationCenter::defaultCenter().removeObserver(m_willTerminateObserver);
}

void PreferencesWindowController::windowDidLoad()
{
    m_window->installEventFilter(this);
    if (const auto frame = PreferenceManager::shared().userDefaults.data(frameAutosaveName))
        m_window->restoreGeometry(*frame);
    m_content->applySelectedTab();
    // Kept for the whole run: a window that was closed and shown again must
    // close at quit too, or what it holds would miss its last save.
    m_willTerminateObserver = NotificationCenter::defaultCenter().addObserver(
        NotificationAppWillTerminate(), [this](const Notification &) { closeWindow(); });
}

PreferencesWindowController *PreferencesWindowController::sharedController()
{
    return cachedController;
}

bool PreferencesWindowController::showPreferencesWindow(const QString &tabIdentifier)
{
    if (!cachedController)
        cachedController = new PreferencesWindowController;
    QWidget *window = cachedController->window();
    window->show();
    if (window->isMinimized())
        window->showNormal();
    if (!tabIdentifier.isEmpty())
        cachedController->selectTabViewBy(tabIdentifier);
    window->raise();
    window->activateWindow();
    return true;
}

void PreferencesWindowController::selectTabViewBy(const QString &identifier)
{
    if (!m_content) {
        qCritical("Failed to get tab view controller of preferences window.");
        return;
    }
    m_content->selectTabViewBy(identifier);
}

void PreferencesWindowController::closeWindow()
{
    postToMain([this] { ApplicationManager::shared().closeWithoutAsking(m_window.get()); });
}

void PreferencesWindowController::saveFrame()
{
    PreferenceManager::shared().userDefaults.set(frameAutosaveName, m_window->saveGeometry());
}

bool PreferencesWindowController::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_window.get()) {
        switch (event->type()) {
        case QEvent::Close:
            if (ApplicationManager::shared().deferCloseForUnappliedChanges(false)) {
                event->ignore();
                return true;
            }
            break;
        case QEvent::Hide:
            if (!event->spontaneous())
                saveFrame();
            break;
        default:
            break;
        }
    }
    return QObject::eventFilter(watched, event);
}

} // namespace lumo
