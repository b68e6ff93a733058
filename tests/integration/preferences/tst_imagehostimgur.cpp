// Authorising Imgur hosts in the Image Host pane through the real OAuth 2
// flow against the Imgur stand-in; a following browser stand-in answers the
// authorise page and posts the lumo://imgur callback.

#include "ImgurStandIn.h"
#include "MemoryCredentials.h"
#include "model/hosts/ImgurImageHost.h"
#include "model/settings/PreferenceManager.h"
#include "preferences/imagehost/ImageHostViewController.h"

#include <QtTest>

using namespace lumo;

class ImageHostImgurTest : public QObject
{
    Q_OBJECT

    test::ImgurStandIn m_standIn;
    std::shared_ptr<test::FollowingWorkspace> m_browser = std::make_shared<test::FollowingWorkspace>();

    static std::shared_ptr<ImgurImageHost> host(const QString &title)
    {
        auto made = ImgurImageHost::create(false);
        made->title = title;
        made->imgurClientId = test::ImgurStandIn::clientId;
        made->imgurClientSecret = test::ImgurStandIn::clientSecret;
        return made;
    }

    static std::shared_ptr<ImgurImageHost> imgurAt(ImageHostViewController &pane, int row)
    {
        return std::static_pointer_cast<ImgurImageHost>(pane.hosts().at(row));
    }

private Q_SLOTS:
    void initTestCase()
    {
        test::installMemoryCredentialStore();
        QVERIFY(m_standIn.start());
        Workspace::setShared(m_browser);
    }

    void init()
    {
        m_standIn.aim();
        m_standIn.control(QStringLiteral("clear=1"));
        m_browser->clear();
    }

    void cleanupTestCase() { Workspace::setShared(nullptr); }

    void authorisesTheHostThatAsked()
    {
        sharedPreferenceManager().setImageHosts({host("First"), host("Second")});
        ImageHostViewController pane;
        pane.show();
        pane.selectImageHostOfIndex(0);
        pane.authorize();
        QCOMPARE(pane.authViewState(), AuthViewState::authorizing);
        pane.selectImageHostOfIndex(1); // before the browser comes back
        QTRY_VERIFY_WITH_TIMEOUT(imgurAt(pane, 0)->isTokenValid(), 30000);
        QCOMPARE(imgurAt(pane, 0)->accessToken, m_standIn.accessToken());
        QCOMPARE(imgurAt(pane, 0)->username, test::ImgurStandIn::username);
        QCOMPARE(imgurAt(pane, 0)->title, QStringLiteral("First"));
        QVERIFY(!imgurAt(pane, 1)->isTokenValid());
        QVERIFY(pane.hostsChanged());
        QCOMPARE(pane.authViewState(), AuthViewState::notAuthorized);

        pane.selectImageHostOfIndex(0);
        QCOMPARE(pane.authViewState(), AuthViewState::authorized);
        QCOMPARE(pane.authButtonTitle(), QStringLiteral("Revoke Permission"));
        pane.applyImageHostChange();
        QVERIFY(std::static_pointer_cast<ImgurImageHost>(sharedPreferenceManager().imageHosts().at(0))->isTokenValid());
    }

    void deniedIsNotAuthorised()
    {
        m_standIn.script(QStringLiteral("token"), 400,
                         QStringLiteral(R"({"status":400,"data":{"error":"invalid_grant"}})"));
        sharedPreferenceManager().setImageHosts({host("Only")});
        ImageHostViewController pane;
        pane.show();
        pane.authorize();
        QTRY_VERIFY_WITH_TIMEOUT(!m_standIn.log(QStringLiteral("/oauth2/token")).isEmpty(), 30000);
        QTRY_COMPARE(pane.authViewState(), AuthViewState::notAuthorized);
        QVERIFY(!imgurAt(pane, 0)->isTokenValid());
        QVERIFY(!pane.hostsChanged());
    }
};

QTEST_MAIN(ImageHostImgurTest)
#include "tst_imagehostimgur.moc"
