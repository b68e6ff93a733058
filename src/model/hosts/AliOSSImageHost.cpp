#include "model/hosts/AliOSSImageHost.h"

#include "model/settings/CredentialStorage.h"
#include "model/settings/ServiceSettings.h"
#include "support/StringExtensions.h"

namespace lumo {

namespace {

const QString AliOSSHostKey = QStringLiteral("aliOSSHost");
const QString AccessKeyKey = QStringLiteral("accessKey");
const QString SecretKeyKey = QStringLiteral("secretKey");

} // namespace

AliOSSImageHost::AliOSSImageHost()
{
    setLogoOfKind();
}

AliOSSImageHost::AliOSSImageHost(const QString &title_)
    : AliOSSImageHost()
{
    title = title_;
}

QString AliOSSImageHost::ossServiceDomain()
{
    return settings::value(settings::OSSServiceDomainKey);
}

bool AliOSSImageHost::isAliOSSHostValid() const
{
    if (aliOSSHost.isEmpty())
        return false;
    // The bucket part lies between the leading "https://" and ".oss-<region>.<domain>"
    // at the end. The domain's dots stay unescaped, as the service hosts were always matched.
    const auto match = findByRegularExpression(aliOSSHost,
                                               QStringLiteral("(?<=^https://).+(?=\\.oss-\\S{5,25}\\.")
                                                   + ossServiceDomain() + QStringLiteral("$)"));
    return match && *match == bucket;
}

void AliOSSImageHost::copyFrom(const ImageHost &host)
{
    ImageHostWithBucket::copyFrom(host);
    if (auto oss = dynamic_cast<const AliOSSImageHost *>(&host)) {
        aliOSSHost = oss->aliOSSHost;
        accessKey = oss->accessKey;
        secretKey = oss->secretKey;
    }
}

ImageHostPtr AliOSSImageHost::clone() const
{
    auto copy = std::make_shared<AliOSSImageHost>();
    copy->copyFrom(*this);
    return copy;
}

bool AliOSSImageHost::equal(const ImageHost &host) const
{
    if (!ImageHostWithBucket::equal(host))
        return false;
    auto other = dynamic_cast<const AliOSSImageHost *>(&host);
    return other && aliOSSHost == other->aliOSSHost && accessKey == other->accessKey && secretKey == other->secretKey;
}

void AliOSSImageHost::encode(KeyedArchiver &coder) const
{
    ImageHostWithBucket::encode(coder);
    coder.encodeObject(AliOSSHostKey, aliOSSHost);
    coder.encodeObject(AccessKeyKey, accessKey);
    credentials::encodeField(id, SecretKeyKey, secretKey);
}

ArchivablePtr AliOSSImageHost::decode(KeyedUnarchiver &coder)
{
    auto host = std::make_shared<AliOSSImageHost>();
    host->decodeFields(coder);
    host->aliOSSHost = coder.decodeString(AliOSSHostKey).value_or(QString());
    host->accessKey = coder.decodeString(AccessKeyKey).value_or(QString());
    host->secretKey = credentials::decodeField(coder, host->id, SecretKeyKey);
    // A plain-HTTP service host is dropped; the uploader looks the host up again.
    if (host->aliOSSHost.toLower().startsWith(QLatin1String("http://")))
        host->aliOSSHost.clear();
    return host;
}

} // namespace lumo

LUMO_REGISTER_ARCHIVABLE(AliOSSImageHost,
                         (QStringList {QStringLiteral("ImageHostWithBucket"), QStringLiteral("ImageHost")}),
                         &lumo::AliOSSImageHost::decode)
