#include "RecordingWorkspace.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/Workspace.h"

#include <QtConcurrent>
#include <QtTest>

using namespace lumo;

class NotificationCenterTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void observersRunSynchronouslyOnThePostingThreadInOrder()
    {
        NotificationCenter center;
        QStringList calls;
        QThread *observedThread = nullptr;
        center.addObserver("a", [&](const Notification &n) {
            calls << "first:" + std::any_cast<QString>(n.object);
            observedThread = QThread::currentThread();
        });
        center.addObserver("b", [&](const Notification &) { calls << "other"; });
        center.addObserver("a", [&](const Notification &n) { calls << "second:" + n.userInfo.value("k").toString(); });

        QThread *poster = nullptr;
        QtConcurrent::run([&] {
            poster = QThread::currentThread();
            center.post("a", QString("obj"), {{"k", "v"}});
        }).waitForFinished();

        QCOMPARE(calls, (QStringList {"first:obj", "second:v"}));
        QCOMPARE(observedThread, poster);
    }

    void observerMayRemoveAnotherWhilePosting()
    {
        NotificationCenter center;
        int secondCalls = 0;
        NotificationCenter::Token second = 0;
        center.addObserver("n", [&](const Notification &) { center.removeObserver(second); });
        second = center.addObserver("n", [&](const Notification &) { ++secondCalls; });
        center.post("n");
        center.post("n");
        QCOMPARE(secondCalls, 0);
    }

    void postToMainKeepsOrderAcrossThreads()
    {
        QList<int> order;
        QtConcurrent::run([&] {
            for (int i = 0; i < 100; ++i)
                postToMain([&order, i] {
                    QVERIFY(isMainThread());
                    order << i;
                });
        }).waitForFinished();
        postToMain([&] { order << 100; });
        QTRY_COMPARE(order.size(), 101);
        for (int i = 0; i <= 100; ++i)
            QCOMPARE(order[i], i);
    }

    void postToMainNeverRunsInline()
    {
        bool ran = false;
        postToMain([&] { ran = true; });
        QVERIFY(!ran);
        QTRY_VERIFY(ran);
    }

    void recordingWorkspaceSeesOpenedUrls()
    {
        auto recorder = std::make_shared<RecordingWorkspace>();
        Workspace::setShared(recorder);
        QVERIFY(Workspace::shared().openUrl(QUrl("https://example.org/a?b=c")));
        recorder->setAccepts(false);
        QVERIFY(!Workspace::shared().openUrl(QUrl("mailto:x@y")));
        QCOMPARE(recorder->opened(), (QList<QUrl> {QUrl("https://example.org/a?b=c"), QUrl("mailto:x@y")}));
        Workspace::setShared(nullptr);
    }
};

QTEST_GUILESS_MAIN(NotificationCenterTest)
#include "tst_notificationcenter.moc"
