#include "preferences/GeneralViewController.h"

#include "model/Constants.h"
#include "model/settings/ShortcutHelper.h"
#include "model/settings/ShortcutKeyMap.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "platform/Workspace.h"
#include "preferences/GeneralSettings.h"
#include "preferences/ShortcutRecorderView.h"
#include "support/GA.h"
#include "support/Utilities.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHideEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLocale>
#include <QUrl>

namespace lumo {

GeneralViewController::GeneralViewController(PreferenceManager &store, QWidget *parent)
    : QWidget(parent)
    , m_store(store)
    , m_startAtLogin(store.startAtLogin())
    , m_compressBeforeUpload(store.compressBeforeUpload())
{
    m_versionTextView = new QLabel(this);
    m_versionTextView->setTextFormat(Qt::RichText);
    m_versionTextView->setTextInteractionFlags(Qt::TextBrowserInteraction);
    m_versionTextView->setOpenExternalLinks(false);
    connect(m_versionTextView, &QLabel::linkActivated, this,
            [](const QString &link) { Workspace::shared().openUrl(QUrl(link)); });

    m_uploadPendingShortcutView = new ShortcutRecorderView(this);
    m_uploadPendingShortcutView->setToolTip(tr("Uploads the pending images from any program"));
    m_uploadPendingShortcutView->setMinimumWidth(
        m_uploadPendingShortcutView->fontMetrics().horizontalAdvance(QStringLiteral("Shift+Ctrl+Alt+Meta+F12")));
    m_shortcutHint = new QLabel(tr("Use Ctrl, Alt or Super with the key, or a function key."), this);
    m_shortcutHint->setWordWrap(true);
    m_shortcutHint->setForegroundRole(QPalette::PlaceholderText);
    m_shortcutHint->hide();

    m_startAtLoginCheckBox = new QCheckBox(tr("Start Lumo at login"), this);
    m_startAtLoginCheckBox->setChecked(m_startAtLogin);
    m_compressCheckBox = new QCheckBox(tr("Compress images before upload"), this);
    m_compressCheckBox->setChecked(m_compressBeforeUpload);
    connect(m_startAtLoginCheckBox, &QCheckBox::toggled, this, &GeneralViewController::setStartAtLogin);
    connect(m_compressCheckBox, &QCheckBox::toggled, this, &GeneralViewController::setCompressBeforeUpload);

    auto *form = new QFormLayout(this);
    form->setContentsMargins(24, 20, 24, 20);
    form->setVerticalSpacing(12);
    form->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
    form->addRow(m_versionTextView);
    form->addRow(tr("Upload shortcut:"), m_uploadPendingShortcutView);
    form->addRow(QString(), m_shortcutHint);
    form->addRow(QString(), m_startAtLoginCheckBox);
    form->addRow(QString(), m_compressCheckBox);

    setTitle(QLocale::system().uiLanguages());

    showStoredShortcut();
    m_originalUploadPendingShortcutString = currentShortcutText();
    connect(m_uploadPendingShortcutView, &ShortcutRecorderView::combinationRecorded, this,
            &GeneralViewController::shortcutRecorded);
    connect(m_uploadPendingShortcutView, &ShortcutRecorderView::cleared, this, &GeneralViewController::shortcutCleared);
}

void GeneralViewController::setTitle(const QStringList &preferredLanguages)
{
    const QString page = GeneralSettings::changeLogURL(preferredLanguages);
    const QString version = Utilities::getAppVersion();
    m_versionTextView->setText(
        tr("Version: ").toHtmlEscaped()
        + QStringLiteral("<a href=\"%1\">%2</a>").arg(page.toHtmlEscaped(), version.toHtmlEscaped()));
}

void GeneralViewController::setStartAtLogin(bool enabled)
{
    const bool changed = enabled != m_startAtLogin;
    m_startAtLogin = enabled;
    if (m_startAtLoginCheckBox->isChecked() != enabled)
        m_startAtLoginCheckBox->setChecked(enabled);
    if (changed)
        applyStartAtLogin();
}

void GeneralViewController::setCompressBeforeUpload(bool enabled)
{
    m_compressBeforeUpload = enabled;
    if (m_compressCheckBox->isChecked() != enabled)
        m_compressCheckBox->setChecked(enabled);
    m_store.setCompressBeforeUpload(enabled);
}

// The setting follows the autostart entry: it is stored only when the entry
// was written or removed, so it never claims a start that will not happen.
void GeneralViewController::applyStartAtLogin()
{
    if (Utilities::setAutoLaunchHelperApp(GeneralSettings::helperBundleIdentifier(), m_startAtLogin))
        m_store.setStartAtLogin(m_startAtLogin);
}

void GeneralViewController::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    if (event->spontaneous())
        return; // the window was minimised, not left
    if (m_uploadPendingShortcutView->combination()) {
        const QString text = currentShortcutText();
        if (text != m_originalUploadPendingShortcutString) {
            m_originalUploadPendingShortcutString = text;
            GA::sendEvent(QStringLiteral("shortcut"), QStringLiteral("upload_pending"),
                          text.isEmpty() ? QString(GA::defaultLabel) : text);
        }
    }
    // Also when untouched: a refused change is tried again, and an entry of
    // an earlier installation is pointed at this one's launcher.
    applyStartAtLogin();
    m_store.setCompressBeforeUpload(m_compressBeforeUpload);
}

void GeneralViewController::shortcutRecorded(QKeyCombination combination)
{
    const auto shortcut = ShortcutKeyMap::shortcut(combination);
    if (!shortcut || !ShortcutKeyMap::isUsableAsGlobalShortcut(combination)) {
        m_shortcutHint->show();
        showStoredShortcut();
        return;
    }
    m_shortcutHint->hide();
    ShortcutHelper::registerDefaultShortcut(m_store.userDefaults, uploadPendingShortcutKey, *shortcut);
    // Shows what was stored, one combination, as the key grab will read it.
    m_uploadPendingShortcutView->setCombination(ShortcutKeyMap::keyCombination(*shortcut));
    NotificationCenter::defaultCenter().post(NotificationUploadPendingShortcutChanged());
}

void GeneralViewController::shortcutCleared()
{
    m_shortcutHint->hide();
    if (!m_store.userDefaults.object(uploadPendingShortcutKey).isValid())
        return;
    m_store.userDefaults.remove(uploadPendingShortcutKey);
    NotificationCenter::defaultCenter().post(NotificationUploadPendingShortcutChanged());
}

void GeneralViewController::showStoredShortcut()
{
    const auto stored = ShortcutKeyMap::storedShortcut(m_store.userDefaults, uploadPendingShortcutKey);
    m_uploadPendingShortcutView->setCombination(stored ? ShortcutKeyMap::keyCombination(*stored) : std::nullopt);
}

QString GeneralViewController::currentShortcutText() const
{
    const auto combination = m_uploadPendingShortcutView->combination();
    return combination ? QKeySequence(*combination).toString(QKeySequence::NativeText) : QString();
}

} // namespace lumo
