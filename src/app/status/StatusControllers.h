#pragma once

#include <QtGlobal>

#include <memory>

namespace lumo {

class AppDelegate;
class StatusItemController;
class StatusMenuController;

// The status menu and status item of the running program, made and connected
// to the delegate's hooks: a later start without arguments opens the drop
// window, "lumo --upload-pending" uploads the pending images, and the menu's
// Quit goes through the delegate's quit.
class StatusControllers
{
public:
    explicit StatusControllers(AppDelegate &delegate);
    ~StatusControllers();

    StatusMenuController &menu() { return *m_menu; }
    StatusItemController &item() { return *m_item; }

private:
    std::unique_ptr<StatusMenuController> m_menu;
    std::unique_ptr<StatusItemController> m_item;
    quint64 m_shortcutObserver = 0;
};

} // namespace lumo
