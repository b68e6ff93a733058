#include "RawArchiveRecord.h"
#include "platform/MainQueue.h"
#include "support/SizeArchiver.h"
#include "support/StringExtensions.h"
#include "support/Utilities.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtConcurrent>
#include <QtTest>

using namespace lumo;

class SupportTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void encodeForURL_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("encoded");
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("unreserved stay") << "AZaz09-._~"
                                         << "AZaz09-._~";
        QTest::newRow("slash stays") << "dir/sub/pic.jpg"
                                     << "dir/sub/pic.jpg";
        QTest::newRow("space") << "my pic.jpg"
                               << "my%20pic.jpg";
        QTest::newRow("reserved and percent") << "!*'();:@&=+$,?#[]%"
                                              << "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%3F%23%5B%5D%25";
        QTest::newRow("other ascii") << "\"<>\\^`{|}"
                                     << "%22%3C%3E%5C%5E%60%7B%7C%7D";
        QTest::newRow("utf-8, upper-case hex") << QString::fromUtf8("\xc3\xa9\xe4\xb8\xad") << "%C3%A9%E4%B8%AD";
        QTest::newRow("outside the BMP") << QString::fromUtf8("\xf0\x9f\x98\x80") << "%F0%9F%98%80";
        QTest::newRow("control") << "a\nb"
                                 << "a%0Ab";
    }

    void encodeForURL()
    {
        QFETCH(QString, text);
        QFETCH(QString, encoded);
        QCOMPARE(lumo::encodeForURL(text), encoded);
    }

    void encode_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("characters");
        QTest::addColumn<QString>("encoded");
        QTest::newRow("slash only") << "a/b c"
                                    << "/"
                                    << "a%2Fb c";
        QTest::newRow("several") << "a+b=c&d"
                                 << "+="
                                 << "a%2Bb%3Dc&d";
        QTest::newRow("percent") << "100%"
                                 << "%"
                                 << "100%25";
        QTest::newRow("nothing given") << "a/b"
                                       << ""
                                       << "a/b";
        QTest::newRow("non-ascii character")
            << QString::fromUtf8("a\xc3\xa9") << QString::fromUtf8("\xc3\xa9") << "a%C3%A9";
        QTest::newRow("after encodeForURL") << lumo::encodeForURL("a b/c") << "/"
                                            << "a%20b%2Fc";
    }

    void encode()
    {
        QFETCH(QString, text);
        QFETCH(QString, characters);
        QFETCH(QString, encoded);
        QCOMPARE(lumo::encode(text, characters), encoded);
    }

    void trimAndSuffix()
    {
        QCOMPARE(trim(" \t a  b \r\n"), QStringLiteral("a  b"));
        QCOMPARE(trim("   "), QString());
        QCOMPARE(trim(""), QString());

        QCOMPARE(withSuffix("", "/"), QString());
        QCOMPARE(withSuffix("prefix", "/"), QStringLiteral("prefix/"));
        QCOMPARE(withSuffix("prefix/", "/"), QStringLiteral("prefix/"));
        QCOMPARE(withSuffix("a//", "/"), QStringLiteral("a//"));
        QCOMPARE(withSuffix("name", ""), QStringLiteral("name"));
        QCOMPARE(withSuffix("ab", "ab"), QStringLiteral("ab"));
    }

    void base64_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("encoded");
        // RFC 4648 section 10
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("f") << "f"
                           << "Zg==";
        QTest::newRow("fo") << "fo"
                            << "Zm8=";
        QTest::newRow("foo") << "foo"
                             << "Zm9v";
        QTest::newRow("foobar") << "foobar"
                                << "Zm9vYmFy";
        QTest::newRow("utf-8") << QString::fromUtf8("\xc3\xa9") << "w6k=";
        QTest::newRow("no line breaks") << QString(120, 'x') << QString::fromLatin1(QByteArray(120, 'x').toBase64());
        QTest::newRow("plus and slash") << QString::fromUtf8("\xef\xbf\xbe?") << "77++Pw==";
    }

    void base64()
    {
        QFETCH(QString, text);
        QFETCH(QString, encoded);
        QCOMPARE(lumo::base64(text), encoded);
        QVERIFY(!encoded.contains('\n'));
    }

    void urlSafeBase64()
    {
        QCOMPARE(lumo::urlSafeBase64("77++Pw=="), QStringLiteral("77--Pw=="));
        QCOMPARE(lumo::urlSafeBase64("a/b+c/=="), QStringLiteral("a_b-c_=="));
        QCOMPARE(lumo::urlSafeBase64("Zm9vYmFy"), QStringLiteral("Zm9vYmFy"));
    }

    void findByRegularExpression_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("match"); // null: none
        const QString markdown = R"((?<=^!\[\S{0,200}\]\().+(?=\)$))";
        QTest::newRow("markdown link") << "![pic](https://a.example/p.png)" << markdown << "https://a.example/p.png";
        QTest::newRow("markdown needs the start") << "x![](https://a.example/p.png)" << markdown << QString();
        QTest::newRow("markdown alt text with space") << "![a b](u)" << markdown << QString();
        const QString region = R"((?<=<(Region)>).*(?=<\/\1>))";
        QTest::newRow("back-reference") << "<Error><Region>eu-west-1</Region></Error>" << region << "eu-west-1";
        QTest::newRow("back-reference needs the same tag") << "<Region>eu</Other>" << region << QString();
        const QString oss = R"((?<=^https://).+(?=\.oss-\S{5,25}\.aliyuncs.com$))";
        QTest::newRow("variable look-behind context")
            << "https://bucket.oss-cn-hangzhou.aliyuncs.com" << oss << "bucket";
        QTest::newRow("no match") << "http://bucket.oss-cn-hangzhou.aliyuncs.com" << oss << QString();
        QTest::newRow("empty match is a match") << "abc"
                                                << "(?<=a)(?=b)"
                                                << "";
        QTest::newRow("invalid pattern") << "abc"
                                         << "(" << QString();
    }

    void findByRegularExpression()
    {
        QFETCH(QString, text);
        QFETCH(QString, pattern);
        QFETCH(QString, match);
        if (QTest::currentDataTag() == QByteArray("invalid pattern"))
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("does not compile"));
        const auto found = lumo::findByRegularExpression(text, pattern);
        QCOMPARE(found.has_value(), !match.isNull());
        if (found)
            QCOMPARE(*found, match);
    }

    void getFileSize()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString file = dir.filePath("pic.jpg");
        {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(1234, 'x'));
        }
        const QString empty = dir.filePath("empty");
        QFile(empty).open(QIODevice::WriteOnly);
        const QString link = dir.filePath("link");
        QVERIFY(QFile::link(file, link));

        QCOMPARE(Utilities::getFileSize(file), quint64(1234));
        QCOMPARE(Utilities::getFileSize(empty), quint64(0));
        QCOMPARE(Utilities::getFileSize(link), quint64(1234));
        QCOMPARE(Utilities::getFileSize(dir.filePath("missing")), std::nullopt);
        QCOMPARE(Utilities::getFileSize(dir.path()), std::nullopt);
        QCOMPARE(Utilities::getFileSize(QString()), std::nullopt);
        QCOMPARE(Utilities::getFileSize(std::nullopt), std::nullopt);
    }

    void delayRunsOnceOnTheMainThreadNotBefore()
    {
        int runs = 0;
        bool onMain = false;
        QElapsedTimer clock;
        qint64 ranAfter = -1;
        clock.start();
        // Asked from a worker thread, as uploaders do from HTTP completions.
        QtConcurrent::run([&] {
            Utilities::delay(0.15, [&] {
                ++runs;
                onMain = isMainThread();
                ranAfter = clock.elapsed();
            });
        }).waitForFinished();
        QCOMPARE(runs, 0);
        QTRY_COMPARE(runs, 1);
        QVERIFY(onMain);
        QVERIFY2(ranAfter >= 150, qPrintable(QString::number(ranAfter)));

        // A later delay running shows that the first one did not run again.
        bool later = false;
        Utilities::delay(0.05, [&] { later = true; });
        QTRY_VERIFY(later);
        QCOMPARE(runs, 1);
    }

    void zeroOrNegativeDelayRunsOnALaterTurn()
    {
        QList<int> order;
        Utilities::delay(0, [&] { order << 1; });
        Utilities::delay(-5, [&] { order << 2; });
        Utilities::delay(qQNaN(), [&] { order << 3; });
        QVERIFY(order.isEmpty());
        QTRY_COMPARE(order, (QList<int> {1, 2, 3}));
    }

    void sizeArchiverRoundTripsUnderItsFrameworkName()
    {
        const auto data = KeyedArchiver::archivedData(archiveValue(std::make_shared<SizeArchiver>(640.5, 480)));
        QVERIFY(data);
        QVERIFY(data->contains("Velmorant.SizeArchiver"));
        QVERIFY(!data->contains("Lumo.SizeArchiver"));
        const auto size = KeyedUnarchiver::unarchiveObject<SizeArchiver>(*data);
        QVERIFY(size);
        QCOMPARE(size->size(), QSizeF(640.5, 480));
    }

    void sizeArchiverRefusesAnArchiveWithoutBothNumbers()
    {
        // Written under SizeArchiver's name but without the height, as a damaged or foreign archive would be.
        const QByteArray data = test::RawArchiveRecord::archive(QStringLiteral("SizeArchiver"), {{"width", 3.0}});
        QVERIFY(data.contains("Velmorant.SizeArchiver"));
        QVERIFY(!KeyedUnarchiver::unarchiveObject<SizeArchiver>(data));
    }

    // Last: the mapping holds for all archiving in the process, as the settings store sets it.
    void sizeDictionaryUnderTheStoresMappedName()
    {
        KeyedArchiver::setClassName(QStringLiteral("Lumo.SizeArchiver"), QStringLiteral("SizeArchiver"));
        KeyedUnarchiver::setClass(QStringLiteral("SizeArchiver"), QStringLiteral("Lumo.SizeArchiver"));
        const QVariantMap sizes {{"General", archiveValue(std::make_shared<SizeArchiver>(500, 300))},
                                 {"ImageHost", archiveValue(std::make_shared<SizeArchiver>(QSizeF(700, 420.25)))}};
        const auto data = KeyedArchiver::archivedData(sizes);
        QVERIFY(data);
        QVERIFY(data->contains("Lumo.SizeArchiver"));
        QVERIFY(!data->contains("Velmorant.SizeArchiver"));
        const auto back = KeyedUnarchiver::unarchive(*data);
        QVERIFY(back);
        const QVariantMap map = back->toMap();
        QCOMPARE(map.keys(), sizes.keys());
        QCOMPARE(archivableCast<SizeArchiver>(map["General"])->size(), QSizeF(500, 300));
        QCOMPARE(archivableCast<SizeArchiver>(map["ImageHost"])->size(), QSizeF(700, 420.25));
    }
};

QTEST_GUILESS_MAIN(SupportTest)
#include "tst_support.moc"
