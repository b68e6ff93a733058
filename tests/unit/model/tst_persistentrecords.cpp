#include "model/settings/AppCheckState.h"
#include "model/settings/SecretKey.h"
#include "model/settings/ShortcutHelper.h"
#include "model/settings/UploadRecord.h"
#include "platform/UserDefaults.h"
#include "support/Utilities.h"

#include "TestSupport.h"

#include <QRegularExpression>
#include <QTest>

using namespace lumo;

namespace {

template<class T> std::shared_ptr<T> roundTrip(const std::shared_ptr<T> &object)
{
    const auto data = KeyedArchiver::archivedData(archiveValue(object));
    return data ? KeyedUnarchiver::unarchiveObject<T>(*data) : nullptr;
}

// A keyed archive of a record whose only field is the given one; the class
// name decides which record reads it.
class PartialRecord : public Archivable
{
public:
    PartialRecord(QString name, QString key, QVariant value)
        : name(std::move(name))
        , key(std::move(key))
        , value(std::move(value))
    {
    }
    QString name, key;
    QVariant value;
    QString archiveClassName() const override { return name; }
    void encode(KeyedArchiver &coder) const override { coder.encodeObject(key, value); }
};

} // namespace

class TestPersistentRecords : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void promptTable_data()
    {
        QTest::addColumn<double>("elapsed");
        QTest::addColumn<bool>("newBuild");
        QTest::addColumn<bool>("skipped");
        QTest::addColumn<bool>("acted");
        QTest::addColumn<bool>("oneTime");
        QTest::addColumn<bool>("expected");
        // elapsed is the age of the last check; the interval is 1000 s throughout.
        // The clock runs on between setting the age and reading it, so no row
        // sits on the boundary itself.
        QTest::newRow("interval not over, new build") << 990.0 << true << false << false << false << false;
        QTest::newRow("just over, new build") << 1001.0 << true << false << false << false << true;
        QTest::newRow("new build beats skipped and acted") << 2000.0 << true << true << true << true << true;
        QTest::newRow("same build, unflagged, repeatable") << 2000.0 << false << false << false << false << true;
        QTest::newRow("same build, unflagged, one time") << 2000.0 << false << false << false << true << false;
        QTest::newRow("same build, skipped") << 2000.0 << false << true << false << false << false;
        QTest::newRow("same build, acted") << 2000.0 << false << false << true << false << false;
        QTest::newRow("same build, acted, one time") << 2000.0 << false << false << true << true << false;
    }
    void promptTable()
    {
        QFETCH(double, elapsed);
        QFETCH(bool, newBuild);
        QFETCH(bool, skipped);
        QFETCH(bool, acted);
        QFETCH(bool, oneTime);
        QFETCH(bool, expected);
        AppCheckState state;
        state.checkInterval = 1000;
        state.lastCheckDate = QDateTime::currentDateTimeUtc().addMSecs(qint64(-elapsed * 1000));
        state.appBuild = Utilities::getAppBuildNumber() + (newBuild ? 1 : 0);
        state.userSkipped = skipped;
        state.userActed = acted;
        QCOMPARE(state.shouldPromptWithOneTimeForOneVersion(oneTime), expected);
    }

    void updateCheckState()
    {
        AppCheckState state;
        state.appBuild = Utilities::getAppBuildNumber();
        state.userSkipped = state.userActed = true;
        const QDateTime before = QDateTime::currentDateTimeUtc();
        state.updateCheckState();
        QVERIFY(state.userSkipped && state.userActed); // same build keeps the flags
        QVERIFY(state.lastCheckDate >= before);

        state.appBuild += 1;
        state.updateCheckState();
        QCOMPARE(state.appBuild, qint64(Utilities::getAppBuildNumber()));
        QVERIFY(!state.userSkipped && !state.userActed);
    }

    void checkStateArchiveAndEqual()
    {
        AppCheckState fresh;
        QCOMPARE(fresh.lastCheckDate.toSecsSinceEpoch(), 0);
        auto state = std::make_shared<AppCheckState>();
        state->appBuild = 42;
        state->lastCheckDate = QDateTime::fromMSecsSinceEpoch(1700000000123, Qt::UTC);
        state->checkInterval = 259200;
        state->userActed = true;
        auto back = roundTrip(state);
        QVERIFY(back);
        QVERIFY(back->equal(*state));
        back->checkInterval = qQNaN();
        state->checkInterval = qQNaN();
        QVERIFY(!back->equal(*state)); // two NaN intervals differ
    }

    void uploadRecord()
    {
        auto record = std::make_shared<UploadRecord>(QStringLiteral("HOST-ID"), QStringLiteral("https://x.test/a.png"));
        record->date = QDateTime::fromSecsSinceEpoch(1600000000, Qt::UTC);
        auto back = roundTrip(record);
        QVERIFY(back);
        QCOMPARE(back->date, record->date);
        QCOMPARE(back->imageHostId, record->imageHostId);
        QCOMPARE(back->url, record->url);

        // Without a date, the record is dated when it is read.
        const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
        auto partial = std::make_shared<PartialRecord>(QStringLiteral("UploadRecord"), QStringLiteral("url"),
                                                       QStringLiteral("https://x.test/b.png"));
        const auto data = KeyedArchiver::archivedData(archiveValue(partial));
        QVERIFY(data);
        auto dateless = KeyedUnarchiver::unarchiveObject<UploadRecord>(*data);
        QVERIFY(dateless);
        QVERIFY(dateless->date >= before);
        QCOMPARE(dateless->imageHostId, QString());
        QCOMPARE(dateless->url, QStringLiteral("https://x.test/b.png"));
    }

    void secretKeyInit()
    {
        SecretKey a(QStringLiteral("SAME-ID")), b(QStringLiteral("SAME-ID"));
        const QRegularExpression allowed(QStringLiteral("^[A-Za-z0-9]{32}$"));
        QVERIFY(allowed.match(a.clientKey()).hasMatch());
        QVERIFY(allowed.match(b.clientKey()).hasMatch());
        QVERIFY(a.clientKey() != b.clientKey());
        QVERIFY(!a.isValid());
        a.setServerKey(QStringLiteral("server"));
        QVERIFY(a.isValid());
        SecretKey empty;
        QVERIFY(empty.id().isEmpty() && empty.clientKey().isEmpty() && !empty.isValid());
    }

    void defaultShortcutArchive()
    {
        UserDefaults defaults(test::testHome() + QStringLiteral("/shortcut.plist"));
        defaults.set(uploadPendingShortcutKey, QByteArray("recorded by the user"));
        ShortcutHelper::registerDefaultShortcut(defaults, uploadPendingShortcutKey,
                                                Shortcut(ShortcutHelper::shared().KeyCodeU, 0x120000));
        const auto data = defaults.data(uploadPendingShortcutKey);
        QVERIFY(data);
        auto shortcut = KeyedUnarchiver::unarchiveObject<Shortcut>(*data);
        QVERIFY(shortcut);
        QCOMPARE(shortcut->keyCode, 32u);
        QCOMPARE(shortcut->modifierFlags, Shortcut::CommandFlag | Shortcut::ShiftFlag);
        QVERIFY(data->contains("Lumo.Shortcut"));
    }
};

QTEST_GUILESS_MAIN(TestPersistentRecords)
#include "tst_persistentrecords.moc"
