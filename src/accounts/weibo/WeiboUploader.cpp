#include "accounts/weibo/WeiboUploader.h"

#include "accounts/keyserver/SecretKeyHelper.h"
#include "model/UploadError.h"
#include "model/hosts/WeiboImageHost.h"
#include "model/settings/PreferenceManager.h"
#include "model/settings/ServiceSettings.h"
#include "platform/MainQueue.h"
#include "platform/Regex.h"
#include "support/GA.h"
#include "upload/ProgressSimulator.h"
#include "upload/RetryHelper.h"

#include <QDateTime>
#include <QDebug>
#include <QRandomGenerator>

#include <atomic>

namespace lumo {

namespace {

const QList<MimeType> acceptedTypes {MimeType::JPG, MimeType::PNG, MimeType::GIF};
constexpr qsizetype failureTextLimit = 400;
constexpr qsizetype gifMarkerIndex = 21; // the pid's 22nd character tells a GIF
const QString cookiePlaceholder = QStringLiteral("<cookie>");

// The account of the process: the cookie in use and the Weibo host it belongs
// to. Every uploader object reads and writes it under its lock.
struct Account
{
    std::mutex mutex;
    QString cookieValue;
    QString hostId = WeiboImageHost::sharedInstance()->id;
    // A cookie request is on its way; another one would only ask for the same.
    bool fetching = false;
};

Account &account()
{
    static Account *a = new Account; // never released: key-server replies may arrive during exit
    return *a;
}

bool keyServerIsSet()
{
    return !settings::value(settings::KeyServerBaseUrlKey).isEmpty();
}

double nowInSeconds()
{
    return QDateTime::currentMSecsSinceEpoch() / 1000.0;
}

QString analyticsCategory(const QString &label)
{
    return QStringLiteral("upload_") + label;
}

} // namespace

WeiboUploader::WeiboUploader()
    : m_imageHost(WeiboImageHost::sharedInstance())
{
}

std::shared_ptr<WeiboUploader> WeiboUploader::create()
{
    return std::shared_ptr<WeiboUploader>(new WeiboUploader);
}

ImageHostPtr WeiboUploader::imageHost() const
{
    std::lock_guard lock(m_mutex);
    return m_imageHost;
}

void WeiboUploader::setImageHost(ImageHostPtr host)
{
    {
        std::lock_guard lock(m_mutex);
        m_imageHost = host;
    }
    onImageHostSet(host);
}

std::shared_ptr<UploadDelegate> WeiboUploader::delegate() const
{
    std::lock_guard lock(m_mutex);
    return m_delegate;
}

void WeiboUploader::setDelegate(std::shared_ptr<UploadDelegate> delegate)
{
    std::lock_guard lock(m_mutex);
    m_delegate = std::move(delegate);
}

void WeiboUploader::onImageHostSet(const ImageHostPtr &host)
{
    const auto *weibo = dynamic_cast<const WeiboImageHost *>(host.get());
    if (!weibo)
        return;
    const QString id = weibo->id;
    const QString cookie = weibo->cookieValue;
    const bool valid = nowInSeconds() < weibo->cookieDeadlineTimeInterval && !cookie.isEmpty();
    {
        std::lock_guard lock(account().mutex);
        account().hostId = id;
        if (valid) {
            account().cookieValue = cookie;
            return;
        }
    }
    // A host without a valid cookie keeps what it has until a new one arrives:
    // clearing it first would change nothing that reads it, since an expired or
    // empty cookie already counts as none.
    refreshCookie(id);
}

void WeiboUploader::refreshCookie(const QString &hostId)
{
    if (!keyServerIsSet())
        return;
    {
        std::lock_guard lock(account().mutex);
        if (account().fetching)
            return;
        account().fetching = true;
    }
    SecretKeyHelper::generateCookie([hostId](std::optional<std::pair<QString, double>> answer) {
        {
            std::lock_guard lock(account().mutex);
            account().fetching = false;
        }
        storeWeiboCookie(answer, hostId);
    });
}

void WeiboUploader::storeWeiboCookie(const std::optional<std::pair<QString, double>> &answer, const QString &hostId)
{
    if (!answer)
        return;
    const auto [cookie, deadline] = *answer;
    // Only the cookie fields move, so edits of the stored host since stay. The
    // store comes first: whoever sees the new cookie in use finds it stored.
    sharedPreferenceManager().modifyImageHost(hostId, [cookie, deadline](ImageHost &stored) {
        if (auto *weibo = dynamic_cast<WeiboImageHost *>(&stored)) {
            weibo->cookieValue = cookie;
            weibo->cookieDeadlineTimeInterval = deadline;
        }
    });
    std::lock_guard lock(account().mutex);
    account().cookieValue = cookie;
}

void WeiboUploader::uploadImage(ImageHelperPtr item)
{
    auto upload = std::make_shared<Upload>();
    upload->item = item;
    upload->delegate = delegate();
    upload->label = WeiboImageHost::sharedInstance()->label();
    sharedUploadRetry().retryTimes = 0;
    sharedProgressSimulator().startProgress(upload->delegate);

    bool haveCookie;
    {
        std::lock_guard lock(account().mutex);
        haveCookie = !account().cookieValue.isEmpty();
    }
    // Without a key server no cookie can come: tries without one would only
    // make the user wait for the same failure.
    if (!haveCookie && !keyServerIsSet()) {
        dealWithUploadFailed(upload, noKeyServerText, UploadError::weiboUnavailable());
        return;
    }
    if (!item) {
        dealWithUploadFailed(upload, imageDataNilText);
        return;
    }
    UploadDataError why {};
    std::optional<UploadData> data = item->getUploadData(acceptedTypes, &why);
    if (!data) {
        // The user learns why from the intake's text; the log keeps the fixed one.
        dealWithUploadFailed(upload, imageDataNilText, UploadError::imageDataError(item->uploadDataErrorText(why)));
        return;
    }
    upload->bytes = std::move(data->data);
    sendWeiboUploadRequest(upload);
}

void WeiboUploader::sendWeiboUploadRequest(const UploadPtr &upload)
{
    QString cookie;
    {
        std::lock_guard lock(account().mutex);
        cookie = account().cookieValue;
    }
    upload->cookieSent = cookie;
    HttpRequest request;
    request.url = settings::value(settings::WeiboUploadUrlKey);
    request.files
        = {HttpFile {QStringLiteral("pic1"), multipartFileName(upload->item->title()), upload->bytes, std::nullopt}};
    request.cookies = {{settings::value(settings::WeiboCookieNameKey), cookie}};

    // A large image reports every chunk; the icon shows whole percents at most.
    auto lastPercent = std::make_shared<std::atomic<int>>(-1);
    std::weak_ptr<UploadDelegate> weakDelegate = upload->delegate;
    request.progress = [lastPercent, weakDelegate](const HttpProgress &progress) {
        if (progress.direction != HttpProgress::Direction::Sending)
            return;
        const double fraction = progress.fraction();
        const int percent = int(fraction * 100);
        if (lastPercent->exchange(percent) == percent)
            return;
        postToMain([weakDelegate, fraction] {
            if (auto d = weakDelegate.lock())
                d->uploading(fraction);
        });
    };
    auto self = shared_from_this();
    request.completion = [self, upload](const HttpResult &result) { self->dealWithUploadResult(upload, result); };
    HttpClient::shared().post(std::move(request));
}

void WeiboUploader::dealWithUploadResult(const UploadPtr &upload, const HttpResult &result)
{
    if (const std::optional<QString> pid = result.text ? parsePID(*result.text) : std::nullopt) {
        sharedProgressSimulator().stopProgress();
        const QString link = makeWeiboImageURL(*pid);
        const QString title = upload->item ? upload->item->title() : QString();
        postToMain([delegate = upload->delegate, title, link] {
            if (delegate)
                delegate->uploaded(title, link);
        });
        GA::sendEvent(analyticsCategory(upload->label), QStringLiteral("succeed"), rawValue(upload->item->imageType));
        return;
    }

    RetryHelper &retry = sharedUploadRetry();
    if (retry.retryTimes < retry.maxRetryTimes) {
        // Most failed tries are an expired cookie; one new cookie per upload.
        if (!upload->cookieUpdated) {
            upload->cookieUpdated = true;
            QString hostId;
            {
                std::lock_guard lock(account().mutex);
                hostId = account().hostId;
            }
            refreshCookie(hostId);
        }
        auto self = shared_from_this();
        // The resent try takes whatever cookie is in hand by then.
        if (retry.tryRetry([self, upload] { self->sendWeiboUploadRequest(upload); }))
            return;
    }
    dealWithUploadFailed(upload, failureText(result));
}

void WeiboUploader::dealWithUploadFailed(const UploadPtr &upload, const QString &errorString,
                                         const std::optional<ErrorValue> &error)
{
    sharedProgressSimulator().stopProgress();
    const ErrorValue reported = error.value_or(UploadError::defaultUploadError());
    postToMain([delegate = upload->delegate, reported] {
        if (delegate)
            delegate->uploadFailed(reported);
    });

    // An answer may echo the request; the cookie must not travel on from here.
    QString text = errorString;
    QString current;
    {
        std::lock_guard lock(account().mutex);
        current = account().cookieValue;
    }
    for (const QString &cookie : {upload->cookieSent, current}) {
        if (!cookie.isEmpty())
            text.replace(cookie, cookiePlaceholder);
    }
    const QString category = analyticsCategory(upload->label);
    GA::sendEvent(category, QStringLiteral("failed"),
                  upload->item ? rawValue(upload->item->imageType) : QString(GA::defaultLabel));
    GA::sendEvent(category, QStringLiteral("failed_info"), text);
    qCritical().noquote() << QStringLiteral("Upload to ") + upload->label + QStringLiteral(" failed: ") + text;
}

QString WeiboUploader::makeWeiboImageURL(const QString &pid)
{
    const int server = int(QRandomGenerator::global()->bounded(1, 5));
    const bool gif = pid.size() > gifMarkerIndex && pid.at(gifMarkerIndex) == u'g';
    return QStringLiteral("https://") + settings::value(settings::WeiboImageServerHostKey).arg(server)
        + QStringLiteral("/large/") + pid + (gif ? QStringLiteral(".gif") : QStringLiteral(".jpg"));
}

std::optional<QString> WeiboUploader::parsePID(const QString &text)
{
    // Greedy within one line: the last "," + "name" on the line closes the pid.
    static const Regex pattern(QStringLiteral("(?<=\"pid\":\").+(?=\",\"name\")"));
    if (const auto match = pattern.firstMatch(text))
        return match->text;
    return std::nullopt;
}

QString WeiboUploader::failureText(const HttpResult &result)
{
    QString answer;
    if (!result.text) {
        answer = result.reason;
    } else {
        QString text = *result.text;
        const QString preamble = settings::value(settings::WeiboReplyPreambleKey);
        if (!preamble.isEmpty() && text.startsWith(preamble))
            text.remove(0, preamble.size());
        answer = text.left(failureTextLimit);
    }
    return answer.isEmpty() ? result.reason : answer + result.reason;
}

QString WeiboUploader::multipartFileName(const QString &title)
{
    QString name = title;
    for (QChar &c : name) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c == u'"' || c == u'\\')
            c = u'_';
    }
    return name;
}

QString WeiboUploader::cookieValue()
{
    std::lock_guard lock(account().mutex);
    return account().cookieValue;
}

void WeiboUploader::resetAccountForTesting()
{
    std::lock_guard lock(account().mutex);
    account().cookieValue.clear();
    account().hostId = WeiboImageHost::sharedInstance()->id;
    account().fetching = false;
}

} // namespace lumo
