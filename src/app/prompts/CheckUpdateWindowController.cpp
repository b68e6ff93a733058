#include "app/prompts/CheckUpdateWindowController.h"

#include "app/AppSettings.h"
#include "model/Constants.h"
#include "model/hosts/ImageNamed.h"
#include "model/settings/PreferenceManager.h"
#include "platform/AppConfig.h"
#include "platform/HttpClient.h"
#include "platform/MainQueue.h"
#include "support/GA.h"
#include "support/Utilities.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <QPointer>

namespace lumo {

namespace {

// The release notes follow the same language rule as the general pane's
// change-log link; the pages are that pane's settings.
QString changeLogURL()
{
    const QString chinese = AppConfig::value(QStringLiteral("ChineseChangeLogURL"));
    const QStringList languages = AppSettings::preferredLanguages();
    if (!languages.isEmpty() && AppSettings::isSimplifiedChinese(languages.first()) && !chinese.isEmpty())
        return chinese;
    return AppConfig::value(QStringLiteral("DefaultChangeLogURL"));
}

} // namespace

CheckUpdateWindowController &CheckUpdateWindowController::sharedInstance()
{
    static CheckUpdateWindowController *controller = new CheckUpdateWindowController; // never released
    return *controller;
}

CheckUpdateWindowController::CheckUpdateWindowController()
    : QWidget(nullptr, Qt::Dialog | Qt::WindowStaysOnTopHint)
{
    setObjectName(QStringLiteral("CheckUpdateWindowController"));
    setWindowTitle(tr("Check for Updates"));

    m_waitingView = new QWidget;
    auto *spinner = new QProgressBar;
    spinner->setRange(0, 0); // animates only while shown
    spinner->setTextVisible(false);
    auto *waitingLayout = new QVBoxLayout(m_waitingView);
    waitingLayout->addStretch();
    waitingLayout->addWidget(new QLabel(tr("Checking for updates…")));
    waitingLayout->addWidget(spinner);
    waitingLayout->addStretch();

    m_resultView = new QWidget;
    auto *logo = new QLabel;
    logo->setPixmap(QPixmap::fromImage(imageNamed(appIconName, QSize(64, 64))));
    m_titleLabel = new QLabel;
    QFont bold = m_titleLabel->font();
    bold.setBold(true);
    m_titleLabel->setFont(bold);
    m_textView = new QLabel;
    m_textView->setTextFormat(Qt::RichText);
    m_textView->setOpenExternalLinks(false);
    connect(m_textView, &QLabel::linkActivated, this, [](const QString &link) {
        if (Utilities::isValidHttpURL(link))
            Utilities::openURL(link);
    });
    m_mainButton = new QPushButton;
    m_mainButton->setDefault(true); // Return presses it
    connect(m_mainButton, &QPushButton::clicked, this, &CheckUpdateWindowController::download);
    m_cancelButton = new QPushButton(tr("Cancel"));
    connect(m_cancelButton, &QPushButton::clicked, this, &CheckUpdateWindowController::cancel);
    auto *texts = new QVBoxLayout;
    texts->addWidget(m_titleLabel);
    texts->addWidget(m_textView);
    texts->addStretch();
    auto *top = new QHBoxLayout;
    top->addWidget(logo, 0, Qt::AlignTop);
    top->addLayout(texts, 1);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_cancelButton);
    buttons->addWidget(m_mainButton);
    auto *resultLayout = new QVBoxLayout(m_resultView);
    resultLayout->addLayout(top);
    resultLayout->addLayout(buttons);

    m_pages = new QStackedWidget;
    m_pages->addWidget(m_waitingView);
    m_pages->addWidget(m_resultView);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_pages);
    resize(420, 160);

    m_timeLimit = new QTimer(this);
    m_timeLimit->setSingleShot(true);

    m_terminateToken = NotificationCenter::defaultCenter().addObserver(NotificationAppWillTerminate(),
                                                                       [this](const Notification &) { closeWindow(); });
}

void CheckUpdateWindowController::checkUpdate(bool interactive)
{
    postToMain([interactive] { sharedInstance().start(interactive); });
}

void CheckUpdateWindowController::start(bool interactive)
{
    showWindow();
    if (!interactive)
        hide();
    showWaiting();
    checkLatestVersion(interactive);
}

void CheckUpdateWindowController::checkLatestVersion(bool interactive)
{
    const quint64 check = ++m_check;
    m_timeLimit->disconnect(this);
    connect(m_timeLimit, &QTimer::timeout, this,
            [this, check, interactive] { finish(check, interactive, Outcome::Failed, std::nullopt); });
    m_timeLimit->start(m_timeLimitMs);

    const QString address = AppSettings::versionFileURL();
    if (!Utilities::isValidHttpURL(address)) {
        finish(check, interactive, Outcome::Failed, std::nullopt);
        return;
    }
    HttpRequest request;
    request.url = address;
    QPointer<CheckUpdateWindowController> self(this);
    request.completion = [self, check, interactive](const HttpResult &result) {
        // On the HTTP client's thread: read the file there, fill the window on the main thread.
        std::optional<VersionFile> latest;
        if (result.statusCode && *result.statusCode >= 200 && *result.statusCode < 300)
            latest = VersionFile::parse(result.body);
        Outcome outcome = Outcome::Failed;
        if (latest)
            outcome = latest->build > Utilities::getAppBuildNumber() ? Outcome::Newer : Outcome::UpToDate;
        postToMain([self, check, interactive, outcome, latest] {
            if (self)
                self->finish(check, interactive, outcome, latest);
        });
    };
    HttpClient::shared().get(std::move(request));
}

void CheckUpdateWindowController::finish(quint64 check, bool interactive, Outcome outcome,
                                         const std::optional<VersionFile> &latest)
{
    if (check != m_check || m_outcome)
        return; // a later check replaced it, or this one already ended
    m_timeLimit->stop();
    m_outcome = outcome;
    if (outcome == Outcome::Newer && latest) {
        m_version = latest->version;
        m_downloadURL = latest->downloadURL;
        m_title = tr("New Version Found");
        setTextView(tr("Release notes"), changeLogURL());
        m_mainButton->setText(tr("Download"));
        m_cancelButton->show();
        PreferenceManager &preferences = sharedPreferenceManager();
        auto state = std::make_shared<AppCheckState>(*preferences.checkUpdateState());
        state->updateCheckState();
        preferences.setCheckUpdateState(state);
        GA::sendEvent(QStringLiteral("check_update"), QStringLiteral("show"), m_version);
    } else {
        m_version.clear();
        m_downloadURL.clear();
        // A failed check is told apart, so that nobody takes it for "up to date".
        m_title = outcome == Outcome::Failed ? tr("Lumo could not check for updates.") : tr("Lumo is up to date.");
        setTextView(outcome == Outcome::Failed ? tr("The version information could not be read. Try again later.")
                                               : QString(),
                    QString());
        m_mainButton->setText(tr("OK"));
        m_cancelButton->hide();
    }
    m_titleLabel->setText(m_title);
    if (interactive || !m_version.isEmpty())
        showResult();
    Q_EMIT resultShown(outcome);
}

void CheckUpdateWindowController::setTextView(const QString &text, const QString &link)
{
    if (link.isEmpty())
        m_textView->setText(text.toHtmlEscaped());
    else
        m_textView->setText(QStringLiteral("<a href=\"%1\">%2</a>").arg(link.toHtmlEscaped(), text.toHtmlEscaped()));
}

bool CheckUpdateWindowController::isWaiting() const
{
    return m_pages->currentWidget() == m_waitingView;
}

void CheckUpdateWindowController::showWaiting()
{
    m_outcome.reset();
    m_pages->setCurrentWidget(m_waitingView);
}

void CheckUpdateWindowController::showResult()
{
    m_pages->setCurrentWidget(m_resultView);
    showWindow();
}

void CheckUpdateWindowController::showWindow()
{
    show();
    raise();
    activateWindow();
}

void CheckUpdateWindowController::download()
{
    // The address comes from outside: only a web page is opened.
    if (!m_downloadURL.isEmpty() && Utilities::isValidHttpURL(m_downloadURL)) {
        Utilities::openURL(m_downloadURL);
        GA::sendEvent(QStringLiteral("check_update"), QStringLiteral("update"), m_version);
    }
    PreferenceManager &preferences = sharedPreferenceManager();
    auto state = std::make_shared<AppCheckState>(*preferences.checkUpdateState());
    state->userActed = true;
    preferences.setCheckUpdateState(state);
    closeWindow();
}

void CheckUpdateWindowController::cancel()
{
    closeWindow();
}

void CheckUpdateWindowController::closeWindow()
{
    QPointer<CheckUpdateWindowController> self(this);
    postToMain([self] {
        if (self)
            self->close();
    });
}

void CheckUpdateWindowController::closeEvent(QCloseEvent *event)
{
    // A check still running ends with the window; its answer is dropped.
    ++m_check;
    m_timeLimit->stop();
    QWidget::closeEvent(event);
}

} // namespace lumo
