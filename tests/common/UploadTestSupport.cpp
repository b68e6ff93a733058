#include "UploadTestSupport.h"

#include "model/items/ImageHelper.h"
#include "platform/MainQueue.h"
#include "upload/ProgressSimulator.h"

#include <QTest>

#include <future>

namespace lumo::test {

void RecordingDelegate::uploading(double value)
{
    offMainThread |= !isMainThread();
    progress << value;
}

void RecordingDelegate::uploaded(const QString &title, const QString &url)
{
    offMainThread |= !isMainThread();
    titles << title;
    links << url;
}

void RecordingDelegate::uploadFailed(const ErrorValue &error)
{
    offMainThread |= !isMainThread();
    errors << error;
}

std::shared_ptr<ImageHelper> imageItem(const QString &title, const QByteArray &bytes)
{
    auto item = std::make_shared<ImageHelper>();
    item->setTitle(title);
    item->imageType = ImageType::Pasteboard;
    item->imageData = bytes;
    return item;
}

std::shared_ptr<RecordingDelegate> uploadAndWait(Uploader &uploader, std::shared_ptr<ImageHelper> item, int timeoutMs)
{
    auto delegate = std::make_shared<RecordingDelegate>();
    uploader.setDelegate(delegate);
    uploader.uploadImage(std::move(item));
    if (!QTest::qWaitFor([&] { return delegate->outcomes() > 0; }, timeoutMs))
        qFatal("the upload reported no outcome");
    QTest::qWait(20);
    sharedProgressSimulator().stopProgress();
    return delegate;
}

HttpResult syncRequest(HttpClient::Method method, HttpRequest request)
{
    auto done = std::make_shared<std::promise<HttpResult>>();
    auto future = done->get_future();
    request.completion = [done](const HttpResult &result) { done->set_value(result); };
    HttpClient::shared().send(method, std::move(request));
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        qFatal("HTTP request did not complete");
    return future.get();
}

} // namespace lumo::test
