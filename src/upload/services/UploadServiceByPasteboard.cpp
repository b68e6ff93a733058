#include "upload/services/UploadServiceByPasteboard.h"

#include "clientkit/Lumo.h"
#include "clientkit/LumoPasteboard.h"
#include "model/UploadError.h"
#include "model/items/ImageHelper.h"
#include "support/GA.h"
#include "upload/WeakUploadDelegate.h"
#include "upload/services/UploaderHelper.h"

#include <QDateTime>
#include <QLocale>
#include <QThreadPool>
#include <QUrl>

namespace lumo {

namespace {

LumoUploadError clientErrorOf(const ErrorValue &error)
{
    return UploadError::clientUploadError(error) == UploadError::ClientError::InvalidImageHost
        ? LumoUploadError::InvalidImageHost
        : LumoUploadError::FailedToUpload;
}

} // namespace

UploadServiceByPasteboard &UploadServiceByPasteboard::sharedInstance()
{
    static auto *instance = new std::shared_ptr<UploadServiceByPasteboard>(
        std::make_shared<UploadServiceByPasteboard>(sharedUploaderHelper(), LumoPasteboardName));
    return **instance;
}

UploadServiceByPasteboard::UploadServiceByPasteboard(UploaderHelper &uploadHelper_, const QString &pasteboardName)
    : uploadingImage(std::make_shared<ImageHelper>())
    , uploadHelper(uploadHelper_)
    , pasteboardHelper(pasteboardName)
{
}

UploadServiceByPasteboard::~UploadServiceByPasteboard() = default;

int UploadServiceByPasteboard::observerKey() const
{
    return int(qHash(quintptr(this)));
}

void UploadServiceByPasteboard::startObserving()
{
    std::weak_ptr<UploadServiceByPasteboard> weak = weak_from_this();
    pasteboardHelper.addObserver(observerKey(), [weak](NamedPasteboard &pasteboard) {
        if (const auto service = weak.lock())
            service->observePasteboard(pasteboard);
    });
}

void UploadServiceByPasteboard::stopObserving()
{
    pasteboardHelper.removeObserver(observerKey());
}

LumoImagePtr UploadServiceByPasteboard::readLumoImage(const QByteArray &data)
{
    return LumoImage::fromArchive(data);
}

// Requests are decoded and queued off the main thread (a request may carry a
// large image), on one serial queue, so they wait in the order they came.
static QThreadPool &requestQueue()
{
    static QThreadPool *queue = [] {
        auto *pool = new QThreadPool; // never released, like the service
        pool->setMaxThreadCount(1);
        return pool;
    }();
    return *queue;
}

void UploadServiceByPasteboard::observePasteboard(NamedPasteboard &pasteboard)
{
    const QStringList types = pasteboard.types();
    if (types.contains(PasteboardTypeLumoImage)) {
        std::weak_ptr<UploadServiceByPasteboard> weak = weak_from_this();
        requestQueue().start([weak, data = pasteboard.data(PasteboardTypeLumoImage)] {
            const auto service = weak.lock();
            if (!service)
                return;
            // Undecodable bytes (truncated, hostile, another class) are no request.
            if (const LumoImagePtr request = readLumoImage(data))
                service->enqueueImage(*request);
        });
        return;
    }
    if (types.contains(PasteboardTypeLumoUploaderVersion))
        writeUploaderVersion();
    // Anything else, this service's own answers included, needs nothing.
}

QString UploadServiceByPasteboard::pasteboardImageTitle(const std::optional<QString> &fileURL,
                                                        const std::optional<QByteArray> &data)
{
    if (fileURL) {
        const QUrl url(*fileURL, QUrl::StrictMode);
        if (url.isValid() && !url.isEmpty())
            return url.fileName();
    }
    const QString time = QLocale(QLocale::English, QLocale::UnitedStates)
                             .toString(QDateTime::currentDateTimeUtc(), QStringLiteral("HHmmss"));
    if (data)
        if (const auto extension = ImageHelper::fileExtension(ImageHelper::detectMimeType(*data)))
            return time + QLatin1Char('.') + *extension;
    return time + QStringLiteral(".jpg");
}

std::shared_ptr<ImageHelper> UploadServiceByPasteboard::parseLumoImageToImageHelper(const LumoImage &request)
{
    auto item = std::make_shared<ImageHelper>();
    item->imageType = ImageType::Pasteboard;
    item->setTitle(pasteboardImageTitle(request.fileURLString, request.imageData));
    item->imageData = request.imageData;
    return item;
}

void UploadServiceByPasteboard::enqueueImage(const LumoImage &request)
{
    Pending pending {request.identifier, parseLumoImageToImageHelper(request), request.imageHostId.value_or(QString())};
    bool full = false;
    {
        QMutexLocker lock(&pendingImageHelpersLocker);
        // The request being uploaded is not in the list: one that repeats its
        // identifier waits for its own upload instead of being answered
        // with the other's link.
        auto it = std::find_if(pendingImageHelpers.begin(), pendingImageHelpers.end(),
                               [&](const Pending &p) { return p.identifier == pending.identifier; });
        if (it != pendingImageHelpers.end())
            *it = std::move(pending);
        else if (pendingImageHelpers.size() >= maxPendingRequests)
            full = true;
        else
            pendingImageHelpers.append(std::move(pending));
    }
    if (full) {
        answer(request.identifier, std::nullopt, LumoUploadError::FailedToUpload,
               QStringLiteral("Too many requests are waiting."));
        return;
    }
    uploadNextImage();
}

int UploadServiceByPasteboard::pendingRequestCount()
{
    QMutexLocker lock(&pendingImageHelpersLocker);
    return int(pendingImageHelpers.size());
}

std::optional<UploadServiceByPasteboard::Pending> UploadServiceByPasteboard::takeNextPendingImage()
{
    QMutexLocker lock(&pendingImageHelpersLocker);
    if (!uploadingImageId.isEmpty() || pendingImageHelpers.isEmpty())
        return std::nullopt;
    Pending next = pendingImageHelpers.takeFirst();
    uploadingImageId = next.identifier;
    uploadingImage = next.item;
    return next;
}

void UploadServiceByPasteboard::uploadNextImage()
{
    while (const auto next = takeNextPendingImage()) {
        // The uploaders own their delegate; the service is passed weakly so the
        // factory's cache does not keep it alive.
        const auto delegate = std::make_shared<WeakUploadDelegate>(weak_from_this());
        std::shared_ptr<Uploader> uploader;
        if (next->imageHostId.isEmpty()) {
            uploader = uploadHelper.uploaderForServiceWithDelegate(delegate);
        } else if (const ImageHostPtr host = uploadHelper.imageHostWithId(next->imageHostId)) {
            uploader = uploadHelper.uploaderForImageHost(host);
            if (uploader)
                uploader->setDelegate(delegate);
        }
        if (uploader) {
            {
                QMutexLocker lock(&pendingImageHelpersLocker);
                uploadingUploader = uploader;
            }
            uploader->uploadImage(next->item);
            return;
        }
        // Answered at once; the loop goes on with the next request.
        finishUpload(std::nullopt, LumoUploadError::ImageHostNotFound,
                     LumoUploadError::ImageHostNotFound.localizedDescription());
    }
}

void UploadServiceByPasteboard::reportUploadResult(const std::optional<QString> &link,
                                                   std::optional<LumoUploadError> clientError, const QString &errorText)
{
    if (finishUpload(link, clientError, errorText))
        uploadNextImage();
}

bool UploadServiceByPasteboard::finishUpload(const std::optional<QString> &link,
                                             std::optional<LumoUploadError> clientError, const QString &errorText)
{
    QString answered;
    bool more = false;
    std::shared_ptr<Uploader> done;
    {
        QMutexLocker lock(&pendingImageHelpersLocker);
        // A report while nothing is being uploaded (a late one) answers nobody.
        if (uploadingImageId.isEmpty())
            return false;
        answered = uploadingImageId;
        uploadingImageId.clear();
        done = std::exchange(uploadingUploader, nullptr);
        more = !pendingImageHelpers.isEmpty();
    }
    answer(answered, link, clientError, errorText);
    return more;
}

void UploadServiceByPasteboard::answer(const QString &identifier, const std::optional<QString> &link,
                                       std::optional<LumoUploadError> clientError, const QString &errorText)
{
    LumoUploadResult result(link, clientError);
    result.identifier = identifier;
    writeUploadResult(result);
    GA::sendEvent(QStringLiteral("LumoUploader"), QStringLiteral("upload"),
                  link ? QStringLiteral("succeed") : QStringLiteral("failed"));
    if (clientError)
        GA::sendEvent(QStringLiteral("LumoUploader"), QStringLiteral("failed"), errorText);
}

void UploadServiceByPasteboard::writeUploaderVersion()
{
    pasteboardHelper.clear();
    pasteboardHelper.pasteboard().writeObjects(
        {{PasteboardTypeLumoUploaderVersionResult, QByteArray::number(Lumo::shared().version())}});
}

void UploadServiceByPasteboard::writeUploadResult(const LumoUploadResult &result)
{
    const auto data = result.archivedData();
    if (!data)
        return;
    pasteboardHelper.clear();
    pasteboardHelper.pasteboard().writeObjects({{PasteboardTypeLumoUploadResult, *data}});
}

void UploadServiceByPasteboard::uploading(double) { }

void UploadServiceByPasteboard::uploaded(const QString &, const QString &url)
{
    reportUploadResult(url, std::nullopt, {});
}

void UploadServiceByPasteboard::uploadFailed(const ErrorValue &error)
{
    reportUploadResult(std::nullopt, clientErrorOf(error), error.localizedDescription());
}

void UploadServiceByPasteboard::uploadCanceled() { }

} // namespace lumo
