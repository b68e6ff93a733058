#pragma once

#include "model/hosts/ImageHost.h"

namespace lumo {

// An Aliyun OSS bucket host. `aliOSSHost` is the bucket's service host
// ("https://<bucket>.oss-<region>.<domain>"), looked up by the uploader.
class AliOSSImageHost : public ImageHostWithBucket
{
public:
    ImageHostType kind() const override { return ImageHostType::AliOSS; }
    AliOSSImageHost();
    explicit AliOSSImageHost(const QString &title);

    QString aliOSSHost;
    QString accessKey;
    QString secretKey; // a credential: kept in the credential store, never in the archive

    // Whether `aliOSSHost` is a service host of this record's bucket.
    bool isAliOSSHostValid() const;

    // The service's public domain (settings::OSSServiceDomainKey).
    static QString ossServiceDomain();

    void copyFrom(const ImageHost &host) override;
    ImageHostPtr clone() const override;
    bool equal(const ImageHost &host) const override;

    QString archiveClassName() const override { return QStringLiteral("AliOSSImageHost"); }
    void encode(KeyedArchiver &coder) const override;
    static ArchivablePtr decode(KeyedUnarchiver &coder);
};

} // namespace lumo
