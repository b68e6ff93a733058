#pragma once

#include <QMutex>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <atomic>
#include <memory>
#include <optional>

namespace lumo {

// The program's user defaults. Values are QVariants of the property-list
// kinds: bool, qint64, double, QString, QByteArray, QDateTime, QVariantList
// and QVariantMap (text keys), nested freely. Reads look at the stored values
// first, then at the registration domain, which lives in memory only.
// Stored values are one binary property list at
// $XDG_CONFIG_HOME/<bundle id>/<bundle id>.plist, replaced atomically.
// Every operation is safe from any thread.
class UserDefaults
{
public:
    static UserDefaults &standard();

    // A store over the given file (tests).
    explicit UserDefaults(const QString &filePath);
    ~UserDefaults(); // writes pending changes
    UserDefaults(const UserDefaults &) = delete;
    UserDefaults &operator=(const UserDefaults &) = delete;
    QString filePath() const;

    void registerDefaults(const QVariantMap &values);

    // The value under key, stored or registered; an invalid QVariant if none.
    QVariant object(const QString &key) const;
    // Typed reads give none when there is no value or it has another kind;
    // integer() does not accept a bool, text() does not accept data, and so on.
    std::optional<bool> boolean(const QString &key) const;
    std::optional<qint64> integer(const QString &key) const;
    std::optional<double> number(const QString &key) const; // integer or double
    std::optional<QString> text(const QString &key) const;
    std::optional<QByteArray> data(const QString &key) const;
    std::optional<QVariantList> array(const QString &key) const;
    std::optional<QVariantMap> dictionary(const QString &key) const;

    // Stores a value (an invalid QVariant removes it) and schedules a write.
    // Values of other kinds than the property-list ones are refused (false).
    bool set(const QString &key, const QVariant &value);
    void remove(const QString &key);

    // Writes pending changes now; false when the file could not be written.
    bool synchronize();

    // Stored values only, without the registration domain.
    QVariantMap storedValues() const;

private:
    bool load();
    void changed(); // with m_mutex held
    QString m_path;
    mutable QMutex m_mutex;
    QMutex m_writeMutex; // one writer of the file at a time; taken before m_mutex
    QVariantMap m_stored;
    QVariantMap m_registered;
    bool m_dirty = false;
    bool m_writeScheduled = false;
    // The file could be neither read nor kept aside: writing would destroy it.
    bool m_writeRefused = false;
    std::atomic_bool m_writeFailureReported {false};
    quint64 m_generation = 0; // counts changes, so a write knows whether it caught the latest
    std::shared_ptr<int> m_alive = std::make_shared<int>(0); // checked by scheduled writes
};

} // namespace lumo
