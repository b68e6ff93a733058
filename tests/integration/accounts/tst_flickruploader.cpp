// The Flickr uploader against the stand-in, which checks the upload's header
// signature (with the "description" field, without "photo") and the album
// request's URL signature with oauthlib: the link, the album step, the error
// analysis with the stored host after each case, and retries after a photo
// was stored without its link.

#include "FlickrStandIn.h"
#include "ImageFixtures.h"
#include "MemoryCredentials.h"
#include "UploadTestSupport.h"
#include "accounts/flickr/FlickrHelper.h"
#include "accounts/flickr/FlickrUploader.h"
#include "model/hosts/FlickrImageHost.h"
#include "model/hosts/S3ImageHost.h"
#include "model/settings/PreferenceManager.h"
#include "model/settings/ServiceSettings.h"
#include "platform/AppConfig.h"
#include "platform/Log.h"
#include "support/GA.h"

#include <QMutex>
#include <QtTest>

using namespace lumo;
using test::RecordingDelegate;

namespace {

const QString accessToken = QStringLiteral("72157000000000001-0123456789abcdef");
const QString accessSecret = QStringLiteral("fedcba9876543210");

std::shared_ptr<FlickrImageHost> authorisedHost()
{
    auto host = test::FlickrStandIn::makeHost();
    host->accessToken = accessToken;
    host->accessTokenSecret = accessSecret;
    host->userNSID = QStringLiteral("12345678@N00");
    host->username = QStringLiteral("Jane Doe");
    return host;
}

ImageHelperPtr makeItem(const QString &title = QStringLiteral("shot.png"), int side = 16)
{
    return test::imageItem(title, test::encodedImage(test::gradientPicture(side, side), "png"));
}

QString photoLink(const QString &id)
{
    return QStringLiteral("https://live.static.flickr.test/65535/%1_o.jpg").arg(id);
}

} // namespace

class FlickrUploaderTest : public QObject
{
    Q_OBJECT

    test::FlickrStandIn standIn;
    PreferenceManager &store = sharedPreferenceManager();
    QMutex eventsMutex;
    QList<GA::Event> events;

    QStringList failureInfo()
    {
        QMutexLocker lock(&eventsMutex);
        QStringList labels;
        for (const GA::Event &e : std::exchange(events, {}))
            if (e.event == QLatin1String("failed_info"))
                labels << e.label;
        return labels;
    }

    // The uploader of a host stored in the settings, as the factory makes it.
    std::shared_ptr<FlickrUploader> uploaderFor(const std::shared_ptr<FlickrImageHost> &host)
    {
        store.setImageHosts({host->clone()});
        auto uploader = std::make_shared<FlickrUploader>();
        uploader->setImageHost(host);
        return uploader;
    }

    std::shared_ptr<FlickrImageHost> storedHost()
    {
        const ImageHostList hosts = store.imageHosts();
        return hosts.isEmpty() ? nullptr : std::dynamic_pointer_cast<FlickrImageHost>(hosts.first());
    }

private Q_SLOTS:
    void initTestCase()
    {
        log::install();
        test::installMemoryCredentialStore();
        QVERIFY(standIn.start());
        GA::setTestSink([this](const GA::Event &e) {
            QMutexLocker lock(&eventsMutex);
            events << e;
        });
    }

    void init()
    {
        standIn.aim();
        AppConfig::set(settings::ProductPageUrlKey, QStringLiteral("https://lumo.example/"));
        standIn.control(
            {{"clear", true}, {"access_tokens", {{accessToken.toStdString(), accessSecret.toStdString()}}}});
        failureInfo();
        log::takeCapturedLines();
    }

    void cleanupTestCase()
    {
        GA::setTestSink({});
        HttpClient::setTestHooks({});
    }

    void uploadDeliversTheOriginalLink()
    {
        auto item = makeItem(QStringLiteral("my shot.png"), 64);
        auto delegate = test::uploadAndWait(*uploaderFor(authorisedHost()), item);
        QCOMPARE(delegate->errors, QList<ErrorValue> {});
        QCOMPARE(delegate->titles, QStringList {item->title()});
        const auto uploads = standIn.log("upload");
        QCOMPARE(uploads.size(), 1);
        QVERIFY(uploads[0]["verified"].get<bool>());
        QCOMPARE(uploads[0]["params"]["photo.filename"], item->title().toStdString());
        const auto sizes = standIn.log("getSizes");
        QCOMPARE(sizes.size(), 1);
        const QString photoId = QString::fromStdString(sizes[0]["params"]["photo_id"].get<std::string>());
        QCOMPARE(delegate->links, QStringList {photoLink(photoId)});
        QCOMPARE(sizes[0]["params"]["api_key"], "ck");
        const auto photo = standIn.photos()[photoId.toStdString()];
        QCOMPARE(photo["size"].get<qsizetype>(), item->imageData->size());
        QCOMPARE(QString::fromStdString(photo["description"].get<std::string>()),
                 FlickrHelper::defaultImageDescription());
        QVERIFY(standIn.log("addPhoto").isEmpty()); // no album selected
        QVERIFY(!delegate->offMainThread);
        QVERIFY(!delegate->progress.isEmpty());
        QVERIFY(failureInfo().isEmpty());
    }

    // Whatever the description holds, the signature that Flickr recomputes
    // from the posted field matches.
    void anyDescriptionIsSignedCorrectly()
    {
        AppConfig::set(settings::ProductPageUrlKey, QStringLiteral("https://x.test/p?a=(1)&b=!*'+$,;:@[]é"));
        auto delegate = test::uploadAndWait(*uploaderFor(authorisedHost()), makeItem());
        QCOMPARE(delegate->errors, QList<ErrorValue> {});
        QCOMPARE(delegate->links.size(), 1);
        QVERIFY(standIn.log("upload").value(0)["verified"].get<bool>());
    }

    void albumStep_data()
    {
        QTest::addColumn<QString>("album");
        QTest::addColumn<bool>("added");
        QTest::newRow("album exists") << "72157001" << true;
        QTest::newRow("album gone") << "999" << false;
    }

    // The album step runs beside the link request; its failure is only counted.
    void albumStep()
    {
        QFETCH(QString, album);
        QFETCH(bool, added);
        auto host = authorisedHost();
        host->selectedAlbumId = album;
        auto delegate = test::uploadAndWait(*uploaderFor(host), makeItem());
        QCOMPARE(delegate->errors, QList<ErrorValue> {});
        QCOMPARE(delegate->links.size(), 1);
        QVERIFY(QTest::qWaitFor([&] { return standIn.log("addPhoto").size() == 1; }, 30000));
        const auto request = standIn.log("addPhoto")[0];
        QVERIFY(request["verified"].get<bool>());
        QCOMPARE(request["params"]["photoset_id"], album.toStdString());
        QCOMPARE(request["params"]["format"], "json");
        const QString photoId = QString::fromStdString(request["params"]["photo_id"].get<std::string>());
        QCOMPARE(delegate->links.first(), photoLink(photoId));
        const auto albums = standIn.photos()[photoId.toStdString()]["albums"];
        QCOMPARE(albums.size(), added ? 1u : 0u);
        if (added) {
            QTest::qWait(100);
            QVERIFY(failureInfo().isEmpty());
        } else {
            QStringList labels;
            QVERIFY(QTest::qWaitFor([&] { return !(labels += failureInfo()).isEmpty(); }, 30000));
            QCOMPARE(labels, QStringList {FlickrUploader::albumFailedText});
            QVERIFY(log::takeCapturedLines().isEmpty());
        }
    }

    // The analysis of failed replies, and what becomes of the stored host.
    void errorAnalysis_data()
    {
        QTest::addColumn<QString>("step");
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QString>("token");
        QTest::addColumn<ErrorValue>("error");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("reset");
        const ErrorValue generic = UploadError::defaultUploadError();
        const ErrorValue invalid = UploadError::flickrInvalidToken();
        const ErrorValue noLink
            = makeUploadError(errorDomainPrefix(), 0, "The photo was uploaded, but its link could not be fetched.");
        const QString xml = R"(<?xml version="1.0" encoding="utf-8" ?>)"
                            "\n<rsp stat=\"fail\">\n\t<err code=\"%1\" msg=\"%2\" />\n</rsp>\n";
        QTest::newRow("unknown token") << "" << QString() << "bogus" << invalid << "98: Invalid auth token" << true;
        QTest::newRow("code 98") << "upload" << xml.arg(98).arg("Invalid auth token") << "" << invalid
                                 << "98: Invalid auth token" << true;
        QTest::newRow("code 99") << "upload" << xml.arg(99).arg("Insufficient permissions") << "" << generic
                                 << "99: Insufficient permissions" << false;
        QTest::newRow("signature_invalid") << "upload"
                                           << "oauth_problem=signature_invalid&debug_sbs=POST&x"
                                           << "" << generic << "signature_invalid" << false;
        QTest::newRow("token_rejected") << "upload"
                                        << "oauth_problem=token_rejected"
                                        << "" << invalid << "token_rejected" << true;
        QTest::newRow("token_expired") << "upload"
                                       << "oauth_problem=token_expired"
                                       << "" << invalid << "token_expired" << true;
        QTest::newRow("timestamp_refused") << "upload"
                                           << "oauth_problem=timestamp_refused&oauth_acceptable_timestamps=1-2"
                                           << "" << generic << "timestamp_refused" << false;
        QTest::newRow("nonce_used") << "upload"
                                    << "oauth_problem=nonce_used"
                                    << "" << generic << "nonce_used" << false;
        QTest::newRow("problem not at the start") << "upload"
                                                  << "error&oauth_problem=token_rejected"
                                                  << "" << generic << "error&oauth_problem=token_rejected" << false;
        QTest::newRow("empty reply") << "upload"
                                     << ""
                                     << "" << generic << "" << false;
        const QString page = "<html>" + QString(120, QLatin1Char('x')) + "</html>";
        QTest::newRow("other reply") << "upload" << page << "" << generic << page.left(100) << false;
        QTest::newRow("reply echoing credentials")
            << "upload"
            << "bad request: oauth_token=72157leak&oauth_token_secret=leak2"
            << "" << generic << "bad request: oauth_token=<hidden>&oauth_token_secret=<hidden>" << false;
        QTest::newRow("sizes code 98") << "getSizes"
                                       << R"(jsonFlickrApi({"stat":"fail","code":98,"message":"Invalid auth token"}))"
                                       << "" << invalid << "98: Invalid auth token" << true;
        QTest::newRow("sizes other error") << "getSizes"
                                           << R"(jsonFlickrApi({"stat":"fail","code":1,"message":"Photo not found"}))"
                                           << "" << noLink << "1: Photo not found" << false;
        const QString noOriginal = R"(jsonFlickrApi({"sizes":{"size":[{"label":"Square","source":"s"}]},"stat":"ok"}))";
        QTest::newRow("sizes without Original")
            << "getSizes" << noOriginal << "" << noLink << noOriginal.left(100) << false;
    }

    void errorAnalysis()
    {
        QFETCH(QString, step);
        QFETCH(QString, reply);
        QFETCH(QString, token);
        QFETCH(ErrorValue, error);
        QFETCH(QString, message);
        QFETCH(bool, reset);
        if (!step.isEmpty())
            standIn.control({{"reply", {{step.toStdString(), reply.toStdString()}}}});
        auto host = authorisedHost();
        host->selectedAlbumId = QStringLiteral("72157001");
        if (!token.isEmpty())
            host->accessToken = token;
        auto uploader = uploaderFor(host);
        auto delegate = test::uploadAndWait(*uploader, makeItem());
        QCOMPARE(delegate->errors, QList<ErrorValue> {error});
        QVERIFY(delegate->links.isEmpty());

        QString expected = message;
        if (step == QLatin1String("getSizes")) {
            const auto sizes = standIn.log("getSizes");
            expected
                = QStringLiteral("Photo %1 was stored, but its link could not be fetched: %2")
                      .arg(QString::fromStdString(sizes.value(0)["params"]["photo_id"].get<std::string>()), message);
        }
        QCOMPARE(failureInfo(), QStringList {expected});
        const QStringList lines = log::takeCapturedLines();
        QVERIFY2(lines.size() == 1 && lines.first().endsWith("Upload to flickr failed: " + expected),
                 qPrintable(lines.join('\n')));

        const auto stored = storedHost();
        QVERIFY(stored);
        QCOMPARE(stored->isTokenValid(), !reset);
        QCOMPARE(host->isTokenValid(), !reset);
        QCOMPARE(stored->selectedAlbumId.isEmpty(), reset);
        QCOMPARE(stored->username, reset ? QString() : QStringLiteral("Jane Doe"));
    }

    // A photo that was stored without its link is not stored again when the
    // same image is tried again: the retry fetches the stored photo's link.
    void retryAfterMissingLinkDoesNotDuplicate()
    {
        auto host = authorisedHost();
        auto uploader = uploaderFor(host);
        auto item = makeItem(QStringLiteral("once.png"), 40);
        standIn.control({{"fail_once", {"getSizes"}}});
        auto failed = test::uploadAndWait(*uploader, item);
        QCOMPARE(failed->errors.size(), 1);
        QCOMPARE(failed->errors.first().localizedDescription(),
                 QStringLiteral("The photo was uploaded, but its link could not be fetched."));
        QCOMPARE(standIn.photos().size(), 1u);

        // Another uploader of the same host (the factory rebuilds them) knows it too.
        auto retried = test::uploadAndWait(*uploaderFor(host), item);
        QCOMPARE(retried->errors, QList<ErrorValue> {});
        QCOMPARE(standIn.photos().size(), 1u);
        QCOMPARE(standIn.log("upload").size(), 1);
        const QString photoId = QString::fromStdString(standIn.photos().begin().key());
        QCOMPARE(retried->links, QStringList {photoLink(photoId)});

        // Once the link came, the same image uploads as a new photo again.
        auto again = test::uploadAndWait(*uploader, item);
        QCOMPARE(again->errors, QList<ErrorValue> {});
        QCOMPARE(standIn.photos().size(), 2u);
        QVERIFY(again->links != retried->links);
    }

    void failuresBeforeAnyRequest()
    {
        auto noBytes = std::make_shared<ImageHelper>();
        auto first = test::uploadAndWait(*uploaderFor(authorisedHost()), noBytes);
        QCOMPARE(first->errors, QList<ErrorValue> {UploadError::defaultUploadError()});
        QCOMPARE(failureInfo(), QStringList {FlickrUploader::imageDataNilText});

        auto wrongKind = std::make_shared<FlickrUploader>();
        wrongKind->setImageHost(std::make_shared<S3ImageHost>(QStringLiteral("S3")));
        auto second = test::uploadAndWait(*wrongKind, makeItem());
        QCOMPARE(second->errors, QList<ErrorValue> {UploadError::defaultUploadError()});
        QCOMPARE(failureInfo(), QStringList {FlickrUploader::notFlickrHostText});

        auto noHost = std::make_shared<FlickrUploader>();
        test::uploadAndWait(*noHost, makeItem());
        QCOMPARE(failureInfo(), QStringList {FlickrUploader::notFlickrHostText});
        QVERIFY(log::takeCapturedLines().last().endsWith("Upload to  failed: Not Flickr image host."));
        QVERIFY(standIn.log().isEmpty());
    }
};

QTEST_GUILESS_MAIN(FlickrUploaderTest)
#include "tst_flickruploader.moc"
