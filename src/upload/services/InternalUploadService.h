#pragma once

#include "platform/Pasteboard.h"

#include <QList>
#include <QString>

namespace lumo {

// Turns what another program hands over (an "Open With" request, the
// desktop's counterpart of a Services request) or what is dropped on the
// tray's drop target into upload items for the status menu. It uploads
// nothing itself: each item goes out as one NotificationUploadImageFiles
// whose object is a QList<ImageHelperPtr> holding that item.
class InternalUploadService
{
public:
    static InternalUploadService &sharedInstance();

    // The Services entry: the event name is "service". userData is not read
    // and *error is never written: the sender is told of no failure.
    void uploadImageFiles(const QList<PasteboardItem> &pasteboard, const QString &userData, QString *error);
    // The drop entry ("drag") and any other source with its event name.
    // Items are taken from the last to the first; one kept item is a single
    // image (batch state 0), several form a batch (1, and 2 for the last).
    void uploadImageFiles(const QList<PasteboardItem> &pasteboard, const QString &event);

private:
    InternalUploadService() = default;
};

} // namespace lumo
