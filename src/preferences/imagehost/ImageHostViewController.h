#pragma once

#include "model/Constants.h"
#include "model/UploadError.h"
#include "model/Uploader.h"
#include "model/hosts/Album.h"
#include "model/hosts/ImageHost.h"

#include <QHash>
#include <QImage>
#include <QWidget>

#include <functional>
#include <optional>

class QAction;
class QComboBox;
class QLabel;
class QLineEdit;
class QListView;
class QMenu;
class QPushButton;
class QStackedWidget;
class QToolButton;

namespace lumo {

class ImageHostAdvancedWindowController;
class ImageHostListModel;
class ImageHostWithAuth;
class NotificationCenter;

// The Image Host tab of the preferences window. It edits a working copy of
// the configured hosts: a list to add, remove, duplicate, rename and reorder
// hosts in, and below it the editor of the selected host's kind. Nothing
// reaches the settings until Apply; Revert throws the working copy away.
// Applying keeps what the rest of the program stored meanwhile in fields the
// user did not edit (refreshed tokens, discovered regions and endpoints).
//
// The editor fields are properties whose setters run the normalising rules;
// the line edits hand their text over when editing ends.
class ImageHostViewController : public QWidget
{
    Q_OBJECT
public:
    // Completes an authorisation: the authorised host, or nullptr on failure.
    using AuthorizationCompletion = std::function<void(ImageHostPtr)>;
    // Starts the browser authorisation of an account host's copy.
    using Authorizer = std::function<void(ImageHostPtr copy, AuthorizationCompletion completion)>;

    explicit ImageHostViewController(QWidget *parent = nullptr);
    ~ImageHostViewController() override;

    // True while the working copy holds edits that are not applied.
    bool hostsChanged() const { return m_hostsChanged; }
    void setHostsChanged(bool changed);
    void applyImageHostChange();
    void revertImageHostChange();

    // --- The list ---
    const ImageHostList &hosts() const;
    ImageHostPtr selectedHost() const { return m_selectedHost; }
    void setSelectedHost(const ImageHostPtr &host);
    void selectImageHostOfIndex(int index);
    int selectedRow() const;
    // Inserts after the selected row (at the top without one), selects the
    // new row and starts editing its title.
    void addImageHost(const ImageHostPtr &host);
    void addDefaultImageHost();
    void addImgurImageHost();
    void addFlickrImageHost();
    void addQiniuImageHost();
    void addUpYunImageHost();
    void addAliOSSImageHost();
    void addS3ImageHost();
    void removeImageHost();
    void duplicateSelectedItem();
    void editSelectedItem();
    // Moves the host of row `from` to the gap `target` (0 before the first row).
    void moveImageHost(int from, int target);
    bool couldRemoveImageHost() const { return m_couldRemoveImageHost; }
    bool couldDuplicateImageHost() const { return m_couldDuplicateImageHost; }
    // The add menu's items in their shown order, with their visibility.
    QList<QAction *> addMenuActions() const;

    // --- The editor fields ---
    QString hostId() const { return m_hostId; }
    void setHostId(const QString &value) { m_hostId = value; }
    QString bucket() const { return m_bucket; }
    void setBucket(const QString &value);
    QString urlPrefix() const { return m_urlPrefix; }
    void setUrlPrefix(const QString &value);
    QString keyPrefix() const { return m_keyPrefix; }
    void setKeyPrefix(const QString &value);
    FilenameTypePtr filenameType() const { return m_filenameType; }
    void setFilenameType(const FilenameTypePtr &value) { m_filenameType = value; }
    QString urlSuffix() const { return m_urlSuffix; }
    void setUrlSuffix(const QString &value);
    QString accessKey() const { return m_accessKey; }
    void setAccessKey(const QString &value);
    QString secretKey() const { return m_secretKey; }
    void setSecretKey(const QString &value);
    QString upYunOperatorName() const { return m_upYunOperatorName; }
    void setUpYunOperatorName(const QString &value);
    // Typed text is held only as its MD5; a digest shown by the pane and
    // handed back unchanged stays as it is.
    QString upYunPasswordMD5() const { return m_upYunPasswordMD5; }
    void setUpYunPasswordMD5(const QString &value);

    // Writes the editor fields into a host, as trimmed text.
    void applyUIToSelectedHost(ImageHost &host) const;
    void displayImageHostInUI(const ImageHost &host);
    // Ends every edit in progress, so typed text reaches its property.
    void endEditing();

    // The editor shown for the selected host's kind.
    QWidget *currentEditor() const;
    QLineEdit *fieldOfEditor(const QString &objectName) const;

    void openHelp();
    // Shows the advanced sheet; its result arrives through advancedSheetEnded.
    void openAdvanced();
    ImageHostAdvancedWindowController *advancedWindowController();
    void advancedSheetEnded(int returnCode);

    // --- Validation ---
    bool validateButtonEnabled() const { return m_validateButtonEnabled; }
    bool validationInterrupted() const { return m_validationInterrupted; }
    // The result's plain text ("Passed", the error's text, "Failed") and its
    // link (Passed) or colour (failures).
    QString validateResultText() const { return m_validateResultText; }
    QString validateResultLink() const { return m_validateResultLink; }
    bool validateResultIsError() const { return m_validateResultIsError; }
    void validate();
    void showValidateResult(const std::optional<ErrorValue> &error, const QString &url);

    // --- Account hosts ---
    AuthViewState authViewState() const { return m_authViewState; }
    QString authUsername() const { return m_authUsername; }
    QString authButtonTitle() const { return m_authButtonTitle; }
    QImage authAvatar() const { return m_authAvatar; }
    const AlbumList &authAlbumList() const { return m_authAlbumList; }
    void setAuthAlbumList(const AlbumList &albums);
    AlbumPtr selectedAlbum() const { return m_selectedAlbum; }
    void setSelectedAlbum(const AlbumPtr &album);
    void updateAuthView(ImageHostWithAuth *host, AuthViewState state);
    // Authorises the selected account host, or revokes its permission when it has a valid token.
    void authorize();
    void cancelAuthorization();
    // Replaces how account hosts are authorised (tests); empty restores the default.
    static void setAuthorizer(Authorizer authorizer);

Q_SIGNALS:
    void hostsChangedStateChanged(bool changed);
    void validationFinished();

protected:
    void showEvent(QShowEvent *event) override;

private:
    struct Binding
    {
        QLineEdit *edit;
        std::function<QString()> value;
        std::function<void(const QString &)> set;
    };

    void buildInterface();
    QWidget *makeDefaultEditor();
    QWidget *makeBucketEditor(const QString &kind, const QString &accessLabel, const QString &secretLabel);
    QWidget *makeAccountEditor(const QString &kind);
    QLineEdit *bindField(QWidget *page, const QString &name, const QString &label, bool secret,
                         std::function<QString()> value, std::function<void(const QString &)> set);
    void showFields();
    void orderAddMenu();
    void updateUIStatus();
    void onSelectionChanged();
    void markChangedIfDifferent();
    void showEditorOfHost(const ImageHost *host);
    void showAuthView();
    void showValidationState();
    void resetValidation();
    void authorizationEnded(const std::weak_ptr<ImageHost> &host, quint64 flow, const ImageHostPtr &result);
    QWidget *editorOfHost(const ImageHost *host) const;

    ImageHostListModel *m_model = nullptr;
    ImageHostList m_baseline; // what was stored when editing began
    NotificationCenter &m_notificationCenter;

    QListView *m_listView = nullptr;
    QToolButton *m_addButton = nullptr;
    QMenu *m_addMenu = nullptr;
    QAction *m_addDefaultMenuItem = nullptr;
    QAction *m_addQiniuMenuItem = nullptr;
    QAction *m_addUpYunMenuItem = nullptr;
    QAction *m_addAliOSSMenuItem = nullptr;
    QAction *m_addImgurMenuItem = nullptr;
    QAction *m_addFlickrMenuItem = nullptr;
    QAction *m_addS3MenuItem = nullptr;
    QToolButton *m_removeButton = nullptr;
    QToolButton *m_duplicateButton = nullptr;
    QStackedWidget *m_tabView = nullptr;
    QWidget *m_weiboView = nullptr;
    QWidget *m_imgurView = nullptr;
    QWidget *m_qiniuView = nullptr;
    QWidget *m_upYunView = nullptr;
    QWidget *m_aliOSSView = nullptr;
    QWidget *m_flickrView = nullptr;
    QWidget *m_s3View = nullptr;
    QPushButton *m_validateButton = nullptr;
    QLabel *m_validateResultLabel = nullptr;
    QPushButton *m_revertButton = nullptr;
    QPushButton *m_applyButton = nullptr;
    ImageHostAdvancedWindowController *m_advancedWindowController = nullptr;
    QList<Binding> m_bindings;
    struct AccountWidgets
    {
        QLabel *avatar = nullptr;
        QLabel *username = nullptr;
        QLabel *status = nullptr;
        QComboBox *albums = nullptr;
        QPushButton *authorize = nullptr;
        QPushButton *cancel = nullptr;
    };
    QHash<QWidget *, AccountWidgets> m_accountWidgets;

    bool m_validateButtonEnabled = true;
    bool m_validationInterrupted = false;
    QString m_validateResultText;
    QString m_validateResultLink;
    bool m_validateResultIsError = false;
    quint64 m_validation = 0; // raised by every selection change
    std::shared_ptr<Uploader> m_validationUploader;

    QString m_hostId;
    QString m_bucket;
    QString m_accessKey;
    QString m_secretKey;
    QString m_urlPrefix;
    QString m_keyPrefix;
    FilenameTypePtr m_filenameType;
    QString m_urlSuffix;
    QString m_upYunOperatorName;
    QString m_upYunPasswordMD5;
    bool m_willSetUpYunPasswordMD5 = false;
    bool m_upYunPasswordMD5Changed = false;

    QImage m_authAvatar;
    QString m_authUsername;
    QString m_authButtonTitle;
    AlbumList m_authAlbumList;
    AlbumPtr m_selectedAlbum;
    AuthViewState m_authViewState = AuthViewState::notAuthorized;
    // The authorisation under way per host of the working copy; a result
    // of any other flow (cancelled, superseded) is dropped.
    QHash<const ImageHost *, quint64> m_authorizations;
    quint64 m_nextAuthorization = 0;

    ImageHostPtr m_selectedHost;
    bool m_couldRemoveImageHost = false;
    bool m_couldDuplicateImageHost = false;
    bool m_hostsChanged = false;
    bool m_updatingSelection = false;
};

} // namespace lumo
