#include "app/status/StatusControllers.h"

#include "app/AppDelegate.h"
#include "app/prompts/CheckUpdateWindowController.h"
#include "app/prompts/PromptPopoverViewController.h"
#include "app/status/GlobalShortcutBinder.h"
#include "app/status/StatusItemController.h"
#include "app/status/StatusMenuController.h"
#include "model/Constants.h"
#include "model/settings/ShortcutHelper.h"
#include "platform/NotificationCenter.h"
#include "preferences/PreferencesWindowController.h"

#include <QPointer>

namespace lumo {

StatusControllers::StatusControllers(AppDelegate &delegate)
    : m_menu(std::make_unique<StatusMenuController>())
    , m_item(std::make_unique<StatusItemController>(*m_menu))
{
    StatusMenuController::Hooks hooks;
    QPointer<AppDelegate> app(&delegate);
    hooks.quit = [app] {
        if (app)
            app->requestTerminate();
    };
    hooks.showDropWindow = [item = m_item.get()] { item->showDropWindow(); };
    hooks.checkUpdate = [] { CheckUpdateWindowController::checkUpdate(true); };
    hooks.showPreferences = [](const QString &tab) { PreferencesWindowController::showPreferencesWindow(tab); };
    m_menu->setHooks(hooks);
    m_item->setPromptPopoverShower([](const QRect &anchor) {
        auto *guide = new PromptPopoverViewController;
        guide->showPopover(anchor);
    });
    m_menu->awakeFromNib();
    m_item->awakeFromNib();

    delegate.setActivationHandler([item = m_item.get()] { item->showDropWindow(); });
    delegate.setUploadPendingHandler([menu = m_menu.get()] { menu->uploadPendingImagesByShortcut(); });
    // A shortcut recorded in the general pane is grabbed at once.
    m_shortcutObserver = NotificationCenter::defaultCenter().addObserver(
        NotificationUploadPendingShortcutChanged(),
        [](const Notification &) { GlobalShortcutBinder::shared().rebind(uploadPendingShortcutKey); });
}

StatusControllers::~StatusControllers()
{
    NotificationCenter::defaultCenter().removeObserver(m_shortcutObserver);
    m_item.reset();
    m_menu.reset();
}

} // namespace lumo
