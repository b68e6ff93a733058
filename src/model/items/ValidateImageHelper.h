#pragma once

#include "model/items/ImageHelper.h"

namespace lumo {

// The test image that validates a host: "Validate.jpg", the application icon
// fitted into at most 32 × 32 and encoded as JPEG. Without the icon (or when
// encoding fails) the item holds no bytes.
ImageHelperPtr makeValidateImageHelper();
// The same from a given icon (the application's, or a test's).
ImageHelperPtr makeValidateImageHelper(const QImage &icon);

} // namespace lumo
