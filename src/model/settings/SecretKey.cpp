#include "model/settings/SecretKey.h"

#include "model/StringCipher.h"
#include "model/settings/CredentialStorage.h"
#include "model/settings/ServiceSettings.h"

namespace lumo {

SecretKey::SecretKey() = default;

SecretKey::SecretKey(const QString &id)
    : m_id(id)
    , m_clientKey(cipher::randomText(32))
{
}

SecretKey::SecretKey(QString id, QString clientKey, QString serverKey)
    : m_id(std::move(id))
    , m_clientKey(std::move(clientKey))
    , m_serverKey(std::move(serverKey))
{
}

QString SecretKey::id() const
{
    QMutexLocker lock(&m_mutex);
    return m_id;
}

QString SecretKey::clientKey() const
{
    QMutexLocker lock(&m_mutex);
    return m_clientKey;
}

QString SecretKey::serverKey() const
{
    QMutexLocker lock(&m_mutex);
    return m_serverKey;
}

void SecretKey::setClientKey(const QString &key)
{
    QMutexLocker lock(&m_mutex);
    m_clientKey = key;
}

void SecretKey::setServerKey(const QString &key)
{
    QMutexLocker lock(&m_mutex);
    m_serverKey = key;
}

bool SecretKey::isValid() const
{
    QMutexLocker lock(&m_mutex);
    return !m_id.isEmpty() && !m_clientKey.isEmpty() && !m_serverKey.isEmpty();
}

QString SecretKey::commonKey()
{
    return settings::value(settings::KeyServerCommonKeyKey);
}

void SecretKey::encode(KeyedArchiver &coder) const
{
    QString id, clientKey, serverKey;
    {
        QMutexLocker lock(&m_mutex);
        id = m_id;
        clientKey = m_clientKey;
        serverKey = m_serverKey;
    }
    coder.encodeObject(QStringLiteral("id"), id);
    credentials::encodeField(id, ClientKeyField, clientKey);
    credentials::encodeField(id, ServerKeyField, serverKey);
}

ArchivablePtr SecretKey::decode(KeyedUnarchiver &coder)
{
    QString id = coder.decodeString(QStringLiteral("id")).value_or(QString());
    QString clientKey = credentials::decodeField(coder, id, ClientKeyField);
    QString serverKey = credentials::decodeField(coder, id, ServerKeyField);
    return std::shared_ptr<SecretKey>(new SecretKey(std::move(id), std::move(clientKey), std::move(serverKey)));
}

} // namespace lumo

LUMO_REGISTER_ARCHIVABLE(SecretKey, QStringList {}, &lumo::SecretKey::decode)
