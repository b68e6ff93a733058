#include "app/URLSchemeRoute.h"

#include <QTest>

using namespace lumo;

Q_DECLARE_METATYPE(URLSchemeRoute::Action)

// Links of the program's scheme as browsers and client programs hand them over.
class TestURLSchemeRoute : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void route_data()
    {
        using A = URLSchemeRoute::Action;
        QTest::addColumn<QString>("link");
        QTest::addColumn<A>("action");
        QTest::addColumn<QString>("filePath");
        QTest::addColumn<QString>("callback");

        QTest::newRow("upload") << "lumo://x/upload?filePath=%2Ftmp%2Fa.png&callback=client%3A%2F%2Fdone" << A::Upload
                                << "/tmp/a.png"
                                << "client://done";
        QTest::newRow("upload, empty authority")
            << "lumo:///upload?filePath=%2Ftmp%2Fa.png&callback=c%3A%2F%2Fd" << A::Upload << "/tmp/a.png"
            << "c://d";
        QTest::newRow("upload, values keep + and UTF-8")
            << "lumo://x/upload?filePath=%2Ftmp%2Fa+%E5%9B%BE.png&callback=c%3A%2F%2Fd" << A::Upload
            << QString::fromUtf8("/tmp/a+\u56fe.png") << "c://d";
        QTest::newRow("upload without callback") << "lumo://x/upload?filePath=%2Ftmp%2Fa.png" << A::None << ""
                                                 << "";
        QTest::newRow("upload without query") << "lumo://x/upload" << A::None << ""
                                              << "";
        QTest::newRow("upload route wins over flickr")
            << "lumo://flickr/upload?filePath=a&callback=b" << A::Upload << "a"
            << "b";
        QTest::newRow("other path") << "lumo://x/Upload?filePath=a&callback=b" << A::None << ""
                                    << "";
        QTest::newRow("flickr") << "lumo://flickr?oauth_token=t&oauth_verifier=v" << A::FlickrAuthorization << ""
                                << "";
        QTest::newRow("imgur") << "lumo://imgur?code=c" << A::ImgurAuthorization << ""
                               << "";
        QTest::newRow("imgur with fragment") << "lumo://imgur#access_token=t" << A::ImgurAuthorization << ""
                                             << "";
        QTest::newRow("mixed-case host") << "lumo://Flickr?x=1" << A::None << ""
                                         << "";
        QTest::newRow("mixed-case imgur") << "lumo://IMGUR?code=c" << A::None << ""
                                          << "";
        QTest::newRow("unknown host") << "lumo://other" << A::None << ""
                                      << "";
        QTest::newRow("no authority") << "lumo:/upload?filePath=a&callback=b" << A::None << ""
                                      << "";
        QTest::newRow("no authority, flickr") << "lumo:flickr?oauth_token=t" << A::None << ""
                                              << "";
        QTest::newRow("empty") << "" << A::None << ""
                               << "";
        QTest::newRow("not a URL") << "lumo://x y/upload?filePath=a&callback=b" << A::None << ""
                                   << "";
    }
    void route()
    {
        QFETCH(QString, link);
        QFETCH(URLSchemeRoute::Action, action);
        QFETCH(QString, filePath);
        QFETCH(QString, callback);
        const URLSchemeRoute route = URLSchemeRoute::of(link);
        QCOMPARE(route.action, action);
        QCOMPARE(route.filePath, filePath);
        QCOMPARE(route.callback, callback);
    }

    void hostAsWritten_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("present");
        QTest::newRow("plain") << "lumo://Flickr/x"
                               << "Flickr" << true;
        QTest::newRow("user and port") << "lumo://u:p@Imgur:80/x"
                                       << "Imgur" << true;
        QTest::newRow("IPv6") << "lumo://[::1]:80/x"
                              << "[::1]" << true;
        QTest::newRow("empty") << "lumo:///x"
                               << "" << true;
        QTest::newRow("none") << "lumo:/x"
                              << "" << false;
    }
    void hostAsWritten()
    {
        QFETCH(QString, link);
        QFETCH(QString, host);
        QFETCH(bool, present);
        const std::optional<QString> written = URLSchemeRoute::hostAsWritten(link);
        QCOMPARE(written.has_value(), present);
        QCOMPARE(written.value_or(QString()), host);
    }
};

QTEST_GUILESS_MAIN(TestURLSchemeRoute)
#include "tst_urlschemeroute.moc"
