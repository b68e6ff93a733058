#include "model/hosts/S3ImageHost.h"

#include "model/settings/CredentialStorage.h"

namespace lumo {

namespace {

const QString RegionKey = QStringLiteral("region");
const QString AccessKeyKey = QStringLiteral("accessKey");
const QString SecretKeyKey = QStringLiteral("secretKey");

} // namespace

S3ImageHost::S3ImageHost()
{
    setLogoOfKind();
}

S3ImageHost::S3ImageHost(const QString &title_)
    : S3ImageHost()
{
    title = title_;
}

void S3ImageHost::copyFrom(const ImageHost &host)
{
    ImageHostWithBucket::copyFrom(host);
    if (auto s3 = dynamic_cast<const S3ImageHost *>(&host)) {
        region = s3->region;
        accessKey = s3->accessKey;
        secretKey = s3->secretKey;
    }
}

ImageHostPtr S3ImageHost::clone() const
{
    auto copy = std::make_shared<S3ImageHost>();
    copy->copyFrom(*this);
    return copy;
}

bool S3ImageHost::equal(const ImageHost &host) const
{
    if (!ImageHostWithBucket::equal(host))
        return false;
    auto other = dynamic_cast<const S3ImageHost *>(&host);
    return other && region == other->region && accessKey == other->accessKey && secretKey == other->secretKey;
}

void S3ImageHost::encode(KeyedArchiver &coder) const
{
    ImageHostWithBucket::encode(coder);
    coder.encodeObject(RegionKey, region);
    coder.encodeObject(AccessKeyKey, accessKey);
    credentials::encodeField(id, SecretKeyKey, secretKey);
}

ArchivablePtr S3ImageHost::decode(KeyedUnarchiver &coder)
{
    auto host = std::make_shared<S3ImageHost>();
    host->decodeFields(coder);
    host->region = coder.decodeString(RegionKey).value_or(QString());
    host->accessKey = coder.decodeString(AccessKeyKey).value_or(QString());
    host->secretKey = credentials::decodeField(coder, host->id, SecretKeyKey);
    return host;
}

} // namespace lumo

LUMO_REGISTER_ARCHIVABLE(S3ImageHost,
                         (QStringList {QStringLiteral("ImageHostWithBucket"), QStringLiteral("ImageHost")}),
                         &lumo::S3ImageHost::decode)
