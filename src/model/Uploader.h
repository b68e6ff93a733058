#pragma once

#include "model/UploadError.h"
#include "model/hosts/ImageHost.h"

#include <memory>

namespace lumo {

class ImageHelper;

// What an uploader reports. Uploaders call every operation on the main thread,
// so a delegate may touch its user interface directly.
class UploadDelegate
{
public:
    virtual ~UploadDelegate() = default;
    // The fraction done, 0 to 1: real progress of the request and simulated progress alike.
    virtual void uploading(double progress) = 0;
    // The uploaded item's title and the link under which the image can be fetched.
    virtual void uploaded(const QString &title, const QString &url) = 0;
    virtual void uploadFailed(const ErrorValue &error) = 0;
    // No uploader cancels an upload today; a delegate may still be told of one.
    virtual void uploadCanceled() { }
};

// What every host's uploader offers the upload engine. The outcome of
// uploadImage arrives later through the delegate.
class Uploader
{
public:
    virtual ~Uploader() = default;

    virtual ImageHostPtr imageHost() const = 0;
    // An uploader may start host-specific preparation here (a token refresh, a lookup).
    virtual void setImageHost(ImageHostPtr host) = 0;
    virtual std::shared_ptr<UploadDelegate> delegate() const = 0;
    // The uploader owns a reference to its delegate.
    virtual void setDelegate(std::shared_ptr<UploadDelegate> delegate) = 0;
    virtual void uploadImage(std::shared_ptr<ImageHelper> item) = 0;
    // Uploads cannot be cancelled; this does nothing.
    virtual void cancelUpload() { }
};

} // namespace lumo
