#pragma once

#include "platform/NotificationCenter.h"

#include <QObject>
#include <QString>

#include <memory>

class QWidget;

namespace lumo {

class PreferencesViewController;

// The preferences window, the program's only ordinary window. It is made the
// first time it is asked for and kept for the rest of the run: it remembers
// its geometry under "PreferencesWindow", asks the unapplied-changes guard
// before the user closes it, and closes when the program quits.
class PreferencesWindowController : public QObject
{
    Q_OBJECT
public:
    // Shows the window (made on first use) in front, on the tab with that
    // identifier ("General", "ImageHost") when one is given. False only when
    // the window cannot be made.
    static bool showPreferencesWindow(const QString &tabIdentifier = {});

    // The controller of this run; none before the window was first asked for.
    static PreferencesWindowController *sharedController();

    QWidget *window() const { return m_window.get(); }
    PreferencesViewController *contentViewController() const { return m_content; }

    void selectTabViewBy(const QString &identifier);
    // Closes the window on a later turn of the event loop, without asking the
    // guard: the observer of the program's will-terminate notification.
    void closeWindow();

    // The user-defaults key of the window's geometry.
    static inline const QString frameAutosaveName = QStringLiteral("PreferencesWindow");

    ~PreferencesWindowController() override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    PreferencesWindowController();
    void windowDidLoad();
    void saveFrame();

    std::unique_ptr<QWidget> m_window;
    PreferencesViewController *m_content = nullptr;
    NotificationCenter::Token m_willTerminateObserver = 0;
};

} // namespace lumo
