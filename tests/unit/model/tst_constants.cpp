#include "model/Constants.h"
#include "platform/AppConfig.h"
#include "support/Utilities.h"

#include <QHash>
#include <QSet>
#include <QtTest>

#include <unordered_map>

using namespace lumo;

namespace {

// Parses raw as the named enumeration; gives the case's underlying value and
// the raw value it converts back to, or -1 when refused.
QPair<int, QString> parse(const QString &kind, const QString &raw)
{
    auto result = [](auto value) -> QPair<int, QString> {
        if (!value)
            return {-1, QString()};
        return {int(*value), rawValue(*value)};
    };
    if (kind == "HttpMethod")
        return result(httpMethodFromRaw(raw));
    if (kind == "TabViewIdentifier")
        return result(tabViewIdentifierFromRaw(raw));
    if (kind == "FlickrState")
        return result(flickrStateFromRaw(raw));
    if (kind == "FlickrErrorCode")
        return result(flickrErrorCodeFromRaw(raw));
    if (kind == "FlickrOAuthProblem")
        return result(flickrOAuthProblemFromRaw(raw));
    if (kind == "AppServer")
        return result(appServerFromRaw(raw));
    qFatal("unknown enumeration %s", qPrintable(kind));
}

} // namespace

class ConstantsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void textRawValues_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("raw");
        QTest::addColumn<int>("expected"); // the case, -1 for none

        QTest::newRow("HEAD") << "HttpMethod"
                              << "HEAD" << int(HttpMethod::Head);
        QTest::newRow("PUT") << "HttpMethod"
                             << "PUT" << int(HttpMethod::Put);
        QTest::newRow("GET") << "HttpMethod"
                             << "GET" << int(HttpMethod::Get);
        QTest::newRow("POST") << "HttpMethod"
                              << "POST" << int(HttpMethod::Post);
        QTest::newRow("head refused") << "HttpMethod"
                                      << "head" << -1;
        QTest::newRow("empty method refused") << "HttpMethod"
                                              << "" << -1;
        QTest::newRow("General") << "TabViewIdentifier"
                                 << "General" << int(TabViewIdentifier::General);
        QTest::newRow("ImageHost") << "TabViewIdentifier"
                                   << "ImageHost" << int(TabViewIdentifier::ImageHost);
        QTest::newRow("imagehost refused") << "TabViewIdentifier"
                                           << "imagehost" << -1;
        QTest::newRow("ok") << "FlickrState"
                            << "ok" << int(FlickrState::OK);
        QTest::newRow("fail") << "FlickrState"
                              << "fail" << int(FlickrState::Failed);
        QTest::newRow("failed refused") << "FlickrState"
                                        << "failed" << -1;
        QTest::newRow("98") << "FlickrErrorCode"
                            << "98" << int(FlickrErrorCode::InvalidAuthToken);
        QTest::newRow("99 refused") << "FlickrErrorCode"
                                    << "99" << -1;
        QTest::newRow("signature_invalid") << "FlickrOAuthProblem"
                                           << "signature_invalid" << int(FlickrOAuthProblem::SignatureInvalid);
        QTest::newRow("token_rejected") << "FlickrOAuthProblem"
                                        << "token_rejected" << int(FlickrOAuthProblem::TokenRejected);
        QTest::newRow("imgur") << "AppServer"
                               << "imgur" << int(AppServer::imgur);
        QTest::newRow("flickr") << "AppServer"
                                << "flickr" << int(AppServer::flickr);
        QTest::newRow("Flickr refused") << "AppServer"
                                        << "Flickr" << -1;
    }

    void textRawValues()
    {
        QFETCH(QString, kind);
        QFETCH(QString, raw);
        QFETCH(int, expected);
        const auto [value, back] = parse(kind, raw);
        QCOMPARE(value, expected);
        if (expected >= 0)
            QCOMPARE(back, raw);
    }

    void integerRawValues()
    {
        QCOMPARE(imageHostAdvancedResultFromRaw(0), ImageHostAdvancedResult::ok);
        QCOMPARE(imageHostAdvancedResultFromRaw(1), ImageHostAdvancedResult::cancel);
        QCOMPARE(imageHostAdvancedResultFromRaw(2), std::nullopt);
        QCOMPARE(imageHostAdvancedResultFromRaw(-1), std::nullopt);
        QCOMPARE(rawValue(ImageHostAdvancedResult::ok), 0);
        QCOMPARE(rawValue(ImageHostAdvancedResult::cancel), 1);
    }

    void enumerationsServeAsHashKeys()
    {
        QHash<HttpMethod, QString> methods;
        for (auto m : {HttpMethod::Head, HttpMethod::Put, HttpMethod::Get, HttpMethod::Post})
            methods.insert(m, rawValue(m));
        QCOMPARE(methods.size(), 4);
        QCOMPARE(methods.value(HttpMethod::Put), QStringLiteral("PUT"));

        std::unordered_map<StatusIconStyle, int> styles {{StatusIconStyle::normal, 1},
                                                         {StatusIconStyle::uPloadFailed, 2}};
        QCOMPARE(styles.at(StatusIconStyle::uPloadFailed), 2);
        QSet<AuthViewState> states {AuthViewState::notAuthorized, AuthViewState::authorized, AuthViewState::authorized};
        QCOMPARE(states.size(), 2);
    }

    void randomStringUsesTheWholeAlphabet_data()
    {
        QTest::addColumn<qsizetype>("length");
        QTest::newRow("empty") << qsizetype(0);
        QTest::newRow("negative") << qsizetype(-3);
        QTest::newRow("five") << qsizetype(5);
        QTest::newRow("many") << qsizetype(36 * 300);
    }

    void randomStringUsesTheWholeAlphabet()
    {
        QFETCH(qsizetype, length);
        const QString text = randomString(length);
        QCOMPARE(text.size(), std::max<qsizetype>(length, 0));
        static const QString alphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
        QSet<QChar> seen;
        for (QChar c : text) {
            QVERIFY2(alphabet.contains(c), qPrintable(text));
            seen.insert(c);
        }
        if (length >= 36 * 300) // every character is all but certain to appear
            QCOMPARE(seen.size(), 36);
    }

    void md5StringMatchesRfc1321_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("digest");
        QTest::newRow("empty") << ""
                               << "d41d8cd98f00b204e9800998ecf8427e";
        QTest::newRow("a") << "a"
                           << "0cc175b9c0f1b6a831c399e269772661";
        QTest::newRow("abc") << "abc"
                             << "900150983cd24fb0d6963f7d28e17f72";
        QTest::newRow("message digest") << "message digest"
                                        << "f96b697d7cb7938d525a2f31aaf161d0";
        QTest::newRow("alphabet") << "abcdefghijklmnopqrstuvwxyz"
                                  << "c3fcd3d76192e4007dfb496cca67e13b";
        QTest::newRow("alphanumeric") << "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
                                      << "d174ab98d277d9f5a5611c2c9f419d9f";
        QTest::newRow("digits") << "12345678901234567890123456789012345678901234567890123456789012345678901234567890"
                                << "57edf4a22be3c955ac49da2e2107b67a";
        // Non-ASCII text is digested as UTF-8: "é" is C3 A9.
        QTest::newRow("utf-8") << QString::fromUtf8("\xc3\xa9") << "66ddcd97cfdeabb2f6fb8a999b4bc76f";
    }

    void md5StringMatchesRfc1321()
    {
        QFETCH(QString, text);
        QFETCH(QString, digest);
        QCOMPARE(md5String(text), digest);
    }

    void fileNameOfPath_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("name");
        QTest::newRow("file") << "/home/user/pic.jpg"
                              << "pic.jpg";
        QTest::newRow("trailing slash") << "/home/user/Pictures/"
                                        << "Pictures";
        QTest::newRow("trailing slashes") << "/home/user/Pictures//"
                                          << "Pictures";
        QTest::newRow("relative") << "sub/pic.png"
                                  << "pic.png";
        QTest::newRow("bare name") << "pic.png"
                                   << "pic.png";
        QTest::newRow("spaces and accents")
            << QString::fromUtf8("/tmp/a b/\xc3\xa9t\xc3\xa9 1.png") << QString::fromUtf8("\xc3\xa9t\xc3\xa9 1.png");
        QTest::newRow("root") << "/"
                              << "/";
        QTest::newRow("empty") << ""
                               << "";
    }

    void fileNameOfPath()
    {
        QFETCH(QString, path);
        QFETCH(QString, name);
        QCOMPARE(lumo::fileNameOfPath(path), name);
    }

    void notificationNamesShareTheBundlePrefix()
    {
        const QString prefix = AppConfig::bundleIdentifier() + ".";
        QVERIFY(AppConfig::bundleIdentifier().size() > 0);
        QCOMPARE(bundleIdentifierString(), AppConfig::bundleIdentifier());
        QCOMPARE(NotificationImageHostsChanged(), prefix + "NotificationImageHostsChanged");
        QCOMPARE(NotificationSelectedImageHostChanged(), prefix + "NotificationSelectedImageHostChanged");
        QCOMPARE(NotificationUploadImageFiles(), prefix + "NotificationUploadImageFiles");
    }

    void feedbackPageCarriesLanguageAppVersionAndSystem()
    {
        const QString base = AppConfig::value(AppConfig::FeedbackPageKey);
        QVERIFY(base.endsWith("/html/feedback.html"));
        const QString url = feedbackPageURL();
        QVERIFY2(url.startsWith(base + "?lang="), qPrintable(url));
        const QString query = url.mid(base.size() + 1);
        const QStringList fields = query.split('&');
        QCOMPARE(fields.size(), 4);
        QCOMPARE(fields[0], "lang=" + QLocale::system().uiLanguages().value(0));
        QCOMPARE(fields[1], QStringLiteral("app=Lumo"));
        QCOMPARE(fields[2], "version=" + QStringLiteral(LUMO_VERSION));
        QCOMPARE(fields[3], "os=" + Utilities::getOSXVersion());
        QVERIFY(!Utilities::getOSXVersion().isEmpty());
        QCOMPARE(feedbackEmailAddress(), AppConfig::value(AppConfig::FeedbackEmailKey));
    }
};

QTEST_GUILESS_MAIN(ConstantsTest)
#include "tst_constants.moc"
