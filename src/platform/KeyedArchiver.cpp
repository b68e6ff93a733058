#include "platform/KeyedArchiver.h"

#include "platform/BinaryPlist.h"

#include <QHash>
#include <QMutex>

#include <plist/plist.h>

#include <climits>
#include <vector>

namespace lumo {

Archivable::~Archivable() = default;

namespace {

// Objects nested deeper than this are refused when archiving and unarchiving.
constexpr int MaxObjectDepth = 64;
constexpr quint64 MaxObjects = quint64(1) << 20;
constexpr quint64 MaxCollectionCount = quint64(1) << 20;
// The archive's own plist is flat: top dictionary, $objects, an object, its
// NS.objects array. Anything deeper is not a keyed archive.
constexpr plist::ParseLimits ArchiveParseLimits {16, quint64(1) << 21, quint64(256) << 20};

const QString ArchiverName = QStringLiteral("NSKeyedArchiver");
const QString NullName = QStringLiteral("$null");
constexpr uint64_t ArchiveVersion = 100000;

struct ClassInfo
{
    QStringList superclasses;
    ArchiveClasses::Factory factory;
    QString archivedName; // as registered
};

struct ClassTable
{
    QMutex mutex;
    QHash<QString, ClassInfo> classes; // by code name
    QHash<QString, QString> registeredByName; // archived name -> code name
    QHash<QString, QString> writeNames; // code name -> archived name (setClassName)
    QHash<QString, QString> readNames; // archived name -> code name (setClass)

    // With mutex held.
    QString archivedName(const QString &codeName) const
    {
        if (auto it = writeNames.constFind(codeName); it != writeNames.cend())
            return *it;
        if (auto it = classes.constFind(codeName); it != classes.cend())
            return it->archivedName;
        return QStringLiteral("Lumo.") + codeName;
    }

    // The archived name and the archived names of the superclass chain.
    QStringList classChain(const QString &codeName) const
    {
        QStringList chain {archivedName(codeName)};
        for (const QString &super : classes.value(codeName).superclasses) {
            if (classes.contains(super) || writeNames.contains(super) || !super.startsWith(QLatin1String("NS")))
                chain << archivedName(super);
            else
                chain << super;
        }
        if (chain.last() != QLatin1String("NSObject"))
            chain << QStringLiteral("NSObject");
        return chain;
    }

    // allowed: the code names that may be built; none allows every class.
    ArchiveClasses::Factory factory(const QString &archived, const QStringList *allowed) const
    {
        QString codeName = readNames.value(archived);
        if (codeName.isEmpty())
            codeName = registeredByName.value(archived);
        if (codeName.isEmpty() || (allowed && !allowed->contains(codeName)))
            return {};
        return classes.value(codeName).factory;
    }
};

ClassTable &classTable()
{
    static ClassTable *table = [] {
        qRegisterMetaType<ArchivablePtr>("lumo::ArchivablePtr");
        return new ClassTable; // never released: classes register from static initialisers
    }();
    return *table;
}

// Keys of the archive's own ("$class") start with "$"; a caller's key that
// does too gets one more "$" in front so that the two never meet.
QByteArray archiveKey(const QString &key)
{
    return key.startsWith(QLatin1Char('$')) ? QByteArray("$") + key.toUtf8() : key.toUtf8();
}

bool isText(plist_t node, const QString &text)
{
    return node && plist_get_node_type(node) == PLIST_STRING && plist::textValue(node) == text;
}

std::optional<uint64_t> uidValue(plist_t node)
{
    if (!node || plist_get_node_type(node) != PLIST_UID)
        return std::nullopt;
    uint64_t uid = 0;
    plist_get_uid_val(node, &uid);
    return uid;
}

} // namespace

void ArchiveClasses::registerClass(const QString &codeName, const QStringList &superclasses, Factory factory,
                                   const QString &archivedName)
{
    ClassTable &table = classTable();
    QMutexLocker lock(&table.mutex);
    const QString name = archivedName.isEmpty() ? QStringLiteral("Lumo.") + codeName : archivedName;
    if (auto old = table.classes.constFind(codeName); old != table.classes.cend())
        table.registeredByName.remove(old->archivedName);
    table.classes.insert(codeName, ClassInfo {superclasses, std::move(factory), name});
    table.registeredByName.insert(name, codeName);
}

// ---------------------------------------------------------------------------
// Archiving

struct KeyedArchiver::Impl
{
    using Node = plist::Node;

    Node objects {plist_new_array()};
    uint64_t count = 0;
    QHash<const Archivable *, uint64_t> objectUids;
    std::vector<ArchivablePtr> keptAlive; // so no address is reused while the archive is made
    QHash<QString, uint64_t> classUids;
    QHash<QString, uint64_t> stringUids;
    plist_t current = nullptr; // the dictionary of the object being encoded
    int depth = 0;
    bool failed = false;

    uint64_t append(plist_t node)
    {
        plist_array_append_item(objects.get(), node);
        return count++;
    }

    uint64_t classUid(const QStringList &chain)
    {
        if (auto it = classUids.constFind(chain.first()); it != classUids.cend())
            return *it;
        plist_t classes = plist_new_array();
        for (const QString &name : chain)
            plist_array_append_item(classes, plist_new_string(name.toUtf8().constData()));
        plist_t dict = plist_new_dict();
        plist_dict_set_item(dict, "$classes", classes);
        plist_dict_set_item(dict, "$classname", plist_new_string(chain.first().toUtf8().constData()));
        const uint64_t uid = append(dict);
        classUids.insert(chain.first(), uid);
        return uid;
    }

    // A dictionary object of a built-in class; filled in by the caller.
    std::pair<plist_t, uint64_t> builtInObject()
    {
        plist_t dict = plist_new_dict();
        return {dict, append(dict)};
    }

    void setClass(plist_t dict, const QStringList &chain)
    {
        plist_dict_set_item(dict, "$class", plist_new_uid(classUid(chain)));
    }

    std::optional<plist_t> uidArray(const QVariantList &values)
    {
        Node array(plist_new_array());
        for (const QVariant &value : values) {
            auto uid = encode(value);
            if (!uid)
                return std::nullopt;
            plist_array_append_item(array.get(), plist_new_uid(*uid));
        }
        return array.release();
    }

    std::optional<uint64_t> encodeObject(const ArchivablePtr &object)
    {
        if (!object)
            return std::nullopt;
        if (auto it = objectUids.constFind(object.get()); it != objectUids.cend())
            return *it;
        QStringList chain;
        {
            ClassTable &table = classTable();
            QMutexLocker lock(&table.mutex);
            chain = table.classChain(object->archiveClassName());
        }
        plist_t dict = plist_new_dict();
        const uint64_t uid = append(dict);
        // Known before its contents, so a reference back to it is written as a reference.
        objectUids.insert(object.get(), uid);
        keptAlive.push_back(object);
        plist_t outer = current;
        current = dict;
        KeyedArchiver coder(this);
        object->encode(coder);
        current = outer;
        setClass(dict, chain);
        return uid;
    }

    std::optional<uint64_t> encode(const QVariant &value)
    {
        if (failed || depth >= MaxObjectDepth)
            return std::nullopt;
        ++depth;
        auto uid = encodeValue(value);
        --depth;
        if (!uid)
            failed = true;
        return uid;
    }

    std::optional<uint64_t> encodeValue(const QVariant &value)
    {
        switch (plist::valueKind(value)) {
        case plist::ValueKind::Bool:
            return append(plist_new_bool(value.toBool()));
        case plist::ValueKind::Integer:
            return append(plist_new_uint(uint64_t(value.toLongLong())));
        case plist::ValueKind::UnsignedInteger:
            if (value.toULongLong() > qulonglong(LLONG_MAX))
                return std::nullopt;
            return append(plist_new_uint(uint64_t(value.toULongLong())));
        case plist::ValueKind::Double:
            return append(plist_new_real(value.toDouble()));
        default:
            break;
        }
        const int type = value.metaType().id();
        if (value.metaType() == QMetaType::fromType<ArchivablePtr>())
            return encodeObject(value.value<ArchivablePtr>());
        if (type == QMetaType::QString) {
            // libplist ends its strings at the first NUL; refused rather than cut short.
            const QString text = value.toString();
            if (text.contains(QChar(0)))
                return std::nullopt;
            if (auto it = stringUids.constFind(text); it != stringUids.cend())
                return *it;
            const uint64_t uid = append(plist_new_string(text.toUtf8().constData()));
            stringUids.insert(text, uid);
            return uid;
        }
        if (type == QMetaType::QByteArray) {
            const QByteArray bytes = value.toByteArray();
            return append(plist_new_data(bytes.constData(), uint64_t(bytes.size())));
        }
        if (type == QMetaType::QDateTime) {
            const QDateTime date = value.toDateTime();
            if (!date.isValid())
                return std::nullopt;
            auto [dict, uid] = builtInObject();
            plist_dict_set_item(dict, "NS.time", plist_new_real(plist::referenceSeconds(date)));
            setClass(dict, {QStringLiteral("NSDate"), QStringLiteral("NSObject")});
            return uid;
        }
        if (type == QMetaType::QVariantList || type == QMetaType::QStringList) {
            auto [dict, uid] = builtInObject();
            auto elements = uidArray(value.toList());
            if (!elements)
                return std::nullopt;
            plist_dict_set_item(dict, "NS.objects", *elements);
            setClass(dict, {QStringLiteral("NSArray"), QStringLiteral("NSObject")});
            return uid;
        }
        if (type == QMetaType::QVariantMap) {
            const QVariantMap map = value.toMap();
            auto [dict, uid] = builtInObject();
            QVariantList keys;
            keys.reserve(map.size());
            for (const QString &key : map.keys())
                keys.append(key);
            auto keyArray = uidArray(keys);
            if (!keyArray)
                return std::nullopt;
            plist_dict_set_item(dict, "NS.keys", *keyArray);
            auto objectArray = uidArray(map.values());
            if (!objectArray)
                return std::nullopt;
            plist_dict_set_item(dict, "NS.objects", *objectArray);
            setClass(dict, {QStringLiteral("NSDictionary"), QStringLiteral("NSObject")});
            return uid;
        }
        return std::nullopt;
    }
};

KeyedArchiver::KeyedArchiver(Impl *impl)
    : d(impl)
{
}

std::optional<QByteArray> KeyedArchiver::archivedData(const QVariant &root)
{
    if (!root.isValid())
        return std::nullopt;
    Impl impl;
    impl.append(plist_new_string(NullName.toUtf8().constData()));
    const auto rootUid = impl.encode(root);
    if (!rootUid || impl.failed)
        return std::nullopt;
    plist::Node archive(plist_new_dict());
    plist_t top = plist_new_dict();
    plist_dict_set_item(top, "root", plist_new_uid(*rootUid));
    plist_dict_set_item(archive.get(), "$archiver", plist_new_string(ArchiverName.toUtf8().constData()));
    plist_dict_set_item(archive.get(), "$objects", impl.objects.release());
    plist_dict_set_item(archive.get(), "$top", top);
    plist_dict_set_item(archive.get(), "$version", plist_new_uint(ArchiveVersion));
    return plist::serializeBinary(archive.get());
}

void KeyedArchiver::setClassName(const QString &archivedName, const QString &codeName)
{
    ClassTable &table = classTable();
    QMutexLocker lock(&table.mutex);
    table.writeNames.insert(codeName, archivedName);
}

void KeyedArchiver::encodeBool(const QString &key, bool value)
{
    if (d->current)
        plist_dict_set_item(d->current, archiveKey(key).constData(), plist_new_bool(value));
}

void KeyedArchiver::encodeInt64(const QString &key, qint64 value)
{
    if (d->current)
        plist_dict_set_item(d->current, archiveKey(key).constData(), plist_new_uint(uint64_t(value)));
}

void KeyedArchiver::encodeDouble(const QString &key, double value)
{
    if (d->current)
        plist_dict_set_item(d->current, archiveKey(key).constData(), plist_new_real(value));
}

void KeyedArchiver::encodeObject(const QString &key, const QVariant &value)
{
    if (!d->current || !value.isValid())
        return;
    if (value.metaType() == QMetaType::fromType<ArchivablePtr>() && !value.value<ArchivablePtr>())
        return;
    plist_t dict = d->current; // encoding may move d->current and back
    if (auto uid = d->encode(value))
        plist_dict_set_item(dict, archiveKey(key).constData(), plist_new_uid(*uid));
}

// ---------------------------------------------------------------------------
// Unarchiving

struct KeyedUnarchiver::Impl
{
    enum State : uchar { Unvisited, Decoding, Decoded };

    plist::Node root;
    plist_t objects = nullptr;
    uint64_t count = 0;
    std::vector<State> states;
    QHash<uint64_t, QVariant> decoded;
    QHash<uint64_t, QString> classNames;
    plist_t current = nullptr; // the dictionary of the object a factory is reading
    const QStringList *allowedClasses = nullptr; // none: every registered class
    int depth = 0;
    bool failed = false;

    // The value of a reference; none marks a fault in the archive, which
    // fails the whole unarchiving. An invalid QVariant is $null, an object of
    // an unknown class or one its factory refused.
    std::optional<QVariant> decode(uint64_t uid)
    {
        if (failed)
            return std::nullopt;
        if (uid >= count || states[uid] == Decoding || depth >= MaxObjectDepth) {
            failed = true; // out of range, a reference cycle, or too deep
            return std::nullopt;
        }
        if (states[uid] == Decoded)
            return decoded.value(uid);
        states[uid] = Decoding;
        ++depth;
        std::optional<QVariant> value = decodeNode(uid);
        --depth;
        if (!value || failed) {
            failed = true;
            return std::nullopt;
        }
        states[uid] = Decoded;
        decoded.insert(uid, *value);
        return value;
    }

    std::optional<QVariant> decodeNode(uint64_t uid)
    {
        if (uid == 0)
            return QVariant(); // "$null", checked when the archive was opened
        plist_t node = plist_array_get_item(objects, uint32_t(uid));
        if (auto scalar = plist::scalarValue(node))
            return scalar;
        switch (plist_get_node_type(node)) {
        case PLIST_STRING:
            if (!plist::isExactText(node))
                return std::nullopt; // text that libplist cut short
            return QVariant(plist::textValue(node));
        case PLIST_DATA:
            return QVariant(plist::dataValue(node));
        case PLIST_DICT:
            return decodeDictObject(node);
        default:
            return std::nullopt;
        }
    }

    std::optional<QString> className(plist_t object)
    {
        const auto uid = uidValue(plist_dict_get_item(object, "$class"));
        if (!uid || *uid == 0 || *uid >= count)
            return std::nullopt;
        if (auto it = classNames.constFind(*uid); it != classNames.cend())
            return *it;
        plist_t classDict = plist_array_get_item(objects, uint32_t(*uid));
        if (plist_get_node_type(classDict) != PLIST_DICT)
            return std::nullopt;
        plist_t name = plist_dict_get_item(classDict, "$classname");
        if (!name || plist_get_node_type(name) != PLIST_STRING)
            return std::nullopt;
        const QString text = plist::textValue(name);
        classNames.insert(*uid, text);
        return text;
    }

    // The references of an NS.objects / NS.keys array, decoded in order.
    std::optional<QVariantList> decodeUidArray(plist_t array)
    {
        if (!array || plist_get_node_type(array) != PLIST_ARRAY)
            return std::nullopt;
        const uint32_t size = plist_array_get_size(array);
        if (size > MaxCollectionCount)
            return std::nullopt;
        QVariantList values;
        values.reserve(qsizetype(size));
        for (uint32_t i = 0; i < size; ++i) {
            const auto uid = uidValue(plist_array_get_item(array, i));
            if (!uid || *uid == 0) // collections never hold $null
                return std::nullopt;
            auto value = decode(*uid);
            if (!value)
                return std::nullopt;
            values.append(std::move(*value));
        }
        return values;
    }

    std::optional<QVariant> decodeDictObject(plist_t object)
    {
        const auto name = className(object);
        if (!name)
            return std::nullopt;
        if (*name == u"NSArray" || *name == u"NSMutableArray") {
            auto values = decodeUidArray(plist_dict_get_item(object, "NS.objects"));
            return values ? std::optional<QVariant>(*values) : std::nullopt;
        }
        if (*name == u"NSDictionary" || *name == u"NSMutableDictionary") {
            auto keys = decodeUidArray(plist_dict_get_item(object, "NS.keys"));
            if (!keys)
                return std::nullopt;
            auto values = decodeUidArray(plist_dict_get_item(object, "NS.objects"));
            if (!values || values->size() != keys->size())
                return std::nullopt;
            QVariantMap map;
            for (qsizetype i = 0; i < keys->size(); ++i) {
                if (keys->at(i).metaType().id() != QMetaType::QString)
                    return QVariant(); // keys other than text have no place in a QVariantMap
                map.insert(keys->at(i).toString(), values->at(i));
            }
            return QVariant(map);
        }
        if (*name == u"NSDate") {
            const auto seconds = plist::scalarValue(plist_dict_get_item(object, "NS.time"));
            if (!seconds || seconds->metaType().id() == QMetaType::Bool)
                return std::nullopt;
            auto date = plist::dateFromReferenceSeconds(seconds->toDouble());
            return date ? std::optional<QVariant>(*date) : std::nullopt;
        }
        if (*name == u"NSString" || *name == u"NSMutableString") {
            plist_t text = plist_dict_get_item(object, "NS.string");
            if (!text || plist_get_node_type(text) != PLIST_STRING || !plist::isExactText(text))
                return std::nullopt;
            return QVariant(plist::textValue(text));
        }
        if (*name == u"NSData" || *name == u"NSMutableData") {
            plist_t bytes = plist_dict_get_item(object, "NS.bytes");
            if (!bytes || plist_get_node_type(bytes) != PLIST_DATA)
                return std::nullopt;
            return QVariant(plist::dataValue(bytes));
        }
        ArchiveClasses::Factory factory;
        {
            ClassTable &table = classTable();
            QMutexLocker lock(&table.mutex);
            factory = table.factory(*name, allowedClasses);
        }
        if (!factory)
            return QVariant(); // a class this program does not know, or may not build here
        plist_t outer = current;
        current = object;
        KeyedUnarchiver coder(this);
        ArchivablePtr decodedObject = factory(coder);
        current = outer;
        if (failed)
            return std::nullopt;
        return decodedObject ? QVariant::fromValue(decodedObject) : QVariant();
    }

    // The value under a key of the current object: inline scalars as they
    // are, references decoded; invalid when missing or unusable.
    QVariant keyed(const QString &key)
    {
        if (!current || failed)
            return {};
        plist_t node = plist_dict_get_item(current, archiveKey(key).constData());
        if (!node)
            return {};
        if (auto uid = uidValue(node)) {
            auto value = decode(*uid);
            return value ? *value : QVariant();
        }
        return plist::scalarValue(node).value_or(QVariant());
    }

    template<class T> std::optional<T> keyedOf(const QString &key, std::initializer_list<int> kinds)
    {
        const QVariant value = keyed(key);
        for (int kind : kinds)
            if (value.metaType().id() == kind)
                return value.value<T>();
        return std::nullopt;
    }
};

KeyedUnarchiver::KeyedUnarchiver(Impl *impl)
    : d(impl)
{
}

std::optional<QVariant> KeyedUnarchiver::unarchive(const QByteArray &data)
{
    return unarchive(data, nullptr);
}

std::optional<QVariant> KeyedUnarchiver::unarchive(const QByteArray &data, const QStringList &allowedClasses)
{
    return unarchive(data, &allowedClasses);
}

std::optional<QVariant> KeyedUnarchiver::unarchive(const QByteArray &data, const QStringList *allowedClasses)
{
    Impl impl;
    impl.allowedClasses = allowedClasses;
    impl.root = plist::parseBinary(data, ArchiveParseLimits);
    plist_t top = impl.root.get();
    if (!top || plist_get_node_type(top) != PLIST_DICT)
        return std::nullopt;
    if (!isText(plist_dict_get_item(top, "$archiver"), ArchiverName))
        return std::nullopt;
    plist_t version = plist_dict_get_item(top, "$version");
    if (!version || plist_get_node_type(version) != PLIST_UINT)
        return std::nullopt;
    impl.objects = plist_dict_get_item(top, "$objects");
    if (!impl.objects || plist_get_node_type(impl.objects) != PLIST_ARRAY)
        return std::nullopt;
    impl.count = plist_array_get_size(impl.objects);
    if (impl.count == 0 || impl.count > MaxObjects || !isText(plist_array_get_item(impl.objects, 0), NullName))
        return std::nullopt;
    plist_t topDict = plist_dict_get_item(top, "$top");
    if (!topDict || plist_get_node_type(topDict) != PLIST_DICT)
        return std::nullopt;
    const auto rootUid = uidValue(plist_dict_get_item(topDict, "root"));
    if (!rootUid)
        return std::nullopt;
    impl.states.assign(impl.count, Impl::Unvisited);
    auto root = impl.decode(*rootUid);
    if (!root || impl.failed || !root->isValid())
        return std::nullopt;
    return root;
}

void KeyedUnarchiver::setClass(const QString &codeName, const QString &archivedName)
{
    ClassTable &table = classTable();
    QMutexLocker lock(&table.mutex);
    table.readNames.insert(archivedName, codeName);
}

bool KeyedUnarchiver::containsValue(const QString &key) const
{
    return d->current && plist_dict_get_item(d->current, archiveKey(key).constData()) != nullptr;
}

std::optional<bool> KeyedUnarchiver::decodeBool(const QString &key)
{
    return d->keyedOf<bool>(key, {QMetaType::Bool});
}

std::optional<qint64> KeyedUnarchiver::decodeInt64(const QString &key)
{
    return d->keyedOf<qint64>(key, {QMetaType::LongLong});
}

std::optional<double> KeyedUnarchiver::decodeDouble(const QString &key)
{
    return d->keyedOf<double>(key, {QMetaType::Double, QMetaType::LongLong});
}

std::optional<QString> KeyedUnarchiver::decodeString(const QString &key)
{
    return d->keyedOf<QString>(key, {QMetaType::QString});
}

std::optional<QByteArray> KeyedUnarchiver::decodeData(const QString &key)
{
    return d->keyedOf<QByteArray>(key, {QMetaType::QByteArray});
}

std::optional<QDateTime> KeyedUnarchiver::decodeDate(const QString &key)
{
    return d->keyedOf<QDateTime>(key, {QMetaType::QDateTime});
}

std::optional<QVariantList> KeyedUnarchiver::decodeArray(const QString &key)
{
    return d->keyedOf<QVariantList>(key, {QMetaType::QVariantList});
}

std::optional<QVariantMap> KeyedUnarchiver::decodeDictionary(const QString &key)
{
    return d->keyedOf<QVariantMap>(key, {QMetaType::QVariantMap});
}

QVariant KeyedUnarchiver::decodeObject(const QString &key)
{
    return d->keyed(key);
}

} // namespace lumo
