#include "model/settings/UploadRecord.h"

namespace lumo {

UploadRecord::UploadRecord(QString imageHostId_, QString url_)
    : date(QDateTime::currentDateTimeUtc())
    , imageHostId(std::move(imageHostId_))
    , url(std::move(url_))
{
}

void UploadRecord::encode(KeyedArchiver &coder) const
{
    coder.encodeObject(QStringLiteral("date"), date);
    coder.encodeObject(QStringLiteral("imageHostId"), imageHostId);
    coder.encodeObject(QStringLiteral("url"), url);
}

ArchivablePtr UploadRecord::decode(KeyedUnarchiver &coder)
{
    auto record = std::make_shared<UploadRecord>(coder.decodeString(QStringLiteral("imageHostId")).value_or(QString()),
                                                 coder.decodeString(QStringLiteral("url")).value_or(QString()));
    // A record without a date is dated when it is read.
    if (auto date = coder.decodeDate(QStringLiteral("date")))
        record->date = *date;
    return record;
}

} // namespace lumo

LUMO_REGISTER_ARCHIVABLE(UploadRecord, QStringList {}, &lumo::UploadRecord::decode)
