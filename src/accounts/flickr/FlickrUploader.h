#pragma once

#include "model/Constants.h"
#include "model/Uploader.h"
#include "model/items/ImageHelper.h"
#include "platform/HttpClient.h"

#include <memory>
#include <mutex>
#include <optional>

namespace lumo {

class FlickrImageHost;

// Uploads to an authorised Flickr account. Flickr answers an upload with a
// photo id, not a link, so one upload takes up to three requests:
//   1. the multipart POST of "description" and "photo" to the upload
//      endpoint, signed in its Authorization header ("photo" is not signed);
//   2. flickr.photos.getSizes for that id, whose "Original" size is the link
//      that the delegate gets;
//   3. beside it, when the host has an album, flickr.photosets.addPhoto,
//      signed in its URL, whose outcome only reaches the analytics.
//
// A photo that was stored but whose link could not be fetched is remembered
// (by host and bytes) for the rest of the run: uploading the same image to the
// same host again asks for its link instead of storing a second copy.
//
// Errors: an invalid token (Flickr's code 98, or an OAuth problem that means
// the token is gone: token_rejected, token_expired, token_revoked, token_used)
// resets the host's authorisation, stores that and reports
// flickrInvalidToken. Problems of one request (signature_invalid,
// timestamp_refused, nonce_used, ...) report the generic error and keep the
// tokens. The failure text (analytics and log) never holds a credential.
//
// Threads: uploadImage runs on the caller's thread up to the first request;
// replies are handled on the HTTP client's thread; every delegate call is one
// operation on the main thread. Make it with std::make_shared.
class FlickrUploader : public Uploader, public std::enable_shared_from_this<FlickrUploader>
{
public:
    static inline const QString imageDataNilText = QStringLiteral("Image data is nil.");
    static inline const QString notFlickrHostText = QStringLiteral("Not Flickr image host.");
    static inline const QString albumFailedText = QStringLiteral("Failed to add image in album.");

    FlickrUploader();
    ~FlickrUploader() override;

    ImageHostPtr imageHost() const override;
    void setImageHost(ImageHostPtr host) override;
    std::shared_ptr<UploadDelegate> delegate() const override;
    void setDelegate(std::shared_ptr<UploadDelegate> delegate) override;
    ImageHelperPtr imageHelper() const;
    void uploadImage(ImageHelperPtr item) override;

    // Stops the simulated progress, hands the error (none: the generic one) to
    // the delegate, sends the "failed" and "failed_info" events and logs
    // "Upload to <label> failed: <text>".
    void dealWithUploadFailed(const std::optional<ErrorValue> &error, const std::optional<QString> &errorString);

    // --- Reply readers ---

    // The "source" of the first size labelled exactly "Original" of a getSizes reply.
    static std::optional<QString> parseOriginalSizeURL(const std::optional<QString> &text);
    // The "stat" of a REST reply.
    static std::optional<FlickrState> parseFlickrState(const std::optional<QString> &text);
    // The "oauth_problem" of a reply that starts with "oauth_problem=".
    static std::optional<QString> parseOAuthProblem(const std::optional<QString> &text);

    struct ErrorAnalysis
    {
        std::optional<ErrorValue> error; // none: the generic error
        QString message; // for the analytics and the log, credentials hidden
        bool invalidToken = false; // the host's authorisation is gone
    };
    // What a failed upload (rest: the upload endpoint's XML) or REST reply
    // (json) means.
    static ErrorAnalysis analyseFlickrError(const std::optional<QString> &text, FlickrFormat format);

private:
    struct Upload;
    using UploadPtr = std::shared_ptr<Upload>;

    void postPhoto(const UploadPtr &upload);
    void handleUploadResponse(const UploadPtr &upload, const HttpResult &result);
    void requestPhotoSizes(const UploadPtr &upload);
    void handleSizesResponse(const UploadPtr &upload, const HttpResult &result);
    void addPhotoToAlbum(const UploadPtr &upload);
    void handleAlbumResponse(const UploadPtr &upload, const HttpResult &result);
    // The analysis's consequences: the host reset and stored when the token is
    // gone, then the failure routine.
    void failWith(const UploadPtr &upload, const ErrorAnalysis &analysis);
    QString hostLabel() const;
    QString imageTypeLabel() const;

    mutable std::mutex m_mutex;
    ImageHostPtr m_imageHost;
    std::shared_ptr<UploadDelegate> m_delegate;
    ImageHelperPtr m_imageHelper;
};

} // namespace lumo
