#pragma once

#include "app/prompts/VersionFile.h"
#include "platform/NotificationCenter.h"

#include <QString>
#include <QWidget>

#include <optional>

class QLabel;
class QPushButton;
class QStackedWidget;
class QTimer;

namespace lumo {

// The update-check window: it reads the version file (a setting), compares
// its build with the running build and shows either the newer version, with
// its release notes and a Download button, "Lumo is up to date.", or that the
// check failed (no answer in time, no usable file). One window for the run.
// Main thread only, except checkUpdate.
class CheckUpdateWindowController : public QWidget
{
    Q_OBJECT

public:
    enum class Outcome { Newer, UpToDate, Failed };

    static CheckUpdateWindowController &sharedInstance();

    // Starts a check and returns at once, from any thread. Interactive: the
    // window is on screen from the start and shows every result; otherwise it
    // appears only when a newer build exists.
    static void checkUpdate(bool interactive);

    // How long the version file may take before the check counts as failed.
    static constexpr int defaultTimeLimitMs = 15000;
    void setTimeLimit(int milliseconds) { m_timeLimitMs = milliseconds; }

    // What the window shows (tests, and the interface itself).
    QString title() const { return m_title; }
    QString version() const { return m_version; }
    QString downloadURL() const { return m_downloadURL; }
    std::optional<Outcome> outcome() const { return m_outcome; }
    bool isWaiting() const;
    QPushButton *mainButton() const { return m_mainButton; }
    QPushButton *cancelButton() const { return m_cancelButton; }
    QLabel *textView() const { return m_textView; }

    // The buttons' actions.
    void download();
    void cancel();
    void closeWindow();

Q_SIGNALS:
    // After every result has been filled in.
    void resultShown(Outcome outcome);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    CheckUpdateWindowController();
    void start(bool interactive);
    void checkLatestVersion(bool interactive);
    void finish(quint64 check, bool interactive, Outcome outcome, const std::optional<VersionFile> &latest);
    void setTextView(const QString &text, const QString &link);
    void showWaiting();
    void showResult();
    void showWindow();

    QStackedWidget *m_pages = nullptr;
    QWidget *m_waitingView = nullptr;
    QWidget *m_resultView = nullptr;
    QLabel *m_titleLabel = nullptr;
    QLabel *m_textView = nullptr;
    QPushButton *m_mainButton = nullptr;
    QPushButton *m_cancelButton = nullptr;
    QTimer *m_timeLimit = nullptr;

    QString m_title;
    QString m_version;
    QString m_downloadURL;
    std::optional<Outcome> m_outcome;
    quint64 m_check = 0; // the check whose answer counts; earlier answers are dropped
    int m_timeLimitMs = defaultTimeLimitMs;
    NotificationCenter::Token m_terminateToken = 0;
};

} // namespace lumo
