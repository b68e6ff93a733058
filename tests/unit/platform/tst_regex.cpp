#include "platform/Regex.h"

#include <QtConcurrent>
#include <QtTest>

using namespace lumo;

namespace {

struct Found
{
    qsizetype start;
    QString text;
    bool operator==(const Found &) const = default;
};

QList<Found> found(const Regex &regex, const QString &subject)
{
    QList<Found> result;
    for (const auto &match : regex.allMatches(subject)) {
        // Offsets must address the same text in the QString.
        if (subject.mid(match.start, match.length) != match.text || match.groups.value(0) != match.text)
            return {};
        result.append({match.start, match.text});
    }
    return result;
}

} // namespace

Q_DECLARE_METATYPE(QList<Found>)

namespace QTest {
template<> [[maybe_unused]] char *toString(const QList<Found> &list)
{
    QStringList parts;
    for (const auto &f : list)
        parts << QStringLiteral("%1:%2").arg(f.start).arg(f.text);
    return qstrdup(parts.join(", ").toUtf8().constData());
}
} // namespace QTest

class RegexTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void allMatches_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QList<Found>>("expected");

        QTest::newRow("markdown image urls by variable look-behind")
            << R"((?<=!\[[^\]]{0,100}\]\()[^)]+(?=\)))"
            << "see ![a picture](http://a.example/b.png) and ![](c.jpg), not [link](d.html)"
            << QList<Found> {{17, "http://a.example/b.png"}, {49, "c.jpg"}};
        QTest::newRow("look-ahead") << R"(\w+(?=:))"
                                    << "key: value, other:x, none" << QList<Found> {{0, "key"}, {12, "other"}};
        QTest::newRow("negative look-behind") << R"((?<!\$)\b\d+)"
                                              << "$12 34 $5 6" << QList<Found> {{4, "34"}, {10, "6"}};
        QTest::newRow("back-reference") << R"((\w)\1)"
                                        << "abccddeff" << QList<Found> {{2, "cc"}, {4, "dd"}, {7, "ff"}};
        QTest::newRow("emoji before the match")
            << "[xy]" << QString::fromUtf8("😀x👍🏽y") << QList<Found> {{2, "x"}, {7, "y"}};
        QTest::newRow("dot takes a whole code point")
            << "." << QString::fromUtf8("a😀b") << QList<Found> {{0, "a"}, {1, QString::fromUtf8("😀")}, {3, "b"}};
        QTest::newRow("empty matches end") << "x*"
                                           << "ab" << QList<Found> {{0, ""}, {1, ""}, {2, ""}};
        QTest::newRow("no match") << "z"
                                  << "abc" << QList<Found> {};
    }

    void allMatches()
    {
        QFETCH(QString, pattern);
        QFETCH(QString, subject);
        QFETCH(QList<Found>, expected);
        const Regex regex(pattern);
        QVERIFY2(regex.isValid(), qPrintable(regex.errorText()));
        QCOMPARE(regex.errorText(), QString());
        QCOMPARE(found(regex, subject), expected);
    }

    void groups()
    {
        const Regex regex(R"((\w+)@(\w+)(\.org)?)");
        const auto match = regex.firstMatch(QString::fromUtf8("mail 😀 anna@example now"));
        QVERIFY(match);
        QCOMPARE(match->start, 8); // the emoji counts two UTF-16 units
        QCOMPARE(match->length, 12);
        QCOMPARE(match->groups.size(), 4);
        QCOMPARE(match->groups.mid(0, 3), (QStringList {"anna@example", "anna", "example"}));
        QVERIFY(match->groups[3].isNull());

        // A group that took part with an empty text is not the same as one that did not.
        const auto empty = Regex("a(b*)c").firstMatch("ac");
        QVERIFY(empty);
        QVERIFY(!empty->groups[1].isNull());
        QVERIFY(empty->groups[1].isEmpty());

        QVERIFY(!regex.firstMatch("no address").has_value());
    }

    void caseInsensitive()
    {
        QVERIFY(!Regex("abc").firstMatch("xABC"));
        const auto match = Regex("abc", true).firstMatch("xABC");
        QVERIFY(match);
        QCOMPARE(match->start, 1);
        QCOMPARE(match->text, QString("ABC"));
    }

    void invalidPattern_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::newRow("open group") << "(abc";
        QTest::newRow("open set") << "[a-";
        QTest::newRow("bad interval") << "a{2,1}";
        QTest::newRow("unbounded look-behind") << "(?<=a+)b";
        QTest::newRow("dangling back-reference") << R"((a)\2)";
    }

    void invalidPattern()
    {
        QFETCH(QString, pattern);
        const Regex regex(pattern);
        QVERIFY(!regex.isValid());
        QVERIFY(!regex.errorText().isEmpty());
        QVERIFY(!regex.firstMatch("abc"));
        QVERIFY(regex.allMatches("abc").isEmpty());
        QVERIFY(!regex.matchesEntirely("abc"));
        QCOMPARE(regex.replaceAll("abc", "x"), QString("abc"));
    }

    void replaceAll_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("replacement");
        QTest::addColumn<QString>("expected");
        QTest::newRow("groups") << R"((\w+)@(\w+))"
                                << "anna@example, bo@test"
                                << "$2 for $1"
                                << "example for anna, test for bo";
        QTest::newRow("non-BMP kept") << "b" << QString::fromUtf8("😀b😀b") << "[$0]" << QString::fromUtf8("😀[b]😀[b]");
        QTest::newRow("no match") << "z"
                                  << "abc"
                                  << "$0$0"
                                  << "abc";
        QTest::newRow("escaped dollar") << R"(\d+)"
                                        << "cost 5"
                                        << R"(\$$0)"
                                        << "cost $5";
        QTest::newRow("missing group leaves subject") << "(a)"
                                                      << "abc"
                                                      << "$2"
                                                      << "abc";
    }

    void replaceAll()
    {
        QFETCH(QString, pattern);
        QFETCH(QString, subject);
        QFETCH(QString, replacement);
        QFETCH(QString, expected);
        QCOMPARE(Regex(pattern).replaceAll(subject, replacement), expected);
    }

    void matchesEntirely_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<bool>("expected");
        QTest::newRow("digits") << R"(\d+)"
                                << "123" << true;
        QTest::newRow("trailing letter") << R"(\d+)"
                                         << "123a" << false;
        QTest::newRow("leading letter") << R"(\d+)"
                                        << "a123" << false;
        QTest::newRow("empty subject") << R"(\d+)"
                                       << "" << false;
        QTest::newRow("empty allowed") << R"(\d*)"
                                       << "" << true;
        QTest::newRow("emoji") << "." << QString::fromUtf8("😀") << true;
    }

    void matchesEntirely()
    {
        QFETCH(QString, pattern);
        QFETCH(QString, subject);
        QFETCH(bool, expected);
        QCOMPARE(Regex(pattern).matchesEntirely(subject), expected);
    }

    void moveKeepsThePattern()
    {
        Regex source("(a)b");
        Regex moved(std::move(source));
        QVERIFY(moved.isValid());
        QCOMPARE(moved.replaceAll("xab", "$1"), QString("xa"));
        Regex assigned("[");
        assigned = std::move(moved);
        QVERIFY(assigned.isValid());
        QCOMPARE(assigned.firstMatch("ab")->start, 0);
    }

    void oneRegexOnManyThreads()
    {
        const Regex regex(R"((?<=!\[[^\]]{0,100}\]\()[^)]+(?=\)))");
        QStringList subjects;
        for (int i = 0; i < 200; ++i)
            subjects << QStringLiteral("![%1](u%1) text ![](v%1)").arg(i);
        const QList<QStringList> results = QtConcurrent::blockingMapped(subjects, [&](const QString &subject) {
            QStringList urls;
            for (const auto &m : regex.allMatches(subject))
                urls << m.text;
            return urls;
        });
        for (int i = 0; i < subjects.size(); ++i)
            QCOMPARE(results[i], (QStringList {QStringLiteral("u%1").arg(i), QStringLiteral("v%1").arg(i)}));
    }
};

QTEST_GUILESS_MAIN(RegexTest)
#include "tst_regex.moc"
