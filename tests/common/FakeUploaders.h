#pragma once

#include "model/Uploader.h"
#include "model/items/ImageHelper.h"
#include "upload/services/UploaderHelper.h"

#include <QList>

#include <functional>

#include <memory>
#include <mutex>

namespace lumo::test {

// An uploader that only records what it is asked; the test reports the
// outcome through its delegate, as a real uploader would on the main thread.
class FakeUploader : public Uploader, public std::enable_shared_from_this<FakeUploader>
{
public:
    // Told of every upload (the factory keeps the order of all of them).
    std::function<void(std::shared_ptr<FakeUploader>)> onUpload;

    ImageHostPtr imageHost() const override { return m_host; }
    void setImageHost(ImageHostPtr host) override { m_host = std::move(host); }
    std::shared_ptr<UploadDelegate> delegate() const override
    {
        std::lock_guard lock(m_mutex);
        return m_delegate;
    }
    void setDelegate(std::shared_ptr<UploadDelegate> delegate) override
    {
        std::lock_guard lock(m_mutex);
        m_delegate = std::move(delegate);
    }
    void uploadImage(std::shared_ptr<ImageHelper> item) override
    {
        {
            std::lock_guard lock(m_mutex);
            m_items << item;
        }
        if (onUpload)
            onUpload(shared_from_this());
    }
    QList<std::shared_ptr<ImageHelper>> items() const
    {
        std::lock_guard lock(m_mutex);
        return m_items;
    }
    // Reports the latest item as uploaded under link, or as failed.
    void succeed(const QString &link) { delegate()->uploaded(items().last()->title(), link); }
    void fail(const ErrorValue &error) { delegate()->uploadFailed(error); }

private:
    mutable std::mutex m_mutex;
    ImageHostPtr m_host;
    std::shared_ptr<UploadDelegate> m_delegate;
    QList<std::shared_ptr<ImageHelper>> m_items;
};

// The factory with its caches and host look-ups as they are, but making
// fake uploaders (none while `serves` is false).
class FakeUploaderFactory : public UploaderHelper
{
public:
    bool serves = true;

    UploaderPtr uploaderForImageHost(const ImageHostPtr &host) override
    {
        if (!serves || !host)
            return nullptr;
        auto uploader = std::make_shared<FakeUploader>();
        uploader->setImageHost(host);
        uploader->onUpload = [this](std::shared_ptr<FakeUploader> which) {
            std::lock_guard lock(m_mutex);
            m_uploads << which;
        };
        std::lock_guard lock(m_mutex);
        m_made << uploader;
        return uploader;
    }
    // The uploader of each upload started so far, in the order they started.
    QList<std::shared_ptr<FakeUploader>> uploads() const
    {
        std::lock_guard lock(m_mutex);
        return m_uploads;
    }
    QList<std::shared_ptr<FakeUploader>> made() const
    {
        std::lock_guard lock(m_mutex);
        return m_made;
    }

private:
    mutable std::mutex m_mutex;
    QList<std::shared_ptr<FakeUploader>> m_made;
    QList<std::shared_ptr<FakeUploader>> m_uploads;
};

} // namespace lumo::test
