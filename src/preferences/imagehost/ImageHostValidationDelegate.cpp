#include "preferences/imagehost/ImageHostValidationDelegate.h"

namespace lumo {

ImageHostValidationDelegate::ImageHostValidationDelegate(QObject *owner, Handler handler)
    : m_owner(owner)
    , m_handler(std::move(handler))
{
}

void ImageHostValidationDelegate::uploaded(const QString &, const QString &url)
{
    if (m_owner && m_handler)
        m_handler(std::nullopt, url);
}

void ImageHostValidationDelegate::uploadFailed(const ErrorValue &error)
{
    if (m_owner && m_handler)
        m_handler(error, QString());
}

} // namespace lumo
