#include "upload/services/InternalUploadService.h"

#include "model/Constants.h"
#include "model/items/ImageHelper.h"
#include "platform/NotificationCenter.h"
#include "support/GA.h"

namespace lumo {

InternalUploadService &InternalUploadService::sharedInstance()
{
    static InternalUploadService *instance = new InternalUploadService; // never released
    return *instance;
}

void InternalUploadService::uploadImageFiles(const QList<PasteboardItem> &pasteboard, const QString &userData,
                                             QString *error)
{
    Q_UNUSED(userData);
    Q_UNUSED(error);
    uploadImageFiles(pasteboard, QStringLiteral("service"));
}

void InternalUploadService::uploadImageFiles(const QList<PasteboardItem> &pasteboard, const QString &event)
{
    if (pasteboard.isEmpty())
        return;
    QList<ImageHelperPtr> items;
    for (auto it = pasteboard.crbegin(); it != pasteboard.crend(); ++it)
        if (auto item = ImageHelper::generateFromPasteboardItem(*it))
            items << item;
    if (items.isEmpty())
        return;

    for (const ImageHelperPtr &item : items)
        item->batchState = qint64(items.size() == 1 ? BatchState::normal : BatchState::batch);
    if (items.size() > 1)
        items.last()->batchState = qint64(BatchState::batchEnd);

    for (const ImageHelperPtr &item : items)
        NotificationCenter::defaultCenter().post(NotificationUploadImageFiles(), QList<ImageHelperPtr> {item});
    GA::sendEvent(QStringLiteral("upload"), event, rawValue(items.last()->imageType));
}

} // namespace lumo
