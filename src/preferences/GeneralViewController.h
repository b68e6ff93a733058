#pragma once

#include "model/settings/PreferenceManager.h"

#include <QKeyCombination>
#include <QStringList>
#include <QWidget>

class QCheckBox;
class QLabel;

namespace lumo {

class ShortcutRecorderView;

// The General tab: the version line with its change-log link, the recorder
// of the global upload shortcut, start at login and compression before
// upload. Each choice is stored as soon as it is made, so no way of leaving
// the window loses it; leaving the pane retries a start-at-login change that
// the file system refused and reports a changed shortcut.
class GeneralViewController : public QWidget
{
    Q_OBJECT
public:
    explicit GeneralViewController(PreferenceManager &store = PreferenceManager::shared(), QWidget *parent = nullptr);

    bool startAtLogin() const { return m_startAtLogin; }
    void setStartAtLogin(bool enabled);
    bool compressBeforeUpload() const { return m_compressBeforeUpload; }
    void setCompressBeforeUpload(bool enabled);

    // The shortcut's text as the pane last reported it.
    QString originalUploadPendingShortcutString() const { return m_originalUploadPendingShortcutString; }

    // Builds the version line for the user's preferred languages, first one first.
    void setTitle(const QStringList &preferredLanguages);

    QLabel *versionTextView() const { return m_versionTextView; }
    ShortcutRecorderView *uploadPendingShortcutView() const { return m_uploadPendingShortcutView; }
    QCheckBox *startAtLoginCheckBox() const { return m_startAtLoginCheckBox; }
    QCheckBox *compressBeforeUploadCheckBox() const { return m_compressCheckBox; }

protected:
    void hideEvent(QHideEvent *event) override;

private:
    void applyStartAtLogin();
    void shortcutRecorded(QKeyCombination combination);
    void shortcutCleared();
    void showStoredShortcut();
    QString currentShortcutText() const;

    PreferenceManager &m_store;
    QLabel *m_versionTextView = nullptr;
    ShortcutRecorderView *m_uploadPendingShortcutView = nullptr;
    QLabel *m_shortcutHint = nullptr;
    QCheckBox *m_startAtLoginCheckBox = nullptr;
    QCheckBox *m_compressCheckBox = nullptr;
    bool m_startAtLogin = false;
    bool m_compressBeforeUpload = false;
    QString m_originalUploadPendingShortcutString;
};

} // namespace lumo
