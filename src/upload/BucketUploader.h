#pragma once

#include "model/Uploader.h"
#include "model/hosts/ImageHost.h"
#include "model/items/ImageHelper.h"
#include "platform/HttpClient.h"

#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace lumo {

class RetryHelper;

// The upload flow that the four bucket-storage uploaders (UpYun, Qiniu,
// Amazon S3, Aliyun OSS) share. A subclass supplies the service's requests
// through the hooks below; this class does the rest:
//
//   uploadImage(item)
//     1. imageHelper = item; the retry counter (retryHelper()) is reset;
//        sharedProgressSimulator() starts with the current delegate.
//     2. Class check: uploadHost() must be there and pass acceptsHost(), else
//        the failure routine with wrongHostText().
//     3. No item: "Image helper is nil.". The bytes: getUploadData for JPG,
//        PNG and GIF (others go as JPEG); none: "Image data is nil.".
//     4. Object name: generateFileKey of the bytes' name (UploadData::name,
//        so a BMP sent as JPEG is named ".jpg") under the host's filename rule.
//     5. Probe loop: probeObject(); while it says Exists the name becomes
//        generateNextAvailableKey of it, at most maxNameProbes names in all
//        (then the generic error, see advanceToNextFreeName). Absent or
//        Undetermined goes on with the last name.
//     6. sendUpload() with a request whose progress forwarding and completion
//        are already set. Progress reaches the delegate at most once per
//        frame (about 16 ms) and whenever a direction completes.
//     7. Completion: isUploadSuccess() → the link (objectLink()), the report
//        to the delegate and the "succeed" event; otherwise onUploadFailure().
//
// Every failure ends in dealWithUploadFailed exactly once: it stops the
// simulated progress, hands the error (or the generic one) to the delegate,
// sends the "failed" and "failed_info" events and logs
// "Upload to <label> failed: <text>".
//
// Threads. uploadImage runs on the caller's thread up to the first request;
// probe and upload completions run on the HTTP client's thread, retries where
// the retry helper's wait delivers them. Every delegate call runs on the main
// thread as one queued operation that reads the delegate when it runs, so a
// delegate written in the meantime receives the report. The simulated
// progress is stopped before the report is queued, so the stop comes first.
// The fields (imageHost, delegate, imageHelper) are guarded by a lock that is
// never held while a hook, the HTTP client or a delegate is called.
//
// Lifetime. Make uploaders with std::make_shared: every request keeps its
// uploader alive until its completion has run.
//
// One upload at a time per uploader (callers keep to that). An upload's state
// lives in its UploadTask, which every hook gets, so a hook never reads a
// field that a later uploadImage may have replaced.
class BucketUploader : public Uploader, public std::enable_shared_from_this<BucketUploader>
{
public:
    // Names probed per upload before the upload fails with the generic error:
    // a bucket where every name is taken must not be probed for ever. Qiniu's
    // rename on its "file exists" answer counts against the same bound.
    static constexpr int maxNameProbes = 1000;

    // Texts of the common flow (analytics and log; the delegate gets the generic error).
    static inline const QString imageHelperNilText = QStringLiteral("Image helper is nil.");
    static inline const QString imageDataNilText = QStringLiteral("Image data is nil.");
    static inline const QString noFreeNameText = QStringLiteral("No free object name after %1 tries.");

    ~BucketUploader() override;

    // Stores the host, then calls prepareForHost() with it.
    ImageHostPtr imageHost() const override;
    void setImageHost(ImageHostPtr host) override;
    std::shared_ptr<UploadDelegate> delegate() const override;
    void setDelegate(std::shared_ptr<UploadDelegate> delegate) override;
    ImageHelperPtr imageHelper() const;

    void uploadImage(ImageHelperPtr item) override;

    // The failure routine; see the class comment. error none: the delegate
    // gets the generic error. The failure text is errorString, else the
    // error's description, else the analytics placeholder label.
    void dealWithUploadFailed(const std::optional<ErrorValue> &error, const std::optional<QString> &errorString);

protected:
    BucketUploader();

    // One upload, from uploadImage to its one outcome. Hooks may read it and
    // change `name` only through advanceToNextFreeName.
    struct UploadTask
    {
        ImageHelperPtr item;
        ImageHostPtr host; // uploadHost() when the upload started; passed acceptsHost()
        UploadData data; // the bytes sent and their type (content type: rawValue(data.mimeType))
        QString name; // the object name, without the key prefix
        int namesTried = 1; // names taken so far, the first included
    };
    using UploadTaskPtr = std::shared_ptr<UploadTask>;

    enum class ProbeResult { Exists, Absent, Undetermined };

    // --- Hooks: what differs per service ---

    // Called after every write of imageHost, on the writer's thread, with the
    // host just stored (maybe none, maybe another kind). Start a discovery
    // here (S3 region, OSS service host, Qiniu token). A discovery that ends
    // late hands what it found to takeDiscovery (for this uploader's next
    // requests) and to the store with PreferenceManager::modifyImageHost(id,
    // change): only the found field, never a whole older snapshot. The host
    // object itself is never changed: other threads read it. Default: nothing.
    virtual void prepareForHost(const ImageHostPtr &host);

    // The host that uploads use, checked with acceptsHost() and passed in
    // UploadTask::host; also the source of the analytics label. Default:
    // imageHost(). Qiniu returns its own host copy.
    virtual ImageHostPtr uploadHost() const;
    // Whether this uploader serves the host's class (UpYun: an UpYunImageHost).
    virtual bool acceptsHost(const ImageHost &host) const = 0;
    // The failure text when it does not ("Not UpYun image host.").
    virtual QString wrongHostText() const = 0;

    // The retry counter that uploadImage resets (sharedUploadRetry() for S3
    // and OSS, its own for Qiniu). Default: none (UpYun does not retry).
    virtual RetryHelper *retryHelper() const;

    // Asks whether task->name (behind the key prefix where the service wants
    // it) exists, and calls done exactly once, on any thread. A probe that
    // fails or gets an unexpected answer is Undetermined, not a failure.
    // Default: Absent at once (Qiniu learns of a clash from the upload answer).
    virtual void probeObject(const UploadTaskPtr &task, std::function<void(ProbeResult)> done);

    // Sends the upload of task->data under task->name. `request` arrives with
    // its progress forwarding and completion set: fill in the URL, headers and
    // body (or form fields and files; share task->data.data, do not copy it)
    // and send it with HttpClient::shared() by the service's method. A request
    // that cannot be built ends in dealWithUploadFailed instead (the
    // completion must then not be called).
    virtual void sendUpload(const UploadTaskPtr &task, HttpRequest request) = 0;

    // Whether the upload's answer is a success. Default: status 200.
    virtual bool isUploadSuccess(const UploadTask &task, const HttpResult &result) const;

    // Reads a failed upload's answer. Must end in exactly one of:
    // dealWithUploadFailed(error, text) with the service's mapped error; a
    // retry (retryHelper()->retry running uploadAgain(task), after testing
    // retryTimes < maxRetryTimes); or, after a name clash,
    // advanceToNextFreeName(task) and then uploadAgain(task).
    virtual void onUploadFailure(const UploadTaskPtr &task, const HttpResult &result) = 0;

    // The link of a finished upload. Default: combineFileURL of the URL-encoded
    // name on the task's bucket host (URL prefix, key prefix, encoded name,
    // URL suffix; only the name is encoded).
    virtual QString objectLink(const UploadTask &task) const;

    // --- Helpers for the hooks ---

    // When the uploader's host is still `discoveredFor` (the object a
    // discovery started from), it becomes a copy changed by `change`, so the
    // requests that follow (a retry of this upload, the next uploads) use
    // what was found; prepareForHost is not called again. Safe from any thread.
    void takeDiscovery(const ImageHostPtr &discoveredFor, const std::function<void(ImageHost &)> &change);
    // The host to build a task's requests from: the uploader's host when it is
    // a discovered copy of the task's host, else the task's host.
    ImageHostPtr requestHost(const UploadTask &task) const;

    // The flow's step 6 again for the same task (a retry, or after a rename).
    // Safe from any thread.
    void uploadAgain(const UploadTaskPtr &task);
    // Moves task->name to the next free name (generateNextAvailableKey) and
    // returns true; once maxNameProbes names were tried it calls
    // dealWithUploadFailed with the generic error and returns false.
    bool advanceToNextFreeName(const UploadTaskPtr &task);
    // The kind word in events and log lines: uploadHost()'s label ("" without a host).
    QString hostLabel() const;
    // The analytics category of uploads to a host of that label.
    static QString analyticsCategory(const QString &label);

private:
    void probeLoop(const UploadTaskPtr &task);
    void reportSuccess(const UploadTaskPtr &task);
    QString imageTypeLabel() const;

    mutable std::mutex m_mutex;
    ImageHostPtr m_imageHost;
    std::shared_ptr<UploadDelegate> m_delegate;
    ImageHelperPtr m_imageHelper;
};

} // namespace lumo
