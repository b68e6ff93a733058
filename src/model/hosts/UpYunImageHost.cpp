#include "model/hosts/UpYunImageHost.h"

#include "model/settings/CredentialStorage.h"

namespace lumo {

namespace {

const QString OperatorNameKey = QStringLiteral("operatorName");
const QString PasswordMD5Key = QStringLiteral("passwordMD5");

} // namespace

UpYunImageHost::UpYunImageHost()
{
    setLogoOfKind();
}

UpYunImageHost::UpYunImageHost(const QString &title_)
    : UpYunImageHost()
{
    title = title_;
}

void UpYunImageHost::copyFrom(const ImageHost &host)
{
    ImageHostWithBucket::copyFrom(host);
    if (auto upYun = dynamic_cast<const UpYunImageHost *>(&host)) {
        operatorName = upYun->operatorName;
        passwordMD5 = upYun->passwordMD5;
    }
}

ImageHostPtr UpYunImageHost::clone() const
{
    auto copy = std::make_shared<UpYunImageHost>();
    copy->copyFrom(*this);
    return copy;
}

bool UpYunImageHost::equal(const ImageHost &host) const
{
    if (!ImageHostWithBucket::equal(host))
        return false;
    auto other = dynamic_cast<const UpYunImageHost *>(&host);
    return other && operatorName == other->operatorName && passwordMD5 == other->passwordMD5;
}

void UpYunImageHost::encode(KeyedArchiver &coder) const
{
    ImageHostWithBucket::encode(coder);
    coder.encodeObject(OperatorNameKey, operatorName);
    credentials::encodeField(id, PasswordMD5Key, passwordMD5);
}

ArchivablePtr UpYunImageHost::decode(KeyedUnarchiver &coder)
{
    auto host = std::make_shared<UpYunImageHost>();
    host->decodeFields(coder);
    host->operatorName = coder.decodeString(OperatorNameKey).value_or(QString());
    host->passwordMD5 = credentials::decodeField(coder, host->id, PasswordMD5Key);
    // Older archives kept the key prefix under "pathPrefix"; it wins when present.
    if (auto pathPrefix = coder.decodeString(QStringLiteral("pathPrefix")))
        host->keyPrefix = *pathPrefix;
    return host;
}

} // namespace lumo

LUMO_REGISTER_ARCHIVABLE(UpYunImageHost,
                         (QStringList {QStringLiteral("ImageHostWithBucket"), QStringLiteral("ImageHost")}),
                         &lumo::UpYunImageHost::decode)
