#pragma once

#include "model/Uploader.h"

#include <QPointer>

#include <functional>
#include <optional>

namespace lumo {

// The delegate of one validation upload. The uploader owns it and may outlive
// the pane, so it holds the pane only weakly and hands the outcome to a
// handler that the pane gave; progress reports are of no interest.
class ImageHostValidationDelegate : public UploadDelegate
{
public:
    // The error, or none and the link.
    using Handler = std::function<void(const std::optional<ErrorValue> &error, const QString &url)>;

    ImageHostValidationDelegate(QObject *owner, Handler handler);

    void uploading(double) override { }
    void uploaded(const QString &title, const QString &url) override;
    void uploadFailed(const ErrorValue &error) override;

private:
    QPointer<QObject> m_owner;
    Handler m_handler;
};

} // namespace lumo
