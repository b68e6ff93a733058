#pragma once

#include "platform/KeyedArchiver.h"

#include <QDateTime>
#include <QString>

#include <memory>

namespace lumo {

// One entry of the history of successful uploads.
class UploadRecord : public Archivable
{
public:
    // Dated now.
    UploadRecord(QString imageHostId, QString url);

    QDateTime date;
    QString imageHostId;
    QString url;

    QString archiveClassName() const override { return QStringLiteral("UploadRecord"); }
    void encode(KeyedArchiver &coder) const override;
    static ArchivablePtr decode(KeyedUnarchiver &coder);
};

using UploadRecordPtr = std::shared_ptr<UploadRecord>;

} // namespace lumo
