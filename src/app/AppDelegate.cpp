#include "app/AppDelegate.h"

#include "accounts/keyserver/SecretKeyHelper.h"
#include "app/AppSettings.h"
#include "app/SingleInstance.h"
#include "app/URLSchemeRoute.h"
#include "app/UploadRecordList.h"
#include "app/notifications/NotificationHelper.h"
#include "model/Constants.h"
#include "model/settings/CredentialStorage.h"
#include "model/settings/PreferenceManager.h"
#include "platform/Log.h"
#include "platform/Pasteboard.h"
#include "platform/UserDefaults.h"
#include "support/GA.h"
#include "support/Utilities.h"
#include "upload/services/InternalUploadService.h"
#include "upload/services/UploadService.h"
#include "upload/services/UploadServiceByPasteboard.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMimeData>
#include <QPointer>
#include <QUrl>

namespace lumo {

namespace {

AppDelegate *theDelegate = nullptr;

constexpr double analyticsStartDelay = 10.0;
constexpr double analyticsTimeInterval = 21600.0;
constexpr double terminateDelay = 2.0;

} // namespace

AppDelegate::AppDelegate(QObject *parent)
    : QObject(parent)
    , notificationCenter(NotificationCenter::defaultCenter())
{
    Q_ASSERT_X(!theDelegate, "AppDelegate", "one delegate per process");
    theDelegate = this;
    m_terminate = [] { QCoreApplication::exit(0); };
    initLog();
    startGoogleAnalytics();

    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        // The session manager asks for the data before the session ends; the
        // clean-up itself follows when it ends the program (through quit()).
        connect(app, &QGuiApplication::commitDataRequest, this, [this](QSessionManager &) {
            UploadRecordList::shared().save();
            sharedPreferenceManager().userDefaults.synchronize();
        });
    }
    if (auto *app = QCoreApplication::instance()) {
        // Whatever ends the event loop (the second pass, the session's end)
        // leaves the settings as a quit through the menu does.
        connect(app, &QCoreApplication::aboutToQuit, this, [this] {
            if (!m_cleanedUp) {
                m_willTerminate = true;
                cleanUp();
            }
            finish();
        });
    }
}

AppDelegate::~AppDelegate()
{
    if (theDelegate == this)
        theDelegate = nullptr;
}

AppDelegate *AppDelegate::instance()
{
    return theDelegate;
}

void AppDelegate::initLog()
{
    log::install();
}

void AppDelegate::startGoogleAnalytics()
{
    GA::setPageAddress(AppSettings::analyticsPageURL());
    Utilities::delay(analyticsStartDelay, [] {
        GA::setTimeInterval(analyticsTimeInterval);
        GA::sendEvent(QStringLiteral("app"), QStringLiteral("start"), Utilities::getAppVersion());
        GA::setUserIdKey(sharedPreferenceManager().userUUID);
    });
}

void AppDelegate::applicationDidFinishLaunching()
{
    if (m_launched)
        return;
    PreferenceManager &preferences = sharedPreferenceManager();
    // 1. The first-run guide, until one orderly quit has happened.
    if (!preferences.userDefaults.boolean(preferences.initializedKey).value_or(false))
        notificationCenter.post(NotificationShowPromptPopover(), this);
    // 2. The migration asks the key server through the hooks.
    SecretKeyHelper::installHooks();
    preferences.migrateDataVersion();
    // 3.
    UploadRecordList::shared().load();
    // 4. and 5. Links and "Open With" requests reach the program through the
    // single-instance socket (handleLaunchRequest); nothing to register.
    // 6.
    UploadServiceByPasteboard::sharedInstance().startObserving();
    // 7.
    OSXNotification().setClickHandler(
        [](const UserNotification &notification) { OSXNotification().activateNotification(notification); });

    m_launched = true;
    const QList<LaunchRequest> pending = std::exchange(m_pendingRequests, {});
    for (const LaunchRequest &request : pending)
        handleLaunchRequest(request);
}

void AppDelegate::setSingleInstance(SingleInstance *instance)
{
    if (m_singleInstance)
        disconnect(m_singleInstance, nullptr, this, nullptr);
    m_singleInstance = instance;
    if (instance)
        connect(instance, &SingleInstance::requestReceived, this, &AppDelegate::handleLaunchRequest);
}

void AppDelegate::handleLaunchRequest(const LaunchRequest &request)
{
    if (!m_launched) {
        m_pendingRequests << request;
        return;
    }
    if (m_willTerminate)
        return; // the clean-up has begun: nothing new starts
    switch (request.kind) {
    case LaunchRequest::Kind::Activate:
        if (m_activationHandler)
            m_activationHandler();
        break;
    case LaunchRequest::Kind::UploadPending:
        if (m_uploadPendingHandler)
            m_uploadPendingHandler();
        break;
    case LaunchRequest::Kind::Url:
        for (const QString &link : request.values)
            handleURLSchemeEvent(link);
        break;
    case LaunchRequest::Kind::Files: {
        QList<QUrl> urls;
        for (const QString &path : request.values)
            urls << QUrl::fromLocalFile(path);
        QMimeData data;
        data.setUrls(urls);
        InternalUploadService::sharedInstance().uploadImageFiles(pasteboard::itemsOf(&data), QString(), nullptr);
        break;
    }
    }
}

void AppDelegate::handleURLSchemeEvent(const QString &link)
{
    const URLSchemeRoute route = URLSchemeRoute::of(link);
    switch (route.action) {
    case URLSchemeRoute::Action::None:
        return;
    case URLSchemeRoute::Action::Upload:
        urlSchemeUploadService().upload(route.filePath, route.callback);
        return;
    case URLSchemeRoute::Action::FlickrAuthorization:
        notificationCenter.post(NotificationFlickrAuthorization(), QUrl(link));
        return;
    case URLSchemeRoute::Action::ImgurAuthorization:
        notificationCenter.post(NotificationImgurAuthorization(), QUrl(link));
        return;
    }
}

void AppDelegate::requestTerminate()
{
    terminate(true);
}

void AppDelegate::terminateForSystem()
{
    terminate(false);
}

void AppDelegate::terminate(bool askGuard)
{
    if (m_finished)
        return;
    if (applicationShouldTerminate(askGuard) == TerminateReply::TerminateNow) {
        finish();
        m_terminate();
    }
}

AppDelegate::TerminateReply AppDelegate::applicationShouldTerminate(bool askGuard)
{
    if (askGuard && m_unappliedChangesGuard && m_unappliedChangesGuard(true))
        return TerminateReply::Cancel;
    if (m_willTerminate)
        return TerminateReply::TerminateNow;
    m_willTerminate = true;
    cleanUp();
    QPointer<AppDelegate> self(this);
    Utilities::delay(terminateDelay, [self, askGuard] {
        if (self)
            self->terminate(askGuard);
    });
    return TerminateReply::Cancel;
}

void AppDelegate::cleanUp()
{
    if (m_cleanedUp)
        return;
    m_cleanedUp = true;
    // A start from now on waits for this copy to end and then runs on its own.
    if (m_singleInstance)
        m_singleInstance->stopListening();

    GA::sendEvent(QStringLiteral("app"), QStringLiteral("quit"), Utilities::getAppVersion());
    notificationCenter.post(NotificationAppWillTerminate(), this);
    OSXNotification().close();
    PreferenceManager &preferences = sharedPreferenceManager();
    preferences.userDefaults.set(preferences.initializedKey, true);
    preferences.setSecretKey(SecretKeyHelper::currentSecretKey());
    UploadRecordList::shared().save();
    preferences.userDefaults.synchronize();
    log::close();
    GA::close();
    UploadServiceByPasteboard::sharedInstance().stopObserving();
}

void AppDelegate::finish()
{
    if (m_finished)
        return;
    m_finished = true;
    // Uploads that ended during the two-second wait added their records.
    UploadRecordList::shared().save();
    sharedPreferenceManager().userDefaults.synchronize();
    // Secrets stored while the keyring was locked are still being written
    // (the unlock prompt may be open); they get a while, not for ever.
    if (!credentials::waitForBackgroundWork(10000))
        qWarning("Quitting before the keyring took every credential; the ones it did not take are lost");
}

void AppDelegate::setUnappliedChangesGuard(std::function<bool(bool terminate)> guard)
{
    m_unappliedChangesGuard = std::move(guard);
}

void AppDelegate::setActivationHandler(std::function<void()> handler)
{
    m_activationHandler = std::move(handler);
}

void AppDelegate::setUploadPendingHandler(std::function<void()> handler)
{
    m_uploadPendingHandler = std::move(handler);
}

void AppDelegate::setTerminateFunction(std::function<void()> terminate)
{
    m_terminate = std::move(terminate);
}

} // namespace lumo
