#include "model/hosts/QiniuImageHost.h"

#include "model/settings/CredentialStorage.h"
#include "model/settings/PreferenceManager.h"
#include "model/settings/ServiceSettings.h"

namespace lumo {

namespace {

const QString AccessKeyKey = QStringLiteral("accessKey");
const QString SecretKeyKey = QStringLiteral("secretKey");
const QString UploadHostKey = QStringLiteral("uploadHost");

} // namespace

QiniuImageHost::QiniuImageHost()
    : uploadHost(defaultUploadHost())
{
    setLogoOfKind();
}

QiniuImageHost::QiniuImageHost(const QString &title_)
    : QiniuImageHost()
{
    title = title_;
}

QString QiniuImageHost::defaultUploadHost()
{
    const QStringList list = settings::defaultQiniuUploadHosts();
    return list.isEmpty() ? QString() : list.first();
}

void QiniuImageHost::useNextUploadHost(const QStringList &endpoints)
{
    const qsizetype i = endpoints.indexOf(uploadHost);
    if (i < 0) {
        uploadHost = defaultUploadHost();
        return;
    }
    uploadHost = endpoints.at((i + 1) % endpoints.size());
}

void QiniuImageHost::useNextUploadHost()
{
    useNextUploadHost(sharedPreferenceManager().qiniuUploadHostList());
}

void QiniuImageHost::copyFrom(const ImageHost &host)
{
    ImageHostWithBucket::copyFrom(host);
    if (auto qiniu = dynamic_cast<const QiniuImageHost *>(&host)) {
        accessKey = qiniu->accessKey;
        secretKey = qiniu->secretKey;
        uploadHost = qiniu->uploadHost;
    }
}

ImageHostPtr QiniuImageHost::clone() const
{
    auto copy = std::make_shared<QiniuImageHost>();
    copy->copyFrom(*this);
    return copy;
}

bool QiniuImageHost::equal(const ImageHost &host) const
{
    if (!ImageHostWithBucket::equal(host))
        return false;
    auto other = dynamic_cast<const QiniuImageHost *>(&host);
    return other && accessKey == other->accessKey && secretKey == other->secretKey && uploadHost == other->uploadHost;
}

void QiniuImageHost::encode(KeyedArchiver &coder) const
{
    ImageHostWithBucket::encode(coder);
    coder.encodeObject(AccessKeyKey, accessKey);
    credentials::encodeField(id, SecretKeyKey, secretKey);
    coder.encodeObject(UploadHostKey, uploadHost);
}

ArchivablePtr QiniuImageHost::decode(KeyedUnarchiver &coder)
{
    auto host = std::make_shared<QiniuImageHost>();
    host->decodeFields(coder);
    host->accessKey = coder.decodeString(AccessKeyKey).value_or(QString());
    host->secretKey = credentials::decodeField(coder, host->id, SecretKeyKey);
    host->uploadHost = coder.decodeString(UploadHostKey).value_or(defaultUploadHost());
    // Uploads go over TLS only; an endpoint stored in plain HTTP falls back to the default.
    if (host->uploadHost.toLower().startsWith(QLatin1String("http://")))
        host->uploadHost = defaultUploadHost();
    return host;
}

} // namespace lumo

LUMO_REGISTER_ARCHIVABLE(QiniuImageHost,
                         (QStringList {QStringLiteral("ImageHostWithBucket"), QStringLiteral("ImageHost")}),
                         &lumo::QiniuImageHost::decode)
