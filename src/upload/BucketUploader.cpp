#include "upload/BucketUploader.h"

#include "model/UploadError.h"
#include "platform/MainQueue.h"
#include "support/GA.h"
#include "support/StringExtensions.h"
#include "upload/ProgressSimulator.h"
#include "upload/RetryHelper.h"

#include <QDebug>

#include <atomic>
#include <chrono>
#include <limits>
#include <typeinfo>

namespace lumo {

namespace {

const QList<MimeType> acceptedTypes {MimeType::JPG, MimeType::PNG, MimeType::GIF};

// About one frame at 60 Hz.
constexpr qint64 progressReportIntervalNs = 16'000'000;

} // namespace

BucketUploader::BucketUploader() = default;
BucketUploader::~BucketUploader() = default;

ImageHostPtr BucketUploader::imageHost() const
{
    std::lock_guard lock(m_mutex);
    return m_imageHost;
}

void BucketUploader::setImageHost(ImageHostPtr host)
{
    {
        std::lock_guard lock(m_mutex);
        m_imageHost = host;
    }
    prepareForHost(host);
}

std::shared_ptr<UploadDelegate> BucketUploader::delegate() const
{
    std::lock_guard lock(m_mutex);
    return m_delegate;
}

void BucketUploader::setDelegate(std::shared_ptr<UploadDelegate> delegate)
{
    std::lock_guard lock(m_mutex);
    m_delegate = std::move(delegate);
}

ImageHelperPtr BucketUploader::imageHelper() const
{
    std::lock_guard lock(m_mutex);
    return m_imageHelper;
}

void BucketUploader::prepareForHost(const ImageHostPtr &) { }

void BucketUploader::takeDiscovery(const ImageHostPtr &discoveredFor, const std::function<void(ImageHost &)> &change)
{
    if (!discoveredFor)
        return;
    ImageHostPtr changed = discoveredFor->clone();
    change(*changed);
    std::lock_guard lock(m_mutex);
    if (m_imageHost == discoveredFor)
        m_imageHost = std::move(changed);
}

ImageHostPtr BucketUploader::requestHost(const UploadTask &task) const
{
    std::lock_guard lock(m_mutex);
    if (!m_imageHost || !task.host || m_imageHost == task.host)
        return task.host;
    const ImageHost &current = *m_imageHost, &started = *task.host;
    return current.id == started.id && typeid(current) == typeid(started) ? m_imageHost : task.host;
}

ImageHostPtr BucketUploader::uploadHost() const
{
    return imageHost();
}

RetryHelper *BucketUploader::retryHelper() const
{
    return nullptr;
}

void BucketUploader::probeObject(const UploadTaskPtr &, std::function<void(ProbeResult)> done)
{
    done(ProbeResult::Absent);
}

bool BucketUploader::isUploadSuccess(const UploadTask &, const HttpResult &result) const
{
    return result.statusCode == 200;
}

QString BucketUploader::objectLink(const UploadTask &task) const
{
    const auto *host = dynamic_cast<const ImageHostWithBucket *>(task.host.get());
    return host ? host->combineFileURL(encodeForURL(task.name)) : encodeForURL(task.name);
}

QString BucketUploader::analyticsCategory(const QString &label)
{
    return QStringLiteral("upload_") + label;
}

QString BucketUploader::hostLabel() const
{
    const ImageHostPtr host = uploadHost();
    return host ? host->label() : QString();
}

QString BucketUploader::imageTypeLabel() const
{
    const ImageHelperPtr item = imageHelper();
    return item ? rawValue(item->imageType) : QString(GA::defaultLabel);
}

void BucketUploader::uploadImage(ImageHelperPtr item)
{
    std::shared_ptr<UploadDelegate> currentDelegate;
    {
        std::lock_guard lock(m_mutex);
        m_imageHelper = item;
        currentDelegate = m_delegate;
    }
    if (RetryHelper *retry = retryHelper())
        retry->retryTimes = 0;
    sharedProgressSimulator().startProgress(std::move(currentDelegate));

    const ImageHostPtr host = uploadHost();
    if (!host || !acceptsHost(*host)) {
        dealWithUploadFailed(std::nullopt, wrongHostText());
        return;
    }
    if (!item) {
        dealWithUploadFailed(std::nullopt, imageHelperNilText);
        return;
    }
    // The bytes come first: a re-encoding changes the extension of the name.
    UploadDataError why {};
    std::optional<UploadData> data = item->getUploadData(acceptedTypes, &why);
    if (!data) {
        // The user learns why from the intake's text; the log keeps the fixed one.
        dealWithUploadFailed(UploadError::imageDataError(item->uploadDataErrorText(why)), imageDataNilText);
        return;
    }

    auto task = std::make_shared<UploadTask>();
    task->item = std::move(item);
    task->host = host;
    task->data = std::move(*data);
    const auto *bucketHost = dynamic_cast<const ImageHostWithBucket *>(host.get());
    const FilenameTypePtr rule
        = bucketHost && bucketHost->filenameType ? bucketHost->filenameType : FilenameType::OnlyFilename();
    task->name = ImageHelper::generateFileKey(task->data.name, *rule);
    probeLoop(task);
}

void BucketUploader::probeLoop(const UploadTaskPtr &task)
{
    auto self = shared_from_this();
    probeObject(task, [self, task](ProbeResult result) {
        if (result != ProbeResult::Exists) {
            self->uploadAgain(task);
            return;
        }
        if (self->advanceToNextFreeName(task))
            self->probeLoop(task);
    });
}

bool BucketUploader::advanceToNextFreeName(const UploadTaskPtr &task)
{
    if (task->namesTried >= maxNameProbes) {
        dealWithUploadFailed(std::nullopt, noFreeNameText.arg(maxNameProbes));
        return false;
    }
    ++task->namesTried;
    task->name = ImageHelper::generateNextAvailableKey(task->name);
    return true;
}

void BucketUploader::uploadAgain(const UploadTaskPtr &task)
{
    auto self = shared_from_this();
    HttpRequest request;
    // The delegate is read when the report runs: the one written last receives
    // it. A fast transfer reports hundreds of times (each chunk of a large
    // image); handing each to the main thread costs the transfer's own thread
    // a wake-up of the main loop, while the icon cannot show more than a frame's
    // worth. So a report goes on at most once per frame interval, always when
    // a direction completes, and at most one waits on the main thread at a
    // time, carrying the newest fraction when it runs.
    struct Pending
    {
        std::atomic<double> fraction {0};
        std::atomic<bool> queued {false};
        std::atomic<qint64> lastPostedNs {std::numeric_limits<qint64>::min() / 2};
    };
    auto pending = std::make_shared<Pending>();
    request.progress = [self, pending](const HttpProgress &progress) {
        const double fraction = progress.fraction();
        pending->fraction = fraction;
        const qint64 now
            = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                  .count();
        if (fraction < 1.0 && now - pending->lastPostedNs.load() < progressReportIntervalNs)
            return;
        if (pending->queued.exchange(true))
            return;
        pending->lastPostedNs = now;
        postToMain([self, pending] {
            pending->queued = false; // before the read: a later report queues anew
            const double latest = pending->fraction;
            if (auto d = self->delegate())
                d->uploading(latest);
        });
    };
    request.completion = [self, task](const HttpResult &result) {
        if (self->isUploadSuccess(*task, result))
            self->reportSuccess(task);
        else
            self->onUploadFailure(task, result);
    };
    sendUpload(task, std::move(request));
}

void BucketUploader::reportSuccess(const UploadTaskPtr &task)
{
    const QString link = objectLink(*task);
    const QString title = task->item ? task->item->title() : QString();
    sharedProgressSimulator().stopProgress();
    auto self = shared_from_this();
    postToMain([self, title, link] {
        if (auto d = self->delegate())
            d->uploaded(title, link);
    });
    GA::sendEvent(analyticsCategory(hostLabel()), QStringLiteral("succeed"), imageTypeLabel());
}

void BucketUploader::dealWithUploadFailed(const std::optional<ErrorValue> &error,
                                          const std::optional<QString> &errorString)
{
    sharedProgressSimulator().stopProgress();
    const ErrorValue reported = error.value_or(UploadError::defaultUploadError());
    auto self = shared_from_this();
    postToMain([self, reported] {
        if (auto d = self->delegate())
            d->uploadFailed(reported);
    });

    const QString text = errorString ? *errorString : error ? error->localizedDescription() : QString(GA::defaultLabel);
    const QString label = hostLabel();
    const QString category = analyticsCategory(label);
    GA::sendEvent(category, QStringLiteral("failed"), imageTypeLabel());
    GA::sendEvent(category, QStringLiteral("failed_info"), text);
    qCritical().noquote() << QStringLiteral("Upload to ") + label + QStringLiteral(" failed: ") + text;
}

} // namespace lumo
