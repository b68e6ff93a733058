#include "TestSupport.h"

#include "platform/FileNamedPasteboard.h"

#include <QtConcurrent>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace lumo;

namespace {

using Commit = FileNamedPasteboard::Commit;

QString uniqueName()
{
    static int serial = 0;
    return QStringLiteral("test.%1.%2").arg(QString::fromLatin1(QTest::currentTestFunction())).arg(++serial);
}

int modeOf(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

int commitFiles(const FileNamedPasteboard &store)
{
    return QDir(store.directory() + QStringLiteral("/commits")).entryList(QDir::Files).size();
}

QByteArray payload(const Commit &commit)
{
    return commit.items.isEmpty() ? QByteArray() : commit.items.first().second;
}

} // namespace

class NamedPasteboardTest : public QObject
{
    Q_OBJECT

    QString m_runtime;

private Q_SLOTS:
    void initTestCase() { m_runtime = test::usePrivateRuntimeDirectory(); }

    void commitsReplaceTheContentsWithRisingChangeCounts()
    {
        FileNamedPasteboard store(uniqueName());
        QVERIFY(store.isValid());
        QCOMPARE(store.changeCount(), 0);
        QVERIFY(store.types().isEmpty());

        QVERIFY(store.writeObjects({{"a/one", "1"}, {"b/two", QByteArray("\0two", 4)}, {"a/one", "later"}}));
        QCOMPARE(store.changeCount(), 1);
        QCOMPARE(store.types(), (QStringList {"a/one", "b/two", "a/one"}));
        QCOMPARE(store.data("a/one"), QByteArray("1"));
        QCOMPARE(store.data("b/two"), QByteArray("\0two", 4));
        QVERIFY(store.data("c/none").isEmpty());

        // Another handle on the same name sees the same store.
        FileNamedPasteboard other(store.name());
        QCOMPARE(other.data("a/one"), QByteArray("1"));
        QCOMPARE(other.clearContents(), 2);
        QVERIFY(store.types().isEmpty());
        QCOMPARE(store.changeCount(), 2);
        QVERIFY(store.writeObjects({{"x/empty", {}}}));
        QCOMPARE(store.types(), QStringList {"x/empty"});
        QCOMPARE(store.changeCount(), 3);
    }

    void directoriesArePrivateAndNamesStayInside()
    {
        const QString base = FileNamedPasteboard::baseDirectory();
        QDir().mkpath(base);
        QFile::setPermissions(base,
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                  | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                  | QFileDevice::ExeOther);
        FileNamedPasteboard store(QStringLiteral("../../escape/me"));
        QVERIFY(store.isValid());
        QVERIFY(store.writeObjects({{"t", "x"}}));
        QCOMPARE(QFileInfo(store.directory()).absolutePath(), QDir::cleanPath(base));
        QCOMPARE(modeOf(base), 0700);
        QCOMPARE(modeOf(store.directory()), 0700);
        QCOMPARE(modeOf(store.directory() + "/commits"), 0700);
        QVERIFY(!QFileInfo::exists(m_runtime + "/escape"));

        // Without a session runtime directory, a private one under /tmp.
        qunsetenv("XDG_RUNTIME_DIR");
        const QString fallback = FileNamedPasteboard::baseDirectory();
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime));
        QCOMPARE(fallback, QStringLiteral("/tmp/lumo-runtime-%1/lumo-pasteboards").arg(::getuid()));
    }

    void baseThatIsALinkIsRefused()
    {
        const QString elsewhere = test::testHome() + "/elsewhere";
        QDir(elsewhere).removeRecursively();
        QDir().mkpath(elsewhere);
        const QString runtime = test::testHome() + "/linked-runtime";
        QDir(runtime).removeRecursively();
        QDir().mkpath(runtime);
        QFile::link(elsewhere, runtime + "/lumo-pasteboards");
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("is unavailable: .* is not a directory"));
        FileNamedPasteboard store(uniqueName());
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime));
        QVERIFY(!store.isValid());
        QVERIFY(!store.writeObjects({{"t", "x"}}));
        QVERIFY(QDir(elsewhere).isEmpty());

        // What lies behind the refused link is not read either.
        QVERIFY(QDir().mkpath(store.directory() + "/commits"));
        QFile planted(store.directory() + "/commits/7");
        QVERIFY(planted.open(QIODevice::WriteOnly));
        planted.close();
        QCOMPARE(store.changeCount(), 0);
        QVERIFY(store.types().isEmpty());
    }

    void readerGetsEveryLaterCommitOnceInOrder()
    {
        auto store = std::make_shared<FileNamedPasteboard>(uniqueName());
        store->writeObjects({{"t", "before"}});
        FileNamedPasteboard::Reader reader(store);
        QVERIFY(reader.isValid());
        QCOMPARE(reader.lastSeen(), 1);
        QVERIFY(reader.readNewCommits().isEmpty());

        for (int i = 0; i < 10; ++i)
            store->writeObjects({{"t", QByteArray::number(i)}});
        qint64 lost = -1;
        const QList<Commit> commits = reader.readNewCommits(&lost);
        QCOMPARE(lost, 0);
        QCOMPARE(commits.size(), 10);
        for (int i = 0; i < 10; ++i) {
            QCOMPARE(commits[i].changeCount, i + 2);
            QCOMPARE(payload(commits[i]), QByteArray::number(i));
        }
        QVERIFY(reader.readNewCommits().isEmpty());
        store->clearContents();
        const QList<Commit> cleared = reader.readNewCommits();
        QCOMPARE(cleared.size(), 1);
        QVERIFY(cleared.first().items.isEmpty());
    }

    void commitsStayUntilEveryReaderHasReadThem()
    {
        auto store = std::make_shared<FileNamedPasteboard>(uniqueName());
        // Without readers only the current contents are kept.
        for (int i = 0; i < 5; ++i)
            store->writeObjects({{"t", QByteArray::number(i)}});
        QCOMPARE(commitFiles(*store), 1);

        auto fast = std::make_unique<FileNamedPasteboard::Reader>(store);
        FileNamedPasteboard::Reader slow(store);
        for (int i = 0; i < 20; ++i)
            store->writeObjects({{"t", QByteArray::number(i)}});
        QCOMPARE(fast->readNewCommits().size(), 20);
        store->writeObjects({{"t", "21"}});
        QCOMPARE(commitFiles(*store), 21); // the slow reader has read none of them
        QCOMPARE(slow.readNewCommits().size(), 21);
        store->writeObjects({{"t", "22"}});
        QCOMPARE(commitFiles(*store), 2); // the fast reader has not read "21" and "22"
        fast.reset();
        store->writeObjects({{"t", "23"}});
        QCOMPARE(commitFiles(*store), 2); // "22" and "23" wait for the slow reader
    }

    void aReaderThatDiedHoldsNothing()
    {
        auto store = std::make_shared<FileNamedPasteboard>(uniqueName());
        store->writeObjects({{"t", "0"}});
        // What a crashed reader leaves: its record, but no lock on it.
        const QString stale = store->directory() + "/readers/999999-dead";
        QFile file(stale);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("00000000000000000001\n");
        file.close();
        for (int i = 0; i < 3; ++i)
            store->writeObjects({{"t", QByteArray::number(i)}});
        QVERIFY(!QFileInfo::exists(stale));
        QCOMPARE(commitFiles(*store), 1);
    }

    void aLaggingReaderLosesOnlyTheOldestBeyondTheLimits()
    {
        auto store = std::make_shared<FileNamedPasteboard>(uniqueName());
        FileNamedPasteboard::Reader reader(store);
        const int total = FileNamedPasteboard::maxKeptCommits + 6;
        for (int i = 1; i <= total; ++i) {
            if (i > FileNamedPasteboard::maxKeptCommits)
                QTest::ignoreMessage(QtWarningMsg, QRegularExpression("change \\d+ was dropped before every reader"));
            store->writeObjects({{"t", QByteArray::number(i)}});
        }
        QCOMPARE(commitFiles(*store), FileNamedPasteboard::maxKeptCommits);
        qint64 lost = 0;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("6 changes were dropped before this program read them"));
        const QList<Commit> commits = reader.readNewCommits(&lost);
        QCOMPARE(lost, 6);
        QCOMPARE(commits.size(), FileNamedPasteboard::maxKeptCommits);
        QCOMPARE(payload(commits.first()), QByteArray("7"));
        QCOMPARE(payload(commits.last()), QByteArray::number(total));
    }

    void sizeLimitDropsTheOldestAndRefusesAnOversizedChange()
    {
        auto store = std::make_shared<FileNamedPasteboard>(uniqueName());
        FileNamedPasteboard::Reader reader(store);
        // Three commits just below the limit together; a fourth of 1000 bytes goes over it.
        const QByteArray third(FileNamedPasteboard::maxKeptBytes / 3 - 100, 'x');
        for (int i = 0; i < 3; ++i)
            QVERIFY(store->writeObjects({{"t", third}}));
        QCOMPARE(commitFiles(*store), 3);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("change 1 was dropped before every reader"));
        QVERIFY(store->writeObjects({{"t", QByteArray(1000, 's')}}));
        QCOMPARE(commitFiles(*store), 3);

        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("larger than 64 MB was refused"));
        QVERIFY(!store->writeObjects({{"t", QByteArray(FileNamedPasteboard::maxKeptBytes, 'y')}}));
        QCOMPARE(store->data("t"), QByteArray(1000, 's'));
    }

    void damagedCommitsAreSkipped_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        const QByteArray header("LUMOPB1\n", 8);
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("wrong magic") << QByteArray("NOTMAGIC\0\0\0\0", 12);
        QTest::newRow("header only") << header;
        QTest::newRow("huge item count") << header + QByteArray("\xff\xff\xff\xff", 4);
        QTest::newRow("type past the end") << header
                + QByteArray("\0\0\0\1\0\0\0\x40"
                             "ab",
                             10);
        QTest::newRow("huge data length")
            << header + QByteArray("\0\0\0\1\0\0\0\1t\x7f\xff\xff\xff\xff\xff\xff\xff", 17);
        QTest::newRow("trailing bytes") << header + QByteArray("\0\0\0\0junk", 8);
    }

    void damagedCommitsAreSkipped()
    {
        QFETCH(QByteArray, bytes);
        auto store = std::make_shared<FileNamedPasteboard>(uniqueName());
        FileNamedPasteboard::Reader reader(store);
        store->writeObjects({{"t", "good"}});
        QFile damaged(store->directory() + "/commits/2");
        QVERIFY(damaged.open(QIODevice::WriteOnly));
        damaged.write(bytes);
        damaged.close();
        store->writeObjects({{"t", "after"}});

        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("change 2 is damaged and was ignored"));
        const QList<Commit> commits = reader.readNewCommits();
        QCOMPARE(commits.size(), 2);
        QCOMPARE(payload(commits[0]), QByteArray("good"));
        QCOMPARE(payload(commits[1]), QByteArray("after"));
    }

    void threadsCommittingAtOnceGetDistinctCounts()
    {
        const QString name = uniqueName();
        auto store = std::make_shared<FileNamedPasteboard>(name);
        FileNamedPasteboard::Reader reader(store);
        constexpr int threads = 4, perThread = 15;
        QList<QFuture<QList<qint64>>> futures;
        for (int t = 0; t < threads; ++t)
            futures << QtConcurrent::run([name, t] {
                FileNamedPasteboard own(name); // its own handle, like another program
                QList<qint64> counts;
                for (int i = 0; i < perThread; ++i)
                    counts << own.commit({{"t", QByteArray::number(t * 100 + i)}});
                return counts;
            });
        QSet<qint64> seen;
        for (auto &future : futures)
            for (qint64 count : future.result())
                seen.insert(count);
        QCOMPARE(seen.size(), threads * perThread);
        QCOMPARE(*std::max_element(seen.begin(), seen.end()), threads * perThread);
        QCOMPARE(reader.readNewCommits().size(), threads * perThread);
    }

    void twoProcessesCommittingAtOnceLoseNothing()
    {
        const QString name = uniqueName();
        auto store = std::make_shared<FileNamedPasteboard>(name);
        FileNamedPasteboard::Reader reader(store);
        constexpr int perProcess = 30; // two of them stay within the kept commits
        QProcess a, b;
        a.start(test::clientProgram("pasteboard_writer"), {name, QString::number(perProcess), "a"});
        b.start(test::clientProgram("pasteboard_writer"), {name, QString::number(perProcess), "b"});
        QVERIFY(a.waitForFinished(30000) && b.waitForFinished(30000));
        QCOMPARE(a.exitCode(), 0);
        QCOMPARE(b.exitCode(), 0);

        QSet<qint64> counts;
        for (QProcess *process : {&a, &b})
            for (const QByteArray &line : process->readAllStandardOutput().split('\n'))
                if (!line.isEmpty())
                    counts.insert(line.toLongLong());
        QCOMPARE(counts.size(), 2 * perProcess);

        qint64 lost = -1;
        const QList<Commit> commits = reader.readNewCommits(&lost);
        QCOMPARE(lost, 0);
        QCOMPARE(commits.size(), 2 * perProcess);
        // Every commit whole, and each writer's commits in its own order.
        QMap<QString, int> next {{"a", 0}, {"b", 0}};
        for (const Commit &commit : commits) {
            QCOMPARE(commit.items.size(), 1);
            const QString tag = commit.items.first().first.mid(5);
            QCOMPARE(payload(commit), (tag + ":" + QString::number(next[tag]++)).toUtf8());
            QVERIFY(counts.contains(commit.changeCount));
        }
        QCOMPARE(next["a"], perProcess);
        QCOMPARE(next["b"], perProcess);
    }
};

QTEST_GUILESS_MAIN(NamedPasteboardTest)
#include "tst_namedpasteboard.moc"
