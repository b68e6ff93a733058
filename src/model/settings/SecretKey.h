#pragma once

#include "platform/KeyedArchiver.h"

#include <QMutex>
#include <QString>

#include <memory>

namespace lumo {

// The program's identity at the key server. The two keys are credentials: they
// live in the credential store under the identity's id, never in the archive.
// The key-server client changes the keys on its HTTP thread while requests read
// them on others, so every field is read and written under the record's lock.
class SecretKey : public Archivable
{
public:
    SecretKey(); // all fields empty
    explicit SecretKey(const QString &id); // a new random client key, no server key

    QString id() const;
    QString clientKey() const;
    QString serverKey() const;
    void setClientKey(const QString &key);
    void setServerKey(const QString &key);

    // All three fields non-empty.
    bool isValid() const;

    // The key that encrypts the key registration; a setting shared with the server.
    static QString commonKey();

    QString archiveClassName() const override { return QStringLiteral("SecretKey"); }
    void encode(KeyedArchiver &coder) const override;
    static ArchivablePtr decode(KeyedUnarchiver &coder);

    static inline const QString ClientKeyField = QStringLiteral("clientKey");
    static inline const QString ServerKeyField = QStringLiteral("serverKey");

private:
    SecretKey(QString id, QString clientKey, QString serverKey);

    mutable QMutex m_mutex;
    QString m_id;
    QString m_clientKey;
    QString m_serverKey;
};

using SecretKeyPtr = std::shared_ptr<SecretKey>;

} // namespace lumo
