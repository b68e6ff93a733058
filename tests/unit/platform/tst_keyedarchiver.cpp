#include "platform/KeyedArchiver.h"

#include <QPoint>
#include <QUrl>
#include <QtTest>

#include <plist/plist.h>

#include <memory>

using namespace lumo;

namespace {

// An archivable class with every kind of keyed value; a name is required.
class Box : public Archivable
{
public:
    QString name;
    qint64 count = 0;
    bool flag = false;
    double ratio = 0;
    std::shared_ptr<Box> child;
    QVariantList items;

    QString archiveClassName() const override { return QStringLiteral("Box"); }
    void encode(KeyedArchiver &coder) const override
    {
        coder.encodeObject("name", name);
        coder.encodeInt64("count", count);
        coder.encodeBool("flag", flag);
        coder.encodeDouble("ratio", ratio);
        coder.encodeObject("child", archiveValue(child));
        coder.encodeObject("items", items);
    }
    static ArchivablePtr decode(KeyedUnarchiver &coder)
    {
        auto name = coder.decodeString("name");
        if (!name)
            return nullptr;
        auto box = std::make_shared<Box>();
        box->name = *name;
        box->count = coder.decodeInt64("count").value_or(-1);
        box->flag = coder.decodeBool("flag").value_or(false);
        box->ratio = coder.decodeDouble("ratio").value_or(-1);
        box->child = coder.decodeObjectOf<Box>("child");
        box->items = coder.decodeArray("items").value_or(QVariantList {});
        return box;
    }
};

// A class of another framework: archived under its own name unless mapped.
class SizeBox : public Archivable
{
public:
    double width = 0, height = 0;
    QString archiveClassName() const override { return QStringLiteral("SizeBox"); }
    void encode(KeyedArchiver &coder) const override
    {
        coder.encodeDouble("width", width);
        coder.encodeDouble("height", height);
    }
    static ArchivablePtr decode(KeyedUnarchiver &coder)
    {
        auto box = std::make_shared<SizeBox>();
        box->width = coder.decodeDouble("width").value_or(0);
        box->height = coder.decodeDouble("height").value_or(0);
        return box;
    }
};

// Writes one value of every kind; its factory notes which typed reads answer.
class Probe : public Archivable
{
public:
    static inline QMap<QString, QStringList> answers;
    QString archiveClassName() const override { return QStringLiteral("Probe"); }
    void encode(KeyedArchiver &coder) const override
    {
        coder.encodeBool("bool", true);
        coder.encodeInt64("int", 7);
        coder.encodeDouble("double", 1.5);
        coder.encodeObject("text", QStringLiteral("t"));
        coder.encodeObject("data", QByteArray("d"));
        coder.encodeObject("date", QDateTime::currentDateTimeUtc());
        coder.encodeObject("list", QVariantList {1});
        coder.encodeObject("map", QVariantMap {{"k", 1}});
        auto box = std::make_shared<Box>();
        box->name = "inner";
        coder.encodeObject("box", archiveValue(box));
        coder.encodeObject("$class", QStringLiteral("a key of the caller's"));
        coder.encodeObject("nothing", QVariant());
    }
    static ArchivablePtr decode(KeyedUnarchiver &coder)
    {
        for (const char *key : {"bool", "int", "double", "text", "data", "date", "list", "map", "box", "missing"}) {
            QStringList &a = answers[key];
            if (coder.decodeBool(key))
                a << "bool";
            if (coder.decodeInt64(key))
                a << "int";
            if (coder.decodeDouble(key))
                a << "double";
            if (coder.decodeString(key))
                a << "text";
            if (coder.decodeData(key))
                a << "data";
            if (coder.decodeDate(key))
                a << "date";
            if (coder.decodeArray(key))
                a << "list";
            if (coder.decodeDictionary(key))
                a << "map";
            if (coder.decodeObjectOf<Box>(key))
                a << "box";
        }
        answers["$class"] << coder.decodeString("$class").value_or("");
        answers["contains"] << QString::number(coder.containsValue("nothing"))
                            << QString::number(coder.containsValue("int"));
        return std::make_shared<Probe>();
    }
};

} // namespace

LUMO_REGISTER_ARCHIVABLE(Box, QStringList {"BaseBox"}, &Box::decode)
LUMO_REGISTER_ARCHIVABLE(Probe, QStringList {}, &Probe::decode)

namespace {

struct PlistFree
{
    void operator()(plist_t p) const { plist_free(p); }
};
using Plist = std::unique_ptr<void, PlistFree>;

Plist parse(const QByteArray &bytes)
{
    plist_t p = nullptr;
    plist_from_bin(bytes.constData(), uint32_t(bytes.size()), &p);
    return Plist(p);
}

QByteArray serialize(plist_t p)
{
    char *out = nullptr;
    uint32_t length = 0;
    plist_to_bin(p, &out, &length);
    QByteArray bytes(out, length);
    plist_to_bin_free(out);
    return bytes;
}

QString text(plist_t node)
{
    if (!node || plist_get_node_type(node) != PLIST_STRING)
        return QStringLiteral("<not text>");
    char *s = nullptr;
    plist_get_string_val(node, &s);
    QString result = QString::fromUtf8(s);
    free(s);
    return result;
}

qint64 uid(plist_t node)
{
    if (!node || plist_get_node_type(node) != PLIST_UID)
        return -1;
    uint64_t v = 0;
    plist_get_uid_val(node, &v);
    return qint64(v);
}

QStringList texts(plist_t array)
{
    QStringList out;
    for (uint32_t i = 0; array && i < plist_array_get_size(array); ++i)
        out << text(plist_array_get_item(array, i));
    return out;
}

// Hand-made archives, for layouts and faults the archiver never writes.
plist_t u(uint64_t v)
{
    return plist_new_uid(v);
}
plist_t s(const char *v)
{
    return plist_new_string(v);
}
plist_t arr(std::initializer_list<plist_t> items)
{
    plist_t a = plist_new_array();
    for (plist_t i : items)
        plist_array_append_item(a, i);
    return a;
}
plist_t dict(std::initializer_list<std::pair<const char *, plist_t>> items)
{
    plist_t d = plist_new_dict();
    for (auto &[k, v] : items)
        plist_dict_set_item(d, k, v);
    return d;
}
plist_t classDict(const char *name, std::initializer_list<plist_t> chain)
{
    return dict({{"$classname", s(name)}, {"$classes", arr(chain)}});
}
QByteArray archive(plist_t objects, uint64_t root = 1, const char *archiver = "NSKeyedArchiver")
{
    Plist top(dict({{"$archiver", s(archiver)},
                    {"$version", plist_new_uint(100000)},
                    {"$top", dict({{"root", u(root)}})},
                    {"$objects", objects}}));
    return serialize(top.get());
}

// An archive of a list whose NS.objects refers back to the list itself.
QByteArray cyclicList()
{
    return archive(arr({s("$null"), dict({{"NS.objects", arr({u(1)})}, {"$class", u(2)}}),
                        classDict("NSArray", {s("NSArray"), s("NSObject")})}));
}

QByteArray nestedLists(int depth)
{
    plist_t objects = arr({s("$null"), classDict("NSArray", {s("NSArray"), s("NSObject")})});
    for (int i = 0; i < depth; ++i) {
        // list i+2 holds list i+3; the last one is empty
        plist_t elements = i + 1 < depth ? arr({u(uint64_t(i) + 3)}) : arr({});
        plist_array_append_item(objects, dict({{"NS.objects", elements}, {"$class", u(1)}}));
    }
    return archive(objects, 2);
}

QByteArray mutated(const QByteArray &bytes, const std::function<void(plist_t)> &change)
{
    Plist top = parse(bytes);
    change(top.get());
    return serialize(top.get());
}

std::shared_ptr<Box> box(const QString &name)
{
    auto b = std::make_shared<Box>();
    b->name = name;
    return b;
}

QDateTime utc(const char *iso)
{
    return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODate).toUTC();
}

} // namespace

class KeyedArchiverTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { ArchiveClasses::registerClass("SizeBox", {}, &SizeBox::decode, "Kit.SizeBox"); }

    void builtInValuesRoundTrip_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QVariant>("expected");
        QTest::newRow("text") << QVariant("héllo") << QVariant("héllo");
        QTest::newRow("empty text") << QVariant(QString("")) << QVariant(QString(""));
        QTest::newRow("data") << QVariant(QByteArray("\x00\x01", 2)) << QVariant(QByteArray("\x00\x01", 2));
        QTest::newRow("date") << QVariant(utc("2016-06-16T10:20:30.250Z")) << QVariant(utc("2016-06-16T10:20:30.250Z"));
        QTest::newRow("1970 epoch") << QVariant(utc("1970-01-01T00:00:00Z")) << QVariant(utc("1970-01-01T00:00:00Z"));
        QTest::newRow("numbers in a list") << QVariant(QVariantList {1, qint64(-2), 2.5, true, "x", "x"})
                                           << QVariant(QVariantList {qint64(1), qint64(-2), 2.5, true, "x", "x"});
        QTest::newRow("string list") << QVariant(QStringList {"a", "b"}) << QVariant(QVariantList {"a", "b"});
        QTest::newRow("empty list") << QVariant(QVariantList {}) << QVariant(QVariantList {});
        QTest::newRow("empty map") << QVariant(QVariantMap {}) << QVariant(QVariantMap {});
        const QVariantMap nested {{"list", QVariantList {QVariantMap {{"d", QByteArray("b")}}}}, {"n", 3}};
        const QVariantMap nestedExpected {{"list", QVariantList {QVariantMap {{"d", QByteArray("b")}}}},
                                          {"n", qint64(3)}};
        QTest::newRow("nested") << QVariant(nested) << QVariant(nestedExpected);
        QTest::newRow("root number") << QVariant(5) << QVariant(qint64(5));
    }
    void builtInValuesRoundTrip()
    {
        QFETCH(QVariant, value);
        QFETCH(QVariant, expected);
        const auto bytes = KeyedArchiver::archivedData(value);
        QVERIFY(bytes);
        QVERIFY(bytes->startsWith("bplist00"));
        const auto back = KeyedUnarchiver::unarchive(*bytes);
        QVERIFY(back);
        QCOMPARE(back->metaType(), expected.metaType());
        QCOMPARE(*back, expected);
    }

    void objectsRoundTrip()
    {
        auto root = box("root");
        root->count = -42;
        root->flag = true;
        root->ratio = 0.75;
        root->child = box("child");
        root->child->count = 9;
        root->items = {archiveValue(box("in list")), "text", QVariantMap {{"box", archiveValue(root->child)}}};

        const auto back = KeyedUnarchiver::unarchiveObject<Box>(*KeyedArchiver::archivedData(archiveValue(root)));
        QVERIFY(back);
        QVERIFY(back != root); // new objects, never the archived ones
        QCOMPARE(back->name, "root");
        QCOMPARE(back->count, -42);
        QCOMPARE(back->flag, true);
        QCOMPARE(back->ratio, 0.75);
        QVERIFY(back->child);
        QCOMPARE(back->child->name, "child");
        QCOMPARE(back->child->count, 9);
        QVERIFY(!back->child->child);
        QCOMPARE(back->items.size(), 3);
        QCOMPARE(archivableCast<Box>(back->items[0])->name, "in list");
        QCOMPARE(back->items[1], QVariant("text"));
        // The child appears twice in the graph; both places decode to one object.
        QCOMPARE(archivableCast<Box>(back->items[2].toMap().value("box")), back->child);
        QVERIFY(!KeyedUnarchiver::unarchiveObject<SizeBox>(*KeyedArchiver::archivedData(archiveValue(root))));
    }

    void archiveHasTheStandardStructure()
    {
        auto shared = box("shared");
        auto other = box("other");
        const QByteArray bytes = *KeyedArchiver::archivedData(
            QVariantList {archiveValue(shared), archiveValue(other), archiveValue(shared), qint64(12)});
        Plist top = parse(bytes);
        QVERIFY(top && plist_get_node_type(top.get()) == PLIST_DICT);
        QCOMPARE(text(plist_dict_get_item(top.get(), "$archiver")), "NSKeyedArchiver");
        uint64_t version = 0;
        plist_get_uint_val(plist_dict_get_item(top.get(), "$version"), &version);
        QCOMPARE(version, 100000u);
        plist_t objects = plist_dict_get_item(top.get(), "$objects");
        QCOMPARE(text(plist_array_get_item(objects, 0)), "$null");
        const qint64 rootUid = uid(plist_dict_get_item(plist_dict_get_item(top.get(), "$top"), "root"));
        QVERIFY(rootUid > 0);

        plist_t list = plist_array_get_item(objects, uint32_t(rootUid));
        plist_t listClass = plist_array_get_item(objects, uint32_t(uid(plist_dict_get_item(list, "$class"))));
        QCOMPARE(text(plist_dict_get_item(listClass, "$classname")), "NSArray");
        QCOMPARE(texts(plist_dict_get_item(listClass, "$classes")), (QStringList {"NSArray", "NSObject"}));

        plist_t elements = plist_dict_get_item(list, "NS.objects");
        QCOMPARE(plist_array_get_size(elements), 4u);
        const qint64 first = uid(plist_array_get_item(elements, 0));
        QCOMPARE(uid(plist_array_get_item(elements, 2)), first); // archived once
        QVERIFY(uid(plist_array_get_item(elements, 1)) != first);
        // Numbers in collections are plain property-list integers.
        plist_t number = plist_array_get_item(objects, uint32_t(uid(plist_array_get_item(elements, 3))));
        QCOMPARE(plist_get_node_type(number), PLIST_UINT);

        plist_t a = plist_array_get_item(objects, uint32_t(first));
        plist_t b = plist_array_get_item(objects, uint32_t(uid(plist_array_get_item(elements, 1))));
        // One class dictionary per class, shared by its objects.
        QCOMPARE(uid(plist_dict_get_item(a, "$class")), uid(plist_dict_get_item(b, "$class")));
        plist_t boxClass = plist_array_get_item(objects, uint32_t(uid(plist_dict_get_item(a, "$class"))));
        QCOMPARE(text(plist_dict_get_item(boxClass, "$classname")), "Lumo.Box");
        QCOMPARE(texts(plist_dict_get_item(boxClass, "$classes")),
                 (QStringList {"Lumo.Box", "Lumo.BaseBox", "NSObject"}));
        // Keyed primitives are inline, texts are plain strings behind a reference.
        QCOMPARE(plist_get_node_type(plist_dict_get_item(a, "count")), PLIST_UINT);
        QCOMPARE(plist_get_node_type(plist_dict_get_item(a, "flag")), PLIST_BOOLEAN);
        QCOMPARE(plist_get_node_type(plist_dict_get_item(a, "ratio")), PLIST_REAL);
        QCOMPARE(text(plist_array_get_item(objects, uint32_t(uid(plist_dict_get_item(a, "name"))))), "shared");
        QVERIFY(!plist_dict_get_item(a, "child")); // a null object writes nothing

        int boxes = 0;
        for (uint32_t i = 0; i < plist_array_get_size(objects); ++i) {
            plist_t o = plist_array_get_item(objects, i);
            if (plist_get_node_type(o) == PLIST_DICT && plist_dict_get_item(o, "$class")
                && uid(plist_dict_get_item(o, "$class")) == uid(plist_dict_get_item(a, "$class")))
                ++boxes;
        }
        QCOMPARE(boxes, 2);
    }

    void typedReadsCheckTheKind()
    {
        Probe::answers.clear();
        QVERIFY(KeyedUnarchiver::unarchive(*KeyedArchiver::archivedData(archiveValue(std::make_shared<Probe>()))));
        QCOMPARE(Probe::answers.value("bool"), QStringList {"bool"});
        QCOMPARE(Probe::answers.value("int"), (QStringList {"int", "double"}));
        QCOMPARE(Probe::answers.value("double"), QStringList {"double"});
        QCOMPARE(Probe::answers.value("text"), QStringList {"text"});
        QCOMPARE(Probe::answers.value("data"), QStringList {"data"});
        QCOMPARE(Probe::answers.value("date"), QStringList {"date"});
        QCOMPARE(Probe::answers.value("list"), QStringList {"list"});
        QCOMPARE(Probe::answers.value("map"), QStringList {"map"});
        QCOMPARE(Probe::answers.value("box"), QStringList {"box"});
        QCOMPARE(Probe::answers.value("missing"), QStringList {});
        QCOMPARE(Probe::answers.value("$class"), QStringList {"a key of the caller's"});
        QCOMPARE(Probe::answers.value("contains"), (QStringList {"0", "1"}));
    }

    void readsTheLayoutOfOtherKeyedArchivers()
    {
        // As the platform's own archiver lays out a dictionary of an NSMutableArray
        // of NSStrings, an NSDate and an NSMutableString.
        const QByteArray bytes = archive(arr({
            s("$null"),
            dict({{"NS.keys", arr({u(2), u(3), u(4)})}, {"NS.objects", arr({u(5), u(9), u(11)})}, {"$class", u(13)}}),
            s("names"),
            s("when"),
            s("title"),
            dict({{"NS.objects", arr({u(6), u(7), u(6)})}, {"$class", u(8)}}),
            s("a"),
            s("b"),
            classDict("NSMutableArray", {s("NSMutableArray"), s("NSArray"), s("NSObject")}),
            dict({{"NS.time", plist_new_real(487938030.5)}, {"$class", u(10)}}),
            classDict("NSDate", {s("NSDate"), s("NSObject")}),
            dict({{"NS.string", s("mutable")}, {"$class", u(12)}}),
            classDict("NSMutableString", {s("NSMutableString"), s("NSString"), s("NSObject")}),
            classDict("NSDictionary", {s("NSDictionary"), s("NSObject")}),
        }));
        const auto value = KeyedUnarchiver::unarchive(bytes);
        QVERIFY(value);
        QCOMPARE(*value,
                 QVariant(QVariantMap {{"names", QVariantList {"a", "b", "a"}},
                                       {"when", utc("2016-06-18T10:20:30.500Z")},
                                       {"title", "mutable"}}));
    }

    void unknownClassesDecodeAsNothing()
    {
        const QByteArray bytes = archive(arr({
            s("$null"),
            dict({{"NS.objects", arr({u(3), u(5)})}, {"$class", u(2)}}),
            classDict("NSArray", {s("NSArray"), s("NSObject")}),
            dict({{"name", u(4)}, {"$class", u(6)}}),
            s("known"),
            dict({{"$class", u(7)}}),
            classDict("Lumo.Box", {s("Lumo.Box"), s("NSObject")}),
            classDict("Other.Thing", {s("Other.Thing"), s("NSObject")}),
        }));
        const auto value = KeyedUnarchiver::unarchive(bytes);
        QVERIFY(value);
        const QVariantList list = value->toList();
        QCOMPARE(list.size(), 2);
        QCOMPARE(archivableCast<Box>(list[0])->name, "known");
        QVERIFY(!list[1].isValid());
    }

    void classNamesMapBothWays()
    {
        auto size = std::make_shared<SizeBox>();
        size->width = 320;
        size->height = 240;
        const QVariant tabs = QVariantMap {{"General", archiveValue(size)}};
        auto classNames = [](const QByteArray &bytes) {
            Plist top = parse(bytes);
            QStringList names;
            plist_t objects = plist_dict_get_item(top.get(), "$objects");
            for (uint32_t i = 0; i < plist_array_get_size(objects); ++i)
                if (plist_t name = plist_dict_get_item(plist_array_get_item(objects, i), "$classname"))
                    names << text(name);
            return names;
        };
        auto width = [](const std::optional<QVariant> &v) {
            auto b = v ? archivableCast<SizeBox>(v->toMap().value("General")) : nullptr;
            return b ? b->width : -1.0;
        };

        const QByteArray own = *KeyedArchiver::archivedData(tabs);
        QVERIFY(classNames(own).contains("Kit.SizeBox"));
        QCOMPARE(width(KeyedUnarchiver::unarchive(own)), 320.0);

        KeyedArchiver::setClassName("Lumo.SizeArchiver", "SizeBox");
        const QByteArray mapped = *KeyedArchiver::archivedData(tabs);
        QVERIFY(classNames(mapped).contains("Lumo.SizeArchiver"));
        QVERIFY(!classNames(mapped).contains("Kit.SizeBox"));
        QCOMPARE(width(KeyedUnarchiver::unarchive(mapped)), -1.0); // not yet readable under that name
        KeyedUnarchiver::setClass("SizeBox", "Lumo.SizeArchiver");
        QCOMPARE(width(KeyedUnarchiver::unarchive(mapped)), 320.0);
        QCOMPARE(width(KeyedUnarchiver::unarchive(own)), 320.0); // the own name still reads
    }

    void unarchivableValuesAreRefused_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::newRow("invalid root") << QVariant();
        QTest::newRow("url") << QVariant(QUrl("https://example.com"));
        QTest::newRow("point in a list") << QVariant(QVariantList {QPoint(1, 2)});
        QTest::newRow("null object in a list") << QVariant(QVariantList {archiveValue(nullptr)});
        QTest::newRow("invalid date") << QVariant(QDateTime());
        QTest::newRow("text with NUL") << QVariant(QVariantList {QString("a") + QChar(0)});
        QVariant deep = QVariantList {};
        for (int i = 0; i < 70; ++i)
            deep = QVariantList {deep};
        QTest::newRow("nested over 64") << deep;
    }
    void unarchivableValuesAreRefused()
    {
        QFETCH(QVariant, value);
        QVERIFY(!KeyedArchiver::archivedData(value));
    }

    void hostileArchivesGiveNothing_data()
    {
        QTest::addColumn<QByteArray>("data");
        auto root = box("root");
        root->items = {"a", QVariantMap {{"k", 1}}, utc("2020-01-01T00:00:00Z")};
        const QByteArray good = *KeyedArchiver::archivedData(archiveValue(root));
        QVERIFY(KeyedUnarchiver::unarchive(good));
        auto self = box("self");
        self->child = self; // the archiver writes a back reference

        QTest::newRow("empty") << QByteArray();
        QTest::newRow("not a plist") << QByteArray("definitely not an archive");
        QTest::newRow("XML plist") << QByteArray("<plist><dict/></plist>");
        QTest::newRow("truncated") << good.left(good.size() / 2);
        QTest::newRow("truncated trailer") << good.left(good.size() - 1);
        QTest::newRow("plain plist array") << serialize(Plist(arr({s("$null")})).get());
        QTest::newRow("wrong $archiver") << archive(arr({s("$null"), s("x")}), 1, "NSArchiver");
        QTest::newRow("no $top") << mutated(good, [](plist_t t) { plist_dict_remove_item(t, "$top"); });
        QTest::newRow("root UID out of range") << archive(arr({s("$null"), s("x")}), 2);
        QTest::newRow("root is $null") << archive(arr({s("$null")}), 0);
        QTest::newRow("first object not $null") << archive(arr({s("nil"), s("x")}));
        QTest::newRow("cycle via NS.objects") << cyclicList();
        QTest::newRow("object containing itself") << *KeyedArchiver::archivedData(archiveValue(self));
        self->child.reset(); // the test data must not keep itself alive
        QTest::newRow("nesting 100 deep") << nestedLists(100);
        QTest::newRow("element UID out of range")
            << archive(arr({s("$null"), dict({{"NS.objects", arr({u(99)})}, {"$class", u(2)}}),
                            classDict("NSArray", {s("NSArray"), s("NSObject")})}));
        QTest::newRow("element is not a UID")
            << archive(arr({s("$null"), dict({{"NS.objects", arr({s("inline")})}, {"$class", u(2)}}),
                            classDict("NSArray", {s("NSArray"), s("NSObject")})}));
        QTest::newRow("$null inside a list")
            << archive(arr({s("$null"), dict({{"NS.objects", arr({u(0)})}, {"$class", u(2)}}),
                            classDict("NSArray", {s("NSArray"), s("NSObject")})}));
        QTest::newRow("keys and objects differ in count")
            << archive(arr({s("$null"), dict({{"NS.keys", arr({u(3)})}, {"NS.objects", arr({})}, {"$class", u(2)}}),
                            classDict("NSDictionary", {s("NSDictionary"), s("NSObject")}), s("k")}));
        QTest::newRow("class without $classname")
            << archive(arr({s("$null"), dict({{"$class", u(2)}}), dict({{"$classes", arr({})}})}));
        QTest::newRow("$class is not a UID") << archive(arr({s("$null"), dict({{"$class", s("NSArray")}})}));
        QTest::newRow("date of text") << archive(arr({s("$null"), dict({{"NS.time", s("now")}, {"$class", u(2)}}),
                                                      classDict("NSDate", {s("NSDate"), s("NSObject")})}));
        QTest::newRow("date far beyond any calendar")
            << archive(arr({s("$null"), dict({{"NS.time", plist_new_real(1e300)}, {"$class", u(2)}}),
                            classDict("NSDate", {s("NSDate"), s("NSObject")})}));
        QTest::newRow("unknown root class")
            << archive(arr({s("$null"), dict({{"$class", u(2)}}), classDict("Foreign", {s("Foreign")})}));
        QTest::newRow("typed read of the wrong class: name is data")
            << archive(arr({s("$null"), dict({{"name", u(3)}, {"$class", u(2)}}),
                            classDict("Lumo.Box", {s("Lumo.Box"), s("NSObject")}), plist_new_data("x", 1)}));
        QTest::newRow("raw array as an object") << archive(arr({s("$null"), arr({})}));
        QTest::newRow("huge count") << mutated(good, [](plist_t t) {
            // One reference more than the archive's collection bound (2^20) allows; far more
            // only slows the test down (quadratically under AddressSanitizer).
            plist_t objects = plist_dict_get_item(t, "$objects");
            plist_t list = plist_new_array();
            for (int i = 0; i < (1 << 20) + 1; ++i)
                plist_array_append_item(list, u(1));
            plist_array_append_item(objects, dict({{"NS.objects", list}, {"$class", u(2)}}));
            plist_dict_set_item(plist_dict_get_item(t, "$top"), "root", u(plist_array_get_size(objects) - 1));
        });
    }
    void fuzzFindingsGiveNothing_data()
    {
        QTest::addColumn<QString>("file");
        const QDir dir(LUMO_TEST_DATA_DIR "/archives");
        for (const QString &name : dir.entryList({"fuzz-*"}, QDir::Files))
            QTest::newRow(qPrintable(name)) << dir.filePath(name);
    }
    void fuzzFindingsGiveNothing()
    {
        QFETCH(QString, file);
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY(!KeyedUnarchiver::unarchive(f.readAll()));
    }

    void hostileArchivesGiveNothing()
    {
        QFETCH(QByteArray, data);
        QVERIFY(!KeyedUnarchiver::unarchive(data));
    }
};

QTEST_GUILESS_MAIN(KeyedArchiverTest)
#include "tst_keyedarchiver.moc"
