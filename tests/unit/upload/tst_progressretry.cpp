#include "platform/MainQueue.h"
#include "upload/ProgressSimulator.h"
#include "upload/RetryHelper.h"

#include <QtTest>

#include <thread>

using namespace lumo;

namespace {

class ProgressDelegate : public UploadDelegate
{
public:
    QList<double> values;
    bool offMainThread = false;
    void uploading(double progress) override
    {
        offMainThread |= !isMainThread();
        values << progress;
    }
    void uploaded(const QString &, const QString &) override { }
    void uploadFailed(const ErrorValue &) override { }
};

} // namespace

class ProgressRetryTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Twenty steps reach exactly 1.0 (not 1.0000000000000002) and end the timer.
    void simulatorStepsToOneAndStops()
    {
        ProgressSimulator simulator(0.05, 0.005);
        auto delegate = std::make_shared<ProgressDelegate>();
        simulator.startProgress(delegate);
        QVERIFY(simulator.isRunning());
        QVERIFY(QTest::qWaitFor([&] { return !simulator.isRunning(); }, 5000));
        QTest::qWait(30);
        QCOMPARE(delegate->values.size(), 20);
        QCOMPARE(delegate->values.first(), 0.05);
        QCOMPARE(delegate->values.last(), 1.0);
        QVERIFY(delegate->values.last() <= 1.0);
        QCOMPARE(simulator.progress(), 1.0);
        QVERIFY(std::is_sorted(delegate->values.begin(), delegate->values.end()));
        QVERIFY(!delegate->offMainThread);
    }

    // A start ends the running timer: the new delegate takes over from 0, the old one hears no more.
    void restartTakesOver()
    {
        ProgressSimulator simulator(0.05, 0.01);
        auto first = std::make_shared<ProgressDelegate>();
        auto second = std::make_shared<ProgressDelegate>();
        simulator.startProgress(first);
        QTest::qWait(25);
        simulator.startProgress(second);
        const qsizetype firstCount = first->values.size();
        QVERIFY(QTest::qWaitFor([&] { return !simulator.isRunning(); }, 5000));
        QTest::qWait(20);
        QVERIFY(first->values.size() <= firstCount + 1); // one value may have been queued already
        QCOMPARE(second->values.size(), 20);
    }

    // Start and stop from another thread act on the main thread, in the order asked.
    void backgroundStartAndStopKeepTheirOrder()
    {
        ProgressSimulator simulator(0.05, 0.01);
        auto delegate = std::make_shared<ProgressDelegate>();
        std::thread([&] { simulator.startProgress(delegate); }).join();
        QVERIFY(QTest::qWaitFor([&] { return delegate->values.size() >= 3; }, 5000));
        QVERIFY(!delegate->offMainThread);
        std::thread([&] {
            simulator.stopProgress();
            simulator.startProgress(nullptr); // a simulator without delegate reports nothing
            simulator.stopProgress();
        }).join();
        QTest::qWait(30);
        QVERIFY(!simulator.isRunning());
        const qsizetype count = delegate->values.size();
        QTest::qWait(40);
        QCOMPARE(delegate->values.size(), count);
        QVERIFY(delegate->values.last() < 1.0);
    }

    void retryWaitsGrowAndEnd_data()
    {
        QTest::addColumn<int>("maxRetries");
        QTest::addColumn<int>("step");
        QTest::addColumn<QList<double>>("waits");
        QTest::newRow("shared counter") << 3 << 2 << QList<double> {2, 4, 6};
        QTest::newRow("Qiniu's") << 5 << 2 << QList<double> {2, 4, 6, 8, 10};
        QTest::newRow("none allowed") << 0 << 2 << QList<double> {};
    }

    void retryWaitsGrowAndEnd()
    {
        QFETCH(int, maxRetries);
        QFETCH(int, step);
        QFETCH(QList<double>, waits);
        RetryHelper retry(maxRetries, 0, step);
        QList<double> seen;
        retry.setWait([&seen](double seconds, std::function<void()> closure) {
            seen << seconds;
            closure();
        });
        int runs = 0;
        for (int i = 0; i < maxRetries + 2; ++i)
            retry.retry([&runs] { ++runs; });
        QCOMPARE(seen, waits);
        QCOMPARE(runs, int(waits.size()));
        QCOMPARE(retry.retryTimes.load(), maxRetries);
    }

    // The default wait goes through the utility delay; a scaled one keeps its order and runs once.
    void scaledWaitRunsOnTheMainThread()
    {
        RetryHelper retry(2, 0, 2);
        retry.setWait(RetryHelper::scaledWait(0.001));
        QList<int> order;
        bool onMain = true;
        std::thread([&] {
            retry.retry([&] {
                order << 1;
                onMain &= isMainThread();
            });
            retry.retry([&] {
                order << 2;
                onMain &= isMainThread();
            });
            retry.retry([&] { order << 3; });
        }).join();
        QVERIFY(QTest::qWaitFor([&] { return order.size() == 2; }, 5000));
        QTest::qWait(20);
        QCOMPARE(order, (QList<int> {1, 2}));
        QVERIFY(onMain);
    }

    // Two uploads failing at once never take the same attempt or pass the limit.
    void sharedCounterIsNeverOverdrawn()
    {
        RetryHelper retry(3, 0, 2);
        std::atomic<int> runs = 0;
        retry.setWait([&runs](double, std::function<void()>) { ++runs; });
        // Every caller learns whether it got an attempt, so an upload that
        // lost the last one to another upload can still report its failure.
        std::atomic<int> taken = 0;
        std::atomic<int> refused = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 100; ++i)
                    ++(retry.tryRetry([] {}) ? taken : refused);
            });
        for (auto &t : threads)
            t.join();
        QCOMPARE(runs.load(), 3);
        QCOMPARE(taken.load(), 3);
        QCOMPARE(refused.load(), 797);
        QCOMPARE(retry.retryTimes.load(), 3);
        QCOMPARE(sharedUploadRetry().maxRetryTimes.load(), 3);
        QCOMPARE(sharedUploadRetry().retryWaitSeconds.load(), 2);
    }
};

QTEST_GUILESS_MAIN(ProgressRetryTest)
#include "tst_progressretry.moc"
