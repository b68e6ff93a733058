#pragma once

#include "model/Uploader.h"
#include "model/items/ImageHelper.h"
#include "platform/HttpClient.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <mutex>
#include <optional>

namespace lumo {

class WeiboImageHost;

// Uploads images for the built-in default host: each image goes to Weibo's
// picture-upload service under the account cookie that the key server hands
// out, and the picture identifier of the answer becomes a link on one of the
// four image servers.
//
// The account (the cookie in use and the working copy of the configured Weibo
// host) is one for the whole process and shared by every WeiboUploader. The
// uploader objects themselves are cheap: the factory gives each caller (status
// menu, shared-pasteboard service, URL route, host validation) its own, so one
// caller's delegate never receives another caller's upload. Each upload keeps
// its own item, bytes, delegate and cookie-refresh flag from uploadImage to its
// one outcome, so uploads may overlap, also on one object.
//
// A failed try (no picture identifier in the answer, a server error, a broken
// connection) refreshes the cookie from the key server once per upload and is
// retried through sharedUploadRetry() (three retries, waits of 2, 4 and 6 s);
// the last failure reports the generic upload error. Without a key server and
// without a cookie in hand the upload fails at once with
// UploadError::weiboUnavailable(): no request, no wait.
//
// Threads: uploadImage runs on the caller's thread up to the request; answers
// and cookie replies arrive on the HTTP client's thread, resent tries where
// the retry wait runs them. Every delegate call runs on the main thread. The
// cookie is never written to the log or to analytics.
class WeiboUploader : public Uploader, public std::enable_shared_from_this<WeiboUploader>
{
public:
    static inline const QString imageDataNilText = QStringLiteral("Image data is nil.");
    static inline const QString noKeyServerText = QStringLiteral("No key server is set to get the account cookie.");

    // A new uploader on the process's one account; its host is the shared
    // Weibo host, written without running the host observer.
    static std::shared_ptr<WeiboUploader> create();

    ImageHostPtr imageHost() const override;
    // Takes the cookie of a Weibo host whose cookie is valid; for a Weibo host
    // without one, fetches a new cookie (when a key server is set). Other
    // kinds and none are stored and change nothing else.
    void setImageHost(ImageHostPtr host) override;
    std::shared_ptr<UploadDelegate> delegate() const override;
    void setDelegate(std::shared_ptr<UploadDelegate> delegate) override;
    // The delegate set at this call receives this upload's reports.
    void uploadImage(ImageHelperPtr item) override;

    // "https://" + the image-server host of a random server (1 to 4) +
    // "/large/" + pid + ".gif" when the pid's 22nd character is "g", else ".jpg".
    static QString makeWeiboImageURL(const QString &pid);
    // The picture identifier of an answer text, or none.
    static std::optional<QString> parsePID(const QString &text);
    // What the log and analytics get of a failed answer: the answer text
    // without the preamble, cut to 400 characters, followed by the reason.
    static QString failureText(const HttpResult &result);
    // A part file name that cannot break the multipart header: line breaks,
    // other control characters, quotes and backslashes become "_".
    static QString multipartFileName(const QString &title);

    // The account's cookie in use (tests).
    static QString cookieValue();
    // Forgets the account's cookie and host copy (tests).
    static void resetAccountForTesting();

private:
    WeiboUploader();

    struct Upload
    {
        ImageHelperPtr item;
        QByteArray bytes;
        std::shared_ptr<UploadDelegate> delegate;
        QString label; // the host kind in events and the log ("default")
        QString cookieSent; // of the last try, kept out of failure texts
        bool cookieUpdated = false;
    };
    using UploadPtr = std::shared_ptr<Upload>;

    void onImageHostSet(const ImageHostPtr &host);
    void sendWeiboUploadRequest(const UploadPtr &upload);
    void dealWithUploadResult(const UploadPtr &upload, const HttpResult &result);
    void dealWithUploadFailed(const UploadPtr &upload, const QString &errorString,
                              const std::optional<ErrorValue> &error = std::nullopt);
    // Asks the key server for a new cookie; a cookie that arrives is taken
    // into use and written to the stored host of that id.
    static void refreshCookie(const QString &hostId);
    static void storeWeiboCookie(const std::optional<std::pair<QString, double>> &answer, const QString &hostId);

    mutable std::mutex m_mutex;
    ImageHostPtr m_imageHost;
    std::shared_ptr<UploadDelegate> m_delegate;
};

} // namespace lumo
