#pragma once

#include "model/hosts/ImageHost.h"

namespace lumo {

// An Amazon S3 bucket host. `region` is empty until the uploader discovers it.
class S3ImageHost : public ImageHostWithBucket
{
public:
    ImageHostType kind() const override { return ImageHostType::S3; }
    S3ImageHost();
    explicit S3ImageHost(const QString &title);

    QString region;
    QString accessKey;
    QString secretKey; // a credential: kept in the credential store, never in the archive

    bool isRegionValid() const { return !region.isEmpty(); }

    void copyFrom(const ImageHost &host) override;
    ImageHostPtr clone() const override;
    bool equal(const ImageHost &host) const override;

    QString archiveClassName() const override { return QStringLiteral("S3ImageHost"); }
    void encode(KeyedArchiver &coder) const override;
    static ArchivablePtr decode(KeyedUnarchiver &coder);
};

} // namespace lumo
