#pragma once

#include <QStringList>

namespace lumo {

// The pasteboard types (MIME types) whose data the program takes as image
// data, in the order the intake prefers them. "application/x-qt-image" stands
// for "any image": Qt's own form of an image copied within the program.
const QStringList &imagePasteboardTypes();

// The pasteboard type that holds a file URL: one URL per pasteboard item.
const QStringList &fileURLPasteboardTypes();

} // namespace lumo
