#pragma once

#include "platform/KeyedArchiver.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QVariant>

#include <memory>

namespace lumo::test {

// An archive object of any archived class with exactly the given values, for
// archives that the program itself would not write: older data, missing or
// mistyped keys. Values are written with the coder call of their kind, in order.
class RawArchiveRecord : public Archivable
{
public:
    RawArchiveRecord(QString className, QList<QPair<QString, QVariant>> values)
        : m_className(std::move(className))
        , m_values(std::move(values))
    {
    }

    QString archiveClassName() const override { return m_className; }
    void encode(KeyedArchiver &coder) const override
    {
        for (const auto &[key, value] : m_values) {
            switch (value.metaType().id()) {
            case QMetaType::Bool:
                coder.encodeBool(key, value.toBool());
                break;
            case QMetaType::Double:
                coder.encodeDouble(key, value.toDouble());
                break;
            case QMetaType::Int:
            case QMetaType::LongLong:
                coder.encodeInt64(key, value.toLongLong());
                break;
            default:
                coder.encodeObject(key, value);
            }
        }
    }

    // The archive of one such record as the root object.
    static QByteArray archive(const QString &className, QList<QPair<QString, QVariant>> values)
    {
        auto record = std::make_shared<RawArchiveRecord>(className, std::move(values));
        return KeyedArchiver::archivedData(archiveValue(record)).value_or(QByteArray());
    }

    // Decodes an archive made by archive() as the program reads it.
    template<class T> static std::shared_ptr<T> decode(const QString &className, QList<QPair<QString, QVariant>> values)
    {
        return KeyedUnarchiver::unarchiveObject<T>(archive(className, std::move(values)));
    }

private:
    QString m_className;
    QList<QPair<QString, QVariant>> m_values;
};

} // namespace lumo::test
