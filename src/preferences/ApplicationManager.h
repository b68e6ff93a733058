#pragma once

#include <QMessageBox>
#include <QPointer>

#include <functional>

class QWidget;

namespace lumo {

class ImageHostViewController;
class PreferencesViewController;

// The guard of unapplied host edits. Before the preferences window closes and
// before the program quits, it brings the Image Host tab to the front and asks
// in a window-modal box whether to apply the edits, drop them, or stay.
class ApplicationManager
{
public:
    // The one guard of the program; made on first use, never released.
    static ApplicationManager &shared();

    // Set when the preferences window's tabs and the image-host pane are made.
    QPointer<PreferencesViewController> preferencesViewController;
    QPointer<ImageHostViewController> imageHostViewController;

    // True when it has taken over: the caller must neither close the window
    // nor quit now; the box's answer closes the window (and, with terminate,
    // asks to quit again). False when there is nothing to ask.
    bool deferCloseForUnappliedChanges(bool terminate);

    // What the guard calls to quit again after "Apply" or "Don't Apply" on
    // the quit path: the program's single quit entry. Until one is set it
    // quits the application's event loop.
    void setTerminateHandler(std::function<void()> handler);

    // Closes the window without asking: for the box's own answers and for
    // the program's quit, which has asked already.
    void closeWithoutAsking(QWidget *window);

    // The open box, if any (tests press its buttons).
    QMessageBox *openSheet() const { return m_sheet; }

    // The box's answers, the return codes of its first, second and third button.
    enum SheetAnswer { Apply = 1000, Cancel = 1001, DontApply = 1002 };

private:
    ApplicationManager() = default;
    void sheetFinished(SheetAnswer answer, QPointer<ImageHostViewController> pane, QPointer<QWidget> window);

    std::function<void()> m_terminateHandler;
    bool m_closingWithoutAsking = false;
    QPointer<QMessageBox> m_sheet;
    bool m_sheetTerminates = false;
};

} // namespace lumo
