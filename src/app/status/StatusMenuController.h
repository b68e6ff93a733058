#pragma once

#include "model/UploadError.h"
#include "model/Uploader.h"
#include "model/items/ImageHelper.h"
#include "model/settings/UploadRecord.h"
#include "platform/NotificationCenter.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QAction;
class QMenu;
#include <QSystemTrayIcon>

namespace lumo {

class PreferenceManager;
class ProgressSimulator;
class UploaderHelper;

// The status menu and the upload queue behind it: the pending, uploading and
// uploaded image lists with thumbnails, the host submenu, the link-format
// toggle and the actions; the queue uploads one image at a time to the
// selected host, shows the progress on the status icon, copies the link and
// announces the result. It also watches the clipboard, binds the upload
// shortcut and schedules the rate prompt. Main thread only.
class StatusMenuController : public QObject
{
    Q_OBJECT
public:
    // What the rest of the program does for the menu; each may stay empty.
    struct Hooks
    {
        std::function<void(const QString &tab)> showPreferences;
        std::function<void()> checkUpdate;
        std::function<void()> quit;
        std::function<void()> showDropWindow;
        // Appends one record to the upload records (by default the program's list).
        std::function<void(UploadRecordPtr)> recordUpload;
        // Runs a closure later (Utilities::delay unless a test replaces it).
        std::function<void(double seconds, std::function<void()>)> delay;
        // Writes the clipboard's text and tells whether it now holds it (by
        // default the real clipboard, read back).
        std::function<bool(const QString &)> writeClipboardText;
    };

    explicit StatusMenuController(UploaderHelper &uploadHelper, QObject *parent = nullptr);
    // With the program's factory.
    explicit StatusMenuController(QObject *parent = nullptr);
    ~StatusMenuController() override;

    void setHooks(Hooks hooks);

    // The set-up: binds the shortcut, builds the lists, observes the program's
    // notifications and starts watching the clipboard. Once.
    void awakeFromNib();

    // --- The menu ---
    QMenu *statusMenu = nullptr;
    QAction *imageHostsMenuItem = nullptr;
    QMenu *imageHostsMenu = nullptr;
    QAction *promptMenuItem = nullptr;
    // Shown while the upload shortcut could not be bound (another program holds it).
    QAction *shortcutProblemMenuItem = nullptr;
    QAction *pendingMenuItem = nullptr;
    QAction *uploadingMenuItem = nullptr;
    QAction *uploadedMenuItem = nullptr;
    QAction *moreUploadedMenuItem = nullptr;
    QMenu *moreUploadedMenu = nullptr;
    QAction *markdownMenuItem = nullptr;
    QAction *dropWindowMenuItem = nullptr;
    QAction *preferencesMenuItem = nullptr;
    QAction *tutorialMenuItem = nullptr;
    QAction *feedbackMenuItem = nullptr;
    QAction *feedbackByEmailMenuItem = nullptr;
    QAction *rateMenuItem = nullptr;
    QAction *tessavoMenuItem = nullptr;
    QAction *checkUpdateMenuItem = nullptr;
    QAction *clearHistoryMenuItem = nullptr;
    QAction *quitMenuItem = nullptr;

    // Set by the status-item controller.
    QPointer<QSystemTrayIcon> statusItem;

    // --- The lists ---
    QList<ImageHelperPtr> pendingImages;
    QList<ImageHelperPtr> uploadingImages; // element 0 is being uploaded while isUploading
    QList<ImageHelperPtr> uploadedImages; // newest first, at most maxUploadedImages
    QList<QAction *> pendingMenuItems;
    QList<QAction *> uploadingMenuItems;
    QList<QAction *> uploadedMenuItems;
    QList<QAction *> moreUploadedMenuItems;

    static constexpr int maxUploadedImages = 15;
    // Uploaded images shown in the menu itself; the rest go to the "more" submenu.
    static constexpr int uploadedImagesInMenu = 3;

    void updateImageHostsMenuItems();
    void updatePendingMenuItems();
    void updateUploadingMenuItems();
    void updateUploadedMenuItems();
    void updateImageLinkFormatMenuItem();

    int getMenuItemIndex(QAction *item) const;
    // The key after `key`: its one byte plus one; "" past the printable range.
    static QString getNextCharacter(const QString &key);
    // The key equivalents of a list of count items starting at `first`,
    // skipping keys that `taken` (or an earlier item) already uses as a key;
    // items past the printable range get "".
    static QStringList keyEquivalents(const QString &first, int count, const QStringList &taken = {});

    // --- Clicks and actions ---
    void onImageHostMenuItemClicked(QAction *item);
    void onPendingMenuItemClicked(QAction *item);
    void onUploadingMenuItemClicked(QAction *item);
    void onUploadedMenuItemClicked(QAction *item);
    void markdownMenuItemClicked();
    void clearHistory();
    void showPreferences();
    void openTessavo();
    void showTutorial();
    void feedback();
    void feedbackByEmail();
    void rate();
    void checkUpdate();
    void quit();

    // Whether every line of the text is one link the format toggle may rewrite
    // (a plain http(s) URL or a Markdown image of one); false for no links.
    static bool consistsOfLinks(const QString &text);

    // --- The upload queue ---
    void uploadImageFiles(const Notification &notification);
    void uploadImages();
    void uploadImage(const ImageHelperPtr &image);
    // The uploaders' reports, on the main thread.
    void uploading(double progress);
    void uploaded(const QString &title, const QString &url);
    void uploadFailed(const ErrorValue &error);
    void dealWithUploadResult(bool success, const std::optional<ErrorValue> &error);

    bool isUploading = false;
    ImageHelperPtr uploadingImage;
    int totalUploadedImageCount = 0;
    // The delegate that the uploaders hold: it forwards to this controller while it lives.
    std::shared_ptr<UploadDelegate> uploadDelegate() const { return m_delegate; }

    // --- Clipboard, shortcut, rate prompt, teardown ---
    void observePasteboard();
    void uploadPendingImagesByShortcut();
    void promptUserToRateIfNeeded();
    void appWillTerminate();

    // Where the program keeps temporary image files of its own; only files in
    // it are deleted after their upload.
    static QString temporaryDirectory();

    static constexpr double ratePromptDelay = 6.0;
    static constexpr int ratePromptUploadCount = 10;

private:
    struct Batch;
    class Forwarder;

    void buildMenu();
    void rebuildImageMenuItems(QList<QAction *> &items, const QList<ImageHelperPtr> &images, QMenu *menu,
                               int startIndex, void (StatusMenuController::*action)(QAction *), const QStringList &keys,
                               int thumbnailSize, QAction *header);
    void showRatePrompt(const std::shared_ptr<class AppCheckState> &state);
    void startUpload(const ImageHelperPtr &image);
    void closeOpenBatch();
    bool writeClipboard(const QString &text);
    void delay(double seconds, std::function<void()> closure);
    void removeProgramTemporaryFile(const QString &path);

    UploaderHelper &m_uploadHelper;
    PreferenceManager &m_preferences;
    NotificationCenter &notificationCenter;
    Hooks m_hooks;
    std::shared_ptr<UploadDelegate> m_delegate;
    QList<NotificationCenter::Token> m_observers;
    QMetaObject::Connection m_clipboardConnection;
    bool m_awake = false;
    bool m_terminated = false;

    // The host of the uploader that runs the current upload, named in its record.
    QString m_uploadingHostId;
    // The compression's progress while the current image is compressed.
    std::unique_ptr<ProgressSimulator> m_compressionProgress;
    // Raised by every upload start, so that a late compression handler of an
    // earlier upload starts nothing.
    quint64 m_uploadGeneration = 0;

    // The batch each queued image of a drop belongs to; an image retried later
    // is alone again.
    QHash<const ImageHelper *, std::shared_ptr<Batch>> m_batchOf;
    std::shared_ptr<Batch> m_openBatch;
};

} // namespace lumo
