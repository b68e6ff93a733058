#include "upload/services/UploadService.h"

#include "model/Constants.h"
#include "model/items/ImageHelper.h"
#include "platform/Workspace.h"
#include "upload/WeakUploadDelegate.h"
#include "upload/services/UploaderHelper.h"

#include <QDebug>
#include <QFileInfo>
#include <QUrl>

#include <sys/stat.h>

namespace lumo {

namespace {

// The program's own URL scheme: a callback in it would feed the answer back
// into the program as a new request.
const QString programURLScheme = QStringLiteral("lumo");
const QString filePrefix = QStringLiteral("file://");

// Why the callback must not be opened, or "" when it may be.
QString callbackRefusal(const QString &callback)
{
    const QUrl url(callback, QUrl::StrictMode);
    if (!url.isValid())
        return QStringLiteral("it is not a URL");
    const QString scheme = url.scheme().toLower();
    if (scheme.isEmpty())
        return QStringLiteral("it names no scheme");
    if (scheme == QLatin1String("file") || scheme == programURLScheme)
        return QStringLiteral("its scheme is \"%1\"").arg(scheme);
    return {};
}

// The upload item for a request's file, or none with the reason in *why.
// Only a regular file (after resolving links) that the intake takes as an
// image is uploaded: a page that opens the route must not be able to publish
// a directory listing, a device, a FIFO (which would block the read) or a
// private file that is no image.
std::shared_ptr<ImageHelper> itemForFile(const QString &path, QString *why)
{
    if (!QFileInfo(path).isAbsolute()) {
        *why = QStringLiteral("it is not an absolute path");
        return nullptr;
    }
    const QString resolved = QFileInfo(path).canonicalFilePath();
    if (resolved.isEmpty()) {
        *why = QStringLiteral("it does not exist");
        return nullptr;
    }
    struct stat st;
    if (::stat(QFile::encodeName(resolved).constData(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = QStringLiteral("it is not a regular file");
        return nullptr;
    }
    auto item = ImageHelper::generateFromFileURL(QUrl::fromLocalFile(resolved));
    if (!item) {
        *why = QStringLiteral("it is not an image that can be uploaded (JPEG, PNG, GIF, TIFF, BMP or PSD under 50 MB)");
        return nullptr;
    }
    // Named after the path the client gave, not the link's target.
    item->setTitle(fileNameOfPath(path));
    return item;
}

} // namespace

UploadService::UploadService(UploaderHelper &uploadHelper_)
    : uploadHelper(uploadHelper_)
{
    // The service's uploader follows the selected host, as the factory's caches do.
    auto &center = NotificationCenter::defaultCenter();
    hostsChangedToken
        = center.addObserver(NotificationImageHostsChanged(), [this](const Notification &) { dropUploader(); });
    selectionChangedToken
        = center.addObserver(NotificationSelectedImageHostChanged(), [this](const Notification &) { dropUploader(); });
}

UploadService::~UploadService()
{
    auto &center = NotificationCenter::defaultCenter();
    center.removeObserver(hostsChangedToken);
    center.removeObserver(selectionChangedToken);
}

void UploadService::upload(const QString &filePath, const QString &callback)
{
    {
        QMutexLocker lock(&uploadingLocker);
        if (isUploading) {
            pendingImages.append({filePath, callback});
            return;
        }
        isUploading = true;
    }
    runFrom(ImageWrapper {filePath, callback});
}

// Requests that are answered at once hand over to the next one in a loop,
// not by recursion, so a long queue of refused requests cannot exhaust the
// stack; the service stays busy throughout, so no new request overtakes them.
void UploadService::runFrom(std::optional<ImageWrapper> request)
{
    while (request) {
        if (start(*request))
            return;
        request = takeNext();
    }
}

bool UploadService::start(const ImageWrapper &request)
{
    const QString refusal = callbackRefusal(request.callback);
    if (!refusal.isEmpty()) {
        // Nobody could be told of the upload, so the file is not published.
        qWarning().noquote()
            << QStringLiteral("An upload request was ignored: its callback was refused because %1.").arg(refusal);
        return false;
    }
    // Only a leading "file://" is the URL form of a path; the text may hold it elsewhere.
    const QString path
        = request.filePath.startsWith(filePrefix) ? request.filePath.mid(filePrefix.size()) : request.filePath;
    QString why;
    const auto item = itemForFile(path, &why);
    if (!item) {
        qWarning().noquote()
            << QStringLiteral("The file of an upload request was not uploaded: %1 (%2).").arg(why, path);
        openCallback(std::nullopt, path, request.callback);
        return false;
    }
    std::shared_ptr<Uploader> target;
    {
        QMutexLocker lock(&uploadingLocker);
        uploadingImage = {path, request.callback};
    }
    target = ownUploader();
    if (!target) {
        openCallback(std::nullopt, path, request.callback);
        return false;
    }
    {
        QMutexLocker lock(&uploadingLocker);
        uploadingUploader = target;
    }
    target->setDelegate(std::make_shared<WeakUploadDelegate>(weak_from_this()));
    target->uploadImage(item);
    return true;
}

std::optional<UploadService::ImageWrapper> UploadService::takeNext()
{
    QMutexLocker lock(&uploadingLocker);
    if (pendingImages.isEmpty()) {
        isUploading = false;
        return std::nullopt;
    }
    return pendingImages.takeFirst();
}

std::shared_ptr<Uploader> UploadService::ownUploader()
{
    {
        QMutexLocker lock(&uploadingLocker);
        if (uploader)
            return uploader;
    }
    // Made without the lock held: the factory reads the settings store and
    // the uploader may start its preparation.
    const ImageHostPtr host = uploadHelper.selectedImageHost();
    std::shared_ptr<Uploader> made = host ? uploadHelper.uploaderForImageHost(host) : nullptr;
    QMutexLocker lock(&uploadingLocker);
    if (!uploader)
        uploader = made;
    return uploader;
}

void UploadService::dropUploader()
{
    // An upload under way keeps its uploader alive and still reports here.
    std::shared_ptr<Uploader> dropped;
    QMutexLocker lock(&uploadingLocker);
    dropped = std::exchange(uploader, nullptr);
    lock.unlock(); // the uploader goes without the lock held
}

void UploadService::finishCurrentUpload(const std::optional<QString> &link)
{
    ImageWrapper finished;
    std::shared_ptr<Uploader> done;
    {
        QMutexLocker lock(&uploadingLocker);
        // A report without an upload under way (a late one) answers nobody.
        if (!isUploading)
            return;
        finished = uploadingImage;
        done = std::exchange(uploadingUploader, nullptr);
    }
    openCallback(link, finished.filePath, finished.callback);
    runFrom(takeNext());
}

void UploadService::openCallback(const std::optional<QString> &link, const QString &filePath, const QString &callback)
{
    if (!callbackRefusal(callback).isEmpty())
        return;
    QUrl url(callback, QUrl::StrictMode);
    // The callback's own query stays as the client wrote it; the answer's
    // items follow it, each value fully percent-encoded (so "+", "&" and "="
    // inside a path or link cannot be misread).
    QString query = url.query(QUrl::FullyEncoded);
    auto append = [&query](const QString &name, const QString &value) {
        if (!query.isEmpty())
            query += QLatin1Char('&');
        query += name + QLatin1Char('=') + QString::fromLatin1(QUrl::toPercentEncoding(value));
    };
    append(filePathQueryItem, filePath);
    if (link)
        append(urlQueryItem, *link);
    url.setQuery(query, QUrl::StrictMode);
    if (!url.isValid())
        return;
    if (!Workspace::shared().openUrl(url))
        qWarning().noquote() << QStringLiteral("The callback URL scheme wasn't registered.");
}

void UploadService::uploading(double) { }

void UploadService::uploaded(const QString &, const QString &url)
{
    finishCurrentUpload(url);
}

void UploadService::uploadFailed(const ErrorValue &)
{
    finishCurrentUpload(std::nullopt);
}

void UploadService::uploadCanceled() { }

UploadService &urlSchemeUploadService()
{
    static auto *instance = new std::shared_ptr<UploadService>(std::make_shared<UploadService>(sharedUploaderHelper()));
    return **instance;
}

} // namespace lumo
