#pragma once

#include "accounts/imgur/ImgurHelper.h"
#include "model/Uploader.h"
#include "model/items/ImageHelper.h"
#include "platform/HttpClient.h"

#include <QString>

#include <memory>
#include <mutex>
#include <optional>

namespace lumo {

class ImgurImageHost;

// Uploads images to an authorised Imgur account: a multipart POST of the
// bytes as "image" with the Bearer token, the title, the upload description
// and the chosen album; the link is the answer's data.link.
//
// Tokens. The uploader works on its own copy of the host it is given and
// stores what changes with PreferenceManager::modifyImageHost, so the shared
// host object never changes under another thread. Setting a host whose
// access token has expired starts a refresh, and an upload with an expired
// token starts one too; an upload never goes out while a refresh of its host
// runs, but waits and then sends the new token. Refreshes of one host (by
// identifier) are shared by all uploaders of the program, so two caches never
// spend one refresh token twice. Only the token endpoint's refusal resets the
// host (and the stored host); a refresh that found no network or a server
// fault keeps the tokens. A 403 with an Imgur error resets the host, but only
// when the refused token is still the host's, and not while a refresh of it
// runs, so it cannot undo a refresh's save.
//
// Threads: setImageHost and uploadImage run on the caller's thread, replies on
// the HTTP client's thread; every delegate call runs on the main thread as one
// queued operation that reads the delegate when it runs. Make uploaders with
// std::make_shared: a request keeps its uploader alive until it completes.
class ImgurUploader : public Uploader, public std::enable_shared_from_this<ImgurUploader>
{
public:
    ImgurUploader();
    ~ImgurUploader() override;

    static inline const QString imageDataNilText = QStringLiteral("Image data is nil.");
    static inline const QString notImgurHostText = QStringLiteral("Not Imgur image host.");

    ImageHostPtr imageHost() const override;
    void setImageHost(ImageHostPtr host) override;
    std::shared_ptr<UploadDelegate> delegate() const override;
    void setDelegate(std::shared_ptr<UploadDelegate> delegate) override;
    ImageHelperPtr imageHelper() const;

    void uploadImage(ImageHelperPtr item) override;

    // The failure routine of the account uploaders: stops the simulated
    // progress, hands the error (or the generic one) to the delegate, sends
    // "failed" and "failed_info" and logs "Upload to <label> failed: <text>".
    // The text is errorString, else "<code>: <description>" of the error, else
    // the analytics placeholder label.
    void dealWithUploadFailed(const std::optional<ErrorValue> &error, const std::optional<QString> &errorString);

    // Whether a refresh of this host is running (tests).
    static bool isRefreshing(const ImgurImageHost &host);

private:
    void send(const ImageHelperPtr &item, const UploadData &data, const std::shared_ptr<ImgurImageHost> &host);
    void dealWithUploadResult(const HttpResult &result, const ImageHelperPtr &item,
                              const std::shared_ptr<ImgurImageHost> &host, const QString &sentToken);
    QString hostLabel() const;

    // Joins the refresh running for host, or starts one when its token has
    // expired; then `done` (may be empty) runs on the HTTP client's thread
    // once the refresh has ended and been stored. False, dropping `done`,
    // when no refresh runs or is needed.
    static bool afterRefresh(const std::shared_ptr<ImgurImageHost> &host,
                             std::function<void(ImgurHelper::RefreshOutcome)> done);
    static void storeRefreshOutcome(const std::shared_ptr<ImgurImageHost> &host, const QString &sentRefreshToken,
                                    ImgurHelper::RefreshOutcome outcome);
    static void resetRefusedToken(const std::shared_ptr<ImgurImageHost> &host, const QString &sentToken);

    mutable std::mutex m_mutex;
    ImageHostPtr m_imageHost;
    // The uploader's copy of an Imgur host: the tokens it sends, refreshes and resets.
    std::shared_ptr<ImgurImageHost> m_tokenHost;
    std::shared_ptr<UploadDelegate> m_delegate;
    ImageHelperPtr m_imageHelper;
};

} // namespace lumo
