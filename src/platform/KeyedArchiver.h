#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

namespace lumo {

class KeyedArchiver;
class KeyedUnarchiver;

// A class of the program that writes itself into keyed archives. It is read
// back through the factory registered with ArchiveClasses::registerClass.
class Archivable
{
public:
    virtual ~Archivable();
    // The class's name in code ("ImageHelper"); the archive holds the mapped name.
    virtual QString archiveClassName() const = 0;
    virtual void encode(KeyedArchiver &coder) const = 0;
};
using ArchivablePtr = std::shared_ptr<Archivable>;

} // namespace lumo

// Declared before the templates below use it.
Q_DECLARE_METATYPE(lumo::ArchivablePtr)

namespace lumo {

// Archive values are QVariants: bool, qint64, double, QString, QByteArray,
// QDateTime, QVariantList, QVariantMap (text keys) and ArchivablePtr.
inline QVariant archiveValue(ArchivablePtr object)
{
    return QVariant::fromValue(std::move(object));
}
template<class T> std::shared_ptr<T> archivableCast(const QVariant &value)
{
    if (!value.canConvert<ArchivablePtr>() || value.metaType() != QMetaType::fromType<ArchivablePtr>())
        return nullptr;
    return std::dynamic_pointer_cast<T>(value.value<ArchivablePtr>());
}

// The table of archivable classes and their archived names. A class of the
// program is archived as "Lumo." + its code name unless registered otherwise;
// setClassName/setClass add the platform's extra mappings for either direction.
class ArchiveClasses
{
public:
    // Builds an object from the coder's current object; nullptr refuses it.
    using Factory = std::function<ArchivablePtr(KeyedUnarchiver &)>;

    // superclasses: the class chain after the class itself, nearest first,
    // written into "$classes". archivedName: empty means "Lumo." + codeName.
    static void registerClass(const QString &codeName, const QStringList &superclasses, Factory factory,
                              const QString &archivedName = {});
};

// Registers a class from its .cpp file at start-up:
//   LUMO_REGISTER_ARCHIVABLE(ImageHelper, QStringList{}, &ImageHelper::decode)
#define LUMO_REGISTER_ARCHIVABLE(CodeName, Superclasses, Factory)                                                      \
    namespace {                                                                                                        \
    const bool lumoArchivable##CodeName##Registered = [] {                                                             \
        ::lumo::ArchiveClasses::registerClass(QStringLiteral(#CodeName), Superclasses, Factory);                       \
        return true;                                                                                                   \
    }();                                                                                                               \
    }

// Writes the standard keyed-archive structure ($archiver "NSKeyedArchiver",
// $version 100000, $top/root, $objects with "$null" first, UID references,
// class dictionaries with $classname and $classes) as a binary property list.
// An object that appears twice in the graph is archived once.
class KeyedArchiver
{
public:
    // none when the graph holds a value that cannot be archived.
    static std::optional<QByteArray> archivedData(const QVariant &root);

    // For all archiving in the program: write the class of codeName under archivedName.
    static void setClassName(const QString &archivedName, const QString &codeName);

    // Used from Archivable::encode.
    void encodeBool(const QString &key, bool value);
    void encodeInt64(const QString &key, qint64 value);
    void encodeDouble(const QString &key, double value);
    // Objects: texts, data, dates, lists, dictionaries, Archivable objects.
    // An invalid QVariant encodes nothing.
    void encodeObject(const QString &key, const QVariant &value);

    struct Impl;

private:
    explicit KeyedArchiver(Impl *impl);
    Impl *d;
};

// Reads keyed archives. Every read checks the kind of what it finds; hostile
// input (truncated data, unknown or wrong classes, reference cycles, huge
// counts, deep nesting, out-of-range references) gives none, never a crash.
class KeyedUnarchiver
{
public:
    static std::optional<QVariant> unarchive(const QByteArray &data);
    // Builds only the registered classes of these code names (the basic
    // values, texts, data, dates, lists and dictionaries, always): an object
    // of any other class reads as none, and its factory never runs. For
    // archives from outside, so that they cannot make the program build
    // objects with side effects (host records reach the keyring).
    static std::optional<QVariant> unarchive(const QByteArray &data, const QStringList &allowedClasses);
    // The root, when it is an Archivable of class T.
    template<class T> static std::shared_ptr<T> unarchiveObject(const QByteArray &data)
    {
        auto root = unarchive(data);
        return root ? archivableCast<T>(*root) : nullptr;
    }
    template<class T>
    static std::shared_ptr<T> unarchiveObject(const QByteArray &data, const QStringList &allowedClasses)
    {
        auto root = unarchive(data, allowedClasses);
        return root ? archivableCast<T>(*root) : nullptr;
    }

    // For all unarchiving in the program: read archivedName as the class codeName.
    static void setClass(const QString &codeName, const QString &archivedName);

    // Used from factories, on the object being decoded.
    bool containsValue(const QString &key) const;
    std::optional<bool> decodeBool(const QString &key);
    std::optional<qint64> decodeInt64(const QString &key);
    std::optional<double> decodeDouble(const QString &key); // a real or an integer
    std::optional<QString> decodeString(const QString &key);
    std::optional<QByteArray> decodeData(const QString &key);
    std::optional<QDateTime> decodeDate(const QString &key);
    std::optional<QVariantList> decodeArray(const QString &key);
    std::optional<QVariantMap> decodeDictionary(const QString &key);
    // Any object value; an invalid QVariant when missing or undecodable.
    QVariant decodeObject(const QString &key);
    template<class T> std::shared_ptr<T> decodeObjectOf(const QString &key)
    {
        return archivableCast<T>(decodeObject(key));
    }

    struct Impl;

private:
    static std::optional<QVariant> unarchive(const QByteArray &data, const QStringList *allowedClasses);
    explicit KeyedUnarchiver(Impl *impl);
    Impl *d;
};

} // namespace lumo
