#include "TestSupport.h"

#include "platform/FileNamedPasteboard.h"
#include "platform/MainQueue.h"
#include "support/PasteboardHelper.h"

#include <QtConcurrent>
#include <QtTest>

using namespace lumo;

namespace {

struct Seen
{
    qint64 changeCount;
    QStringList types;
    QByteArray data;
    bool onMainThread;
};

QString uniqueName()
{
    static int serial = 0;
    return QStringLiteral("helper.%1.%2").arg(QString::fromLatin1(QTest::currentTestFunction())).arg(++serial);
}

PasteboardHelper::Handler recorder(QList<Seen> *seen)
{
    return [seen](NamedPasteboard &pasteboard) {
        seen->append({pasteboard.changeCount(), pasteboard.types(), pasteboard.data("t"), isMainThread()});
    };
}

int readerRecords(PasteboardHelper &helper)
{
    const QString dir = static_cast<FileNamedPasteboard &>(helper.pasteboard()).directory() + "/readers";
    return QDir(dir).entryList(QDir::Files).size();
}

} // namespace

class PasteboardHelperTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { test::usePrivateRuntimeDirectory(); }

    void everyChangeOfABurstReachesEachObserverOnceInOrder()
    {
        const QString name = uniqueName();
        PasteboardHelper helper(name);
        QList<Seen> first, second;
        helper.addObserver(1, recorder(&first));
        helper.addObserver(2, recorder(&second));

        // Another writer commits faster than the watcher reports.
        constexpr int burst = 25;
        QtConcurrent::run([name] {
            FileNamedPasteboard other(name);
            for (int i = 0; i < burst; ++i)
                other.writeObjects({{"t", QByteArray::number(i)}});
        }).waitForFinished();

        QTRY_COMPARE(first.size(), burst);
        QCOMPARE(second.size(), burst);
        for (int i = 0; i < burst; ++i) {
            QCOMPARE(first[i].changeCount, i + 1);
            QCOMPARE(first[i].data, QByteArray::number(i));
            QVERIFY(first[i].onMainThread);
            QCOMPARE(second[i].data, QByteArray::number(i));
        }
    }

    void ownWritesAndClearingAreChangesToo()
    {
        PasteboardHelper helper(uniqueName());
        QList<Seen> seen;
        helper.addObserver(7, recorder(&seen));
        QVERIFY(helper.pasteboard().writeObjects({{"t", "mine"}}));
        helper.clear();
        QTRY_COMPARE(seen.size(), 2);
        QCOMPARE(seen[0].types, QStringList {"t"});
        QCOMPARE(seen[0].data, QByteArray("mine"));
        QVERIFY(seen[1].types.isEmpty());
        QVERIFY(helper.pasteboard().types().isEmpty());
    }

    void onlyChangesWhileObservedAreDelivered()
    {
        const QString name = uniqueName();
        PasteboardHelper helper(name);
        PasteboardHelper witness(name);
        QList<Seen> seen, witnessed;
        helper.pasteboard().writeObjects({{"t", "before"}});
        helper.addObserver(1, recorder(&seen));
        witness.addObserver(1, recorder(&witnessed));
        QCOMPARE(readerRecords(helper), 2);

        helper.pasteboard().writeObjects({{"t", "during"}});
        QTRY_COMPARE(seen.size(), 1);
        QCOMPARE(seen[0].data, QByteArray("during"));

        helper.removeObserver(1);
        // Nothing is kept any more for a helper without observers.
        QCOMPARE(readerRecords(helper), 1);
        helper.pasteboard().writeObjects({{"t", "after"}});
        QTRY_COMPARE(witnessed.size(), 2);
        QCoreApplication::processEvents();
        QCOMPARE(seen.size(), 1);
    }

    void observersMayRemoveThemselvesAndBeReplaced()
    {
        PasteboardHelper helper(uniqueName());
        int removing = 0;
        QList<Seen> replaced, replacement;
        helper.addObserver(1, [&](NamedPasteboard &) {
            ++removing;
            helper.removeObserver(1);
        });
        helper.addObserver(2, recorder(&replaced));
        helper.addObserver(2, recorder(&replacement));
        for (int i = 0; i < 3; ++i)
            helper.pasteboard().writeObjects({{"t", QByteArray::number(i)}});
        QTRY_COMPARE(replacement.size(), 3);
        QCOMPARE(removing, 1);
        QVERIFY(replaced.isEmpty());
    }
};

QTEST_GUILESS_MAIN(PasteboardHelperTest)
#include "tst_pasteboardhelper.moc"
