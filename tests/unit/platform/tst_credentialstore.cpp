#include "MemoryCredentialStore.h"
#include "platform/CredentialStore.h"

#include <QtTest>

using namespace lumo;

using Status = CredentialStore::Status;

class CredentialStoreTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void roundTripKeepsRecordsApart()
    {
        MemoryCredentialStore store;
        QCOMPARE(store.read("host-1", "secretKey").status, Status::NotFound);

        QVERIFY(store.write("host-1", "secretKey", "one"));
        QVERIFY(store.write("host-2", "secretKey", "two"));
        QVERIFY(store.write("host-1", "accessToken", ""));
        QVERIFY(store.write("host-1", "secretKey", "one again"));

        const auto first = store.read("host-1", "secretKey");
        QCOMPARE(first.status, Status::Ok);
        QCOMPARE(first.value, QString("one again"));
        QCOMPARE(store.read("host-2", "secretKey").value, QString("two"));
        // An empty value is an item, not a missing one.
        QCOMPARE(store.read("host-1", "accessToken").status, Status::Ok);
        QCOMPARE(store.items().size(), 3u);
    }

    void removeThenNotFound()
    {
        MemoryCredentialStore store;
        QVERIFY(store.write("r", "f", "v"));
        QVERIFY(store.remove("r", "f"));
        QCOMPARE(store.read("r", "f").status, Status::NotFound);
        QVERIFY(store.remove("r", "f"));
    }

    void unavailableIsNotNotFound()
    {
        MemoryCredentialStore store;
        QVERIFY(store.write("r", "f", "v"));
        store.setAvailable(false);
        const auto locked = store.read("r", "f");
        QCOMPARE(locked.status, Status::Unavailable);
        QVERIFY(locked.value.isEmpty());
        QCOMPARE(store.read("other", "f").status, Status::Unavailable);
        QVERIFY(!store.write("r", "f", "new"));
        QVERIFY(!store.remove("r", "f"));

        store.setAvailable(true);
        QCOMPARE(store.read("r", "f").value, QString("v"));
    }

    void sharedStoreCanBeReplacedAndRestored()
    {
        QVERIFY(dynamic_cast<SecretServiceCredentialStore *>(&CredentialStore::shared()));
        auto memory = std::make_shared<MemoryCredentialStore>();
        CredentialStore::setShared(memory);
        QCOMPARE(&CredentialStore::shared(), memory.get());
        QVERIFY(CredentialStore::shared().write("r", "f", "v"));
        QCOMPARE(memory->read("r", "f").value, QString("v"));
        CredentialStore::setShared(nullptr);
        QVERIFY(dynamic_cast<SecretServiceCredentialStore *>(&CredentialStore::shared()));
    }
};

QTEST_GUILESS_MAIN(CredentialStoreTest)
#include "tst_credentialstore.moc"
