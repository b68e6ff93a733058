#include "platform/UserDefaults.h"

#include "platform/AppConfig.h"
#include "platform/MainQueue.h"
#include "platform/PropertyList.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace lumo {

namespace {

QString standardPath()
{
    const QString bundle = AppConfig::bundleIdentifier();
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QLatin1Char('/') + bundle
        + QLatin1Char('/') + bundle + QStringLiteral(".plist");
}

template<class T> std::optional<T> typed(const QVariant &value, std::initializer_list<int> kinds)
{
    for (int kind : kinds)
        if (value.metaType().id() == kind)
            return value.value<T>();
    return std::nullopt;
}

} // namespace

UserDefaults &UserDefaults::standard()
{
    static UserDefaults *defaults = new UserDefaults(standardPath()); // never released
    return *defaults;
}

UserDefaults::UserDefaults(const QString &filePath)
    : m_path(filePath)
{
    load();
}

UserDefaults::~UserDefaults()
{
    synchronize();
}

QString UserDefaults::filePath() const
{
    return m_path;
}

bool UserDefaults::load()
{
    QFile file(m_path);
    if (!file.exists())
        return true;
    std::optional<QVariant> values;
    if (file.open(QIODevice::ReadOnly))
        values = plist::fromData(file.readAll());
    if (values && values->metaType().id() == QMetaType::QVariantMap) {
        m_stored = values->toMap();
        return true;
    }
    // Keep the unreadable file aside before the next write replaces it.
    const QString kept = m_path + QStringLiteral(".corrupt-")
        + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    if (QFile::copy(m_path, kept)) {
        qWarning("User defaults in %s could not be read; starting empty, the old file is kept as %s",
                 qPrintable(m_path), qPrintable(kept));
    } else {
        m_writeRefused = true;
        qWarning("User defaults in %s could not be read nor copied aside; changes will not be written",
                 qPrintable(m_path));
    }
    return false;
}

void UserDefaults::registerDefaults(const QVariantMap &values)
{
    QVariantMap accepted;
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        if (auto value = plist::normalized(it.value()))
            accepted.insert(it.key(), std::move(*value));
        else
            qWarning("User defaults: registered value for %s is not a property-list value", qPrintable(it.key()));
    }
    QMutexLocker lock(&m_mutex);
    m_registered.insert(accepted);
}

QVariant UserDefaults::object(const QString &key) const
{
    QMutexLocker lock(&m_mutex);
    if (auto it = m_stored.constFind(key); it != m_stored.cend())
        return *it;
    return m_registered.value(key);
}

std::optional<bool> UserDefaults::boolean(const QString &key) const
{
    return typed<bool>(object(key), {QMetaType::Bool});
}

std::optional<qint64> UserDefaults::integer(const QString &key) const
{
    return typed<qint64>(object(key), {QMetaType::LongLong});
}

std::optional<double> UserDefaults::number(const QString &key) const
{
    return typed<double>(object(key), {QMetaType::Double, QMetaType::LongLong});
}

std::optional<QString> UserDefaults::text(const QString &key) const
{
    return typed<QString>(object(key), {QMetaType::QString});
}

std::optional<QByteArray> UserDefaults::data(const QString &key) const
{
    return typed<QByteArray>(object(key), {QMetaType::QByteArray});
}

std::optional<QVariantList> UserDefaults::array(const QString &key) const
{
    return typed<QVariantList>(object(key), {QMetaType::QVariantList});
}

std::optional<QVariantMap> UserDefaults::dictionary(const QString &key) const
{
    return typed<QVariantMap>(object(key), {QMetaType::QVariantMap});
}

bool UserDefaults::set(const QString &key, const QVariant &value)
{
    if (!value.isValid()) {
        remove(key);
        return true;
    }
    auto stored = plist::normalized(value);
    if (!stored)
        return false;
    QMutexLocker lock(&m_mutex);
    m_stored.insert(key, std::move(*stored));
    changed();
    return true;
}

void UserDefaults::remove(const QString &key)
{
    QMutexLocker lock(&m_mutex);
    if (m_stored.remove(key) > 0)
        changed();
}

void UserDefaults::changed()
{
    m_dirty = true;
    ++m_generation;
    if (m_writeScheduled)
        return;
    if (!QCoreApplication::instance()) {
        // No event loop to coalesce on: the caller writes through at once.
        m_writeScheduled = true;
        m_mutex.unlock();
        synchronize();
        m_mutex.lock();
        return;
    }
    m_writeScheduled = true;
    // Many changes in one turn of the loop become one write.
    postToMain([this, alive = std::weak_ptr<int>(m_alive)] {
        if (alive.lock())
            synchronize();
    });
}

bool UserDefaults::synchronize()
{
    QMutexLocker writeLock(&m_writeMutex);
    QVariantMap snapshot;
    quint64 generation = 0;
    {
        QMutexLocker lock(&m_mutex);
        m_writeScheduled = false;
        if (m_writeRefused)
            return false;
        if (!m_dirty)
            return true;
        snapshot = m_stored;
        generation = m_generation;
    }
    const std::optional<QByteArray> bytes = plist::toBinary(snapshot);
    bool written = false;
    if (bytes) {
        QDir().mkpath(QFileInfo(m_path).absolutePath());
        QSaveFile file(m_path);
        written = file.open(QIODevice::WriteOnly) && file.setPermissions(QFile::ReadOwner | QFile::WriteOwner)
            && file.write(*bytes) == bytes->size() && file.commit();
    }
    if (!written) {
        // Once until a write succeeds again: every change asks for a write.
        if (!m_writeFailureReported.exchange(true))
            qWarning("User defaults could not be written to %s; changes stay in memory until a write succeeds",
                     qPrintable(m_path));
        return false;
    }
    m_writeFailureReported = false;
    QMutexLocker lock(&m_mutex);
    if (m_generation == generation)
        m_dirty = false;
    return true;
}

QVariantMap UserDefaults::storedValues() const
{
    QMutexLocker lock(&m_mutex);
    return m_stored;
}

} // namespace lumo
