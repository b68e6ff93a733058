// Authorising Flickr hosts in the Image Host pane through the real Flickr
// flow against its stand-in: the browser step is the stand-in's authorise
// page, whose redirect comes back as the lumo://flickr notification.

#include "FlickrStandIn.h"
#include "MemoryCredentials.h"
#include "RecordingWorkspace.h"
#include "model/Constants.h"
#include "model/hosts/FlickrImageHost.h"
#include "model/settings/PreferenceManager.h"
#include "platform/NotificationCenter.h"
#include "preferences/imagehost/ImageHostViewController.h"

#include <QtTest>

using namespace lumo;

class ImageHostFlickrTest : public QObject
{
    Q_OBJECT

    test::FlickrStandIn m_standIn;
    std::shared_ptr<RecordingWorkspace> m_workspace = std::make_shared<RecordingWorkspace>();

    std::shared_ptr<FlickrImageHost> host(const QString &title)
    {
        auto made = test::FlickrStandIn::makeHost();
        made->title = title;
        return made;
    }

    std::unique_ptr<ImageHostViewController> makePane(const ImageHostList &hosts)
    {
        sharedPreferenceManager().setImageHosts(hosts);
        auto pane = std::make_unique<ImageHostViewController>();
        pane->show();
        return pane;
    }

    // The authorise page opened for the latest flow, once it is open.
    QUrl waitForPage(int count)
    {
        if (!QTest::qWaitFor([&] { return m_workspace->opened().size() >= count; }, 30000))
            return {};
        return m_workspace->opened().at(count - 1);
    }

    // The user agrees in the browser; Flickr sends it back to the program.
    bool agree(const QUrl &page)
    {
        const HttpResult result = m_standIn.get(page.toString(QUrl::FullyEncoded));
        if (result.statusCode != 302)
            return false;
        NotificationCenter::defaultCenter().post(NotificationFlickrAuthorization(),
                                                 QUrl(result.header(QStringLiteral("location"))));
        return true;
    }

    std::shared_ptr<FlickrImageHost> flickrAt(ImageHostViewController &pane, int row)
    {
        return std::static_pointer_cast<FlickrImageHost>(pane.hosts().at(row));
    }

private Q_SLOTS:
    void initTestCase()
    {
        test::installMemoryCredentialStore();
        QVERIFY(m_standIn.start());
        Workspace::setShared(m_workspace);
    }

    void init()
    {
        m_standIn.aim();
        m_standIn.control({{"clear", true}});
        m_workspace->clear();
    }

    void cleanupTestCase() { Workspace::setShared(nullptr); }

    void authorisesTheHostThatAsked()
    {
        auto pane = makePane({host("First"), host("Second")});
        pane->selectImageHostOfIndex(0);
        pane->authorize();
        QCOMPARE(pane->authViewState(), AuthViewState::authorizing);
        const QUrl page = waitForPage(1);
        QVERIFY(page.isValid());

        // The user looks at another host while the browser is open.
        pane->selectImageHostOfIndex(1);
        QVERIFY(agree(page));
        QTRY_VERIFY_WITH_TIMEOUT(flickrAt(*pane, 0)->isTokenValid(), 30000);
        QCOMPARE(flickrAt(*pane, 0)->username, QStringLiteral("Jane Doe"));
        QCOMPARE(flickrAt(*pane, 0)->title, QStringLiteral("First"));
        QVERIFY(!flickrAt(*pane, 1)->isTokenValid());
        QVERIFY(pane->hostsChanged());
        QCOMPARE(pane->authViewState(), AuthViewState::notAuthorized);

        pane->selectImageHostOfIndex(0);
        QCOMPARE(pane->authViewState(), AuthViewState::authorized);
        QCOMPARE(pane->authUsername(), QStringLiteral("Jane Doe"));
        QCOMPARE(pane->authAlbumList().size(), 2);
        QCOMPARE(flickrAt(*pane, 0)->selectedAlbumId, pane->authAlbumList().at(0)->id);

        // Reaches the store only on Apply.
        QVERIFY(
            !std::static_pointer_cast<FlickrImageHost>(sharedPreferenceManager().imageHosts().at(0))->isTokenValid());
        pane->applyImageHostChange();
        auto stored = std::static_pointer_cast<FlickrImageHost>(sharedPreferenceManager().imageHosts().at(0));
        QVERIFY(stored->isTokenValid());
        QCOMPARE(stored->id, flickrAt(*pane, 0)->id);
    }

    void cancelledFlowChangesNothing()
    {
        auto pane = makePane({host("Only")});
        pane->authorize();
        const QUrl page = waitForPage(1);
        pane->cancelAuthorization();
        QCOMPARE(pane->authViewState(), AuthViewState::notAuthorized);
        QVERIFY(agree(page));
        // The flow still completes at the stand-in; the pane takes nothing from it.
        QTRY_VERIFY_WITH_TIMEOUT(!m_standIn.log(QStringLiteral("getList")).isEmpty(), 30000);
        QTest::qWait(100);
        QVERIFY(!flickrAt(*pane, 0)->isTokenValid());
        QCOMPARE(pane->authViewState(), AuthViewState::notAuthorized);
        QVERIFY(!pane->hostsChanged());
    }

    void laterFlowSupersedesEarlier()
    {
        auto pane = makePane({host("First"), host("Second")});
        pane->selectImageHostOfIndex(0);
        pane->authorize();
        QVERIFY(waitForPage(1).isValid());
        pane->selectImageHostOfIndex(1);
        pane->authorize();
        const QUrl second = waitForPage(2);
        QVERIFY(agree(second));
        QTRY_VERIFY_WITH_TIMEOUT(flickrAt(*pane, 1)->isTokenValid(), 30000);
        QVERIFY(!flickrAt(*pane, 0)->isTokenValid());
        QTRY_COMPARE(pane->authViewState(), AuthViewState::authorized);
        // The first host no longer waits for a browser that will not answer.
        pane->selectImageHostOfIndex(0);
        QCOMPARE(pane->authViewState(), AuthViewState::notAuthorized);
    }

    void failedAuthorisationIsNotShownAuthorised()
    {
        m_standIn.control({{"fail_once", {"access_token"}}});
        auto pane = makePane({host("Only")});
        pane->authorize();
        QVERIFY(agree(waitForPage(1)));
        QTRY_VERIFY_WITH_TIMEOUT(!m_standIn.log(QStringLiteral("access_token")).isEmpty(), 30000);
        QTRY_COMPARE(pane->authViewState(), AuthViewState::notAuthorized);
        QTest::qWait(100);
        QCOMPARE(pane->authViewState(), AuthViewState::notAuthorized);
        QVERIFY(!flickrAt(*pane, 0)->isTokenValid());
        QVERIFY(!pane->hostsChanged());
    }
};

QTEST_MAIN(ImageHostFlickrTest)
#include "tst_imagehostflickr.moc"
