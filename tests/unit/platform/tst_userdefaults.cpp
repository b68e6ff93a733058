#include "platform/AppConfig.h"
#include "platform/PropertyList.h"
#include "platform/UserDefaults.h"

#include "TestSupport.h"

#include <QPoint>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>
#include <QtConcurrent>
#include <QtEndian>
#include <QtTest>

#include <cmath>
#include <cstring>

using namespace lumo;

namespace {

QDateTime utc(const char *iso)
{
    return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODate).toUTC();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// A binary plist by hand: `levels` arrays, each holding the next one twice.
// Tiny on disk, 2^levels nodes once every reference is expanded.
QByteArray sharedReferenceBomb(int levels)
{
    QByteArray out("bplist00");
    QList<quint8> offsets;
    offsets << quint8(out.size());
    out.append(char(0x51)).append('s'); // object 0: "s"
    for (int i = 1; i <= levels; ++i) {
        offsets << quint8(out.size());
        out.append(char(0xA2)).append(char(i - 1)).append(char(i - 1));
    }
    const int table = out.size();
    for (quint8 o : offsets)
        out.append(char(o));
    QByteArray trailer(32, '\0');
    trailer[6] = 1; // offset size
    trailer[7] = 1; // reference size
    trailer[15] = char(levels + 1);
    trailer[23] = char(levels);
    trailer[31] = char(table);
    return out + trailer;
}

// A binary plist by hand, for values that the writer cannot make: a
// dictionary of one-letter keys and raw objects.
QByteArray handMadeDictionary(const QList<std::pair<char, QByteArray>> &entries)
{
    const int n = int(entries.size());
    QByteArray out("bplist00");
    QList<quint8> offsets;
    offsets << quint8(out.size());
    out.append(char(0xD0 | n));
    for (int i = 0; i < 2 * n; ++i)
        out.append(char(1 + i)); // keys are objects 1..n, values n+1..2n
    for (const auto &entry : entries) {
        offsets << quint8(out.size());
        out.append(char(0x51)).append(entry.first);
    }
    for (const auto &entry : entries) {
        offsets << quint8(out.size());
        out.append(entry.second);
    }
    const int table = int(out.size());
    for (quint8 o : offsets)
        out.append(char(o));
    QByteArray trailer(32, '\0');
    trailer[6] = 1; // offset size
    trailer[7] = 1; // reference size
    trailer[15] = char(2 * n + 1);
    trailer[31] = char(table);
    return out + trailer;
}

QByteArray dateObject(double secondsFrom2001)
{
    quint64 bits = 0;
    std::memcpy(&bits, &secondsFrom2001, sizeof bits);
    QByteArray object(9, char(0x33));
    qToBigEndian(bits, object.data() + 1);
    return object;
}

} // namespace

class UserDefaultsTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir {lumo::test::testHome() + QStringLiteral("/defaults-XXXXXX")};
    int m_files = 0;
    QString freshPath() { return m_dir.filePath(QStringLiteral("d%1/defaults.plist").arg(++m_files)); }

private Q_SLOTS:
    void propertyListRoundTrip_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QVariant>("expected");
        QTest::newRow("true") << QVariant(true) << QVariant(true);
        QTest::newRow("false") << QVariant(false) << QVariant(false);
        QTest::newRow("int becomes qint64") << QVariant(42) << QVariant(qint64(42));
        QTest::newRow("negative") << QVariant(qint64(-5)) << QVariant(qint64(-5));
        QTest::newRow("int64 extremes") << QVariant(QVariantList {LLONG_MIN, LLONG_MAX})
                                        << QVariant(QVariantList {qint64(LLONG_MIN), qint64(LLONG_MAX)});
        QTest::newRow("double") << QVariant(2.5) << QVariant(2.5);
        QTest::newRow("text") << QVariant(QStringLiteral("Grüße 🌍")) << QVariant(QStringLiteral("Grüße 🌍"));
        QTest::newRow("empty text") << QVariant(QString()) << QVariant(QString(""));
        QTest::newRow("data") << QVariant(QByteArray("\x00\xff\x01", 3)) << QVariant(QByteArray("\x00\xff\x01", 3));
        QTest::newRow("date") << QVariant(utc("2016-06-16T10:20:30.123Z")) << QVariant(utc("2016-06-16T10:20:30.123Z"));
        QTest::newRow("date before 2001")
            << QVariant(utc("1970-01-01T00:00:00.000Z")) << QVariant(utc("1970-01-01T00:00:00.000Z"));
        QTest::newRow("string list") << QVariant(QStringList {"a", "b"}) << QVariant(QVariantList {"a", "b"});
        const QVariantMap nested {{"list", QVariantList {1, "x", QVariantMap {{"deep", true}}}},
                                  {"empty", QVariantMap {}}};
        const QVariantMap nestedExpected {{"list", QVariantList {qint64(1), "x", QVariantMap {{"deep", true}}}},
                                          {"empty", QVariantMap {}}};
        QTest::newRow("nested") << QVariant(nested) << QVariant(nestedExpected);
    }
    void propertyListRoundTrip()
    {
        QFETCH(QVariant, value);
        QFETCH(QVariant, expected);
        QVERIFY(plist::isPropertyListKind(value));
        QCOMPARE(plist::normalized(value), std::optional<QVariant>(expected));
        const auto bytes = plist::toBinary(value);
        QVERIFY(bytes);
        QVERIFY(bytes->startsWith("bplist00"));
        const auto back = plist::fromData(*bytes);
        QVERIFY(back);
        QCOMPARE(back->metaType(), expected.metaType());
        QCOMPARE(*back, expected);
    }

    void propertyListRefuses_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::newRow("invalid") << QVariant();
        QTest::newRow("url") << QVariant(QUrl("https://example.com"));
        QTest::newRow("point nested") << QVariant(QVariantMap {{"a", QVariantList {QPoint(1, 2)}}});
        QTest::newRow("unsigned beyond int64") << QVariant(quint64(ULLONG_MAX));
        QTest::newRow("invalid date") << QVariant(QDateTime());
        QTest::newRow("date beyond the format's range") << QVariant(utc("2100-01-01T00:00:00Z"));
        QTest::newRow("text with NUL") << QVariant(QString("a") + QChar(0) + "b");
        QTest::newRow("key with NUL") << QVariant(QVariantMap {{QString("a") + QChar(0), 1}});
        QVariant deep = QVariantList {};
        for (int i = 0; i < 300; ++i)
            deep = QVariantList {deep};
        QTest::newRow("nesting over 256") << deep;
    }
    void propertyListRefuses()
    {
        QFETCH(QVariant, value);
        QVERIFY(!plist::toBinary(value));
        QVERIFY(!plist::normalized(value));
    }

    void propertyListReadsXml()
    {
        const QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                               "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                               "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                               "<plist version=\"1.0\"><dict>\n"
                               "  <key>b</key><true/><key>i</key><integer>-7</integer><key>r</key><real>1.5</real>\n"
                               "  <key>s</key><string>x &amp; y</string><key>d</key><data>AAEC\n"
                               "  /w==</data><key>t</key><date>2016-06-16T10:20:30Z</date>\n"
                               "  <key>a</key><array><string>one</string><false/></array>\n"
                               "</dict></plist>";
        const QVariantMap expected {{"b", true},
                                    {"i", qint64(-7)},
                                    {"r", 1.5},
                                    {"s", "x & y"},
                                    {"d", QByteArray("\x00\x01\x02\xff", 4)},
                                    {"t", utc("2016-06-16T10:20:30Z")},
                                    {"a", QVariantList {"one", false}}};
        QCOMPARE(plist::fromData(xml), std::optional<QVariant>(expected));
    }

    void propertyListRejectsHostileData_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("not a plist") << QByteArray("hello world");
        const QByteArray good = *plist::toBinary(QVariantMap {{"k", QVariantList {1, 2, "three"}}});
        QTest::newRow("truncated binary") << good.left(good.size() - 5);
        QTest::newRow("trailer only") << good.right(40);
        QByteArray badOffset = good;
        badOffset[badOffset.size() - 1] = char(0xF0); // offset table beyond the data
        QTest::newRow("offset table out of range") << badOffset;
        QTest::newRow("shared references expanding to 2^40 nodes") << sharedReferenceBomb(40);
        QByteArray deepXml("<plist version=\"1.0\">");
        deepXml += QByteArray("<array>").repeated(100000) + QByteArray("</array>").repeated(100000) + "</plist>";
        QTest::newRow("XML nested 100000 deep") << deepXml;
        QTest::newRow("XML unknown element") << QByteArray("<plist><foo/></plist>");
        QTest::newRow("XML bad integer") << QByteArray("<plist><integer>12x</integer></plist>");
        QTest::newRow("XML dict value without key") << QByteArray("<plist><dict><string>v</string></dict></plist>");
        QTest::newRow("XML not closed") << QByteArray("<plist><array><string>v</string>");
        // Inputs the fuzzer found.
        for (const QString &name : QDir(LUMO_TEST_DATA_DIR "/archives").entryList({"fuzz-*"}, QDir::Files))
            QTest::newRow(qPrintable(name)) << readFile(LUMO_TEST_DATA_DIR "/archives/" + name);
    }
    void propertyListRejectsHostileData()
    {
        QFETCH(QByteArray, data);
        QVERIFY(!plist::fromData(data));
    }

    void sharedReferencesWithinLimitsExpand()
    {
        const auto value = plist::fromData(sharedReferenceBomb(3));
        QVERIFY(value);
        QCOMPARE(value->toList().at(1).toList().at(0).toList(), (QVariantList {"s", "s"}));
    }

    void typedReads_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QString>("kind"); // the only typed read that answers
        QTest::newRow("bool") << QVariant(true) << "boolean";
        QTest::newRow("integer") << QVariant(7) << "integer";
        QTest::newRow("double") << QVariant(0.5) << "number";
        QTest::newRow("text") << QVariant("1") << "text";
        QTest::newRow("data") << QVariant(QByteArray("1")) << "data";
        QTest::newRow("array") << QVariant(QVariantList {1}) << "array";
        QTest::newRow("dictionary") << QVariant(QVariantMap {{"a", 1}}) << "dictionary";
        QTest::newRow("date") << QVariant(utc("2020-01-01T00:00:00Z")) << "";
    }
    void typedReads()
    {
        QFETCH(QVariant, value);
        QFETCH(QString, kind);
        for (bool stored : {false, true}) {
            UserDefaults defaults(freshPath());
            if (stored)
                QVERIFY(defaults.set("k", value));
            else
                defaults.registerDefaults({{"k", value}});
            QCOMPARE(defaults.boolean("k").has_value(), kind == "boolean");
            QCOMPARE(defaults.integer("k").has_value(), kind == "integer");
            // number() reads integers and doubles alike
            QCOMPARE(defaults.number("k").has_value(), kind == "number" || kind == "integer");
            QCOMPARE(defaults.text("k").has_value(), kind == "text");
            QCOMPARE(defaults.data("k").has_value(), kind == "data");
            QCOMPARE(defaults.array("k").has_value(), kind == "array");
            QCOMPARE(defaults.dictionary("k").has_value(), kind == "dictionary");
            QCOMPARE(defaults.object("k"), *plist::normalized(value));
            QVERIFY(!defaults.boolean("missing") && !defaults.object("missing").isValid());
        }
        UserDefaults defaults(freshPath());
        defaults.set("i", 7);
        defaults.set("d", 0.5);
        QCOMPARE(defaults.integer("i"), std::optional<qint64>(7));
        QCOMPARE(defaults.number("i"), std::optional<double>(7.0));
        QCOMPARE(defaults.number("d"), std::optional<double>(0.5));
    }

    void storedValuesHideRegisteredOnes()
    {
        const QString path = freshPath();
        UserDefaults defaults(path);
        defaults.registerDefaults({{"name", "registered"}, {"flag", false}});
        QCOMPARE(defaults.text("name"), std::optional<QString>("registered"));
        QVERIFY(defaults.set("name", "stored"));
        QCOMPARE(defaults.text("name"), std::optional<QString>("stored"));
        defaults.remove("name");
        QCOMPARE(defaults.text("name"), std::optional<QString>("registered"));
        QVERIFY(defaults.set("flag", true));
        QVERIFY(defaults.set("flag", QVariant())); // an invalid value removes
        QCOMPARE(defaults.boolean("flag"), std::optional<bool>(false));
        QVERIFY(!defaults.set("url", QUrl("https://example.com")));
        // A value the file cannot hold is refused, so it never blocks later writes.
        QVERIFY(!defaults.set("late", utc("2100-01-01T00:00:00Z")));
        QVERIFY(!defaults.object("url").isValid());
        defaults.set("kept", 1);
        QVERIFY(defaults.synchronize());
        // The registration domain lives in memory only.
        QCOMPARE(defaults.storedValues(), (QVariantMap {{"kept", qint64(1)}}));
        UserDefaults reread(path);
        QCOMPARE(reread.storedValues(), (QVariantMap {{"kept", qint64(1)}}));
        QVERIFY(!reread.object("name").isValid());
    }

    void standardFileLivesUnderXdgConfigHome()
    {
        const QString bundle = AppConfig::bundleIdentifier();
        const QString expected = qEnvironmentVariable("XDG_CONFIG_HOME") + '/' + bundle + '/' + bundle + ".plist";
        QVERIFY(!qEnvironmentVariable("XDG_CONFIG_HOME").isEmpty());
        UserDefaults &defaults = UserDefaults::standard();
        QCOMPARE(&defaults, &UserDefaults::standard());
        QCOMPARE(defaults.filePath(), expected);

        const QVariantMap all {{"b", true},
                               {"i", qint64(-3)},
                               {"r", 0.25},
                               {"s", "text"},
                               {"d", QByteArray("\x00\x01", 2)},
                               {"t", utc("2019-05-06T07:08:09.010Z")},
                               {"a", QVariantList {"x", qint64(2)}},
                               {"m", QVariantMap {{"n", QVariantList {}}}}};
        for (auto it = all.cbegin(); it != all.cend(); ++it)
            QVERIFY(defaults.set(it.key(), it.value()));
        QVERIFY(defaults.synchronize());
        QVERIFY(readFile(expected).startsWith("bplist00"));
        QCOMPARE(QFile::permissions(expected) & (QFile::ReadOther | QFile::ReadGroup), QFile::Permissions());

        UserDefaults fresh(expected);
        QCOMPARE(fresh.storedValues(), all);
        QCOMPARE(fresh.dictionary("m")->value("n").metaType().id(), int(QMetaType::QVariantList));
    }

    void writesAreCoalescedOnTheEventLoop()
    {
        const QString path = freshPath();
        UserDefaults defaults(path);
        defaults.set("a", 1);
        defaults.set("b", 2);
        QVERIFY(!QFile::exists(path)); // nothing written inside set()
        QCoreApplication::processEvents();
        QCOMPARE(UserDefaults(path).storedValues(), (QVariantMap {{"a", qint64(1)}, {"b", qint64(2)}}));

        defaults.set("c", 3);
        QVERIFY(defaults.synchronize()); // writes now, ahead of the scheduled write
        QCOMPARE(UserDefaults(path).integer("c"), std::optional<qint64>(3));
        QCoreApplication::processEvents(); // the scheduled write finds nothing left to do
        QCOMPARE(UserDefaults(path).storedValues().size(), 3);
    }

    // Values that the writer refuses are left out when the file is read, so
    // they cannot make every later save fail; the rest of the file stays.
    void unwritableValuesAreLeftOutOnReading_data()
    {
        QTest::addColumn<QByteArray>("object");
        QTest::newRow("a date in 2100") << dateObject(3.1e9);
        QTest::newRow("a date in 1900") << dateObject(-3.2e9);
        QTest::newRow("text holding U+0000") << QByteArray("\x63\0a\0\0\0b", 7);
        QTest::newRow("ASCII text holding NUL") << QByteArray("\x53"
                                                              "a\0b",
                                                              4);
    }
    void unwritableValuesAreLeftOutOnReading()
    {
        QFETCH(QByteArray, object);
        const QList<std::pair<char, QByteArray>> entries {{'k', QByteArray("\x51v")}, {'x', object}};
        const QString path = freshPath();
        writeFile(path, handMadeDictionary(entries));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("value of \"x\" cannot be stored again"));
        UserDefaults defaults(path);
        QCOMPARE(defaults.storedValues(), (QVariantMap {{"k", "v"}}));
        QVERIFY(defaults.set("n", qint64(1)));
        QVERIFY(defaults.synchronize());
        QCOMPARE(UserDefaults(path).storedValues(), (QVariantMap {{"k", "v"}, {"n", qint64(1)}}));
    }

    // Dates are read as stored, before 2001 and with fractions too, and stay
    // so through a save and another read.
    void datesReadExactly_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::newRow("a fraction before 2001") << -1.25;
        QTest::newRow("within a second before 2001") << -0.25;
        QTest::newRow("1951 and a half second") << -1577923199.5;
        QTest::newRow("after 2001") << 3600.5;
    }
    void datesReadExactly()
    {
        QFETCH(double, seconds);
        const QDateTime expected = QDateTime::fromMSecsSinceEpoch(
            qint64(std::llround(seconds * 1000)) + qint64(978307200) * 1000, Qt::UTC); // 2001-01-01 in Unix time
        const QString path = freshPath();
        writeFile(path, handMadeDictionary({{'d', dateObject(seconds)}}));
        UserDefaults defaults(path);
        QCOMPARE(defaults.object("d").toDateTime(), expected);
        QVERIFY(defaults.set("n", qint64(1)));
        QVERIFY(defaults.synchronize());
        QCOMPARE(UserDefaults(path).object("d").toDateTime(), expected);
    }

    void failedWriteIsReportedOnce()
    {
        const QString blocker = m_dir.filePath(QStringLiteral("blocker"));
        writeFile(blocker, "a file where the folder should be");
        static QAtomicInt reports;
        reports = 0;
        const QtMessageHandler previous
            = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) {
                  if (text.contains(QLatin1String("could not be written")))
                      ++reports;
              });
        {
            UserDefaults defaults(blocker + QStringLiteral("/defaults.plist"));
            for (int i = 0; i < 3; ++i) {
                QVERIFY(defaults.set("n", qint64(i)));
                QVERIFY(!defaults.synchronize());
            }
            QCoreApplication::processEvents();
        }
        qInstallMessageHandler(previous);
        QCOMPARE(reports.loadRelaxed(), 1);
    }

    void corruptFileIsKeptAside_data()
    {
        QTest::addColumn<QByteArray>("contents");
        QTest::newRow("garbage") << QByteArray("not a property list \x01\x02");
        QTest::newRow("truncated") << plist::toBinary(QVariantMap {{"k", "v"}})->left(20);
        QTest::newRow("not a dictionary") << *plist::toBinary(QVariantList {1, 2});
    }
    void corruptFileIsKeptAside()
    {
        QFETCH(QByteArray, contents);
        const QString path = freshPath();
        writeFile(path, contents);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("could not be read; starting empty"));
        UserDefaults defaults(path);
        QVERIFY(defaults.storedValues().isEmpty());
        const QStringList kept = QFileInfo(path).dir().entryList({"defaults.plist.corrupt-*"}, QDir::Files);
        QCOMPARE(kept.size(), 1);
        QCOMPARE(readFile(QFileInfo(path).dir().filePath(kept.first())), contents);

        QVERIFY(defaults.set("k", "new"));
        QVERIFY(defaults.synchronize());
        QCOMPARE(UserDefaults(path).text("k"), std::optional<QString>("new"));
        QCOMPARE(readFile(QFileInfo(path).dir().filePath(kept.first())), contents);
    }

    void concurrentWritersLoseNothing()
    {
        const QString path = freshPath();
        {
            UserDefaults defaults(path);
            QList<QFuture<void>> writers;
            for (int t = 0; t < 8; ++t) {
                writers << QtConcurrent::run([&defaults, t] {
                    for (int i = 0; i < 200; ++i) {
                        defaults.set(QStringLiteral("k%1-%2").arg(t).arg(i), i);
                        if (i % 50 == 0)
                            defaults.synchronize();
                        (void)defaults.integer(QStringLiteral("k%1-%2").arg(t).arg(i / 2));
                    }
                });
            }
            for (auto &w : writers)
                w.waitForFinished();
        } // the destructor writes what is pending
        const QVariantMap stored = UserDefaults(path).storedValues();
        QCOMPARE(stored.size(), 8 * 200);
        QCOMPARE(stored.value("k7-199"), QVariant(qint64(199)));
        QCoreApplication::processEvents(); // writes scheduled by the destroyed store do nothing
    }
};

QTEST_GUILESS_MAIN(UserDefaultsTest)
#include "tst_userdefaults.moc"
