#include "clientkit/LumoUploadResult.h"

namespace lumo {

namespace {

const QString identifierKey = QStringLiteral("identifier");
const QString urlKey = QStringLiteral("url");
const QString errorCodeKey = QStringLiteral("errorCode");

const bool registered = [] {
    ArchiveClasses::registerClass(QStringLiteral("LumoUploadResult"), {}, &LumoUploadResult::decode,
                                  LumoUploadResult::sharedClassName());
    return true;
}();

} // namespace

LumoUploadResult::LumoUploadResult(std::optional<QString> url_, std::optional<LumoUploadError> error_)
    : url(std::move(url_))
    , error(error_)
{
}

const QString &LumoUploadResult::sharedClassName()
{
    static const QString name = QStringLiteral("LumoUploader.LumoUploadResult");
    return name;
}

std::optional<QByteArray> LumoUploadResult::archivedData() const
{
    Q_UNUSED(registered);
    return KeyedArchiver::archivedData(archiveValue(std::make_shared<LumoUploadResult>(*this)));
}

std::shared_ptr<LumoUploadResult> LumoUploadResult::fromArchive(const QByteArray &data)
{
    Q_UNUSED(registered);
    return KeyedUnarchiver::unarchiveObject<LumoUploadResult>(data);
}

void LumoUploadResult::encode(KeyedArchiver &coder) const
{
    coder.encodeObject(identifierKey, identifier);
    if (url)
        coder.encodeObject(urlKey, *url);
    if (error)
        coder.encodeInt64(errorCodeKey, error->code());
}

ArchivablePtr LumoUploadResult::decode(KeyedUnarchiver &coder)
{
    const auto identifier = coder.decodeString(identifierKey);
    if (!identifier)
        return nullptr;
    std::optional<QString> url;
    if (coder.containsValue(urlKey) && !(url = coder.decodeString(urlKey)))
        return nullptr;
    std::optional<LumoUploadError> error;
    if (coder.containsValue(errorCodeKey)) {
        const auto code = coder.decodeInt64(errorCodeKey);
        if (!code)
            return nullptr;
        // A code that this client does not know is still a failure.
        error = LumoUploadError::fromCode(*code).value_or(LumoUploadError::FailedToUpload);
    }
    auto result = std::make_shared<LumoUploadResult>(url, error);
    result->identifier = *identifier;
    return result;
}

} // namespace lumo
