#pragma once

#include "model/Uploader.h"
#include "model/hosts/ImageHost.h"
#include "platform/NotificationCenter.h"

#include <memory>
#include <mutex>

namespace lumo {

using UploaderPtr = std::shared_ptr<Uploader>;

// Turns a configured host into the uploader that serves it, and keeps two
// ready uploaders of the selected host: one for the program's own uploads
// (status menu, URL route) and one for the shared-pasteboard service. Both are
// rebuilt on the hosts-changed and selected-host-changed notifications, so a
// host's preparation (a token, a region lookup) runs once per rebuild rather
// than once per upload.
//
// Called from the main thread and from other threads: the caches are guarded
// by a lock that is never held while an uploader or the settings store is called.
class UploaderHelper
{
public:
    // Observes both host notifications of the default centre; the caches start empty.
    UploaderHelper();
    virtual ~UploaderHelper();

    UploaderHelper(const UploaderHelper &) = delete;
    UploaderHelper &operator=(const UploaderHelper &) = delete;

    // The cached uploader of the selected host, made first when the cache is
    // empty, with `delegate` as its delegate (replacing an earlier caller's).
    // None when there is no host or the selected kind has no uploader; the
    // next call then tries again.
    virtual UploaderPtr uploaderWithDelegate(std::shared_ptr<UploadDelegate> delegate);
    // The same on the shared-pasteboard service's cache.
    virtual UploaderPtr uploaderForServiceWithDelegate(std::shared_ptr<UploadDelegate> delegate);
    // A new uploader for the host, its host already written (which starts its
    // preparation), no delegate; none when no uploader serves the host's kind.
    // Weibo hosts get a Weibo uploader on the process's one account; Imgur
    // and Flickr hosts will get their own; until those exist they get none.
    virtual UploaderPtr uploaderForImageHost(const ImageHostPtr &host);
    // Rebuilds both caches for the then selected host; the notification is not read.
    virtual void onImageHostChanged(const Notification &notification);

    // The first stored host with exactly this id, read afresh.
    ImageHostPtr imageHostWithId(const QString &id);
    // The selected host; when the stored selection names no host, the first
    // host becomes the selected one (stored, no notification). None for an
    // empty list.
    ImageHostPtr selectedImageHost();

private:
    UploaderPtr handOut(UploaderPtr UploaderHelper::*cache, std::shared_ptr<UploadDelegate> delegate);

    NotificationCenter &notificationCenter;
    std::mutex m_mutex;
    UploaderPtr privateUploader;
    UploaderPtr privateUploaderForService;
    quint64 m_generation = 0; // raised by every rebuild
    NotificationCenter::Token m_hostsChangedToken = 0;
    NotificationCenter::Token m_selectedChangedToken = 0;
};

// The program's one factory, made on first use and never released.
UploaderHelper &sharedUploaderHelper();

} // namespace lumo
