#pragma once

#include "app/LaunchRequest.h"
#include "platform/NotificationCenter.h"

#include <QList>
#include <QObject>
#include <QString>

#include <functional>

namespace lumo {

class SingleInstance;

// The tray application's delegate: its start-up, the launch steps, the
// links of the program's scheme and the other requests that later starts
// hand over, and the quit in two passes. main() makes the one instance.
// Main thread only.
class AppDelegate : public QObject
{
    Q_OBJECT

public:
    // Sets up logging and the analytics page; analytics starts 10 s later.
    explicit AppDelegate(QObject *parent = nullptr);
    ~AppDelegate() override;

    // The one delegate, or nullptr before main() has made it.
    static AppDelegate *instance();

    // The launch steps, in order: first-run guide, data migration, upload
    // records, links, Services, shared pasteboard, notification clicks. Then
    // the requests that arrived meanwhile are handled.
    void applicationDidFinishLaunching();
    bool hasFinishedLaunching() const { return m_launched; }

    // Where requests of later starts come from; its listening ends when the
    // clean-up begins, so that a later start becomes the next running copy.
    void setSingleInstance(SingleInstance *instance);
    // A request of this process's own command line or of a later start.
    void handleLaunchRequest(const LaunchRequest &request);
    // A link of the program's scheme.
    void handleURLSchemeEvent(const QString &link);

    // The quit that the Quit item asks for: the unapplied-changes guard may
    // cancel it; the first request runs the clean-up and ends the program
    // 2 s later; a request during those 2 s ends it at once.
    void requestTerminate();
    // The quit that the system asks for (SIGTERM, SIGINT, the end of the
    // session): the same two passes and clean-up, but no guard can keep the
    // program running.
    void terminateForSystem();
    bool willTerminate() const { return m_willTerminate; }

    // --- Hooks of the other parts of the program ---

    // Asked first by requestTerminate; true cancels this quit (the guard
    // calls requestTerminate() again when the user has decided).
    void setUnappliedChangesGuard(std::function<bool(bool terminate)> guard);
    // A later start without arguments.
    void setActivationHandler(std::function<void()> handler);
    // "lumo --upload-pending" from a later start.
    void setUploadPendingHandler(std::function<void()> handler);
    // What finally ends the process (default: leave the event loop with 0).
    void setTerminateFunction(std::function<void()> terminate);

private:
    enum class TerminateReply { Cancel, TerminateNow };
    TerminateReply applicationShouldTerminate(bool askGuard);
    void terminate(bool askGuard);
    void cleanUp();
    // The end of the second pass: what arrived during the wait is stored too.
    void finish();
    void initLog();
    void startGoogleAnalytics();

    bool m_willTerminate = false;
    bool m_cleanedUp = false;
    bool m_finished = false;
    bool m_launched = false;
    NotificationCenter &notificationCenter;
    SingleInstance *m_singleInstance = nullptr;
    QList<LaunchRequest> m_pendingRequests; // arrived before the launch steps ran
    std::function<bool(bool)> m_unappliedChangesGuard;
    std::function<void()> m_activationHandler;
    std::function<void()> m_uploadPendingHandler;
    std::function<void()> m_terminate;
};

} // namespace lumo
