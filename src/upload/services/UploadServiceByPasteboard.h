#pragma once

#include "clientkit/LumoImage.h"
#include "clientkit/LumoUploadError.h"
#include "clientkit/LumoUploadResult.h"
#include "model/Uploader.h"
#include "support/PasteboardHelper.h"

#include <QList>
#include <QRecursiveMutex>
#include <QString>

#include <memory>
#include <optional>

namespace lumo {

class ImageHelper;
class UploaderHelper;

// Lumo's side of the shared-pasteboard protocol with client programs: it
// answers version queries, uploads each image request to the selected host
// or to the configured host that the request names, one at a time, and
// writes each result back tagged with the request's identifier.
//
// Requests wait in arrival order, at most maxPendingRequests of them: a
// request beyond that is answered at once with FailedToUpload, so the oldest
// are served and a client cannot make the service hold images without end. A
// request with the identifier of one that waits replaces it; one with the
// identifier of the request being uploaded waits like any other, so each
// upload gets its own answer. A request that cannot be decoded (the
// unarchiver's limits apply, and it builds no class but the request's) is
// ignored.
class UploadServiceByPasteboard : public UploadDelegate, public std::enable_shared_from_this<UploadServiceByPasteboard>
{
public:
    static UploadServiceByPasteboard &sharedInstance();

    static constexpr int maxPendingRequests = 32;

    // pasteboardName: the shared pasteboard; tests may use another.
    UploadServiceByPasteboard(UploaderHelper &uploadHelper, const QString &pasteboardName);
    ~UploadServiceByPasteboard() override;

    // Main thread.
    void startObserving();
    void stopObserving();

    // Requests received and waiting behind the one being uploaded.
    int pendingRequestCount();

    // The handler of each change of the pasteboard.
    virtual void observePasteboard(NamedPasteboard &pasteboard);
    static std::shared_ptr<ImageHelper> parseLumoImageToImageHelper(const LumoImage &request);

    void uploading(double progress) override;
    void uploaded(const QString &title, const QString &url) override;
    void uploadFailed(const ErrorValue &error) override;
    void uploadCanceled() override;

protected:
    // Starts the next waiting request; requests refused at once are answered
    // in a loop here, never by calling back into this function.
    virtual void uploadNextImage();

private:
    struct Pending
    {
        QString identifier;
        std::shared_ptr<ImageHelper> item;
        QString imageHostId; // "" for the selected host
    };

    void enqueueImage(const LumoImage &request);
    std::optional<Pending> takeNextPendingImage();
    void reportUploadResult(const std::optional<QString> &link, std::optional<LumoUploadError> clientError,
                            const QString &errorText);
    // Answers the request being uploaded; true when others wait.
    bool finishUpload(const std::optional<QString> &link, std::optional<LumoUploadError> clientError,
                      const QString &errorText);
    void answer(const QString &identifier, const std::optional<QString> &link,
                std::optional<LumoUploadError> clientError, const QString &errorText);
    static QString pasteboardImageTitle(const std::optional<QString> &fileURL, const std::optional<QByteArray> &data);
    static LumoImagePtr readLumoImage(const QByteArray &data);
    void writeUploaderVersion();
    void writeUploadResult(const LumoUploadResult &result);
    int observerKey() const;

    QString uploadingImageId;
    std::shared_ptr<ImageHelper> uploadingImage;
    std::shared_ptr<Uploader> uploadingUploader; // kept until its report
    QList<Pending> pendingImageHelpers; // waiting, in arrival order; the one being uploaded is not among them
    QRecursiveMutex pendingImageHelpersLocker;
    UploaderHelper &uploadHelper;
    PasteboardHelper pasteboardHelper;
};

} // namespace lumo
