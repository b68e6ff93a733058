#include "accounts/imgur/ImgurUploader.h"

#include "accounts/flickr/FlickrHelper.h"
#include "model/hosts/ImgurImageHost.h"
#include "model/settings/PreferenceManager.h"
#include "model/settings/ServiceSettings.h"
#include "platform/MainQueue.h"
#include "support/GA.h"
#include "upload/ProgressSimulator.h"

#include <QDebug>

#include <atomic>
#include <map>
#include <vector>

namespace lumo {

namespace {

using RefreshOutcome = ImgurHelper::RefreshOutcome;

const QList<MimeType> acceptedTypes {MimeType::JPG, MimeType::PNG, MimeType::GIF, MimeType::TIFF};

// One refresh under way for a host identifier, and who waits for it.
struct PendingRefresh
{
    std::shared_ptr<ImgurImageHost> host; // the object the helper writes
    QString sentRefreshToken;
    struct Waiter
    {
        std::shared_ptr<ImgurImageHost> host;
        std::function<void(RefreshOutcome)> done;
    };
    std::vector<Waiter> waiters;
};

// Process-wide, so that every uploader of a host shares one refresh. Lock
// order: this mutex, then the store's, then the token mutex.
std::mutex &refreshMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::map<QString, PendingRefresh> &pendingRefreshes()
{
    static auto *pending = new std::map<QString, PendingRefresh>;
    return *pending;
}

ImgurHelper::TokenRecord tokensOf(const ImgurImageHost &host)
{
    return {host.accessToken, host.refreshToken, host.expireTimeInterval, host.username};
}

void applyTokens(ImgurImageHost &host, const ImgurHelper::TokenRecord &tokens)
{
    host.accessToken = tokens.accessToken;
    host.refreshToken = tokens.refreshToken;
    host.expireTimeInterval = tokens.expireTimeInterval;
    host.username = tokens.username;
}

} // namespace

ImgurUploader::ImgurUploader() = default;
ImgurUploader::~ImgurUploader() = default;

ImageHostPtr ImgurUploader::imageHost() const
{
    std::lock_guard lock(m_mutex);
    return m_imageHost;
}

void ImgurUploader::setImageHost(ImageHostPtr host)
{
    {
        std::lock_guard lock(m_mutex);
        m_imageHost = host;
        m_tokenHost.reset();
    }
    auto imgur = std::dynamic_pointer_cast<ImgurImageHost>(host);
    if (!imgur)
        return;
    // Refreshes write the uploader's own copy, never the host object that the
    // store and the windows share; the store gets the change as a new copy.
    auto own = std::static_pointer_cast<ImgurImageHost>(imgur->clone());
    {
        std::lock_guard lock(m_mutex);
        if (m_imageHost != host)
            return; // replaced meanwhile by another writer
        m_tokenHost = own;
    }
    afterRefresh(own, {});
}

std::shared_ptr<UploadDelegate> ImgurUploader::delegate() const
{
    std::lock_guard lock(m_mutex);
    return m_delegate;
}

void ImgurUploader::setDelegate(std::shared_ptr<UploadDelegate> delegate)
{
    std::lock_guard lock(m_mutex);
    m_delegate = std::move(delegate);
}

ImageHelperPtr ImgurUploader::imageHelper() const
{
    std::lock_guard lock(m_mutex);
    return m_imageHelper;
}

bool ImgurUploader::isRefreshing(const ImgurImageHost &host)
{
    std::lock_guard lock(refreshMutex());
    return pendingRefreshes().count(host.id) > 0;
}

bool ImgurUploader::afterRefresh(const std::shared_ptr<ImgurImageHost> &host, std::function<void(RefreshOutcome)> done)
{
    QString sentRefreshToken;
    {
        std::lock_guard lock(refreshMutex());
        auto &pending = pendingRefreshes();
        const auto running = pending.find(host->id);
        if (running != pending.end()) {
            running->second.waiters.push_back({host, std::move(done)});
            return true;
        }
        {
            std::lock_guard tokenLock(ImgurHelper::tokenMutex());
            if (!host->isTokenExpired())
                return false;
            sentRefreshToken = host->refreshToken;
        }
        PendingRefresh entry;
        entry.host = host;
        entry.sentRefreshToken = sentRefreshToken;
        entry.waiters.push_back({host, std::move(done)});
        pending.emplace(host->id, std::move(entry));
    }
    ImgurHelper::refreshImgurTokens(host, [host, sentRefreshToken](RefreshOutcome outcome) {
        // Stored before the entry goes, so that a 403 that sees no refresh
        // running also sees what this one stored.
        storeRefreshOutcome(host, sentRefreshToken, outcome);
        ImgurHelper::TokenRecord tokens;
        {
            std::lock_guard tokenLock(ImgurHelper::tokenMutex());
            tokens = tokensOf(*host);
        }
        std::vector<PendingRefresh::Waiter> waiters;
        {
            std::lock_guard lock(refreshMutex());
            auto &pending = pendingRefreshes();
            const auto entry = pending.find(host->id);
            if (entry != pending.end()) {
                waiters = std::move(entry->second.waiters);
                pending.erase(entry);
            }
        }
        for (const PendingRefresh::Waiter &waiter : waiters) {
            // Another object of the same host (another cache's) takes the outcome too.
            if (waiter.host && waiter.host != host) {
                std::lock_guard tokenLock(ImgurHelper::tokenMutex());
                if (waiter.host->refreshToken == sentRefreshToken) {
                    if (outcome == RefreshOutcome::refreshed)
                        applyTokens(*waiter.host, tokens);
                    else if (outcome == RefreshOutcome::refused)
                        waiter.host->reset();
                }
            }
            if (waiter.done)
                waiter.done(outcome);
        }
    });
    return true;
}

void ImgurUploader::storeRefreshOutcome(const std::shared_ptr<ImgurImageHost> &host, const QString &sentRefreshToken,
                                        RefreshOutcome outcome)
{
    if (outcome == RefreshOutcome::unavailable)
        return; // the stored tokens stay: nothing said they are bad
    PreferenceManager &store = sharedPreferenceManager();
    if (outcome == RefreshOutcome::refreshed) {
        ImgurHelper::TokenRecord tokens;
        {
            std::lock_guard tokenLock(ImgurHelper::tokenMutex());
            tokens = tokensOf(*host);
        }
        // A stored host with yet another refresh token was authorised anew
        // meanwhile and keeps its tokens.
        store.modifyImageHost(host->id, [&](ImageHost &stored) {
            auto *imgur = dynamic_cast<ImgurImageHost *>(&stored);
            if (imgur && (imgur->refreshToken == sentRefreshToken || imgur->refreshToken == tokens.refreshToken))
                applyTokens(*imgur, tokens);
        });
        return;
    }
    // A stored host that holds other tokens by now (authorised anew) keeps
    // them, and this copy takes them instead of forgetting the account.
    std::optional<ImgurHelper::TokenRecord> newer;
    store.modifyImageHost(host->id, [&](ImageHost &stored) {
        auto *imgur = dynamic_cast<ImgurImageHost *>(&stored);
        if (!imgur)
            return;
        if (imgur->refreshToken == sentRefreshToken)
            imgur->reset();
        else if (!imgur->refreshToken.isEmpty())
            newer = tokensOf(*imgur);
    });
    std::lock_guard tokenLock(ImgurHelper::tokenMutex());
    if (host->refreshToken != sentRefreshToken)
        return;
    if (newer)
        applyTokens(*host, *newer);
    else
        host->reset();
}

void ImgurUploader::resetRefusedToken(const std::shared_ptr<ImgurImageHost> &host, const QString &sentToken)
{
    // Held throughout, so that no refresh of the host starts in between and
    // its save cannot be undone by this reset.
    std::lock_guard lock(refreshMutex());
    if (pendingRefreshes().count(host->id))
        return; // the running refresh decides what becomes of the account
    sharedPreferenceManager().modifyImageHost(host->id, [&](ImageHost &stored) {
        auto *imgur = dynamic_cast<ImgurImageHost *>(&stored);
        if (imgur && imgur->accessToken == sentToken)
            imgur->reset();
    });
    std::lock_guard tokenLock(ImgurHelper::tokenMutex());
    if (host->accessToken == sentToken)
        host->reset();
}

QString ImgurUploader::hostLabel() const
{
    const ImageHostPtr host = imageHost();
    return host ? host->label() : QString();
}

void ImgurUploader::uploadImage(ImageHelperPtr item)
{
    std::shared_ptr<UploadDelegate> currentDelegate;
    std::shared_ptr<ImgurImageHost> imgur;
    {
        std::lock_guard lock(m_mutex);
        m_imageHelper = item;
        currentDelegate = m_delegate;
        imgur = m_tokenHost;
    }
    sharedProgressSimulator().startProgress(std::move(currentDelegate));

    std::optional<UploadData> data = item ? item->getUploadData(acceptedTypes) : std::nullopt;
    if (!data) {
        dealWithUploadFailed(std::nullopt, imageDataNilText);
        return;
    }
    if (!imgur) {
        dealWithUploadFailed(std::nullopt, notImgurHostText);
        return;
    }

    auto self = shared_from_this();
    const bool waits = afterRefresh(imgur, [self, item, data = *data, imgur](RefreshOutcome outcome) {
        if (outcome == RefreshOutcome::refused)
            self->dealWithUploadFailed(UploadError::imgurInvalidToken(), std::nullopt);
        else
            self->send(item, data, imgur);
    });
    if (!waits)
        send(item, *data, imgur);
}

void ImgurUploader::send(const ImageHelperPtr &item, const UploadData &data,
                         const std::shared_ptr<ImgurImageHost> &host)
{
    QString token;
    {
        std::lock_guard lock(ImgurHelper::tokenMutex());
        token = host->accessToken;
    }
    HttpRequest request;
    request.url = ImgurHelper::imgurUploadURL();
    request.headers = {{QStringLiteral("Authorization"), QStringLiteral("Bearer ") + token}};
    const QString title = item->title();
    request.query
        = {{QStringLiteral("title"), title}, {QStringLiteral("description"), FlickrHelper::defaultImageDescription()}};
    if (!host->selectedAlbumId.isEmpty())
        request.query.append({QStringLiteral("album"), host->selectedAlbumId});
    // The client escapes quotes and line breaks of the name, as for every upload.
    request.files = {HttpFile {QStringLiteral("image"), title, data.data, std::nullopt}};

    auto self = shared_from_this();
    // At most one report waits on the main thread; it carries the newest fraction.
    struct Pending
    {
        std::atomic<double> fraction {0};
        std::atomic<bool> queued {false};
    };
    auto pending = std::make_shared<Pending>();
    request.progress = [self, pending](const HttpProgress &progress) {
        pending->fraction = progress.fraction();
        if (pending->queued.exchange(true))
            return;
        postToMain([self, pending] {
            pending->queued = false;
            if (auto d = self->delegate())
                d->uploading(pending->fraction);
        });
    };
    request.completion = [self, item, host, token](const HttpResult &result) {
        self->dealWithUploadResult(result, item, host, token);
    };
    HttpClient::shared().post(std::move(request));
}

void ImgurUploader::dealWithUploadResult(const HttpResult &result, const ImageHelperPtr &item,
                                         const std::shared_ptr<ImgurImageHost> &host, const QString &sentToken)
{
    std::optional<QString> link;
    if (result.json && result.json->is_object()) {
        const auto data = result.json->find("data");
        if (data != result.json->end() && data->is_object()) {
            const auto found = data->find("link");
            if (found != data->end() && found->is_string())
                link = QString::fromStdString(found->get<std::string>());
        }
    }
    if (link) {
        sharedProgressSimulator().stopProgress();
        const QString title = item->title();
        GA::sendEvent(QStringLiteral("upload_") + hostLabel(), QStringLiteral("succeed"), rawValue(item->imageType));
        auto self = shared_from_this();
        postToMain([self, title, link = *link] {
            if (auto d = self->delegate())
                d->uploaded(title, link);
        });
        return;
    }

    ErrorValue error = UploadError::defaultUploadError();
    std::optional<QString> text;
    if (const auto reply = ImgurHelper::parseImgurReply(result.json)) {
        text = reply->text();
        if (reply->status == 403) {
            error = UploadError::imgurInvalidToken();
            resetRefusedToken(host, sentToken);
        }
    }
    dealWithUploadFailed(error, text);
}

void ImgurUploader::dealWithUploadFailed(const std::optional<ErrorValue> &error,
                                         const std::optional<QString> &errorString)
{
    sharedProgressSimulator().stopProgress();
    const QString message = errorString ? *errorString
        : error ? QString::number(error->code) + QStringLiteral(": ") + error->localizedDescription()
                : QString(GA::defaultLabel);
    const QString label = hostLabel();
    const QString category = QStringLiteral("upload_") + label;
    const ImageHelperPtr item = imageHelper();
    GA::sendEvent(category, QStringLiteral("failed"), item ? rawValue(item->imageType) : QString(GA::defaultLabel));
    GA::sendEvent(category, QStringLiteral("failed_info"), message);
    qCritical().noquote() << QStringLiteral("Upload to ") + label + QStringLiteral(" failed: ") + message;

    // Reported last, so that whoever hears of the failure finds it logged and sent.
    const ErrorValue reported = error.value_or(UploadError::defaultUploadError());
    auto self = shared_from_this();
    postToMain([self, reported] {
        if (auto d = self->delegate())
            d->uploadFailed(reported);
    });
}

} // namespace lumo
