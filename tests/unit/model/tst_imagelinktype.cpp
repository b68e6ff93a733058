#include "model/items/ImageLinkType.h"

#include <QtTest>

using namespace lumo;

using OptText = std::optional<QString>;
Q_DECLARE_METATYPE(OptText)

namespace {
const OptText none = std::nullopt;
}

class ImageLinkTypeTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void formatHttpLink_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("force");
        QTest::addColumn<QString>("result");
        QTest::newRow("only spaces stay untrimmed") << "   " << true << "   ";
        QTest::newRow("no scheme") << "  a.com/p.png \n" << true << "http://a.com/p.png";
        QTest::newRow("scheme-relative, not forced") << " //a.com/p " << false << "//a.com/p";
        QTest::newRow("scheme-relative, forced") << " //a.com/p " << true << "http://a.com/p";
        QTest::newRow("HTTPS capitals") << " HTTPS://A.com/p " << true << "HTTPS://A.com/p";
        QTest::newRow("http") << "http://a.com" << false << "http://a.com";
        QTest::newRow("other scheme") << "ftp://a.com" << true << "http://ftp://a.com";
        QTest::newRow("http: without slashes") << "http:a.com" << true << "http://http:a.com";
    }
    void formatHttpLink()
    {
        QFETCH(QString, link);
        QFETCH(bool, force);
        QFETCH(QString, result);
        QCOMPARE(ImageLinkType::formatHttpLink(link, force), result);
    }

    void httpsAndLinkTests()
    {
        QCOMPARE(ImageLinkType::replaceHttpWithHttps("HTTPS://A.com"), QStringLiteral("HTTPS://A.com"));
        QCOMPARE(ImageLinkType::replaceHttpWithHttps("HTTP://A.com/x"), QStringLiteral("https://A.com/x"));
        QCOMPARE(ImageLinkType::replaceHttpWithHttps("//a.com"), QStringLiteral("//a.com"));
        QVERIFY(ImageLinkType::isHttpLink(QStringLiteral("//a")));
        QVERIFY(ImageLinkType::isHttpLink(QStringLiteral("HTTP://a")));
        QVERIFY(!ImageLinkType::isHttpLink(QStringLiteral("a.com")));
        QVERIFY(!ImageLinkType::isHttpLink(QString()));
        QVERIFY(!ImageLinkType::isHttpLink(none));
        QCOMPARE(ImageLinkType::convertHttpToMarkdown(QString()), none);
        QCOMPARE(ImageLinkType::convertHttpToMarkdown(QStringLiteral("a.com/x")), none);
        QCOMPARE(ImageLinkType::convertHttpToMarkdown(QStringLiteral("https://a/x.png")),
                 OptText("![](https://a/x.png)"));
    }

    // The pattern runs on the real ICU engine: its look-behind is of variable length.
    void markdownPattern_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<OptText>("link");
        QTest::newRow("empty alt") << "![](https://a/x.png)" << OptText("https://a/x.png");
        QTest::newRow("alt text") << "![pic_1](http://a/x.png)" << OptText("http://a/x.png");
        QTest::newRow("200 alt characters") << "![" + QString(200, 'a') + "](//a/x)" << OptText("//a/x");
        QTest::newRow("201 alt characters") << "![" + QString(201, 'a') + "](//a/x)" << none;
        QTest::newRow("space in alt") << "![a b](http://a/x.png)" << none;
        QTest::newRow("text after )") << "![](http://a/x.png) more" << none;
        QTest::newRow("text before") << "see ![](http://a/x.png)" << none;
        QTest::newRow("empty link") << "![]()" << none;
        QTest::newRow("plain url") << "http://a/x.png" << none;
    }
    void markdownPattern()
    {
        QFETCH(QString, text);
        QFETCH(OptText, link);
        QCOMPARE(ImageLinkType::extractHttpFromMarkdown(text), link);
        QCOMPARE(ImageLinkType::isMarkdownLink(text), link.has_value());
    }

    void convertOneLink_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("type");
        QTest::addColumn<OptText>("result");
        QTest::newRow("markdown to normal") << "![](http://a/x)"
                                            << "Normal" << OptText("http://a/x");
        QTest::newRow("normal to normal") << "http://a/x"
                                          << "Normal" << OptText("http://a/x");
        QTest::newRow("text to normal") << "hello"
                                        << "Normal" << none;
        QTest::newRow("markdown to markdown") << "![x](http://a/x)"
                                              << "Markdown" << OptText("![x](http://a/x)");
        QTest::newRow("normal to markdown") << "http://a/x"
                                            << "Markdown" << OptText("![](http://a/x)");
        QTest::newRow("text to markdown") << "hello"
                                          << "Markdown" << none;
        QTest::newRow("other type") << "http://a/x"
                                    << "HTML" << none;
    }
    void convertOneLink()
    {
        QFETCH(QString, link);
        QFETCH(QString, type);
        QFETCH(OptText, result);
        QCOMPARE(ImageLinkType::convertImageLink(link, ImageLinkType(QString(), type)), result);
    }

    void convertSeveralLinks()
    {
        const auto &markdown = *ImageLinkType::imageLinkTypeMarkdown();
        QCOMPARE(
            ImageLinkType::convertImageLinks(QStringLiteral("http://a/1\nnot a link\n\n![](http://a/2)"), markdown),
            OptText("![](http://a/1)\n![](http://a/2)"));
        QCOMPARE(ImageLinkType::convertImageLinks(QStringLiteral("one\ntwo\n"), markdown), none);
        QCOMPARE(ImageLinkType::convertImageLinks(none, markdown), none);
        QCOMPARE(ImageLinkType::convertImageLinks(QString(), markdown), none);
    }

    void equalityIgnoresTitle()
    {
        QVERIFY(ImageLinkType(QStringLiteral("Normale"), QStringLiteral("Normal"))
                    .equal(*ImageLinkType::imageLinkTypeNormal()));
        QVERIFY(!ImageLinkType::imageLinkTypeNormal()->equal(*ImageLinkType::imageLinkTypeMarkdown()));
        QCOMPARE(ImageLinkType::imageLinkTypeMarkdown().get(), ImageLinkType::imageLinkTypeMarkdown().get());
    }

    void archiveRoundTrip()
    {
        const auto data = KeyedArchiver::archivedData(archiveValue(ImageLinkType::imageLinkTypeMarkdown()));
        QVERIFY(data);
        const auto restored = KeyedUnarchiver::unarchiveObject<ImageLinkType>(*data);
        QVERIFY(restored);
        QCOMPARE(restored->type, QStringLiteral("Markdown"));
        QCOMPARE(restored->title, ImageLinkType::imageLinkTypeMarkdown()->title);
        QVERIFY(restored->equal(*ImageLinkType::imageLinkTypeMarkdown()));
    }
};

QTEST_GUILESS_MAIN(ImageLinkTypeTest)
#include "tst_imagelinktype.moc"
