#pragma once

#include "model/Uploader.h"

#include <memory>

namespace lumo {

// Passes an uploader's reports on to a delegate that it does not own. An
// uploader owns its delegate; a service that also keeps its uploader would
// otherwise form a cycle that keeps both alive for good.
class WeakUploadDelegate : public UploadDelegate
{
public:
    explicit WeakUploadDelegate(std::weak_ptr<UploadDelegate> target)
        : m_target(std::move(target))
    {
    }

    void uploading(double progress) override
    {
        if (const auto target = m_target.lock())
            target->uploading(progress);
    }
    void uploaded(const QString &title, const QString &url) override
    {
        if (const auto target = m_target.lock())
            target->uploaded(title, url);
    }
    void uploadFailed(const ErrorValue &error) override
    {
        if (const auto target = m_target.lock())
            target->uploadFailed(error);
    }
    void uploadCanceled() override
    {
        if (const auto target = m_target.lock())
            target->uploadCanceled();
    }

private:
    std::weak_ptr<UploadDelegate> m_target;
};

} // namespace lumo
