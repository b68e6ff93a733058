#include "model/items/ValidateImageHelper.h"

#include "model/Constants.h"
#include "model/hosts/ImageNamed.h"
#include "model/items/ImageEncoding.h"

#include <algorithm>

namespace lumo {

ImageHelperPtr makeValidateImageHelper()
{
    return makeValidateImageHelper(imageNamed(appIconName));
}

ImageHelperPtr makeValidateImageHelper(const QImage &icon)
{
    auto item = std::make_shared<ImageHelper>();
    item->setTitle(QStringLiteral("Validate.jpg"));
    item->imageType = ImageType::Pasteboard;
    if (icon.isNull())
        return item;
    const qreal side = std::min<qreal>(32, std::max(icon.width(), icon.height()));
    const QImage fitted = resize(icon, ImageResizeType::sizeToFit, side, side);
    if (!fitted.isNull())
        item->imageData = imageDataOf(fitted, BitmapFileType::JPEG);
    return item;
}

} // namespace lumo
