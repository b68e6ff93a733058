#include "preferences/imagehost/ImageHostViewController.h"

#include "accounts/flickr/FlickrHelper.h"
#include "accounts/imgur/ImgurHelper.h"
#include "accounts/keyserver/SecretKeyHelper.h"
#include "model/hosts/AliOSSImageHost.h"
#include "model/hosts/FlickrImageHost.h"
#include "model/hosts/ImgurImageHost.h"
#include "model/hosts/QiniuImageHost.h"
#include "model/hosts/S3ImageHost.h"
#include "model/hosts/UpYunImageHost.h"
#include "model/hosts/WeiboImageHost.h"
#include "model/items/ImageLinkType.h"
#include "model/items/ValidateImageHelper.h"
#include "model/settings/PreferenceManager.h"
#include "model/settings/ServiceSettings.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "platform/Workspace.h"
#include "preferences/imagehost/ImageHostAdvancedWindowController.h"
#include "preferences/imagehost/ImageHostFieldRules.h"
#include "preferences/imagehost/ImageHostListModel.h"
#include "preferences/imagehost/ImageHostMerge.h"
#include "preferences/imagehost/ImageHostValidationDelegate.h"
#include "support/GA.h"
#include "support/StringExtensions.h"
#include "upload/services/UploaderHelper.h"

#include <QAction>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QLocale>
#include <QMenu>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <typeinfo>

namespace lumo {

namespace {

const QString ImageHostCategory = QStringLiteral("image_host");

bool isWeiboHost(const ImageHost *host)
{
    return dynamic_cast<const WeiboImageHost *>(host) != nullptr;
}

ImageHostWithAuth *accountOf(const ImageHostPtr &host)
{
    return dynamic_cast<ImageHostWithAuth *>(host.get());
}

bool prefersSimplifiedChinese()
{
    const QString language = QLocale().uiLanguages().value(0);
    return language == QLatin1String("zh-Hans") || language == QLatin1String("zh-Hans-CN");
}

// The errors whose own text tells the user what to fix; anything else is "Failed".
bool isRecognisedValidationError(const ErrorValue &error)
{
    const ErrorValue *recognised[] = {
        &UploadError::qiniuBucketNotExist(),
        &UploadError::upYunAuthorizationFailed(),
        &UploadError::upYunBucketNotExist(),
        &UploadError::upYunOperatorNotExist(),
        &UploadError::upYunOperatorNeedsPermission(),
        &UploadError::aliOSSBucketNotExist(),
        &UploadError::aliOSSNoPermission(),
        &UploadError::aliOSSInvalidAccessKey(),
        &UploadError::s3NoPermission(),
        &UploadError::s3InvalidAccessKey(),
    };
    for (const ErrorValue *value : recognised)
        if (*value == error)
            return true;
    return false;
}

ImageHostViewController::Authorizer &authorizerOverride()
{
    static ImageHostViewController::Authorizer authorizer;
    return authorizer;
}

// How the host's kind is authorised in the browser; empty for a kind without one.
ImageHostViewController::Authorizer builtInAuthorizer(const ImageHost &host)
{
    if (dynamic_cast<const FlickrImageHost *>(&host)) {
        return [](ImageHostPtr copy, ImageHostViewController::AuthorizationCompletion completion) {
            FlickrHelper::requestAuthorization(
                std::static_pointer_cast<FlickrImageHost>(copy),
                [completion](const std::shared_ptr<FlickrImageHost> &result) { completion(result); });
        };
    }
    if (dynamic_cast<const ImgurImageHost *>(&host)) {
        return [](ImageHostPtr copy, ImageHostViewController::AuthorizationCompletion completion) {
            ImgurHelper::authorizeImgur(std::static_pointer_cast<ImgurImageHost>(copy),
                                        [completion](std::shared_ptr<ImgurImageHost> result) { completion(result); });
        };
    }
    return {};
}

} // namespace

ImageHostViewController::ImageHostViewController(QWidget *parent)
    : QWidget(parent)
    , m_model(new ImageHostListModel(this))
    , m_notificationCenter(NotificationCenter::defaultCenter())
    , m_filenameType(FilenameType::DateAndFilename())
{
    setObjectName(QStringLiteral("ImageHostViewController"));
    const ImageHostList stored = sharedPreferenceManager().imageHosts();
    m_model->setHosts(cloneImageHostList(stored));
    m_baseline = cloneImageHostList(stored);
    buildInterface();
    orderAddMenu();
    selectImageHostOfIndex(0);
    updateUIStatus();
}

ImageHostViewController::~ImageHostViewController() = default;

// --- Interface ---

void ImageHostViewController::buildInterface()
{
    m_listView = new QListView(this);
    m_listView->setObjectName(QStringLiteral("hostList"));
    m_listView->setModel(m_model);
    m_listView->setSelectionMode(QAbstractItemView::SingleSelection);
    m_listView->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
    m_listView->setDragEnabled(true);
    m_listView->setAcceptDrops(true);
    m_listView->setDropIndicatorShown(true);
    m_listView->setDragDropMode(QAbstractItemView::InternalMove);
    m_listView->setDefaultDropAction(Qt::MoveAction);
    m_listView->setIconSize(QSize(20, 20));
    m_listView->setMinimumWidth(180);
    m_listView->setMaximumWidth(240);
    connect(m_listView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { onSelectionChanged(); });
    connect(m_model, &ImageHostListModel::hostRenamed, this, [this] { setHostsChanged(true); });
    connect(m_model, &ImageHostListModel::hostDropped, this, [this](int row, bool moved) {
        // The view selects after the drop returns; the moved host is the one to show.
        QTimer::singleShot(0, this, [this, host = m_model->hostAt(row)] {
            const int now = m_model->rowOfHost(host.get());
            if (now >= 0)
                selectImageHostOfIndex(now);
        });
        if (moved)
            setHostsChanged(true);
    });

    m_addMenu = new QMenu(this);
    const auto addItem = [this](const QString &text, const QString &name, void (ImageHostViewController::*action)()) {
        QAction *item = m_addMenu->addAction(text);
        item->setObjectName(name);
        connect(item, &QAction::triggered, this, action);
        return item;
    };
    m_addDefaultMenuItem
        = addItem(tr("Default"), QStringLiteral("addDefault"), &ImageHostViewController::addDefaultImageHost);
    m_addQiniuMenuItem = addItem(tr("Qiniu"), QStringLiteral("addQiniu"), &ImageHostViewController::addQiniuImageHost);
    m_addUpYunMenuItem = addItem(tr("UpYun"), QStringLiteral("addUpYun"), &ImageHostViewController::addUpYunImageHost);
    m_addAliOSSMenuItem
        = addItem(tr("Ali OSS"), QStringLiteral("addAliOSS"), &ImageHostViewController::addAliOSSImageHost);
    m_addImgurMenuItem = addItem(tr("Imgur"), QStringLiteral("addImgur"), &ImageHostViewController::addImgurImageHost);
    m_addFlickrMenuItem
        = addItem(tr("Flickr"), QStringLiteral("addFlickr"), &ImageHostViewController::addFlickrImageHost);
    m_addS3MenuItem = addItem(tr("Amazon S3"), QStringLiteral("addS3"), &ImageHostViewController::addS3ImageHost);

    const auto toolButton = [this](const QString &text, const QString &tip, const QString &name) {
        auto button = new QToolButton(this);
        button->setText(text);
        button->setToolTip(tip);
        button->setObjectName(name);
        button->setAutoRaise(true);
        return button;
    };
    m_addButton = toolButton(QStringLiteral("+"), tr("Add an image host"), QStringLiteral("addButton"));
    m_addButton->setMenu(m_addMenu);
    m_addButton->setPopupMode(QToolButton::InstantPopup);
    m_removeButton
        = toolButton(QStringLiteral("\u2212"), tr("Remove the selected image host"), QStringLiteral("removeButton"));
    connect(m_removeButton, &QToolButton::clicked, this, &ImageHostViewController::removeImageHost);
    m_duplicateButton
        = toolButton(tr("Duplicate"), tr("Duplicate the selected image host"), QStringLiteral("duplicateButton"));
    connect(m_duplicateButton, &QToolButton::clicked, this, &ImageHostViewController::duplicateSelectedItem);

    auto listButtons = new QHBoxLayout;
    listButtons->setSpacing(2);
    listButtons->addWidget(m_addButton);
    listButtons->addWidget(m_removeButton);
    listButtons->addWidget(m_duplicateButton);
    listButtons->addStretch();
    auto listColumn = new QVBoxLayout;
    listColumn->addWidget(m_listView, 1);
    listColumn->addLayout(listButtons);

    m_tabView = new QStackedWidget(this);
    m_weiboView = makeDefaultEditor();
    m_qiniuView = makeBucketEditor(QStringLiteral("qiniu"), tr("Access Key:"), tr("Secret Key:"));
    m_upYunView = makeBucketEditor(QStringLiteral("upyun"), tr("Operator:"), tr("Password:"));
    m_aliOSSView = makeBucketEditor(QStringLiteral("alioss"), tr("AccessKey ID:"), tr("AccessKey Secret:"));
    m_s3View = makeBucketEditor(QStringLiteral("s3"), tr("Access Key ID:"), tr("Secret Access Key:"));
    m_imgurView = makeAccountEditor(QStringLiteral("imgur"));
    m_flickrView = makeAccountEditor(QStringLiteral("flickr"));
    for (QWidget *page : {m_weiboView, m_qiniuView, m_upYunView, m_aliOSSView, m_imgurView, m_flickrView, m_s3View})
        m_tabView->addWidget(page);

    m_validateButton = new QPushButton(tr("Validate"), this);
    m_validateButton->setObjectName(QStringLiteral("validateButton"));
    connect(m_validateButton, &QPushButton::clicked, this, &ImageHostViewController::validate);
    m_validateResultLabel = new QLabel(this);
    m_validateResultLabel->setObjectName(QStringLiteral("validateResult"));
    m_validateResultLabel->setTextFormat(Qt::RichText);
    m_validateResultLabel->setTextInteractionFlags(Qt::TextBrowserInteraction);
    connect(m_validateResultLabel, &QLabel::linkActivated, this,
            [](const QString &link) { Workspace::shared().openUrl(QUrl(link)); });
    auto validateRow = new QHBoxLayout;
    validateRow->addWidget(m_validateButton);
    validateRow->addWidget(m_validateResultLabel, 1);

    m_revertButton = new QPushButton(tr("Revert"), this);
    m_revertButton->setObjectName(QStringLiteral("revertButton"));
    connect(m_revertButton, &QPushButton::clicked, this, &ImageHostViewController::revertImageHostChange);
    m_applyButton = new QPushButton(tr("Apply"), this);
    m_applyButton->setObjectName(QStringLiteral("applyButton"));
    connect(m_applyButton, &QPushButton::clicked, this, &ImageHostViewController::applyImageHostChange);
    auto bottomRow = new QHBoxLayout;
    bottomRow->addStretch();
    bottomRow->addWidget(m_revertButton);
    bottomRow->addWidget(m_applyButton);

    auto editorColumn = new QVBoxLayout;
    editorColumn->addWidget(m_tabView, 1);
    editorColumn->addLayout(validateRow);
    editorColumn->addLayout(bottomRow);

    auto layout = new QHBoxLayout(this);
    layout->addLayout(listColumn);
    layout->addLayout(editorColumn, 1);
}

QWidget *ImageHostViewController::makeDefaultEditor()
{
    auto page = new QWidget(this);
    page->setObjectName(QStringLiteral("weiboView"));
    auto text = new QLabel(tr("The default host needs no settings: images go to Weibo's picture service under an "
                              "account that Lumo obtains by itself."),
                           page);
    text->setWordWrap(true);
    auto layout = new QVBoxLayout(page);
    layout->addWidget(text);
    layout->addStretch();
    return page;
}

QLineEdit *ImageHostViewController::bindField(QWidget *page, const QString &name, const QString &label, bool secret,
                                              std::function<QString()> value, std::function<void(const QString &)> set)
{
    auto edit = new QLineEdit(page);
    edit->setObjectName(name);
    edit->setAccessibleName(label);
    if (secret) {
        // Secrets stay masked; what is typed goes to the credential store, never the settings file.
        edit->setEchoMode(QLineEdit::Password);
        edit->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhNoPredictiveText | Qt::ImhSensitiveData);
    }
    connect(edit, &QLineEdit::textEdited, this, [this] { setHostsChanged(true); });
    connect(edit, &QLineEdit::editingFinished, this, [edit, value, set] {
        if (edit->text() != value())
            set(edit->text());
    });
    m_bindings.append({edit, std::move(value), std::move(set)});
    return edit;
}

QWidget *ImageHostViewController::makeBucketEditor(const QString &kind, const QString &accessLabel,
                                                   const QString &secretLabel)
{
    auto page = new QWidget(this);
    page->setObjectName(kind + QStringLiteral("View"));
    const bool upYun = kind == QLatin1String("upyun");
    auto form = new QFormLayout;
    form->addRow(tr("Bucket:"),
                 bindField(
                     page, QStringLiteral("bucket"), tr("Bucket"), false, [this] { return m_bucket; },
                     [this](const QString &v) { setBucket(v); }));
    if (upYun) {
        form->addRow(accessLabel,
                     bindField(
                         page, QStringLiteral("operatorName"), tr("Operator"), false,
                         [this] { return m_upYunOperatorName; },
                         [this](const QString &v) { setUpYunOperatorName(v); }));
        form->addRow(secretLabel,
                     bindField(
                         page, QStringLiteral("password"), tr("Password"), true, [this] { return m_upYunPasswordMD5; },
                         [this](const QString &v) { setUpYunPasswordMD5(v); }));
    } else {
        form->addRow(accessLabel,
                     bindField(
                         page, QStringLiteral("accessKey"), tr("Access key"), false, [this] { return m_accessKey; },
                         [this](const QString &v) { setAccessKey(v); }));
        form->addRow(secretLabel,
                     bindField(
                         page, QStringLiteral("secretKey"), tr("Secret key"), true, [this] { return m_secretKey; },
                         [this](const QString &v) { setSecretKey(v); }));
    }
    QLineEdit *prefix = bindField(
        page, QStringLiteral("urlPrefix"), tr("URL prefix"), false, [this] { return m_urlPrefix; },
        [this](const QString &v) { setUrlPrefix(v); });
    prefix->setPlaceholderText(upYun || kind == QLatin1String("s3") ? tr("Filled in from the bucket")
                                                                    : tr("https://cdn.example.com"));
    form->addRow(tr("URL prefix:"), prefix);

    auto advanced = new QPushButton(tr("Advanced\u2026"), page);
    advanced->setObjectName(QStringLiteral("advancedButton"));
    connect(advanced, &QPushButton::clicked, this, &ImageHostViewController::openAdvanced);
    auto help = new QPushButton(tr("Help"), page);
    help->setObjectName(QStringLiteral("helpButton"));
    connect(help, &QPushButton::clicked, this, &ImageHostViewController::openHelp);
    auto buttons = new QHBoxLayout;
    buttons->addWidget(advanced);
    buttons->addStretch();
    buttons->addWidget(help);

    auto layout = new QVBoxLayout(page);
    layout->addLayout(form);
    layout->addLayout(buttons);
    layout->addStretch();
    return page;
}

QWidget *ImageHostViewController::makeAccountEditor(const QString &kind)
{
    auto page = new QWidget(this);
    page->setObjectName(kind + QStringLiteral("View"));
    AccountWidgets widgets;
    widgets.avatar = new QLabel(page);
    widgets.avatar->setFixedSize(48, 48);
    widgets.avatar->setScaledContents(true);
    widgets.username = new QLabel(page);
    widgets.username->setObjectName(QStringLiteral("username"));
    widgets.status = new QLabel(tr("Waiting for the authorisation in your browser\u2026"), page);
    widgets.status->setObjectName(QStringLiteral("authorizingStatus"));
    widgets.albums = new QComboBox(page);
    widgets.albums->setObjectName(QStringLiteral("albums"));
    widgets.authorize = new QPushButton(page);
    widgets.authorize->setObjectName(QStringLiteral("authorizeButton"));
    widgets.cancel = new QPushButton(tr("Cancel"), page);
    widgets.cancel->setObjectName(QStringLiteral("cancelAuthorizationButton"));
    connect(widgets.authorize, &QPushButton::clicked, this, &ImageHostViewController::authorize);
    connect(widgets.cancel, &QPushButton::clicked, this, &ImageHostViewController::cancelAuthorization);
    connect(widgets.albums, &QComboBox::activated, this, [this](int index) {
        if (index >= 0 && index < m_authAlbumList.size())
            setSelectedAlbum(m_authAlbumList.at(index));
    });

    auto account = new QHBoxLayout;
    account->addWidget(widgets.avatar);
    account->addWidget(widgets.username, 1);
    auto form = new QFormLayout;
    form->addRow(tr("Album:"), widgets.albums);
    auto buttons = new QHBoxLayout;
    buttons->addWidget(widgets.authorize);
    buttons->addWidget(widgets.cancel);
    buttons->addStretch();

    auto layout = new QVBoxLayout(page);
    layout->addLayout(account);
    layout->addLayout(form);
    layout->addWidget(widgets.status);
    layout->addLayout(buttons);
    layout->addStretch();
    m_accountWidgets.insert(page, widgets);
    return page;
}

void ImageHostViewController::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    updateUIStatus();
}

void ImageHostViewController::orderAddMenu()
{
    // Simplified Chinese keeps the Chinese services first; elsewhere the
    // international ones follow the default host.
    const QList<QAction *> order = prefersSimplifiedChinese()
        ? QList<QAction *> {m_addDefaultMenuItem, m_addQiniuMenuItem,  m_addUpYunMenuItem, m_addAliOSSMenuItem,
                            m_addImgurMenuItem,   m_addFlickrMenuItem, m_addS3MenuItem}
        : QList<QAction *> {m_addDefaultMenuItem, m_addImgurMenuItem, m_addFlickrMenuItem, m_addS3MenuItem,
                            m_addQiniuMenuItem,   m_addUpYunMenuItem, m_addAliOSSMenuItem};
    for (QAction *item : order)
        m_addMenu->removeAction(item);
    m_addMenu->addActions(order);
}

QList<QAction *> ImageHostViewController::addMenuActions() const
{
    return m_addMenu->actions();
}

QWidget *ImageHostViewController::currentEditor() const
{
    return m_tabView->currentWidget();
}

QLineEdit *ImageHostViewController::fieldOfEditor(const QString &objectName) const
{
    return currentEditor() ? currentEditor()->findChild<QLineEdit *>(objectName) : nullptr;
}

void ImageHostViewController::updateUIStatus()
{
    bool hasWeibo = false;
    for (const ImageHostPtr &host : m_model->hosts())
        hasWeibo = hasWeibo || isWeiboHost(host.get());
    // One default host at most: the menu offers it only while there is none.
    m_addDefaultMenuItem->setVisible(!hasWeibo);
    m_couldRemoveImageHost = m_model->rowCount() > 1;
    m_couldDuplicateImageHost = m_selectedHost && !isWeiboHost(m_selectedHost.get());
    m_removeButton->setEnabled(m_couldRemoveImageHost);
    m_duplicateButton->setEnabled(m_couldDuplicateImageHost);
}

// --- Changed state ---

void ImageHostViewController::setHostsChanged(bool changed)
{
    const bool was = m_hostsChanged;
    m_hostsChanged = changed;
    // Whatever the flag says now, the last validation result is out of date.
    m_validateResultText.clear();
    m_validateResultLink.clear();
    m_validateResultIsError = false;
    showValidationState();
    if (was != changed)
        Q_EMIT hostsChangedStateChanged(changed);
}

void ImageHostViewController::markChangedIfDifferent()
{
    // Compared with what editing began from, not with the store: a token or
    // region that an upload stored meanwhile is no edit of the user's.
    if (!m_hostsChanged && !isImageHostListEqual(m_model->hosts(), m_baseline))
        setHostsChanged(true);
}

// --- The list ---

const ImageHostList &ImageHostViewController::hosts() const
{
    return m_model->hosts();
}

int ImageHostViewController::selectedRow() const
{
    const QModelIndexList rows = m_listView->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

void ImageHostViewController::selectImageHostOfIndex(int index)
{
    if (index < 0 || index >= m_model->rowCount())
        return;
    const QModelIndex modelIndex = m_model->index(index);
    m_listView->scrollTo(modelIndex);
    m_listView->selectionModel()->setCurrentIndex(modelIndex, QItemSelectionModel::ClearAndSelect);
    const ImageHostPtr host = m_model->hostAt(selectedRow());
    if (host != m_selectedHost)
        setSelectedHost(host);
}

void ImageHostViewController::onSelectionChanged()
{
    setSelectedHost(m_model->hostAt(selectedRow()));
    updateUIStatus();
    markChangedIfDifferent();
}

void ImageHostViewController::setSelectedHost(const ImageHostPtr &host)
{
    if (m_selectedHost)
        applyUIToSelectedHost(*m_selectedHost);
    m_selectedHost = host;
    showEditorOfHost(host.get());
    resetValidation();
    if (host)
        displayImageHostInUI(*host);
    showAuthView();
    showFields();
}

QWidget *ImageHostViewController::editorOfHost(const ImageHost *host) const
{
    if (dynamic_cast<const QiniuImageHost *>(host))
        return m_qiniuView;
    if (dynamic_cast<const UpYunImageHost *>(host))
        return m_upYunView;
    if (dynamic_cast<const AliOSSImageHost *>(host))
        return m_aliOSSView;
    if (dynamic_cast<const S3ImageHost *>(host))
        return m_s3View;
    if (dynamic_cast<const ImgurImageHost *>(host))
        return m_imgurView;
    if (dynamic_cast<const FlickrImageHost *>(host))
        return m_flickrView;
    return m_weiboView;
}

void ImageHostViewController::showEditorOfHost(const ImageHost *host)
{
    m_tabView->setCurrentWidget(editorOfHost(host));
}

void ImageHostViewController::addImageHost(const ImageHostPtr &host)
{
    if (!host)
        return;
    if (dynamic_cast<const QiniuImageHost *>(m_selectedHost.get())) {
        // The endpoint list may have changed since the Qiniu host was set up.
        SecretKeyHelper::getQiniuUploadHostList(
            [](std::optional<QStringList> list) { sharedPreferenceManager().saveQiniuUploadHostList(list); });
    }
    const int row = selectedRow() + 1;
    m_model->insertHost(row, host);
    selectImageHostOfIndex(row);
    updateUIStatus();
    setHostsChanged(true);
    const int shown = selectedRow();
    if (shown >= 0)
        m_listView->edit(m_model->index(shown));
    GA::sendEvent(ImageHostCategory, QStringLiteral("add"), host->label());
}

void ImageHostViewController::addDefaultImageHost()
{
    addImageHost(WeiboImageHost::sharedInstance());
}

void ImageHostViewController::addImgurImageHost()
{
    auto host = ImgurImageHost::create(true);
    host->title = tr("Imgur", "Title");
    addImageHost(host);
}

void ImageHostViewController::addFlickrImageHost()
{
    auto host = FlickrImageHost::create(true);
    host->title = tr("Flickr", "Title");
    addImageHost(host);
}

void ImageHostViewController::addQiniuImageHost()
{
    addImageHost(std::make_shared<QiniuImageHost>(tr("Qiniu", "Title")));
}

void ImageHostViewController::addUpYunImageHost()
{
    addImageHost(std::make_shared<UpYunImageHost>(tr("UpYun", "Title")));
}

void ImageHostViewController::addAliOSSImageHost()
{
    addImageHost(std::make_shared<AliOSSImageHost>(tr("Ali OSS", "Title")));
}

void ImageHostViewController::addS3ImageHost()
{
    addImageHost(std::make_shared<S3ImageHost>(tr("Amazon S3", "Title")));
}

void ImageHostViewController::removeImageHost()
{
    const int row = selectedRow();
    const ImageHostPtr host = m_model->hostAt(row);
    // The last host stays: there must always be one to upload to.
    if (!host || m_model->rowCount() <= 1)
        return;
    endEditing();
    m_model->removeHost(host.get());
    m_authorizations.remove(host.get());
    int next = row;
    while (next >= m_model->rowCount())
        --next;
    if (next >= 0)
        selectImageHostOfIndex(next);
    if (m_model->hostAt(selectedRow()) != m_selectedHost)
        onSelectionChanged();
    updateUIStatus();
    setHostsChanged(true);
    GA::sendEvent(ImageHostCategory, QStringLiteral("remove"), host->label());
}

void ImageHostViewController::duplicateSelectedItem()
{
    // A second default host would be the same shared account.
    if (!m_selectedHost || isWeiboHost(m_selectedHost.get()))
        return;
    endEditing();
    const ImageHostPtr source = m_selectedHost;
    applyUIToSelectedHost(*source);
    setSelectedHost(source);
    ImageHostPtr copy = source->clone();
    copy->id = ImageHost::newIdentifier();
    copy->title = source->title + tr(" copy", "Title");
    addImageHost(copy);
}

void ImageHostViewController::editSelectedItem()
{
    const int row = selectedRow();
    if (row >= 0)
        m_listView->edit(m_model->index(row));
}

void ImageHostViewController::moveImageHost(int from, int target)
{
    const ImageHostPtr host = m_model->hostAt(from);
    if (!host)
        return;
    const int now = m_model->moveHost(from, target);
    selectImageHostOfIndex(now);
    if (now != from)
        setHostsChanged(true);
}

// --- Apply and revert ---

void ImageHostViewController::endEditing()
{
    // A title being renamed in place.
    for (QLineEdit *editor : m_listView->viewport()->findChildren<QLineEdit *>()) {
        QMetaObject::invokeMethod(m_listView, "commitData", Q_ARG(QWidget *, editor));
        QMetaObject::invokeMethod(m_listView, "closeEditor", Q_ARG(QWidget *, editor),
                                  Q_ARG(QAbstractItemDelegate::EndEditHint, QAbstractItemDelegate::NoHint));
    }
    // An editor field whose text has not been handed over yet.
    for (const Binding &binding : std::as_const(m_bindings))
        if (binding.edit->parentWidget() == currentEditor() && binding.edit->text() != binding.value())
            binding.set(binding.edit->text());
}

void ImageHostViewController::revertImageHostChange()
{
    endEditing();
    const ImageHostPtr remembered = m_selectedHost;
    const ImageHostList stored = sharedPreferenceManager().imageHosts();
    m_authorizations.clear();
    m_model->setHosts(cloneImageHostList(stored));
    m_baseline = cloneImageHostList(stored);
    setHostsChanged(false);
    // The same host stays selected while it still equals a stored one.
    int row = 0;
    if (remembered)
        row = int(indexOfImageHost(*remembered, m_model->hosts()).value_or(0));
    selectImageHostOfIndex(row);
    if (m_model->hostAt(selectedRow()) != m_selectedHost)
        setSelectedHost(m_model->hostAt(selectedRow()));
    updateUIStatus();
}

void ImageHostViewController::applyImageHostChange()
{
    endEditing();
    if (m_selectedHost) {
        applyUIToSelectedHost(*m_selectedHost);
        setSelectedHost(m_selectedHost);
    }
    PreferenceManager &store = sharedPreferenceManager();
    const ImageHostList merged = ImageHostMerge::mergedList(m_baseline, m_model->hosts(), store.imageHosts());
    store.setImageHosts(merged);
    store.userDefaults.synchronize();
    // The working copy now shows what was stored, discoveries included, and
    // the next apply compares with that.
    const ImageHostList &working = m_model->hosts();
    for (qsizetype i = 0; i < working.size() && i < merged.size(); ++i) {
        if (working.at(i)->id == merged.at(i)->id && typeid(*working.at(i)) == typeid(*merged.at(i)))
            working.at(i)->copyFrom(*merged.at(i));
    }
    m_baseline = cloneImageHostList(merged);
    if (m_selectedHost) {
        displayImageHostInUI(*m_selectedHost);
        showFields();
    }
    setHostsChanged(false);
    m_notificationCenter.post(NotificationImageHostsChanged(), std::any(this));
}

// --- Editor fields ---

void ImageHostViewController::showFields()
{
    // Only fields whose text differs are set, so the cursor of the field
    // being edited stays where it is.
    for (const Binding &binding : std::as_const(m_bindings)) {
        const QString value = binding.value();
        if (binding.edit->text() != value)
            binding.edit->setText(value);
    }
}

void ImageHostViewController::setBucket(const QString &value)
{
    m_bucket = trim(value);
    if (const auto rule = BucketDomainRule::forHost(m_selectedHost.get()))
        m_urlPrefix = ImageHostFieldRules::urlPrefixFollowingBucket(m_urlPrefix, m_bucket, *rule);
    showFields();
}

void ImageHostViewController::setUrlPrefix(const QString &value)
{
    m_urlPrefix = ImageHostFieldRules::formattedURLPrefix(value);
    showFields();
}

void ImageHostViewController::setKeyPrefix(const QString &value)
{
    m_keyPrefix = ImageHostFieldRules::formattedKeyPrefix(value);
    showFields();
}

void ImageHostViewController::setUrlSuffix(const QString &value)
{
    m_urlSuffix = trim(value);
    showFields();
}

void ImageHostViewController::setAccessKey(const QString &value)
{
    m_accessKey = trim(value);
    showFields();
}

void ImageHostViewController::setSecretKey(const QString &value)
{
    m_secretKey = trim(value);
    showFields();
}

void ImageHostViewController::setUpYunOperatorName(const QString &value)
{
    m_upYunOperatorName = trim(value);
    showFields();
}

void ImageHostViewController::setUpYunPasswordMD5(const QString &value)
{
    const QString text = trim(value);
    m_upYunPasswordMD5Changed = text != m_upYunPasswordMD5;
    // A digest that the pane loaded, or handed back as shown, is kept as it
    // is; only a newly typed password is digested, once. An emptied field
    // means no password, not the digest of an empty one.
    if (!m_willSetUpYunPasswordMD5 && m_upYunPasswordMD5Changed && !text.isEmpty())
        m_upYunPasswordMD5 = md5String(text);
    else
        m_upYunPasswordMD5 = text;
    showFields();
}

void ImageHostViewController::displayImageHostInUI(const ImageHost &host)
{
    if (auto bucketHost = dynamic_cast<const ImageHostWithBucket *>(&host)) {
        setHostId(bucketHost->id);
        setBucket(bucketHost->bucket);
        setUrlPrefix(bucketHost->urlPrefix);
        setKeyPrefix(bucketHost->keyPrefix);
        setFilenameType(bucketHost->filenameType ? bucketHost->filenameType : FilenameType::DateAndFilename());
        setUrlSuffix(bucketHost->urlSuffix);
    }
    if (auto qiniu = dynamic_cast<const QiniuImageHost *>(&host)) {
        setAccessKey(qiniu->accessKey);
        setSecretKey(qiniu->secretKey);
    } else if (auto oss = dynamic_cast<const AliOSSImageHost *>(&host)) {
        setAccessKey(oss->accessKey);
        setSecretKey(oss->secretKey);
    } else if (auto s3 = dynamic_cast<const S3ImageHost *>(&host)) {
        setAccessKey(s3->accessKey);
        setSecretKey(s3->secretKey);
    } else if (auto upYun = dynamic_cast<const UpYunImageHost *>(&host)) {
        setUpYunOperatorName(upYun->operatorName);
        m_willSetUpYunPasswordMD5 = true;
        setUpYunPasswordMD5(upYun->passwordMD5);
        m_willSetUpYunPasswordMD5 = false;
    }
}

void ImageHostViewController::applyUIToSelectedHost(ImageHost &host) const
{
    if (auto bucketHost = dynamic_cast<ImageHostWithBucket *>(&host)) {
        bucketHost->id = m_hostId;
        bucketHost->bucket = trim(m_bucket);
        bucketHost->urlPrefix = trim(m_urlPrefix);
        bucketHost->keyPrefix = trim(m_keyPrefix);
        bucketHost->filenameType = m_filenameType;
        bucketHost->urlSuffix = trim(m_urlSuffix);
    }
    if (auto qiniu = dynamic_cast<QiniuImageHost *>(&host)) {
        qiniu->accessKey = trim(m_accessKey);
        qiniu->secretKey = trim(m_secretKey);
    } else if (auto oss = dynamic_cast<AliOSSImageHost *>(&host)) {
        oss->accessKey = trim(m_accessKey);
        oss->secretKey = trim(m_secretKey);
    } else if (auto s3 = dynamic_cast<S3ImageHost *>(&host)) {
        s3->accessKey = trim(m_accessKey);
        s3->secretKey = trim(m_secretKey);
    } else if (auto upYun = dynamic_cast<UpYunImageHost *>(&host)) {
        upYun->operatorName = trim(m_upYunOperatorName);
        upYun->passwordMD5 = trim(m_upYunPasswordMD5);
    }
}

// --- Help and advanced settings ---

void ImageHostViewController::openHelp()
{
    endEditing();
    const ImageHost *host = m_selectedHost.get();
    if (!host)
        return;
    QString key;
    if (dynamic_cast<const QiniuImageHost *>(host))
        key = settings::QiniuHelpPageKey;
    else if (dynamic_cast<const UpYunImageHost *>(host))
        key = settings::UpYunHelpPageKey;
    else if (dynamic_cast<const AliOSSImageHost *>(host))
        key = settings::AliOSSHelpPageKey;
    else if (dynamic_cast<const S3ImageHost *>(host))
        key = prefersSimplifiedChinese() ? settings::S3HelpPageZhHansKey : settings::S3HelpPageKey;
    if (key.isEmpty())
        return;
    const QUrl url(settings::value(key), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty())
        return;
    Workspace::shared().openUrl(url);
    GA::sendEvent(ImageHostCategory, QStringLiteral("help"), host->label());
}

ImageHostAdvancedWindowController *ImageHostViewController::advancedWindowController()
{
    if (!m_advancedWindowController) {
        m_advancedWindowController = new ImageHostAdvancedWindowController(this);
        connect(m_advancedWindowController, &QDialog::finished, this, &ImageHostViewController::advancedSheetEnded);
    }
    return m_advancedWindowController;
}

void ImageHostViewController::openAdvanced()
{
    endEditing();
    ImageHostAdvancedWindowController *sheet = advancedWindowController();
    sheet->setUrlPrefix(m_urlPrefix);
    sheet->setKeyPrefix(m_keyPrefix);
    sheet->setSelectedFilenameType(m_filenameType);
    sheet->setUrlSuffix(m_urlSuffix);
    sheet->open();
}

void ImageHostViewController::advancedSheetEnded(int returnCode)
{
    if (returnCode != rawValue(ImageHostAdvancedResult::ok) || !m_advancedWindowController)
        return;
    const ImageHostAdvancedWindowController *sheet = m_advancedWindowController;
    const bool differs = m_urlPrefix != sheet->urlPrefix() || m_keyPrefix != sheet->keyPrefix() || !m_filenameType
        || !sheet->selectedFilenameType() || m_filenameType->type != sheet->selectedFilenameType()->type
        || m_urlSuffix != sheet->urlSuffix();
    setHostsChanged(differs || m_hostsChanged);
    setUrlPrefix(sheet->urlPrefix());
    setKeyPrefix(sheet->keyPrefix());
    setFilenameType(sheet->selectedFilenameType());
    setUrlSuffix(sheet->urlSuffix());
}

// --- Validation ---

void ImageHostViewController::resetValidation()
{
    // A report of an upload started before this point belongs to another
    // selection and is dropped.
    ++m_validation;
    m_validateButtonEnabled = true;
    m_validationInterrupted = true;
    m_validateResultText.clear();
    m_validateResultLink.clear();
    m_validateResultIsError = false;
    showValidationState();
}

void ImageHostViewController::showValidationState()
{
    if (!m_validateButton)
        return;
    m_validateButton->setEnabled(m_validateButtonEnabled);
    m_validateButton->setText(m_validateButtonEnabled ? tr("Validate") : tr("Validating\u2026"));
    if (m_validateResultText.isEmpty())
        m_validateResultLabel->clear();
    else if (m_validateResultIsError)
        m_validateResultLabel->setText(
            QStringLiteral("<span style=\"color:red\">%1</span>").arg(m_validateResultText.toHtmlEscaped()));
    else
        m_validateResultLabel->setText(
            QStringLiteral("<a href=\"%1\">%2</a>")
                .arg(m_validateResultLink.toHtmlEscaped(), m_validateResultText.toHtmlEscaped()));
}

void ImageHostViewController::validate()
{
    endEditing();
    if (!m_selectedHost)
        return;
    const ImageHostPtr selected = m_selectedHost;
    const ImageHostPtr copy = selected->clone();
    applyUIToSelectedHost(*selected);
    setSelectedHost(selected);
    copy->copyFrom(*selected);
    UploaderPtr uploader = sharedUploaderHelper().uploaderForImageHost(copy);
    if (!uploader)
        return;
    const quint64 validation = m_validation;
    uploader->setDelegate(std::make_shared<ImageHostValidationDelegate>(
        this, [this, validation](const std::optional<ErrorValue> &error, const QString &url) {
            if (validation == m_validation)
                showValidateResult(error, url);
        }));
    m_validateButtonEnabled = false;
    m_validationInterrupted = false;
    m_validateResultText.clear();
    m_validateResultLink.clear();
    m_validateResultIsError = false;
    showValidationState();
    m_validationUploader = uploader;
    uploader->uploadImage(makeValidateImageHelper());
}

void ImageHostViewController::showValidateResult(const std::optional<ErrorValue> &error, const QString &url)
{
    if (m_validationInterrupted)
        return;
    const QString label = m_selectedHost ? m_selectedHost->label() : QString();
    if (!error)
        m_validateResultText = tr("Passed");
    else if (isRecognisedValidationError(*error))
        m_validateResultText = error->localizedDescription();
    else
        m_validateResultText = tr("Failed");
    m_validateResultIsError = error.has_value();
    m_validateResultLink = error ? QString() : ImageLinkType::formatHttpLink(url, true);
    m_validateButtonEnabled = true;
    showValidationState();
    GA::sendEvent(ImageHostCategory, QStringLiteral("validate_") + label,
                  error ? QStringLiteral("failed") : QStringLiteral("passed"));
    Q_EMIT validationFinished();
}

// --- Account hosts ---

void ImageHostViewController::setAuthorizer(Authorizer authorizer)
{
    authorizerOverride() = std::move(authorizer);
}

void ImageHostViewController::showAuthView()
{
    ImageHostWithAuth *account = accountOf(m_selectedHost);
    if (!account)
        return;
    if (m_authorizations.contains(m_selectedHost.get()))
        updateAuthView(account, AuthViewState::authorizing);
    else
        updateAuthView(account, account->isTokenValid() ? AuthViewState::authorized : AuthViewState::notAuthorized);
}

void ImageHostViewController::updateAuthView(ImageHostWithAuth *host, AuthViewState state)
{
    m_authViewState = state;
    setSelectedAlbum(nullptr);
    if (host && state == AuthViewState::authorized) {
        m_authAvatar = host->avatar();
        m_authUsername = host->username;
        setAuthAlbumList(AlbumHelper::cloneAlbumList(host->albumList));
        m_authButtonTitle = tr("Revoke Permission", "Title");
    } else if (state == AuthViewState::notAuthorized) {
        m_authButtonTitle = tr("Authorize", "Title");
    }
    const auto widgets = m_accountWidgets.value(editorOfHost(m_selectedHost.get()));
    if (!widgets.authorize)
        return;
    const bool authorized = state == AuthViewState::authorized;
    const bool authorizing = state == AuthViewState::authorizing;
    widgets.avatar->setPixmap(authorized ? QPixmap::fromImage(m_authAvatar) : QPixmap());
    widgets.avatar->setVisible(authorized);
    widgets.username->setText(authorized ? m_authUsername : tr("Not authorised"));
    widgets.albums->setEnabled(authorized);
    widgets.authorize->setText(m_authButtonTitle);
    widgets.authorize->setEnabled(!authorizing);
    widgets.cancel->setVisible(authorizing);
    widgets.status->setVisible(authorizing);
}

void ImageHostViewController::setAuthAlbumList(const AlbumList &albums)
{
    m_authAlbumList = albums;
    ImageHostWithAuth *account = accountOf(m_selectedHost);
    if (account) {
        AlbumPtr chosen;
        for (const AlbumPtr &album : m_authAlbumList)
            if (!chosen && album->id == account->selectedAlbumId)
                chosen = album;
        if (chosen) {
            setSelectedAlbum(chosen);
        } else if (!m_authAlbumList.isEmpty()) {
            setSelectedAlbum(m_authAlbumList.first());
            account->selectedAlbumId = m_authAlbumList.first()->id;
        } else {
            setSelectedAlbum(nullptr);
            account->selectedAlbumId.clear();
        }
    }
    const auto widgets = m_accountWidgets.value(editorOfHost(m_selectedHost.get()));
    if (widgets.albums) {
        widgets.albums->clear();
        for (const AlbumPtr &album : m_authAlbumList)
            widgets.albums->addItem(album->title, album->id);
        widgets.albums->setCurrentIndex(m_selectedAlbum ? widgets.albums->findData(m_selectedAlbum->id) : -1);
    }
}

void ImageHostViewController::setSelectedAlbum(const AlbumPtr &album)
{
    if (album && m_selectedAlbum && album->id != m_selectedAlbum->id) {
        setHostsChanged(true);
        endEditing();
    }
    m_selectedAlbum = album;
    ImageHostWithAuth *account = accountOf(m_selectedHost);
    if (account && album)
        account->selectedAlbumId = album->id;
    const auto widgets = m_accountWidgets.value(editorOfHost(m_selectedHost.get()));
    if (widgets.albums && album)
        widgets.albums->setCurrentIndex(widgets.albums->findData(album->id));
}

void ImageHostViewController::authorize()
{
    endEditing();
    const ImageHostPtr host = m_selectedHost;
    ImageHostWithAuth *account = accountOf(host);
    if (!account)
        return;
    const bool wasValid = account->isTokenValid();
    account->reset();
    m_authorizations.remove(host.get());
    if (wasValid) {
        // Revoking forgets the tokens here only; nothing goes to the service.
        m_authAvatar = QImage();
        setSelectedAlbum(nullptr);
        updateAuthView(account, AuthViewState::notAuthorized);
        setHostsChanged(true);
        return;
    }
    const Authorizer authorizer = authorizerOverride() ? authorizerOverride() : builtInAuthorizer(*host);
    if (!authorizer) {
        qWarning().noquote()
            << QStringLiteral("Failed to authorize: no authorisation is available for %1 hosts.").arg(host->label());
        updateAuthView(account, AuthViewState::notAuthorized);
        return;
    }
    // A kind runs one browser authorisation at a time; a new one replaces
    // the flow of any other host of the same kind, whose result never comes.
    for (const ImageHostPtr &other : m_model->hosts())
        if (other != host && typeid(*other) == typeid(*host))
            m_authorizations.remove(other.get());
    const quint64 flow = ++m_nextAuthorization;
    m_authorizations.insert(host.get(), flow);
    updateAuthView(account, AuthViewState::authorizing);
    // The result belongs to the host that asked, whichever is selected when it comes.
    authorizer(host->clone(),
               [self = QPointer<ImageHostViewController>(this), weak = std::weak_ptr<ImageHost>(host),
                flow](ImageHostPtr result) {
                   if (self)
                       self->authorizationEnded(weak, flow, result);
               });
}

void ImageHostViewController::cancelAuthorization()
{
    ImageHostWithAuth *account = accountOf(m_selectedHost);
    if (!account)
        return;
    // A result that still arrives for the cancelled flow is dropped.
    m_authorizations.remove(m_selectedHost.get());
    account->reset();
    updateAuthView(account, AuthViewState::notAuthorized);
}

void ImageHostViewController::authorizationEnded(const std::weak_ptr<ImageHost> &weak, quint64 flow,
                                                 const ImageHostPtr &result)
{
    const ImageHostPtr host = weak.lock();
    if (!host || m_authorizations.value(host.get()) != flow)
        return;
    m_authorizations.remove(host.get());
    if (m_model->rowOfHost(host.get()) < 0)
        return;
    const auto *authorized = dynamic_cast<const ImageHostWithAuth *>(result.get());
    const bool succeeded = authorized && typeid(*result) == typeid(*host) && authorized->isTokenValid();
    if (!succeeded) {
        qWarning().noquote() << QStringLiteral("Failed to authorize.");
        QTimer::singleShot(0, this, [this, host] {
            if (host == m_selectedHost)
                updateAuthView(accountOf(host), AuthViewState::notAuthorized);
        });
        return;
    }
    // The host keeps its identity and the name the user may have given it meanwhile.
    const QString id = host->id;
    const QString title = host->title;
    host->copyFrom(*result);
    host->id = id;
    host->title = title;
    setHostsChanged(true);
    QTimer::singleShot(0, this, [this, host] {
        if (host == m_selectedHost)
            updateAuthView(accountOf(host), AuthViewState::authorized);
    });
}

} // namespace lumo
