#pragma once

#include "model/Uploader.h"
#include "platform/NotificationCenter.h"

#include <QList>
#include <QRecursiveMutex>
#include <QString>

#include <memory>
#include <optional>

namespace lumo {

class ImageHelper;
class UploaderHelper;

// Uploads the files that client programs name in "lumo:///upload?filePath=
// ...&callback=..." URLs, one at a time and in the order asked, and opens
// each request's callback URL with "filePath" and, on success, "url" (the
// link) appended to the callback's own query items.
//
// A web page can open such a URL, so the service only uploads a regular file
// (links resolved) that the intake takes as an image (its types, under
// 50 MB), and never opens a callback of scheme "file" or of the program's
// own; what it refuses is answered (where possible) with "filePath" only and
// logged. It uploads with an uploader of its own for the selected host, so an
// upload of the status menu, which has its own, never takes its reports.
//
// All entries run on the main thread.
class UploadService : public UploadDelegate, public std::enable_shared_from_this<UploadService>
{
public:
    struct ImageWrapper
    {
        QString filePath;
        QString callback;
    };

    // The query item names of the answer.
    static inline const QString filePathQueryItem = QStringLiteral("filePath");
    static inline const QString urlQueryItem = QStringLiteral("url");

    explicit UploadService(UploaderHelper &uploadHelper);
    ~UploadService() override;

    // Both values already percent-decoded.
    void upload(const QString &filePath, const QString &callback);

    void uploading(double progress) override;
    void uploaded(const QString &title, const QString &url) override;
    void uploadFailed(const ErrorValue &error) override;
    void uploadCanceled() override;

private:
    // Starts one request; false when it was answered at once (refused, or no uploader).
    bool start(const ImageWrapper &request);
    void runFrom(std::optional<ImageWrapper> request);
    // The next waiting request, or none (and then the service is idle).
    std::optional<ImageWrapper> takeNext();
    void finishCurrentUpload(const std::optional<QString> &link);
    void openCallback(const std::optional<QString> &link, const QString &filePath, const QString &callback);
    std::shared_ptr<Uploader> ownUploader();
    void dropUploader();

    UploaderHelper &uploadHelper;
    ImageWrapper uploadingImage;
    QList<ImageWrapper> pendingImages;
    bool isUploading = false;
    QRecursiveMutex uploadingLocker; // guards pendingImages, isUploading, uploadingImage and the uploader
    std::shared_ptr<Uploader> uploader;
    std::shared_ptr<Uploader> uploadingUploader; // kept until its report, even when the cache is rebuilt meanwhile
    NotificationCenter::Token hostsChangedToken = 0;
    NotificationCenter::Token selectionChangedToken = 0;
};

// The program's one URL-route service, over sharedUploaderHelper; made on
// first use and never released.
UploadService &urlSchemeUploadService();

} // namespace lumo
