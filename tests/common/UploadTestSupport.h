#pragma once

#include "model/Uploader.h"
#include "platform/HttpClient.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

namespace lumo::test {

// An upload delegate that records every report and whether one arrived off
// the main thread (the uploaders promise the main thread).
class RecordingDelegate : public UploadDelegate
{
public:
    QList<double> progress;
    QStringList titles;
    QStringList links;
    QList<ErrorValue> errors;
    bool offMainThread = false;

    void uploading(double value) override;
    void uploaded(const QString &title, const QString &url) override;
    void uploadFailed(const ErrorValue &error) override;

    int outcomes() const { return int(links.size() + errors.size()); }
};

// An item as an image on the clipboard gives it: these bytes under this title.
std::shared_ptr<ImageHelper> imageItem(const QString &title, const QByteArray &bytes);

// Sets a new recording delegate, starts the upload and runs the event loop
// until its outcome arrived (fails the process after timeoutMs), then a moment
// longer so that a second outcome would show. The shared simulated progress is
// stopped afterwards so the next test starts quiet.
std::shared_ptr<RecordingDelegate> uploadAndWait(Uploader &uploader, std::shared_ptr<ImageHelper> item,
                                                 int timeoutMs = 30000);

// Sends one request through the program's HTTP client and blocks until its
// completion ran (the client's worker needs nothing from the calling thread).
HttpResult syncRequest(HttpClient::Method method, HttpRequest request);

} // namespace lumo::test
