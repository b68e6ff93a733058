#include "app/AppDelegate.h"
#include "app/LaunchRequest.h"
#include "app/SingleInstance.h"
#include "app/TerminationSignals.h"
#include "app/notifications/NotificationHelper.h"
#include "app/status/StatusControllers.h"
#include "app/status/StatusItemController.h"
#include "model/Constants.h"
#include "platform/AppConfig.h"
#include "preferences/ApplicationManager.h"
#include "preferences/PreferencesWindowController.h"

#include <QApplication>
#include <QDir>

#include <cstdio>
#include <memory>

namespace {

// How long a start waits for a running copy that is starting or ending.
constexpr int claimTimeoutMs = 20000;

int printUsage(FILE *stream, int status)
{
    std::fputs(qPrintable(lumo::LaunchRequest::usage()), stream);
    return status;
}

} // namespace

int main(int argc, char *argv[])
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    if (arguments == QStringList {QStringLiteral("--help")} || arguments == QStringList {QStringLiteral("-h")})
        return printUsage(stdout, 0);
    if (arguments == QStringList {QStringLiteral("--version")}) {
        std::printf("Lumo %s\n", LUMO_VERSION);
        return 0;
    }
    QString error;
    const std::optional<lumo::LaunchRequest> request
        = lumo::LaunchRequest::fromArguments(arguments, QDir::currentPath(), &error);
    if (!request) {
        std::fprintf(stderr, "lumo: %s\n", qPrintable(error));
        return printUsage(stderr, 2);
    }

    // Deciding which copy runs needs no display: a later start hands its
    // request over and ends without ever touching the settings or the desktop.
    auto singleInstance = std::make_unique<lumo::SingleInstance>(lumo::SingleInstance::defaultDirectory(),
                                                                 lumo::AppConfig::bundleIdentifier());
    switch (singleInstance->claim(*request, claimTimeoutMs, &error)) {
    case lumo::SingleInstance::Claim::Forwarded:
        return 0;
    case lumo::SingleInstance::Claim::Failed:
        std::fprintf(stderr, "lumo: %s\n", qPrintable(error));
        return 1;
    case lumo::SingleInstance::Claim::Running:
        break;
    }

    lumo::StatusItemController::preferX11WhenAvailable();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Lumo"));
    QApplication::setApplicationVersion(QStringLiteral(LUMO_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("lumo"));
    QApplication::setQuitOnLastWindowClosed(false);

    lumo::AppDelegate delegate;
    delegate.setSingleInstance(singleInstance.get());
    if (!singleInstance->listen(&error))
        qWarning("Later starts of Lumo cannot reach this one: %s", qPrintable(error));

    lumo::TerminationSignals signals;
    QObject::connect(&signals, &lumo::TerminationSignals::terminationRequested, &delegate,
                     &lumo::AppDelegate::terminateForSystem);

    // The status item and menu controllers are made here, before the launch
    // steps, so that they see the first-run notification.
    lumo::StatusControllers statusControllers(delegate);
    // Unapplied host edits are asked about before a quit; after the answer the
    // guard quits again through the same entry.
    delegate.setUnappliedChangesGuard(
        [](bool terminate) { return lumo::ApplicationManager::shared().deferCloseForUnappliedChanges(terminate); });
    lumo::ApplicationManager::shared().setTerminateHandler([&delegate] { delegate.requestTerminate(); });
    lumo::OSXNotification().setOpenImageHostPreferencesHandler(
        [] { lumo::PreferencesWindowController::showPreferencesWindow(rawValue(lumo::TabViewIdentifier::ImageHost)); });

    // The launch steps run on the first turn of the event loop, then this
    // start's own request, as if a later start had handed it over.
    QMetaObject::invokeMethod(
        &delegate,
        [&delegate, request = *request] {
            delegate.applicationDidFinishLaunching();
            if (request.kind != lumo::LaunchRequest::Kind::Activate)
                delegate.handleLaunchRequest(request);
        },
        Qt::QueuedConnection);
    const int status = app.exec();
    delegate.setSingleInstance(nullptr);
    singleInstance.reset(); // releases the lock only after the settings are written
    return status;
}
