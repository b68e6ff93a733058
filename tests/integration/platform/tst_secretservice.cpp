#include "platform/AppConfig.h"
#include "platform/CredentialStore.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QProcess>
#include <QTemporaryDir>
#include <QtConcurrent>
#include <QtTest>

#include <cstdio>

using namespace lumo;

using Status = CredentialStore::Status;
using StringMap = QMap<QString, QString>;

namespace {

const QString SecretsService = QStringLiteral("org.freedesktop.secrets");
const QString TestBundleId = QStringLiteral("org.lumo.tests.secretservice");
const char *ProbeVariable = "LUMO_CREDENTIAL_PROBE";

const char *statusName(Status status)
{
    switch (status) {
    case Status::Ok:
        return "Ok";
    case Status::NotFound:
        return "NotFound";
    case Status::Unavailable:
        return "Unavailable";
    }
    return "?";
}

// Runs in a child process whose session bus cannot be reached.
int probe()
{
    AppConfig::set(AppConfig::BundleIdentifierKey, TestBundleId);
    SecretServiceCredentialStore store;
    const auto read = store.read("probe-record", "secretKey");
    const bool written = store.write("probe-record", "secretKey", "value-that-must-not-be-logged");
    const bool removed = store.remove("probe-record", "secretKey");
    std::printf("read=%s write=%d remove=%d\n", statusName(read.status), int(written), int(removed));
    return 0;
}

// The service's own view of the items named so, found without libsecret.
QList<QDBusObjectPath> searchItems(const StringMap &attributes)
{
    QDBusInterface service(SecretsService, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service");
    const QDBusMessage reply = service.call("SearchItems", QVariant::fromValue(attributes));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2)
        return {};
    return qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(0));
}

} // namespace

class SecretServiceTest : public QObject
{
    Q_OBJECT

    QList<std::pair<QString, QString>> m_used;

    bool write(const QString &record, const QString &field, const QString &value)
    {
        m_used.append({record, field});
        return m_store.write(record, field, value);
    }

    SecretServiceCredentialStore m_store;

private Q_SLOTS:
    void initTestCase()
    {
        qDBusRegisterMetaType<StringMap>();
        AppConfig::set(AppConfig::BundleIdentifierKey, TestBundleId);
    }

    void init()
    {
        if (QByteArray(QTest::currentTestFunction()) == "unreachableServiceIsUnavailable")
            return;
        const QDBusConnection bus = QDBusConnection::sessionBus();
        if (bus.isConnected() && bus.interface()->isServiceRegistered(SecretsService))
            return;
        if (qEnvironmentVariable("LUMO_REQUIRE_SECRET_SERVICE") == "1")
            QFAIL("LUMO_REQUIRE_SECRET_SERVICE=1 but no Secret Service is on the session bus");
        QSKIP("No Secret Service on the session bus; run under "
              "`dbus-run-session -- scripts/run-tests-in-session.sh -R secretservice`");
    }

    void cleanup()
    {
        for (const auto &[record, field] : std::as_const(m_used))
            m_store.remove(record, field);
        m_used.clear();
    }

    void writeReadOverwriteRemove()
    {
        const QString record = QUuid::createUuid().toString(QUuid::WithoutBraces);
        QCOMPARE(m_store.read(record, "secretKey").status, Status::NotFound);

        QVERIFY(write(record, "secretKey", "first"));
        auto result = m_store.read(record, "secretKey");
        QCOMPARE(result.status, Status::Ok);
        QCOMPARE(result.value, QString("first"));

        QVERIFY(write(record, "secretKey", "second"));
        QCOMPARE(m_store.read(record, "secretKey").value, QString("second"));

        // One item in the default (login) collection, named for people and
        // findable by its attributes with any Secret Service client.
        const StringMap attributes {{"xdg:schema", "org.lumo.Credential"},
                                    {"application", TestBundleId},
                                    {"record", record},
                                    {"field", "secretKey"}};
        const auto paths = searchItems(attributes);
        QCOMPARE(paths.size(), 1);
        QVERIFY2(paths[0].path().startsWith("/org/freedesktop/secrets/collection/login/"), qPrintable(paths[0].path()));
        QDBusInterface item(SecretsService, paths[0].path(), "org.freedesktop.Secret.Item");
        QCOMPARE(item.property("Label").toString(), QString("Lumo: secretKey of %1").arg(record));

        QVERIFY(m_store.remove(record, "secretKey"));
        QCOMPARE(m_store.read(record, "secretKey").status, Status::NotFound);
        QVERIFY(searchItems(attributes).isEmpty());
        QVERIFY(m_store.remove(record, "secretKey"));
    }

    void recordsAndFieldsStayApart()
    {
        QVERIFY(write("record-a", "accessToken", "token of a"));
        QVERIFY(write("record-b", "accessToken", "token of b"));
        QVERIFY(write("record-a", "refreshToken", "refresh of a"));

        QCOMPARE(m_store.read("record-a", "accessToken").value, QString("token of a"));
        QCOMPARE(m_store.read("record-b", "accessToken").value, QString("token of b"));
        QCOMPARE(m_store.read("record-a", "refreshToken").value, QString("refresh of a"));
        QCOMPARE(m_store.read("record-b", "refreshToken").status, Status::NotFound);

        // Another program's items with the same record and field are not ours.
        AppConfig::set(AppConfig::BundleIdentifierKey, TestBundleId + ".other");
        const auto other = m_store.read("record-a", "accessToken");
        AppConfig::set(AppConfig::BundleIdentifierKey, TestBundleId);
        QCOMPARE(other.status, Status::NotFound);

        QVERIFY(m_store.remove("record-a", "accessToken"));
        QCOMPARE(m_store.read("record-b", "accessToken").value, QString("token of b"));
    }

    void valuesSurviveUnchanged_data()
    {
        QTest::addColumn<QString>("value");
        QTest::newRow("non-ASCII") << QString::fromUtf8("pässwörd 密码 😀");
        QTest::newRow("newlines") << QString("line one\nline two\r\n\nend\n");
        QTest::newRow("empty") << QString("");
        QTest::newRow("surrounding spaces") << QString("  padded\t ");
        QTest::newRow("long") << QString(8192, QChar('k'));
    }

    void valuesSurviveUnchanged()
    {
        QFETCH(QString, value);
        const QString field = QString::fromUtf8("field ü %1").arg(QTest::currentDataTag());
        QVERIFY(write(QString::fromUtf8("record ✓"), field, value));
        const auto result = m_store.read(QString::fromUtf8("record ✓"), field);
        QCOMPARE(result.status, Status::Ok);
        QCOMPARE(result.value, value);
    }

    void valueWithNulIsRefused()
    {
        QVERIFY(!write("record-nul", "secretKey", QString("before") + QChar(u'\0') + "after"));
        QCOMPARE(m_store.read("record-nul", "secretKey").status, Status::NotFound);
    }

    void worksFromManyThreads()
    {
        for (int i = 0; i < 8; ++i)
            QVERIFY(write(QString("threaded-%1").arg(i), "secretKey", QString("value %1").arg(i)));
        const QList<int> indexes {0, 1, 2, 3, 4, 5, 6, 7};
        const QStringList values = QtConcurrent::blockingMapped(
            indexes, [this](int i) { return m_store.read(QString("threaded-%1").arg(i), "secretKey").value; });
        for (int i = 0; i < 8; ++i)
            QCOMPARE(values[i], QString("value %1").arg(i));
    }

    void unreachableServiceIsUnavailable()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(ProbeVariable, "1");
        env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.filePath("no-bus-here"));
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForFinished(-1));
        const QByteArray out = child.readAllStandardOutput();
        const QByteArray err = child.readAllStandardError();
        QCOMPARE(child.exitCode(), 0);
        QCOMPARE(out.trimmed(), QByteArray("read=Unavailable write=0 remove=0"));
        // The failures are logged, naming the item but never its value.
        QVERIFY2(err.contains("probe-record"), err.constData());
        QVERIFY(!err.contains("value-that-must-not-be-logged"));
    }
};

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet(ProbeVariable))
        return probe();
    QCoreApplication app(argc, argv);
    SecretServiceTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_secretservice.moc"
