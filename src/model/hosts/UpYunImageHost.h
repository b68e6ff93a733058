#pragma once

#include "model/hosts/ImageHost.h"

namespace lumo {

// An UpYun bucket host. It holds the MD5 of the operator's password, never the password.
class UpYunImageHost : public ImageHostWithBucket
{
public:
    ImageHostType kind() const override { return ImageHostType::UpYun; }
    UpYunImageHost();
    explicit UpYunImageHost(const QString &title);

    QString operatorName;
    QString passwordMD5; // a credential: kept in the credential store, never in the archive

    void copyFrom(const ImageHost &host) override;
    ImageHostPtr clone() const override;
    bool equal(const ImageHost &host) const override;

    QString archiveClassName() const override { return QStringLiteral("UpYunImageHost"); }
    void encode(KeyedArchiver &coder) const override;
    static ArchivablePtr decode(KeyedUnarchiver &coder);
};

} // namespace lumo
