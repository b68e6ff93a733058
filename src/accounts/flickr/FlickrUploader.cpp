#include "accounts/flickr/FlickrUploader.h"

#include "accounts/flickr/FlickrHelper.h"
#include "model/hosts/FlickrImageHost.h"
#include "model/settings/PreferenceManager.h"
#include "platform/Crypto.h"
#include "platform/MainQueue.h"
#include "support/GA.h"
#include "support/StringExtensions.h"
#include "support/Utilities.h"
#include "upload/ProgressSimulator.h"

#include <QCoreApplication>
#include <QDebug>

#include <atomic>
#include <deque>

namespace lumo {

namespace {

const QList<MimeType> acceptedTypes {MimeType::JPG, MimeType::PNG, MimeType::GIF};

// OAuth problems after which the token will never work again.
const QStringList tokenGoneProblems {QStringLiteral("token_rejected"), QStringLiteral("token_expired"),
                                     QStringLiteral("token_revoked"), QStringLiteral("token_used")};

// Photos that Flickr stored but whose link did not come, by host id and the
// SHA-256 of the bytes sent. A retry of the same image asks for the link of
// the stored photo instead of storing it twice.
class PhotosWithoutLink
{
public:
    static PhotosWithoutLink &shared()
    {
        static auto *table = new PhotosWithoutLink; // never released
        return *table;
    }

    bool isEmpty() const
    {
        std::lock_guard lock(m_mutex);
        return m_entries.empty();
    }

    std::optional<QString> find(const QString &hostId, const QByteArray &digest) const
    {
        std::lock_guard lock(m_mutex);
        for (const Entry &e : m_entries)
            if (e.hostId == hostId && e.digest == digest)
                return e.photoId;
        return std::nullopt;
    }

    void remember(const QString &hostId, const QByteArray &digest, const QString &photoId)
    {
        std::lock_guard lock(m_mutex);
        forgetLocked(hostId, digest);
        m_entries.push_back({hostId, digest, photoId});
        // A handful are ever waiting; the bound only keeps a long run small.
        if (m_entries.size() > 64)
            m_entries.pop_front();
    }

    void forget(const QString &hostId, const QByteArray &digest)
    {
        std::lock_guard lock(m_mutex);
        forgetLocked(hostId, digest);
    }

private:
    struct Entry
    {
        QString hostId;
        QByteArray digest;
        QString photoId;
    };
    void forgetLocked(const QString &hostId, const QByteArray &digest)
    {
        std::erase_if(m_entries, [&](const Entry &e) { return e.hostId == hostId && e.digest == digest; });
    }
    mutable std::mutex m_mutex;
    std::deque<Entry> m_entries;
};

QString photoWithoutLinkError()
{
    return QCoreApplication::translate("FlickrUploader", "The photo was uploaded, but its link could not be fetched.",
                                       "Error");
}

} // namespace

// One upload from uploadImage to its outcome.
struct FlickrUploader::Upload
{
    ImageHelperPtr item;
    std::shared_ptr<FlickrImageHost> host;
    UploadData data;
    QString photoId;
    QByteArray digest; // of data.data, made only when needed
    bool resumed = false; // the photo was stored by an earlier attempt

    const QByteArray &dataDigest()
    {
        if (digest.isEmpty())
            digest = crypto::sha256(data.data);
        return digest;
    }
};

FlickrUploader::FlickrUploader() = default;
FlickrUploader::~FlickrUploader() = default;

ImageHostPtr FlickrUploader::imageHost() const
{
    std::lock_guard lock(m_mutex);
    return m_imageHost;
}

void FlickrUploader::setImageHost(ImageHostPtr host)
{
    std::lock_guard lock(m_mutex);
    m_imageHost = std::move(host);
}

std::shared_ptr<UploadDelegate> FlickrUploader::delegate() const
{
    std::lock_guard lock(m_mutex);
    return m_delegate;
}

void FlickrUploader::setDelegate(std::shared_ptr<UploadDelegate> delegate)
{
    std::lock_guard lock(m_mutex);
    m_delegate = std::move(delegate);
}

ImageHelperPtr FlickrUploader::imageHelper() const
{
    std::lock_guard lock(m_mutex);
    return m_imageHelper;
}

QString FlickrUploader::hostLabel() const
{
    const ImageHostPtr host = imageHost();
    return host ? host->label() : QString();
}

QString FlickrUploader::imageTypeLabel() const
{
    const ImageHelperPtr item = imageHelper();
    return item ? rawValue(item->imageType) : QString(GA::defaultLabel);
}

void FlickrUploader::uploadImage(ImageHelperPtr item)
{
    std::shared_ptr<UploadDelegate> currentDelegate;
    ImageHostPtr host;
    {
        std::lock_guard lock(m_mutex);
        m_imageHelper = item;
        currentDelegate = m_delegate;
        host = m_imageHost;
    }
    sharedProgressSimulator().startProgress(std::move(currentDelegate));

    std::optional<UploadData> data = item ? item->getUploadData(acceptedTypes) : std::nullopt;
    if (!data) {
        dealWithUploadFailed(std::nullopt, imageDataNilText);
        return;
    }
    auto flickrHost = std::dynamic_pointer_cast<FlickrImageHost>(host);
    if (!flickrHost) {
        dealWithUploadFailed(std::nullopt, notFlickrHostText);
        return;
    }
    auto upload = std::make_shared<Upload>();
    upload->item = std::move(item);
    upload->host = std::move(flickrHost);
    upload->data = std::move(*data);
    PhotosWithoutLink &waiting = PhotosWithoutLink::shared();
    // Hashed only while some photo waits for its link, so a normal upload pays nothing.
    if (!waiting.isEmpty()) {
        if (auto photoId = waiting.find(upload->host->id, upload->dataDigest())) {
            upload->photoId = *photoId;
            upload->resumed = true;
            requestPhotoSizes(upload);
            return;
        }
    }
    postPhoto(upload);
}

void FlickrUploader::postPhoto(const UploadPtr &upload)
{
    auto self = shared_from_this();
    auto [url, headers] = FlickrHelper::makeUploadRequest(*upload->host, FlickrRequestType::upload);
    HttpRequest request;
    request.url = url;
    request.headers = std::move(headers);
    request.form = {{QStringLiteral("description"), FlickrHelper::defaultImageDescription()}};
    request.files = {HttpFile {QStringLiteral("photo"), upload->item->title(), upload->data.data, std::nullopt}};
    // At most one report waits on the main thread, carrying the newest fraction.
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
    request.completion = [self, upload](const HttpResult &result) { self->handleUploadResponse(upload, result); };
    HttpClient::shared().post(std::move(request));
}

void FlickrUploader::handleUploadResponse(const UploadPtr &upload, const HttpResult &result)
{
    const std::optional<QString> photoId = result.text
        ? findByRegularExpression(*result.text, QStringLiteral("(?<=<photoid>).+(?=</photoid>)"))
        : std::nullopt;
    if (!photoId) {
        failWith(upload, analyseFlickrError(result.text, FlickrFormat::rest));
        return;
    }
    upload->photoId = *photoId;
    requestPhotoSizes(upload);
    if (!upload->host->selectedAlbumId.isEmpty())
        addPhotoToAlbum(upload);
}

void FlickrUploader::requestPhotoSizes(const UploadPtr &upload)
{
    auto self = shared_from_this();
    HttpRequest request;
    request.url = FlickrHelper::flickrRESTURL();
    request.query = {{QStringLiteral("method"), QStringLiteral("flickr.photos.getSizes")},
                     {QStringLiteral("format"), QStringLiteral("json")},
                     {QStringLiteral("api_key"), upload->host->appKey},
                     {QStringLiteral("photo_id"), upload->photoId}};
    request.completion = [self, upload](const HttpResult &result) { self->handleSizesResponse(upload, result); };
    HttpClient::shared().get(std::move(request));
}

void FlickrUploader::handleSizesResponse(const UploadPtr &upload, const HttpResult &result)
{
    const std::optional<QString> link = parseOriginalSizeURL(result.text);
    if (!link) {
        // The photo is on Flickr: keep its id, so that trying again fetches
        // its link instead of storing a second copy.
        PhotosWithoutLink::shared().remember(upload->host->id, upload->dataDigest(), upload->photoId);
        ErrorAnalysis analysis = analyseFlickrError(result.text, FlickrFormat::json);
        analysis.message = QStringLiteral("Photo %1 was stored, but its link could not be fetched: %2")
                               .arg(upload->photoId, analysis.message);
        if (!analysis.invalidToken)
            analysis.error = makeUploadError(errorDomainPrefix(), 0, photoWithoutLinkError());
        failWith(upload, analysis);
        return;
    }
    if (upload->resumed)
        PhotosWithoutLink::shared().forget(upload->host->id, upload->dataDigest());
    sharedProgressSimulator().stopProgress();
    const ImageHelperPtr current = imageHelper();
    const QString title = current ? current->title() : QString();
    auto self = shared_from_this();
    postToMain([self, title, link = *link] {
        if (auto d = self->delegate())
            d->uploaded(title, link);
    });
    GA::sendEvent(QStringLiteral("upload_") + hostLabel(), QStringLiteral("succeed"), imageTypeLabel());
}

void FlickrUploader::addPhotoToAlbum(const UploadPtr &upload)
{
    auto self = shared_from_this();
    HttpRequest request;
    request.url = FlickrHelper::makeSignedURL(
        *upload->host, FlickrRequestType::addPhotoInAlbum,
        {{QStringLiteral("photo_id"), upload->photoId}, {QStringLiteral("format"), QStringLiteral("json")}});
    request.completion = [self, upload](const HttpResult &result) { self->handleAlbumResponse(upload, result); };
    HttpClient::shared().post(std::move(request));
}

void FlickrUploader::handleAlbumResponse(const UploadPtr &, const HttpResult &result)
{
    if (parseFlickrState(result.text) == FlickrState::OK)
        return;
    GA::sendEvent(QStringLiteral("upload_") + hostLabel(), QStringLiteral("failed_info"), albumFailedText);
}

void FlickrUploader::failWith(const UploadPtr &upload, const ErrorAnalysis &analysis)
{
    if (analysis.invalidToken) {
        // The uploader's own copy and the stored host forget the token; other
        // fields of the stored host (edited meanwhile) stay as they are.
        upload->host->reset();
        sharedPreferenceManager().modifyImageHost(upload->host->id, [](ImageHost &stored) {
            if (auto *flickr = dynamic_cast<FlickrImageHost *>(&stored))
                flickr->reset();
        });
    }
    dealWithUploadFailed(analysis.error, analysis.message);
}

void FlickrUploader::dealWithUploadFailed(const std::optional<ErrorValue> &error,
                                          const std::optional<QString> &errorString)
{
    sharedProgressSimulator().stopProgress();
    const ErrorValue reported = error.value_or(UploadError::defaultUploadError());
    auto self = shared_from_this();
    postToMain([self, reported] {
        if (auto d = self->delegate())
            d->uploadFailed(reported);
    });
    const QString text = errorString ? *errorString
        : error ? QString::number(error->code) + QStringLiteral(": ") + error->localizedDescription()
                : QString(GA::defaultLabel);
    const QString label = hostLabel();
    const QString category = QStringLiteral("upload_") + label;
    GA::sendEvent(category, QStringLiteral("failed"), imageTypeLabel());
    GA::sendEvent(category, QStringLiteral("failed_info"), text);
    qCritical().noquote() << QStringLiteral("Upload to ") + label + QStringLiteral(" failed: ") + text;
}

// --- Reply readers ---

std::optional<QString> FlickrUploader::parseOriginalSizeURL(const std::optional<QString> &text)
{
    const auto json = FlickrHelper::jsonFlickrApiObject(text);
    if (!json)
        return std::nullopt;
    const auto sizes = json->find("sizes");
    if (sizes == json->end() || !sizes->is_object())
        return std::nullopt;
    const auto list = sizes->find("size");
    if (list == sizes->end() || !list->is_array())
        return std::nullopt;
    if (!std::all_of(list->begin(), list->end(), [](const nlohmann::json &e) { return e.is_object(); }))
        return std::nullopt;
    for (const nlohmann::json &size : *list) {
        const auto label = size.find("label");
        const auto source = size.find("source");
        if (label == size.end() || !label->is_string() || source == size.end() || !source->is_string())
            continue;
        if (label->get<std::string>() == "Original")
            return QString::fromStdString(source->get<std::string>());
    }
    return std::nullopt;
}

std::optional<FlickrState> FlickrUploader::parseFlickrState(const std::optional<QString> &text)
{
    const auto json = FlickrHelper::jsonFlickrApiObject(text);
    if (!json)
        return std::nullopt;
    const auto stat = json->find("stat");
    if (stat == json->end() || !stat->is_string())
        return std::nullopt;
    return flickrStateFromRaw(QString::fromStdString(stat->get<std::string>()));
}

std::optional<QString> FlickrUploader::parseOAuthProblem(const std::optional<QString> &text)
{
    if (!text || !text->startsWith(QLatin1String("oauth_problem=")))
        return std::nullopt;
    return Utilities::parseDictFrom(*text).value(QStringLiteral("oauth_problem"));
}

FlickrUploader::ErrorAnalysis FlickrUploader::analyseFlickrError(const std::optional<QString> &text,
                                                                 FlickrFormat format)
{
    std::optional<QString> code;
    std::optional<QString> message;
    if (format == FlickrFormat::rest) {
        if (text) {
            code = findByRegularExpression(*text, QStringLiteral("(?<=<err code=\").+(?=\" msg)"));
            message = findByRegularExpression(*text, QStringLiteral("(?<=msg=\").+(?=\")"));
        }
    } else {
        std::tie(code, message) = FlickrHelper::parseFlickrError(text);
    }

    ErrorAnalysis analysis;
    if (code && message)
        analysis.message = *code + QStringLiteral(": ") + *message;
    else if (text)
        analysis.message = text->left(100);

    if (const auto problem = parseOAuthProblem(text)) {
        analysis.message = *problem;
        analysis.invalidToken = tokenGoneProblems.contains(*problem);
    }
    if (code && flickrErrorCodeFromRaw(*code) == FlickrErrorCode::InvalidAuthToken)
        analysis.invalidToken = true;
    if (analysis.invalidToken)
        analysis.error = UploadError::flickrInvalidToken();
    analysis.message = FlickrHelper::redactCredentials(analysis.message);
    return analysis;
}

} // namespace lumo
