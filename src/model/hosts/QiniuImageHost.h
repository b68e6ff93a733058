#pragma once

#include "model/hosts/ImageHost.h"

#include <QStringList>

namespace lumo {

// A Qiniu bucket host. The uploader moves `uploadHost` along the endpoint list
// when the service rejects an upload there, and stores the change itself.
class QiniuImageHost : public ImageHostWithBucket
{
public:
    ImageHostType kind() const override { return ImageHostType::Qiniu; }
    QiniuImageHost();
    explicit QiniuImageHost(const QString &title);

    QString accessKey;
    QString secretKey; // a credential: kept in the credential store, never in the archive
    QString uploadHost;

    // Moves `uploadHost` to the entry after its first exact match in the
    // endpoint list, wrapping round; to `defaultUploadHost` when the list is
    // empty or lacks it. The record does not store itself.
    void useNextUploadHost(const QStringList &endpoints);
    // The same over the settings store's endpoint list, read once.
    void useNextUploadHost();

    // The first of the service's default upload endpoints (a setting).
    static QString defaultUploadHost();

    void copyFrom(const ImageHost &host) override;
    ImageHostPtr clone() const override;
    bool equal(const ImageHost &host) const override;

    QString archiveClassName() const override { return QStringLiteral("QiniuImageHost"); }
    void encode(KeyedArchiver &coder) const override;
    static ArchivablePtr decode(KeyedUnarchiver &coder);
};

} // namespace lumo
