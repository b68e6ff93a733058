#include "RawArchiveRecord.h"
#include "clientkit/Lumo.h"
#include "clientkit/LumoImage.h"
#include "clientkit/LumoUploadResult.h"

#include <QtTest>

using namespace lumo;

namespace {

std::atomic<int> probesBuilt {0};

// A registered class whose building shows, as a host record's would (its
// factory reads the keyring).
class ProbeRecord : public Archivable
{
public:
    QString archiveClassName() const override { return QStringLiteral("ProbeRecord"); }
    void encode(KeyedArchiver &) const override { }
    static ArchivablePtr decode(KeyedUnarchiver &)
    {
        ++probesBuilt;
        return std::make_shared<ProbeRecord>();
    }
};

} // namespace

LUMO_REGISTER_ARCHIVABLE(ProbeRecord, QStringList {}, &ProbeRecord::decode)

class ClientKitTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void requestRoundTripsUnderItsSharedClassName()
    {
        LumoImage request;
        QVERIFY(!request.identifier.isEmpty());
        QVERIFY(LumoImage().identifier != request.identifier);
        request.imageHostId = "host-1";
        request.fileURLString = "file:///tmp/a%20b.png";
        request.imageData = QByteArray("\x89PNG\r\n\x1a\n", 8);

        const auto data = request.archivedData();
        QVERIFY(data);
        QVERIFY(data->contains("LumoUploader.LumoImage"));
        const auto back = LumoImage::fromArchive(*data);
        QVERIFY(back);
        QCOMPARE(back->identifier, request.identifier);
        QCOMPARE(back->imageHostId, request.imageHostId);
        QCOMPARE(back->fileURLString, request.fileURLString);
        QCOMPARE(back->imageData, request.imageData);

        LumoImage bare;
        const auto bareBack = LumoImage::fromArchive(*bare.archivedData());
        QVERIFY(bareBack);
        QVERIFY(!bareBack->imageHostId && !bareBack->fileURLString && !bareBack->imageData);
    }

    void resultRoundTripsWithLinkOrError_data()
    {
        QTest::addColumn<std::optional<QString>>("url");
        QTest::addColumn<std::optional<LumoUploadError>>("error");
        QTest::newRow("link") << std::optional<QString>("https://cdn.example/a.png")
                              << std::optional<LumoUploadError>();
        QTest::newRow("not found") << std::optional<QString>() << std::optional(LumoUploadError::ImageHostNotFound);
        QTest::newRow("invalid host") << std::optional<QString>() << std::optional(LumoUploadError::InvalidImageHost);
        QTest::newRow("failed") << std::optional<QString>() << std::optional(LumoUploadError::FailedToUpload);
    }

    void resultRoundTripsWithLinkOrError()
    {
        QFETCH(std::optional<QString>, url);
        QFETCH(std::optional<LumoUploadError>, error);
        LumoUploadResult result(url, error);
        result.identifier = "req-9";
        const auto data = result.archivedData();
        QVERIFY(data && data->contains("LumoUploader.LumoUploadResult"));
        const auto back = LumoUploadResult::fromArchive(*data);
        QVERIFY(back);
        QCOMPARE(back->identifier, QString("req-9"));
        QCOMPARE(back->url, url);
        QCOMPARE(back->error, error);
    }

    void errorsAreDistinctSharedValues()
    {
        QVERIFY(LumoUploadError::ImageHostNotFound != LumoUploadError::InvalidImageHost);
        QCOMPARE(LumoUploadError::fromCode(LumoUploadError::FailedToUpload.code()), LumoUploadError::FailedToUpload);
        QVERIFY(!LumoUploadError::fromCode(99));
        QCOMPARE(LumoUploadError::InvalidImageHost.localizedDescription(), QString("Invalid image host."));
        QVERIFY(Lumo::shared().version() >= 1);
    }

    void malformedRequestsAreRefused_data()
    {
        QTest::addColumn<QByteArray>("data");
        LumoImage request;
        request.imageData = QByteArray(1000, 'x');
        const QByteArray good = *request.archivedData();
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("truncated") << good.left(good.size() / 2);
        QTest::newRow("noise") << QByteArray("bplist00\xff\xff\xff\xff", 12);
        // A value of the wrong kind under one key.
        const QString name = QStringLiteral("LumoImage");
        QTest::newRow("wrong kind of identifier") << test::RawArchiveRecord::archive(name, {{"identifier", qint64(7)}});
        QTest::newRow("wrong kind of imageData")
            << test::RawArchiveRecord::archive(name, {{"identifier", "id-1"}, {"imageData", "not bytes"}});
        QTest::newRow("wrong kind of imageHostId")
            << test::RawArchiveRecord::archive(name, {{"identifier", "id-1"}, {"imageHostId", QByteArray("not text")}});
        LumoUploadResult result(QString("u"), std::nullopt);
        QTest::newRow("a result, not a request") << *result.archivedData();
    }

    void malformedRequestsAreRefused()
    {
        QFETCH(QByteArray, data);
        QVERIFY(!LumoImage::fromArchive(data));
    }

    // A request builds no object of another class, as its root or inside it.
    void requestsBuildNoOtherClass()
    {
        const QByteArray root = test::RawArchiveRecord::archive(QStringLiteral("ProbeRecord"), {});
        QVERIFY(KeyedUnarchiver::unarchiveObject<ProbeRecord>(root)); // the probe shows when it is built
        QCOMPARE(probesBuilt.load(), 1);

        const QByteArray inside = test::RawArchiveRecord::archive(
            QStringLiteral("LumoImage"),
            {{"identifier", "id-1"}, {"imageHostId", archiveValue(std::make_shared<ProbeRecord>())}});
        QVERIFY(!LumoImage::fromArchive(root));
        QVERIFY(!LumoImage::fromArchive(inside));
        QCOMPARE(probesBuilt.load(), 1);
    }
};

QTEST_GUILESS_MAIN(ClientKitTest)
#include "tst_clientkit.moc"
