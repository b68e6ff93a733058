#include "app/status/StatusMenuController.h"

#include "app/AppSettings.h"
#include "app/UploadRecordList.h"
#include "app/notifications/NotificationHelper.h"
#include "app/status/FileHelper.h"
#include "app/status/GlobalShortcutBinder.h"
#include "app/status/StatusIconHelper.h"
#include "app/status/StatusSettings.h"
#include "app/status/ThumbnailMenuStyle.h"
#include "model/Constants.h"
#include "model/hosts/ImageNamed.h"
#include "model/items/ImageEncoding.h"
#include "model/items/ImageLinkType.h"
#include "model/settings/AppCheckState.h"
#include "model/settings/PreferenceManager.h"
#include "model/settings/ShortcutHelper.h"
#include "platform/AppConfig.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "platform/Pasteboard.h"
#include "platform/UserDefaults.h"
#include "support/GA.h"
#include "support/Utilities.h"
#include "upload/ProgressSimulator.h"
#include "upload/services/UploaderHelper.h"

#include <QAction>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMenu>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>

namespace lumo {

// The images of one drop, reported together once the last of them has finished.
struct StatusMenuController::Batch
{
    int uploaded = 0;
    int failed = 0;
    QString links; // each followed by a line break
    int unfinished = 0;
    bool closed = false; // all of its images have arrived
};

// The delegate that the uploaders own; the controller may go first.
class StatusMenuController::Forwarder : public UploadDelegate
{
public:
    explicit Forwarder(StatusMenuController *controller)
        : m_controller(controller)
    {
    }
    void uploading(double progress) override
    {
        if (m_controller)
            m_controller->uploading(progress);
    }
    void uploaded(const QString &title, const QString &url) override
    {
        if (m_controller)
            m_controller->uploaded(title, url);
    }
    void uploadFailed(const ErrorValue &error) override
    {
        if (m_controller)
            m_controller->uploadFailed(error);
    }

private:
    QPointer<StatusMenuController> m_controller;
};

namespace {

const QList<const ErrorValue *> &hostConfigurationErrors()
{
    static const QList<const ErrorValue *> errors {
        &UploadError::qiniuInvalidToken(),        &UploadError::qiniuBucketNotExist(),
        &UploadError::upYunAuthorizationFailed(), &UploadError::upYunBucketNotExist(),
        &UploadError::upYunOperatorNotExist(),    &UploadError::upYunOperatorNeedsPermission(),
        &UploadError::aliOSSNoPermission(),       &UploadError::aliOSSInvalidAccessKey(),
        &UploadError::aliOSSBucketNotExist(),     &UploadError::imgurInvalidToken(),
        &UploadError::flickrInvalidToken(),       &UploadError::s3NoPermission(),
        &UploadError::s3InvalidAccessKey(),
    };
    return errors;
}

bool isHostConfigurationError(const ErrorValue &error)
{
    return std::any_of(hostConfigurationErrors().cbegin(), hostConfigurationErrors().cend(),
                       [&](const ErrorValue *known) { return *known == error; });
}

// Only web links leave the menu: another scheme in a stored history entry
// (file:, javascript:, a custom handler) is neither opened nor copied.
bool isWebLink(const QString &link)
{
    return Utilities::isValidHttpURL(ImageLinkType::formatHttpLink(link, true));
}

int indexOfEqual(const QList<ImageHelperPtr> &images, const ImageHelper &image)
{
    for (int i = 0; i < images.size(); ++i)
        if (images[i] && images[i]->equal(image))
            return i;
    return -1;
}

bool realClipboardWrite(const QString &text)
{
    auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    if (!app)
        return false;
    QClipboard *clipboard = QGuiApplication::clipboard();
    // Setting replaces every format the clipboard held; clearing first would
    // only announce an empty clipboard to every watcher.
    clipboard->setText(text);
    // Read back: on X11 the write fails quietly when the selection cannot be owned.
    return clipboard->text() == text;
}

QString clipboardText()
{
    auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    if (!app)
        return {};
    return QGuiApplication::clipboard()->text();
}

QIcon thumbnailIcon(const QImage &thumbnail, int size)
{
    if (thumbnail.isNull())
        return {};
    const int longer = std::max(thumbnail.width(), thumbnail.height());
    const int side = std::min(size, longer);
    // Never enlarged: a small image keeps its own size inside the square.
    const QImage fitted = resize(thumbnail, ImageResizeType::sizeToFit, side, side);
    return QIcon(QPixmap::fromImage(fitted.isNull() ? thumbnail : fitted));
}

} // namespace

StatusMenuController::StatusMenuController(UploaderHelper &uploadHelper, QObject *parent)
    : QObject(parent)
    , m_uploadHelper(uploadHelper)
    , m_preferences(sharedPreferenceManager())
    , notificationCenter(NotificationCenter::defaultCenter())
    , m_delegate(std::make_shared<Forwarder>(this))
{
    uploadingImage = std::make_shared<ImageHelper>();
    uploadedImages = m_preferences.uploadedImages();
    while (uploadedImages.size() > maxUploadedImages)
        uploadedImages.removeLast();
    buildMenu();
}

StatusMenuController::StatusMenuController(QObject *parent)
    : StatusMenuController(sharedUploaderHelper(), parent)
{
}

StatusMenuController::~StatusMenuController()
{
    for (NotificationCenter::Token token : std::as_const(m_observers))
        notificationCenter.removeObserver(token);
    QObject::disconnect(m_clipboardConnection);
    delete statusMenu;
}

void StatusMenuController::setHooks(Hooks hooks)
{
    m_hooks = std::move(hooks);
}

void StatusMenuController::buildMenu()
{
    statusMenu = new QMenu;
    statusMenu->setStyle(new ThumbnailMenuStyle(160));
    statusMenu->style()->setParent(statusMenu);

    promptMenuItem = statusMenu->addAction(tr("Drop images on the Lumo window or copy one, then upload it here"));
    promptMenuItem->setEnabled(false);
    shortcutProblemMenuItem = statusMenu->addAction(QString());
    shortcutProblemMenuItem->setEnabled(false);
    shortcutProblemMenuItem->setVisible(false);
    statusMenu->addSeparator();
    pendingMenuItem = statusMenu->addAction(tr("Pending"));
    pendingMenuItem->setEnabled(false);
    uploadingMenuItem = statusMenu->addAction(tr("Uploading"));
    uploadingMenuItem->setEnabled(false);
    uploadedMenuItem = statusMenu->addAction(tr("Uploaded"));
    uploadedMenuItem->setEnabled(false);
    moreUploadedMenu = new QMenu(tr("More Uploaded"), statusMenu);
    moreUploadedMenu->setStyle(new ThumbnailMenuStyle(120));
    moreUploadedMenu->style()->setParent(moreUploadedMenu);
    moreUploadedMenuItem = statusMenu->addMenu(moreUploadedMenu);
    statusMenu->addSeparator();

    imageHostsMenu = new QMenu(tr("Image Host"), statusMenu);
    imageHostsMenuItem = statusMenu->addMenu(imageHostsMenu);
    markdownMenuItem = statusMenu->addAction(tr("Copy Links as Markdown"));
    markdownMenuItem->setCheckable(true);
    connect(markdownMenuItem, &QAction::triggered, this, [this] { markdownMenuItemClicked(); });
    dropWindowMenuItem = statusMenu->addAction(tr("Drop Window"));
    connect(dropWindowMenuItem, &QAction::triggered, this, [this] {
        if (m_hooks.showDropWindow)
            m_hooks.showDropWindow();
    });
    statusMenu->addSeparator();

    preferencesMenuItem = statusMenu->addAction(tr("Preferences..."), this, [this] { showPreferences(); });
    tutorialMenuItem = statusMenu->addAction(tr("Tutorial"), this, [this] { showTutorial(); });
    feedbackMenuItem = statusMenu->addAction(tr("Feedback"), this, [this] { feedback(); });
    feedbackByEmailMenuItem = statusMenu->addAction(tr("Feedback by E-mail..."), this, [this] { feedbackByEmail(); });
    rateMenuItem = statusMenu->addAction(tr("Rate Lumo"), this, [this] { rate(); });
    tessavoMenuItem = statusMenu->addAction(tr("Tessavo"), this, [this] { openTessavo(); });
    checkUpdateMenuItem = statusMenu->addAction(tr("Check for Updates..."), this, [this] { checkUpdate(); });
    statusMenu->addSeparator();
    clearHistoryMenuItem = statusMenu->addAction(tr("Clear History"), this, [this] { clearHistory(); });
    quitMenuItem = statusMenu->addAction(tr("Quit Lumo"), this, [this] { quit(); });

    // Items whose page is not configured would open nothing.
    tutorialMenuItem->setVisible(!AppSettings::tutorialPageURL().isEmpty());
    rateMenuItem->setVisible(!AppSettings::appStorePageURL().isEmpty());
    tessavoMenuItem->setVisible(!status::siblingProductPageURL().isEmpty());
}

void StatusMenuController::awakeFromNib()
{
    if (m_awake)
        return;
    m_awake = true;

    // A key that another program holds cannot be ours. The menu says so, where
    // a user looks when the shortcut does nothing; a notification would pop
    // up at every start while the other program runs.
    GlobalShortcutBinder::shared().setGrabStateHandler([self = QPointer(this)](bool grabbed, const QString &shortcut) {
        if (!self)
            return;
        self->shortcutProblemMenuItem->setText(
            tr("Another program uses %1: choose another upload shortcut in Preferences").arg(shortcut));
        self->shortcutProblemMenuItem->setVisible(!grabbed);
    });
    GlobalShortcutBinder::shared().bindShortcut(uploadPendingShortcutKey, [self = QPointer(this)] {
        if (self)
            self->uploadPendingImagesByShortcut();
    });
    checkUpdateMenuItem->setVisible(false);
    updateImageHostsMenuItems();
    updatePendingMenuItems();
    updateUploadingMenuItems();
    updateUploadedMenuItems();
    updateImageLinkFormatMenuItem();

    const bool initialized = m_preferences.userDefaults.boolean(m_preferences.initializedKey).value_or(false);
    promptMenuItem->setVisible(!initialized);
    if (!initialized) {
        pendingMenuItem->setText(pendingMenuItem->text() + tr(" (Click to upload)"));
        uploadedMenuItem->setText(uploadedMenuItem->text() + tr(" (Click to copy link)"));
    }

    m_observers << notificationCenter.addObserver(NotificationImageHostsChanged(),
                                                  [this](const Notification &) { updateImageHostsMenuItems(); });
    m_observers << notificationCenter.addObserver(NotificationUploadImageFiles(),
                                                  [this](const Notification &n) { uploadImageFiles(n); });
    m_observers << notificationCenter.addObserver(NotificationAppWillTerminate(),
                                                  [this](const Notification &) { appWillTerminate(); });

    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        m_clipboardConnection
            = connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this, [this] { observePasteboard(); });
}

// --- Lists ---

int StatusMenuController::getMenuItemIndex(QAction *item) const
{
    return int(statusMenu->actions().indexOf(item));
}

QString StatusMenuController::getNextCharacter(const QString &key)
{
    const QByteArray bytes = key.toUtf8();
    if (bytes.isEmpty())
        return {};
    const int next = static_cast<unsigned char>(bytes[0]) + 1;
    // DEL (0x7F) and everything past it is no key a user can press.
    if (next > 0x7E)
        return {};
    return QString(QChar(next));
}

QStringList StatusMenuController::keyEquivalents(const QString &first, int count, const QStringList &taken)
{
    // Menu keys ignore case: "a" and "A" are one key, so upper and lower case
    // letters count as the same.
    QStringList used;
    for (const QString &key : taken)
        used << key.toUpper();
    QStringList keys;
    QString key = first;
    for (int i = 0; i < count; ++i) {
        while (!key.isEmpty() && (used.contains(key.toUpper()) || key.at(0).unicode() < 0x21))
            key = getNextCharacter(key);
        keys << key;
        if (!key.isEmpty()) {
            used << key.toUpper();
            key = getNextCharacter(key);
        }
    }
    return keys;
}

void StatusMenuController::rebuildImageMenuItems(QList<QAction *> &items, const QList<ImageHelperPtr> &images,
                                                 QMenu *menu, int startIndex,
                                                 void (StatusMenuController::*action)(QAction *),
                                                 const QStringList &keys, int thumbnailSize, QAction *header)
{
    while (items.size() > images.size()) {
        QAction *last = items.takeLast();
        menu->removeAction(last);
        delete last;
    }
    while (items.size() < images.size()) {
        auto *item = new QAction(menu);
        const QList<QAction *> actions = menu->actions();
        QAction *before = startIndex < actions.size() ? actions[startIndex] : nullptr;
        menu->insertAction(before, item);
        connect(item, &QAction::triggered, this, [this, item, action] { (this->*action)(item); });
        items.prepend(item);
    }
    for (int i = 0; i < images.size(); ++i) {
        QAction *item = items[i];
        const ImageHelperPtr &image = images[i];
        item->setText(QString());
        item->setIcon(thumbnailIcon(image->thumbnail, thumbnailSize));
        const QString key = i < keys.size() ? keys[i] : QString();
        item->setShortcut(key.isEmpty() ? QKeySequence() : QKeySequence(key));
        // The bare key works only while the menu is open.
        item->setShortcutContext(Qt::WidgetShortcut);
    }
    if (header)
        header->setVisible(!items.isEmpty());
}

namespace {
// The image that a list item shows, found through the list that built it.
ImageHelperPtr imageOf(QAction *item, const QList<QAction *> &items, const QList<ImageHelperPtr> &images,
                       int offset = 0)
{
    if (!item)
        return nullptr;
    const qsizetype index = items.indexOf(item);
    if (index < 0 || index + offset >= images.size())
        return nullptr;
    return images[index + offset];
}
} // namespace

void StatusMenuController::updatePendingMenuItems()
{
    // The uploaded list's keys stay free, so no key ever selects two items.
    const QStringList uploadedKeys = keyEquivalents(QStringLiteral("a"), uploadedImagesInMenu);
    rebuildImageMenuItems(pendingMenuItems, pendingImages, statusMenu, getMenuItemIndex(pendingMenuItem) + 1,
                          &StatusMenuController::onPendingMenuItemClicked,
                          keyEquivalents(QStringLiteral("1"), int(pendingImages.size()), uploadedKeys), 160,
                          pendingMenuItem);
}

void StatusMenuController::updateUploadingMenuItems()
{
    rebuildImageMenuItems(uploadingMenuItems, uploadingImages, statusMenu, getMenuItemIndex(uploadingMenuItem) + 1,
                          &StatusMenuController::onUploadingMenuItemClicked, {}, 160, uploadingMenuItem);
}

void StatusMenuController::updateUploadedMenuItems()
{
    const QList<ImageHelperPtr> first = uploadedImages.mid(0, uploadedImagesInMenu);
    rebuildImageMenuItems(uploadedMenuItems, first, statusMenu, getMenuItemIndex(uploadedMenuItem) + 1,
                          &StatusMenuController::onUploadedMenuItemClicked,
                          keyEquivalents(QStringLiteral("a"), int(first.size())), 160, uploadedMenuItem);
    if (uploadedImages.size() > uploadedImagesInMenu)
        rebuildImageMenuItems(moreUploadedMenuItems, uploadedImages.mid(uploadedImagesInMenu), moreUploadedMenu, 0,
                              &StatusMenuController::onUploadedMenuItemClicked, {}, 120, nullptr);
    else if (uploadedImages.isEmpty())
        // The history was cleared: the submenu's items show nothing any more.
        rebuildImageMenuItems(moreUploadedMenuItems, {}, moreUploadedMenu, 0,
                              &StatusMenuController::onUploadedMenuItemClicked, {}, 120, nullptr);
    moreUploadedMenuItem->setVisible(uploadedImages.size() > uploadedImagesInMenu);
}

void StatusMenuController::updateImageHostsMenuItems()
{
    imageHostsMenu->clear();
    const ImageHostList hosts = m_preferences.imageHosts();
    const QString selectedId = m_preferences.selectedImageHostId();
    bool matched = false;
    for (const ImageHostPtr &host : hosts) {
        QAction *item = imageHostsMenu->addAction(host->logo.isNull() ? QIcon() : QIcon(QPixmap::fromImage(host->logo)),
                                                  host->title);
        item->setCheckable(true);
        const bool selected = !matched && host->id == selectedId;
        matched = matched || selected;
        item->setChecked(selected);
        item->setData(host->id);
        connect(item, &QAction::triggered, this, [this, item] { onImageHostMenuItemClicked(item); });
    }
    if (!matched && !hosts.isEmpty())
        m_preferences.setSelectedImageHostId(hosts.first()->id);
    imageHostsMenuItem->setVisible(imageHostsMenu->actions().size() >= 2);
}

void StatusMenuController::updateImageLinkFormatMenuItem()
{
    markdownMenuItem->setChecked(m_preferences.imageLinkType()->type == ImageLinkType::imageLinkTypeMarkdown()->type);
}

// --- Clicks ---

void StatusMenuController::onImageHostMenuItemClicked(QAction *item)
{
    if (!item)
        return;
    const QString id = item->data().toString();
    ImageHostPtr host;
    for (const ImageHostPtr &candidate : m_preferences.imageHosts())
        if (candidate->id == id) {
            host = candidate;
            break;
        }
    if (!host) {
        updateImageHostsMenuItems();
        return;
    }
    if (host->id == m_preferences.selectedImageHostId()) {
        // A click on the selected host would otherwise clear its check mark.
        item->setChecked(true);
        return;
    }
    m_preferences.setSelectedImageHostId(host->id);
    updateImageHostsMenuItems();
    notificationCenter.post(NotificationSelectedImageHostChanged(), this);
}

void StatusMenuController::onPendingMenuItemClicked(QAction *item)
{
    if (ImageHelperPtr image = imageOf(item, pendingMenuItems, pendingImages)) {
        const int index = indexOfEqual(pendingImages, *image);
        if (index >= 0)
            pendingImages.removeAt(index);
        uploadingImages << image;
        updatePendingMenuItems();
        updateUploadingMenuItems();
        uploadImages();
    }
    GA::sendEvent(QStringLiteral("menu"), QStringLiteral("image"), QStringLiteral("pending"));
}

void StatusMenuController::onUploadingMenuItemClicked(QAction *)
{
    GA::sendEvent(QStringLiteral("menu"), QStringLiteral("image"), QStringLiteral("uploading"));
}

void StatusMenuController::onUploadedMenuItemClicked(QAction *item)
{
    ImageHelperPtr image = imageOf(item, uploadedMenuItems, uploadedImages);
    if (!image)
        image = imageOf(item, moreUploadedMenuItems, uploadedImages, uploadedImagesInMenu);
    if (image && image->imageURL && isWebLink(*image->imageURL)) {
        const auto link = ImageLinkType::convertImageLink(image->imageURL, *m_preferences.imageLinkType());
        if (link && writeClipboard(*link))
            OSXNotification().deliverNotification(tr("Image Link Copied"), *link, std::nullopt, {},
                                                  {{QStringLiteral("NotificationName"), NotificationOpenURL()},
                                                   {QStringLiteral("URL"), *image->imageURL}});
    }
    GA::sendEvent(QStringLiteral("menu"), QStringLiteral("image"), QStringLiteral("uploaded"));
}

bool StatusMenuController::consistsOfLinks(const QString &text)
{
    static const QRegularExpression plain(QStringLiteral("^https?://\\S+$"), QRegularExpression::CaseInsensitiveOption);
    int links = 0;
    for (const QString &raw : text.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.isEmpty())
            continue;
        if (plain.match(line).hasMatch()) {
            ++links;
            continue;
        }
        const auto inner = ImageLinkType::extractHttpFromMarkdown(line);
        if (inner && plain.match(*inner).hasMatch() && ImageLinkType::convertHttpToMarkdown(*inner) == line) {
            ++links;
            continue;
        }
        return false;
    }
    return links > 0;
}

void StatusMenuController::markdownMenuItemClicked()
{
    const bool toMarkdown = m_preferences.imageLinkType()->type == ImageLinkType::imageLinkTypeNormal()->type;
    const ImageLinkTypePtr type
        = toMarkdown ? ImageLinkType::imageLinkTypeMarkdown() : ImageLinkType::imageLinkTypeNormal();
    m_preferences.setImageLinkType(type);
    updateImageLinkFormatMenuItem();

    std::optional<QString> written;
    const QString text = clipboardText();
    // Only a clipboard of links is rewritten: a paragraph that merely
    // contains a link is the user's text, not ours.
    if (consistsOfLinks(text)) {
        QStringList lines;
        for (const QString &line : text.split(QLatin1Char('\n')))
            if (!line.trimmed().isEmpty())
                lines << line.trimmed();
        const auto converted = ImageLinkType::convertImageLinks(lines.join(QLatin1Char('\n')), *type);
        if (converted && !converted->isEmpty() && writeClipboard(*converted))
            written = converted;
    }

    const bool initialized = m_preferences.userDefaults.boolean(m_preferences.initializedKey).value_or(false);
    if (!initialized || m_preferences.needToPromptWhenChangeImageLink) {
        const QString example = QStringLiteral("https://%1/pic.jpg").arg(status::linkExampleHost());
        const QString sample = toMarkdown ? *ImageLinkType::convertHttpToMarkdown(example) : example;
        OSXNotification().deliverNotification(
            tr("Image Link Format: %1").arg(toMarkdown ? tr("Markdown") : tr("Normal")), tr("e.g., ") + sample,
            std::nullopt, {}, {}, NotificationHelper::alertNotificationAliveTime);
    } else if (written) {
        OSXNotification().deliverNotification(tr("Image Link Copied"), *written);
    }
}

void StatusMenuController::clearHistory()
{
    pendingImages.clear();
    uploadedImages.clear();
    updatePendingMenuItems();
    updateUploadedMenuItems();
    m_preferences.setUploadedImages(uploadedImages);
}

void StatusMenuController::showPreferences()
{
    if (m_hooks.showPreferences)
        m_hooks.showPreferences(QString());
    GA::sendEvent(QStringLiteral("menu"), QStringLiteral("click"), QStringLiteral("preferences"));
}

void StatusMenuController::openTessavo()
{
    const QString page = status::siblingProductPageURL();
    if (!page.isEmpty())
        Utilities::openURL(page);
}

void StatusMenuController::showTutorial()
{
    const QString page = AppSettings::tutorialPageURL();
    if (!page.isEmpty())
        Utilities::openURL(page);
    GA::sendEvent(QStringLiteral("menu"), QStringLiteral("click"), QStringLiteral("tutorial"));
}

void StatusMenuController::feedback()
{
    const QUrl url(feedbackPageURL());
    if (!url.isValid() || url.scheme().isEmpty())
        return;
    Utilities::openURL(url.toString());
    GA::sendEvent(QStringLiteral("menu"), QStringLiteral("click"), QStringLiteral("feedback"));
}

void StatusMenuController::feedbackByEmail()
{
    // The log goes along as an attachment: a snapshot, so that lines written
    // while the mail is being written do not change what is sent.
    const QString log = FileHelper(log::filePath()).read().value_or(QString());
    QStringList arguments {QStringLiteral("--utf8"), QStringLiteral("--subject"), tr("Lumo Feedback")};
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    if (!log.isEmpty() && QDir().mkpath(dir)) {
        QFile snapshot(dir + QStringLiteral("/feedback-log.txt"));
        if (snapshot.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            snapshot.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
            snapshot.write(log.toUtf8());
            snapshot.close();
            arguments << QStringLiteral("--attach") << snapshot.fileName();
        }
    }
    arguments << feedbackEmailAddress();
    if (!QProcess::startDetached(status::emailProgram(), arguments))
        qWarning("Could not start %s to write the feedback mail.", qPrintable(status::emailProgram()));
    GA::sendEvent(QStringLiteral("menu"), QStringLiteral("click"), QStringLiteral("feedback_email"));
}

void StatusMenuController::rate()
{
    const QString page = AppSettings::appStorePageURL();
    if (!page.isEmpty())
        Utilities::openURL(page);
    GA::sendEvent(QStringLiteral("menu"), QStringLiteral("click"), QStringLiteral("rate"));
}

void StatusMenuController::checkUpdate()
{
    if (m_hooks.checkUpdate)
        m_hooks.checkUpdate();
}

void StatusMenuController::quit()
{
    if (m_hooks.quit)
        m_hooks.quit();
    else
        QCoreApplication::quit();
}

// --- The upload queue ---

void StatusMenuController::uploadImageFiles(const Notification &notification)
{
    const auto *images = std::any_cast<QList<ImageHelperPtr>>(&notification.object);
    if (images && !images->isEmpty())
        for (const ImageHelperPtr &image : *images) {
            if (!image)
                continue;
            const auto state = BatchState(image->batchState);
            if (state == BatchState::batch || state == BatchState::batchEnd) {
                if (!m_openBatch)
                    m_openBatch = std::make_shared<Batch>();
                m_openBatch->unfinished += 1;
                m_batchOf.insert(image.get(), m_openBatch);
                if (state == BatchState::batchEnd) {
                    m_openBatch->closed = true;
                    m_openBatch.reset();
                }
            }
            uploadingImages << image;
        }
    // Every image of one drop has arrived before this runs, so the whole drop
    // is queued before its first upload starts.
    postToMain([self = QPointer(this)] {
        if (!self)
            return;
        self->closeOpenBatch();
        self->uploadImages();
        self->updateUploadingMenuItems();
    });
}

void StatusMenuController::closeOpenBatch()
{
    // A drop whose end never came (no image marked as its end) still gets its result.
    if (m_openBatch) {
        m_openBatch->closed = true;
        m_openBatch.reset();
    }
}

void StatusMenuController::uploadImages()
{
    if (!uploadingImages.isEmpty() && !isUploading) {
        isUploading = true;
        uploadingImage = uploadingImages.first();
        uploadImage(uploadingImage);
    }
    promptMenuItem->setVisible(false);
}

void StatusMenuController::uploadImage(const ImageHelperPtr &image)
{
    sharedStatusIconHelper().setStatusIconStyle(StatusIconStyle::uploading);
    const quint64 generation = ++m_uploadGeneration;
    if (!m_preferences.compressBeforeUpload()) {
        startUpload(image);
        return;
    }
    m_compressionProgress = std::make_unique<ProgressSimulator>(0.05, 0.5);
    m_compressionProgress->startProgress(m_delegate);
    image->compress([self = QPointer(this), image, generation](CompressionResult) {
        postToMain([self, image, generation] {
            if (!self || generation != self->m_uploadGeneration)
                return;
            self->startUpload(image);
            if (self->m_compressionProgress)
                self->m_compressionProgress->stopProgress();
            self->m_compressionProgress.reset();
        });
    });
}

void StatusMenuController::startUpload(const ImageHelperPtr &image)
{
    const UploaderPtr uploader = m_uploadHelper.uploaderWithDelegate(m_delegate);
    if (!uploader) {
        // No host, or none that can upload: the item fails like any upload,
        // so the queue moves on instead of waiting for a report that never comes.
        qWarning("No uploader for the selected image host; the upload of %s failed.", qPrintable(image->title()));
        const quint64 generation = m_uploadGeneration;
        postToMain([self = QPointer(this), generation] {
            if (self && generation == self->m_uploadGeneration && self->isUploading)
                self->uploadFailed(UploadError::defaultUploadError());
        });
        return;
    }
    const ImageHostPtr host = uploader->imageHost();
    m_uploadingHostId = host ? host->id : QString();
    uploader->uploadImage(image);
}

void StatusMenuController::uploading(double progress)
{
    StatusIconHelper &icon = sharedStatusIconHelper();
    if (progress < 0.99 && progress > icon.progress) {
        icon.progress = progress;
        if (progress < 0.9) {
            icon.percentCircleView().setValue(progress);
            icon.percentCircleView().refresh();
        }
    }
}

void StatusMenuController::uploaded(const QString &, const QString &url)
{
    if (!isUploading)
        return; // a report with no upload running (a second one of the same upload)
    if (url.trimmed().isEmpty()) {
        // A success without a link would copy nothing and announce an upload
        // that cannot be found.
        uploadFailed(UploadError::defaultUploadError());
        return;
    }
    uploadingImage->imageURL = url;
    uploadedImages.prepend(uploadingImage);
    while (uploadedImages.size() > maxUploadedImages)
        uploadedImages.removeLast();
    // Written when it changes, so a crash keeps the history (the store coalesces writes).
    m_preferences.setUploadedImages(uploadedImages);
    const QString hostId = m_uploadingHostId;
    dealWithUploadResult(true, std::nullopt);
    auto record = std::make_shared<UploadRecord>(hostId, url);
    if (m_hooks.recordUpload)
        m_hooks.recordUpload(record);
    else
        UploadRecordList::shared().append(record);
}

void StatusMenuController::uploadFailed(const ErrorValue &error)
{
    if (!isUploading)
        return;
    pendingImages.prepend(uploadingImage);
    dealWithUploadResult(false, error);
}

QString StatusMenuController::temporaryDirectory()
{
    return QDir::tempPath() + QLatin1Char('/') + bundleIdentifierString() + QStringLiteral("-images");
}

void StatusMenuController::removeProgramTemporaryFile(const QString &path)
{
    // A path that points elsewhere is the user's file, whatever led to it here.
    const QString dir = QFileInfo(temporaryDirectory()).canonicalFilePath();
    const QString file = QFileInfo(path).canonicalFilePath();
    if (dir.isEmpty() || file.isEmpty() || QFileInfo(file).absolutePath() != dir)
        return;
    QFile::remove(file);
}

void StatusMenuController::dealWithUploadResult(bool success, const std::optional<ErrorValue> &error)
{
    sharedStatusIconHelper().setStatusIconStyle(StatusIconStyle::normal);
    const ImageHelperPtr image = uploadingImage;
    const int index = indexOfEqual(uploadingImages, *image);
    if (index >= 0)
        uploadingImages.removeAt(index);
    else
        uploadingImages.removeOne(image);
    if (success)
        updateUploadedMenuItems();
    else
        updatePendingMenuItems();
    updateUploadingMenuItems();

    if (image->imageType == ImageType::Pasteboard && image->imageFilePath) {
        const QString path = *image->imageFilePath;
        image->imageFilePath.reset();
        removeProgramTemporaryFile(path);
    }

    const ImageLinkType &linkType = *m_preferences.imageLinkType();
    const std::shared_ptr<Batch> batch = m_batchOf.take(image.get());
    QVariantMap userInfo;
    if (batch) {
        if (success)
            batch->uploaded += 1;
        else
            batch->failed += 1;
        if (const auto link = ImageLinkType::convertImageLink(image->imageURL, linkType); link && success)
            batch->links += *link + QLatin1Char('\n');
        batch->unfinished -= 1;
        if (batch->closed && batch->unfinished <= 0) {
            const QString title = tr("Uploaded images: %1").arg(batch->uploaded);
            QString subtitle = batch->failed == 0 ? QString() : tr("Failed: %1").arg(batch->failed);
            if (!batch->links.isEmpty() && !writeClipboard(batch->links))
                subtitle = subtitle.isEmpty() ? tr("The links could not be copied.")
                                              : subtitle + QStringLiteral(" · ") + tr("The links could not be copied.");
            OSXNotification().deliverNotification(title, subtitle, std::nullopt,
                                                  batch->failed > 0 ? imageNamed(uploadFailedIconName) : QImage(), {});
        }
    } else {
        const QString title = success ? tr("Uploaded") : tr("Upload Failed");
        QString subtitle = image->title();
        if (error && isHostConfigurationError(*error)) {
            subtitle = tr("Check image host and try again.");
            userInfo.insert(QStringLiteral("NotificationName"), NotificationOpenImageHostPreferences());
        }
        if (success) {
            const auto link = ImageLinkType::convertImageLink(image->imageURL, linkType);
            if (!link || !writeClipboard(*link))
                subtitle = tr("The link could not be copied.");
        }
        if (image->imageURL && success) {
            userInfo.insert(QStringLiteral("NotificationName"), NotificationOpenURL());
            userInfo.insert(QStringLiteral("URL"), ImageLinkType::formatHttpLink(*image->imageURL, true));
        }
        OSXNotification().deliverNotification(title, subtitle, std::nullopt,
                                              success ? QImage() : imageNamed(uploadFailedIconName), userInfo);
    }

    if (success)
        promptUserToRateIfNeeded();
    isUploading = false;
    uploadImages();
}

bool StatusMenuController::writeClipboard(const QString &text)
{
    return m_hooks.writeClipboardText ? m_hooks.writeClipboardText(text) : realClipboardWrite(text);
}

void StatusMenuController::delay(double seconds, std::function<void()> closure)
{
    if (m_hooks.delay)
        m_hooks.delay(seconds, std::move(closure));
    else
        Utilities::delay(seconds, std::move(closure));
}

// --- Clipboard, shortcut, rate prompt, teardown ---

void StatusMenuController::observePasteboard()
{
    if (m_terminated)
        return;
    auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    if (!app)
        return;
    const QMimeData *data = QGuiApplication::clipboard()->mimeData();
    if (!data) {
        qWarning("Pasteboard items is nil.");
        return;
    }
    const QList<ImageHelperPtr> images = ImageHelper::generateFromPasteboardItems(pasteboard::itemsOf(data));
    if (images.isEmpty())
        return;
    // Only the first image of the newest clipboard contents stays pending.
    pendingImages = {images.first()};
    updatePendingMenuItems();
}

void StatusMenuController::uploadPendingImagesByShortcut()
{
    uploadingImages << pendingImages;
    pendingImages.clear();
    updatePendingMenuItems();
    updateUploadingMenuItems();
    uploadImages();
    GA::sendEvent(QStringLiteral("shortcut"), QStringLiteral("upload_pending"), QStringLiteral("used"));
}

void StatusMenuController::promptUserToRateIfNeeded()
{
    totalUploadedImageCount += 1;
    if (totalUploadedImageCount != ratePromptUploadCount)
        return;
    // Without a store page the prompt would invite a rating that nothing can open.
    if (AppSettings::appStorePageURL().isEmpty())
        return;
    const AppCheckStatePtr state = m_preferences.promptRateState();
    if (!state || !state->shouldPromptWithOneTimeForOneVersion(false))
        return;
    delay(ratePromptDelay, [self = QPointer(this), state] {
        if (self)
            self->showRatePrompt(state);
    });
}

void StatusMenuController::showRatePrompt(const std::shared_ptr<AppCheckState> &state)
{
    OSXNotification().deliverNotification(tr("Like Lumo? Rate it Now!"), tr("Cool to share with friends ^_^"),
                                          tr("Rate"), imageNamed(rateIconName),
                                          {{QStringLiteral("NotificationName"), NotificationOpenAppStore()}},
                                          NotificationHelper::alertNotificationAliveTime);
    state->updateCheckState();
    m_preferences.setPromptRateState(state);
    GA::sendEvent(QStringLiteral("prompt_rate"), Utilities::getAppVersion(), QStringLiteral("show"));
}

void StatusMenuController::appWillTerminate()
{
    if (m_terminated)
        return;
    m_terminated = true;
    m_preferences.setUploadedImages(uploadedImages);
    GlobalShortcutBinder::shared().setGrabStateHandler({});
    GlobalShortcutBinder::shared().breakBinding(uploadPendingShortcutKey);
    QObject::disconnect(m_clipboardConnection);
    for (NotificationCenter::Token token : std::as_const(m_observers))
        notificationCenter.removeObserver(token);
    m_observers.clear();
}

} // namespace lumo
