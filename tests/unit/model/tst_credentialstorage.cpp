#include "MemoryCredentialStore.h"
#include "model/settings/CredentialStorage.h"
#include "model/settings/SecretKey.h"
#include "platform/CredentialStore.h"
#include "platform/Log.h"

#include <QTest>

using namespace lumo;

namespace {

// A record archived by older data, with its credentials in plain.
class LegacySecretKey : public Archivable
{
public:
    QString id, clientKey, serverKey;
    QString archiveClassName() const override { return QStringLiteral("SecretKey"); }
    void encode(KeyedArchiver &coder) const override
    {
        coder.encodeObject(QStringLiteral("id"), id);
        coder.encodeObject(QStringLiteral("clientKey"), clientKey);
        coder.encodeObject(QStringLiteral("serverKey"), serverKey);
    }
};

QByteArray archive(const ArchivablePtr &object)
{
    const auto data = KeyedArchiver::archivedData(archiveValue(object));
    return data.value_or(QByteArray());
}

SecretKeyPtr makeKey(const QString &id)
{
    auto key = std::make_shared<SecretKey>(id);
    key->setServerKey(QStringLiteral("ServerKeyValueThatIsSecret00000"));
    return key;
}

bool linesMention(const QStringList &lines, const QString &text)
{
    for (const QString &line : lines)
        if (line.contains(text))
            return true;
    return false;
}

} // namespace

class TestCredentialStorage : public QObject
{
    Q_OBJECT

    std::shared_ptr<MemoryCredentialStore> store;

private Q_SLOTS:
    void initTestCase() { log::install(); }

    void init()
    {
        store = std::make_shared<MemoryCredentialStore>();
        CredentialStore::setShared(store);
        credentials::clearCache();
        log::takeCapturedLines();
    }

    void roundTripKeepsSecretsOutOfTheArchive()
    {
        auto key = makeKey(QStringLiteral("ID-1"));
        const QByteArray bytes = archive(key);
        QVERIFY(!bytes.isEmpty());
        QVERIFY(!bytes.contains(key->clientKey().toUtf8()));
        QVERIFY(!bytes.contains(key->serverKey().toUtf8()));
        QCOMPARE(store->items().at({QStringLiteral("ID-1"), SecretKey::ClientKeyField}), key->clientKey());

        credentials::clearCache(); // a new run: only the store knows the keys
        auto back = KeyedUnarchiver::unarchiveObject<SecretKey>(bytes);
        QVERIFY(back);
        QCOMPARE(back->id(), key->id());
        QCOMPARE(back->clientKey(), key->clientKey());
        QCOMPARE(back->serverKey(), key->serverKey());
    }

    void separateRecordsKeepSeparateItems()
    {
        auto a = makeKey(QStringLiteral("ID-A")), b = makeKey(QStringLiteral("ID-B"));
        const QByteArray bytesA = archive(a), bytesB = archive(b);
        credentials::clearCache();
        QCOMPARE(KeyedUnarchiver::unarchiveObject<SecretKey>(bytesA)->clientKey(), a->clientKey());
        QCOMPARE(KeyedUnarchiver::unarchiveObject<SecretKey>(bytesB)->clientKey(), b->clientKey());
    }

    void plainValueOfOlderDataMovesToTheStore()
    {
        auto legacy = std::make_shared<LegacySecretKey>();
        legacy->id = QStringLiteral("OLD-ID");
        legacy->clientKey = QStringLiteral("OldClientKeyOfThirtyTwoCharsAbcd");
        legacy->serverKey = QStringLiteral("OldServerKey");
        auto read = KeyedUnarchiver::unarchiveObject<SecretKey>(archive(legacy));
        QVERIFY(read);
        QCOMPARE(read->clientKey(), legacy->clientKey);
        QVERIFY(store->items().empty()); // reading alone changes nothing stored

        const QByteArray rewritten = archive(read);
        QVERIFY(!rewritten.contains("OldClientKey"));
        QVERIFY(!rewritten.contains("OldServerKey"));
        QCOMPARE(store->items().at({QStringLiteral("OLD-ID"), SecretKey::ServerKeyField}),
                 QStringLiteral("OldServerKey"));
    }

    // A locked or missing keyring reads as "" but must not be erased by writing that "" back.
    void unreadableItemIsNotOverwrittenWithEmpty()
    {
        store->write(QStringLiteral("ID-L"), QStringLiteral("secretKey"), QStringLiteral("kept-secret"));
        store->setAvailable(false);
        const QString value = decodeThroughArchive(QStringLiteral("ID-L"), QStringLiteral("secretKey"));
        QCOMPARE(value, QString());
        const QStringList lines = log::takeCapturedLines();
        QVERIFY(linesMention(lines, QStringLiteral("ID-L")));

        store->setAvailable(true);
        credentials::encodeField(QStringLiteral("ID-L"), QStringLiteral("secretKey"), QString());
        QCOMPARE(store->items().at({QStringLiteral("ID-L"), QStringLiteral("secretKey")}),
                 QStringLiteral("kept-secret"));

        // A real new value is still written.
        credentials::encodeField(QStringLiteral("ID-L"), QStringLiteral("secretKey"), QStringLiteral("new-secret"));
        QCOMPARE(store->items().at({QStringLiteral("ID-L"), QStringLiteral("secretKey")}),
                 QStringLiteral("new-secret"));
    }

    void failedWriteKeepsValueForTheRun()
    {
        store->setAvailable(false);
        credentials::encodeField(QStringLiteral("ID-W"), QStringLiteral("accessToken"),
                                 QStringLiteral("tok-123-secret"));
        const QStringList lines = log::takeCapturedLines();
        QVERIFY(linesMention(lines, QStringLiteral("accessToken")));
        QVERIFY(!linesMention(lines, QStringLiteral("tok-123-secret")));
        QCOMPARE(decodeThroughArchive(QStringLiteral("ID-W"), QStringLiteral("accessToken")),
                 QStringLiteral("tok-123-secret"));

        // Once the keyring is back, the next write of the same value reaches it.
        store->setAvailable(true);
        credentials::encodeField(QStringLiteral("ID-W"), QStringLiteral("accessToken"),
                                 QStringLiteral("tok-123-secret"));
        QCOMPARE(store->items().at({QStringLiteral("ID-W"), QStringLiteral("accessToken")}),
                 QStringLiteral("tok-123-secret"));
    }

    void memoryOnlyArchivesLeaveNoItems()
    {
        auto key = makeKey(QStringLiteral("RUN-ID"));
        QByteArray bytes;
        {
            credentials::MemoryOnlyScope memoryOnly;
            bytes = archive(key);
        }
        QVERIFY(store->items().empty());
        QVERIFY(!bytes.contains(key->clientKey().toUtf8()));
        auto back = KeyedUnarchiver::unarchiveObject<SecretKey>(bytes);
        QCOMPARE(back->clientKey(), key->clientKey());
        // A later real write stores it.
        archive(back);
        QCOMPARE(store->items().at({QStringLiteral("RUN-ID"), SecretKey::ClientKeyField}), key->clientKey());
    }

private:
    // Decodes one credential field from an archive that does not hold it.
    QString decodeThroughArchive(const QString &recordId, const QString &fieldKey)
    {
        const QString codeName = QStringLiteral("FieldProbe");
        static bool registered = false;
        static QString *probeId = new QString, *probeField = new QString, *probeResult = new QString;
        *probeId = recordId;
        *probeField = fieldKey;
        if (!registered) {
            ArchiveClasses::registerClass(codeName, {}, [](KeyedUnarchiver &coder) -> ArchivablePtr {
                *probeResult = credentials::decodeField(coder, *probeId, *probeField);
                return std::make_shared<LegacySecretKey>();
            });
            registered = true;
        }
        class Probe : public Archivable
        {
        public:
            QString archiveClassName() const override { return QStringLiteral("FieldProbe"); }
            void encode(KeyedArchiver &) const override { }
        };
        probeResult->clear();
        KeyedUnarchiver::unarchive(archive(std::make_shared<Probe>()));
        return *probeResult;
    }
};

QTEST_GUILESS_MAIN(TestCredentialStorage)
#include "tst_credentialstorage.moc"
