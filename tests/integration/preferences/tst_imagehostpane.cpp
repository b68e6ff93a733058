// The Image Host pane as a user drives it: the list edits and the selection
// they leave, apply and revert, the editor fields' rules as typed into the
// line edits, help, the advanced sheet, and authorisation of account hosts
// through a stand-in authoriser (late, cancelled and failed results).

#include "MemoryCredentials.h"
#include "RecordingWorkspace.h"
#include "model/Constants.h"
#include "model/hosts/FlickrImageHost.h"
#include "model/hosts/ImgurImageHost.h"
#include "model/hosts/QiniuImageHost.h"
#include "model/hosts/S3ImageHost.h"
#include "model/hosts/UpYunImageHost.h"
#include "model/hosts/WeiboImageHost.h"
#include "model/settings/PreferenceManager.h"
#include "model/settings/ServiceSettings.h"
#include "platform/AppConfig.h"
#include "platform/NotificationCenter.h"
#include "preferences/imagehost/ImageHostAdvancedWindowController.h"
#include "preferences/imagehost/ImageHostViewController.h"
#include "support/GA.h"

#include <QAction>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QtTest>

using namespace lumo;

namespace {

ImageHostPtr qiniu(const QString &id)
{
    auto host = std::make_shared<QiniuImageHost>(id);
    host->id = id;
    host->bucket = QStringLiteral("bucket-") + id;
    return host;
}

ImageHostPtr s3(const QString &id, const QString &urlPrefix = {})
{
    auto host = std::make_shared<S3ImageHost>(id);
    host->id = id;
    host->urlPrefix = urlPrefix;
    return host;
}

QStringList idsOf(const ImageHostList &hosts)
{
    QStringList ids;
    for (const ImageHostPtr &host : hosts)
        ids << host->id;
    return ids;
}

// Types into a field and leaves it, as a user does.
void typeInto(QLineEdit *edit, const QString &text)
{
    QVERIFY(edit);
    edit->setFocus();
    edit->selectAll();
    QTest::keyClicks(edit, text);
    Q_EMIT edit->editingFinished();
}

std::shared_ptr<ImgurImageHost> imgur(const QString &id, bool authorized)
{
    auto host = ImgurImageHost::create(false);
    host->id = id;
    host->title = id;
    if (authorized) {
        host->accessToken = QStringLiteral("token-") + id;
        host->username = QStringLiteral("user-") + id;
        host->albumList = {std::make_shared<Album>(QStringLiteral("One"), QStringLiteral("a1")),
                           std::make_shared<Album>(QStringLiteral("Two"), QStringLiteral("a2"))};
        host->selectedAlbumId = QStringLiteral("a2");
    }
    return host;
}

} // namespace

class ImageHostPaneTest : public QObject
{
    Q_OBJECT

    PreferenceManager &store = sharedPreferenceManager();
    std::shared_ptr<RecordingWorkspace> m_workspace = std::make_shared<RecordingWorkspace>();
    QList<GA::Event> m_events;

    // Pending authorisations handed to the stand-in authoriser.
    struct Pending
    {
        ImageHostPtr copy;
        ImageHostViewController::AuthorizationCompletion completion;
    };
    QList<Pending> m_pending;

    std::unique_ptr<ImageHostViewController> makePane(const ImageHostList &hosts)
    {
        store.setImageHosts(hosts);
        auto pane = std::make_unique<ImageHostViewController>();
        pane->resize(720, 420);
        pane->show();
        return pane;
    }

    QListView *listOf(ImageHostViewController &pane) { return pane.findChild<QListView *>("hostList"); }

    bool editingTitle(ImageHostViewController &pane)
    {
        for (QLineEdit *editor : listOf(pane)->viewport()->findChildren<QLineEdit *>())
            if (editor->isVisible())
                return true;
        return false;
    }

    int countEvents(const QString &event)
    {
        int count = 0;
        for (const GA::Event &e : std::as_const(m_events))
            count += e.event == event;
        return count;
    }

private Q_SLOTS:
    void initTestCase()
    {
        test::installMemoryCredentialStore();
        Workspace::setShared(m_workspace);
        GA::setTestSink([this](const GA::Event &event) { m_events << event; });
        ImageHostViewController::setAuthorizer([this](ImageHostPtr copy, auto completion) {
            m_pending.append({std::move(copy), std::move(completion)});
        });
        AppConfig::set(settings::S3ServiceDomainKey, QStringLiteral("s3.amazonaws.com"));
    }

    void init()
    {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        m_workspace->clear();
        m_events.clear();
        m_pending.clear();
    }

    void cleanupTestCase()
    {
        GA::setTestSink({});
        Workspace::setShared(nullptr);
        ImageHostViewController::setAuthorizer({});
    }

    void addInsertsAfterSelection_data()
    {
        QTest::addColumn<int>("selected");
        QTest::addColumn<int>("inserted");
        QTest::newRow("none selected: top") << -1 << 0;
        QTest::newRow("first selected") << 0 << 1;
        QTest::newRow("last selected: appended") << 2 << 3;
    }
    void addInsertsAfterSelection()
    {
        QFETCH(int, selected);
        QFETCH(int, inserted);
        auto pane = makePane({qiniu("A"), qiniu("B"), qiniu("C")});
        if (selected < 0)
            listOf(*pane)->selectionModel()->clearSelection();
        else
            pane->selectImageHostOfIndex(selected);
        QVERIFY(!pane->hostsChanged());
        pane->addS3ImageHost();
        QCOMPARE(pane->hosts().size(), 4);
        QVERIFY(std::dynamic_pointer_cast<S3ImageHost>(pane->hosts().at(inserted)));
        QCOMPARE(pane->hosts().at(inserted)->title, QStringLiteral("Amazon S3"));
        QCOMPARE(pane->selectedRow(), inserted);
        QCOMPARE(pane->selectedHost(), pane->hosts().at(inserted));
        QCOMPARE(pane->currentEditor()->objectName(), QStringLiteral("s3View"));
        QVERIFY(editingTitle(*pane)); // the title is being edited
        QVERIFY(pane->hostsChanged());
        QCOMPARE(countEvents("add"), 1);
    }

    void removeSelectsNeighbour_data()
    {
        QTest::addColumn<int>("removed");
        QTest::addColumn<QString>("selectedAfter");
        QTest::newRow("middle: the next moves up") << 1 << "C";
        QTest::newRow("last: the new last") << 2 << "B";
        QTest::newRow("first") << 0 << "B";
    }
    void removeSelectsNeighbour()
    {
        QFETCH(int, removed);
        QFETCH(QString, selectedAfter);
        auto pane = makePane({qiniu("A"), qiniu("B"), qiniu("C")});
        pane->selectImageHostOfIndex(removed);
        pane->removeImageHost();
        QCOMPARE(pane->hosts().size(), 2);
        QCOMPARE(pane->selectedHost()->id, selectedAfter);
        QCOMPARE(pane->hosts().at(pane->selectedRow())->id, selectedAfter);
        QVERIFY(pane->hostsChanged());
    }

    void lastHostStaysAndDefaultOnlyOnce()
    {
        auto pane = makePane({WeiboImageHost::sharedInstance()->clone(), qiniu("A")});
        const auto defaultItem = [&] {
            for (QAction *item : pane->addMenuActions())
                if (item->objectName() == QLatin1String("addDefault"))
                    return item;
            return static_cast<QAction *>(nullptr);
        };
        QVERIFY(!defaultItem()->isVisible());
        pane->selectImageHostOfIndex(0);
        QVERIFY(!pane->couldDuplicateImageHost());
        pane->duplicateSelectedItem();
        QCOMPARE(pane->hosts().size(), 2);
        QVERIFY(pane->couldRemoveImageHost());
        pane->removeImageHost();
        QVERIFY(defaultItem()->isVisible());
        QVERIFY(!pane->couldRemoveImageHost());
        pane->removeImageHost();
        QCOMPARE(pane->hosts().size(), 1);
    }

    void duplicatePlacesCopyBelow()
    {
        auto pane = makePane({qiniu("A"), qiniu("B")});
        pane->selectImageHostOfIndex(0);
        pane->hosts().at(0)->title = QStringLiteral("Qiniu");
        typeInto(pane->fieldOfEditor("bucket"), QStringLiteral("typed"));
        pane->duplicateSelectedItem();
        QCOMPARE(pane->hosts().size(), 3);
        const ImageHostPtr copy = pane->hosts().at(1);
        QCOMPARE(copy->title, QStringLiteral("Qiniu copy"));
        QVERIFY(copy->id != QStringLiteral("A"));
        QCOMPARE(std::static_pointer_cast<QiniuImageHost>(copy)->bucket, QStringLiteral("typed"));
        QCOMPARE(pane->selectedHost(), copy);
        QVERIFY(editingTitle(*pane));
    }

    void dragFirstAfterThird()
    {
        auto pane = makePane({qiniu("A"), qiniu("B"), qiniu("C")});
        auto model = listOf(*pane)->model();
        std::unique_ptr<QMimeData> data(model->mimeData({model->index(0, 0)}));
        QVERIFY(model->dropMimeData(data.get(), Qt::MoveAction, 3, 0, {}));
        QCOMPARE(idsOf(pane->hosts()), (QStringList {"B", "C", "A"}));
        QTRY_COMPARE(pane->selectedHost()->id, QStringLiteral("A"));
        QVERIFY(pane->hostsChanged());

        pane->applyImageHostChange();
        data.reset(model->mimeData({model->index(0, 0)}));
        QVERIFY(model->dropMimeData(data.get(), Qt::MoveAction, 1, 0, {})); // its own place
        QCOMPARE(idsOf(pane->hosts()), (QStringList {"B", "C", "A"}));
        QVERIFY(!pane->hostsChanged());
    }

    void renameMarksChanged()
    {
        auto pane = makePane({qiniu("A")});
        QVERIFY(listOf(*pane)->model()->setData(listOf(*pane)->model()->index(0, 0), QStringLiteral("Mine")));
        QVERIFY(pane->hostsChanged());
        pane->applyImageHostChange();
        QCOMPARE(store.imageHosts().at(0)->title, QStringLiteral("Mine"));
    }

    void applyStoresAndPostsOnce()
    {
        auto pane = makePane({qiniu("A"), s3("B")});
        int posted = 0;
        const auto token = NotificationCenter::defaultCenter().addObserver(NotificationImageHostsChanged(),
                                                                           [&](const Notification &) { ++posted; });
        pane->selectImageHostOfIndex(1);
        typeInto(pane->fieldOfEditor("secretKey"), QStringLiteral("  s3cret  "));
        QVERIFY(pane->hostsChanged());
        pane->applyImageHostChange();
        QCOMPARE(posted, 1);
        QVERIFY(!pane->hostsChanged());
        auto stored = std::dynamic_pointer_cast<S3ImageHost>(store.imageHosts().at(1));
        QCOMPARE(stored->secretKey, QStringLiteral("s3cret"));
        QVERIFY(stored != pane->hosts().at(1)); // the store holds copies
        QVERIFY(isImageHostListEqual(pane->hosts(), store.imageHosts()));

        pane->applyImageHostChange(); // nothing changed: still saved and posted
        QCOMPARE(posted, 2);
        NotificationCenter::defaultCenter().removeObserver(token);
    }

    void revertKeepsSelectionByEquality()
    {
        auto pane = makePane({qiniu("A"), qiniu("B")});
        pane->selectImageHostOfIndex(1);
        // Typed but still in the editor: the host still equals the stored one.
        pane->fieldOfEditor("bucket")->setText(QStringLiteral("changed"));
        pane->revertImageHostChange();
        QCOMPARE(pane->selectedHost()->id, QStringLiteral("B"));
        QCOMPARE(pane->bucket(), QStringLiteral("bucket-B"));
        QCOMPARE(pane->fieldOfEditor("bucket")->text(), QStringLiteral("bucket-B"));
        QVERIFY(!pane->hostsChanged());

        // Written into the host (by a selection change): the first host is selected.
        typeInto(pane->fieldOfEditor("bucket"), QStringLiteral("changed"));
        pane->selectImageHostOfIndex(0);
        pane->selectImageHostOfIndex(1);
        pane->revertImageHostChange();
        QCOMPARE(pane->selectedHost()->id, QStringLiteral("A"));
        QCOMPARE(std::static_pointer_cast<QiniuImageHost>(pane->hosts().at(1))->bucket, QStringLiteral("bucket-B"));
    }

    void secretsAreMasked()
    {
        auto pane = makePane({s3("A"), std::make_shared<UpYunImageHost>()});
        QCOMPARE(pane->fieldOfEditor("secretKey")->echoMode(), QLineEdit::Password);
        QCOMPARE(pane->fieldOfEditor("accessKey")->echoMode(), QLineEdit::Normal);
        pane->selectImageHostOfIndex(1);
        QCOMPARE(pane->fieldOfEditor("password")->echoMode(), QLineEdit::Password);
    }

    void upYunPasswordDigestedOnce()
    {
        auto upYun = std::make_shared<UpYunImageHost>(QStringLiteral("U"));
        auto pane = makePane({upYun, qiniu("Q")});
        pane->selectImageHostOfIndex(0);
        typeInto(pane->fieldOfEditor("password"), QStringLiteral("secret"));
        const QString digest = md5String(QStringLiteral("secret"));
        QCOMPARE(pane->upYunPasswordMD5(), digest);
        // The shown digest handed back (leaving the field again) stays.
        Q_EMIT pane->fieldOfEditor("password")->editingFinished();
        pane->setUpYunPasswordMD5(digest);
        QCOMPARE(pane->upYunPasswordMD5(), digest);
        // Selecting another host and coming back shows the same digest.
        pane->selectImageHostOfIndex(1);
        pane->selectImageHostOfIndex(0);
        QCOMPARE(pane->upYunPasswordMD5(), digest);
        pane->setSelectedHost(pane->selectedHost());
        QCOMPARE(pane->upYunPasswordMD5(), digest);
        pane->applyImageHostChange();
        QCOMPARE(std::static_pointer_cast<UpYunImageHost>(store.imageHosts().at(0))->passwordMD5, digest);
        // An emptied field is no password, not the digest of "".
        typeInto(pane->fieldOfEditor("password"), QString());
        pane->fieldOfEditor("password")->clear();
        Q_EMIT pane->fieldOfEditor("password")->editingFinished();
        QCOMPARE(pane->upYunPasswordMD5(), QString());
    }

    void prefixFollowsBucketInEditor()
    {
        auto pane = makePane({s3("S"), qiniu("Q"), s3("OWN", "https://cdn.example.com")});
        pane->selectImageHostOfIndex(0);
        typeInto(pane->fieldOfEditor("bucket"), QStringLiteral(" pics "));
        QCOMPARE(pane->bucket(), QStringLiteral("pics"));
        QCOMPARE(pane->fieldOfEditor("urlPrefix")->text(), QStringLiteral("https://pics.s3.amazonaws.com"));
        typeInto(pane->fieldOfEditor("bucket"), QString());
        pane->fieldOfEditor("bucket")->clear();
        Q_EMIT pane->fieldOfEditor("bucket")->editingFinished();
        QCOMPARE(pane->urlPrefix(), QString());

        pane->selectImageHostOfIndex(1);
        pane->setUrlPrefix(QStringLiteral("cdn.qiniu.example/"));
        QCOMPARE(pane->urlPrefix(), QStringLiteral("http://cdn.qiniu.example"));
        typeInto(pane->fieldOfEditor("bucket"), QStringLiteral("other"));
        QCOMPARE(pane->urlPrefix(), QStringLiteral("http://cdn.qiniu.example"));

        pane->selectImageHostOfIndex(2);
        QCOMPARE(pane->urlPrefix(), QStringLiteral("https://cdn.example.com"));
        typeInto(pane->fieldOfEditor("bucket"), QStringLiteral("photos"));
        QCOMPARE(pane->urlPrefix(), QStringLiteral("https://cdn.example.com"));
    }

    void help_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("page");
        QTest::newRow("s3 english") << "en_US" << 0 << settings::value(settings::S3HelpPageKey);
        QTest::newRow("s3 simplified chinese") << "zh_CN" << 0 << settings::value(settings::S3HelpPageZhHansKey);
        QTest::newRow("s3 traditional chinese") << "zh_TW" << 0 << settings::value(settings::S3HelpPageKey);
        QTest::newRow("qiniu") << "en_US" << 1 << settings::value(settings::QiniuHelpPageKey);
        QTest::newRow("default host: none") << "en_US" << 2 << QString();
    }
    void help()
    {
        QFETCH(QString, language);
        QFETCH(int, row);
        QFETCH(QString, page);
        QLocale::setDefault(QLocale(language));
        auto pane = makePane({s3("S"), qiniu("Q"), WeiboImageHost::sharedInstance()->clone()});
        pane->selectImageHostOfIndex(row);
        pane->openHelp();
        QCOMPARE(m_workspace->opened(), page.isEmpty() ? QList<QUrl>() : QList<QUrl> {QUrl(page)});
        QCOMPARE(countEvents("help"), page.isEmpty() ? 0 : 1);
    }

    void addMenuOrder_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QStringList>("order");
        const QStringList chinese {"addDefault", "addQiniu", "addUpYun", "addAliOSS", "addImgur", "addFlickr", "addS3"};
        const QStringList others {"addDefault", "addImgur", "addFlickr", "addS3", "addQiniu", "addUpYun", "addAliOSS"};
        QTest::newRow("zh-Hans-CN") << "zh_CN" << chinese;
        QTest::newRow("english") << "en_GB" << others;
        QTest::newRow("traditional chinese") << "zh_TW" << others;
    }
    void addMenuOrder()
    {
        QFETCH(QString, language);
        QFETCH(QStringList, order);
        QLocale::setDefault(QLocale(language));
        auto pane = makePane({qiniu("A")});
        QStringList names;
        for (QAction *item : pane->addMenuActions())
            names << item->objectName();
        QCOMPARE(names, order);
    }

    void advancedSheet()
    {
        auto pane = makePane({qiniu("A")});
        pane->setUrlPrefix(QStringLiteral("https://cdn.example.com"));
        pane->openAdvanced();
        ImageHostAdvancedWindowController *sheet = pane->advancedWindowController();
        QVERIFY(sheet->isVisible());
        QCOMPARE(sheet->windowModality(), Qt::WindowModal);
        QCOMPARE(sheet->urlPrefix(), QStringLiteral("https://cdn.example.com"));
        sheet->okButton()->click(); // no change
        QVERIFY(!pane->hostsChanged());

        pane->openAdvanced();
        sheet->keyPrefixField()->setText(QStringLiteral("/img/"));
        sheet->cancelButton()->click();
        QCOMPARE(pane->keyPrefix(), QString());
        QVERIFY(!pane->hostsChanged());

        pane->openAdvanced();
        sheet->keyPrefixField()->setText(QStringLiteral("/img/"));
        sheet->setSelectedFilenameType(FilenameType::Random());
        sheet->okButton()->click();
        QCOMPARE(pane->keyPrefix(), QStringLiteral("img"));
        QCOMPARE(pane->filenameType()->type, FilenameType::Random()->type);
        QVERIFY(pane->hostsChanged());
        pane->applyImageHostChange();
        auto stored = std::static_pointer_cast<QiniuImageHost>(store.imageHosts().at(0));
        QCOMPARE(stored->keyPrefix, QStringLiteral("img"));
        QCOMPARE(stored->filenameType->type, FilenameType::Random()->type);
    }

    // --- Account hosts ---

    void authorisedHostShowsAccount()
    {
        auto pane = makePane({imgur("I", true), qiniu("Q")});
        QCOMPARE(pane->currentEditor()->objectName(), QStringLiteral("imgurView"));
        QCOMPARE(pane->authViewState(), AuthViewState::authorized);
        QCOMPARE(pane->authUsername(), QStringLiteral("user-I"));
        QCOMPARE(pane->authButtonTitle(), QStringLiteral("Revoke Permission"));
        QCOMPARE(pane->selectedAlbum()->id, QStringLiteral("a2"));
        pane->setSelectedAlbum(pane->authAlbumList().at(1)); // already selected
        QVERIFY(!pane->hostsChanged());
        pane->setSelectedAlbum(pane->authAlbumList().at(0));
        QVERIFY(pane->hostsChanged());
        QCOMPARE(std::static_pointer_cast<ImgurImageHost>(pane->selectedHost())->selectedAlbumId, QStringLiteral("a1"));

        // Revoking forgets the tokens here, without a request.
        pane->authorize();
        QVERIFY(m_pending.isEmpty());
        QCOMPARE(pane->authViewState(), AuthViewState::notAuthorized);
        QCOMPARE(pane->authButtonTitle(), QStringLiteral("Authorize"));
        QVERIFY(!std::static_pointer_cast<ImgurImageHost>(pane->selectedHost())->isTokenValid());
    }

    void authorisationResultGoesToItsHost()
    {
        auto pane = makePane({imgur("I", false), imgur("J", false)});
        pane->selectImageHostOfIndex(0);
        pane->authorize();
        QCOMPARE(pane->authViewState(), AuthViewState::authorizing);
        QCOMPARE(m_pending.size(), 1);
        QCOMPARE(m_pending.at(0).copy->id, QStringLiteral("I"));
        QVERIFY(m_pending.at(0).copy != pane->hosts().at(0));

        // The selection moves on before the browser comes back.
        pane->selectImageHostOfIndex(1);
        auto result = imgur("I", true);
        result->id = QStringLiteral("SOMETHING ELSE");
        m_pending.takeFirst().completion(result);
        auto first = std::static_pointer_cast<ImgurImageHost>(pane->hosts().at(0));
        auto second = std::static_pointer_cast<ImgurImageHost>(pane->hosts().at(1));
        QVERIFY(first->isTokenValid());
        QCOMPARE(first->id, QStringLiteral("I"));
        QVERIFY(!second->isTokenValid());
        QVERIFY(pane->hostsChanged());
        QTest::qWait(0);
        QCOMPARE(pane->authViewState(), AuthViewState::notAuthorized); // J is shown
        pane->selectImageHostOfIndex(0);
        QCOMPARE(pane->authViewState(), AuthViewState::authorized);
        QCOMPARE(pane->authUsername(), QStringLiteral("user-I"));
    }

    void cancelledOrSupersededChangesNothing()
    {
        auto pane = makePane({imgur("I", false)});
        pane->authorize();
        pane->cancelAuthorization();
        QCOMPARE(pane->authViewState(), AuthViewState::notAuthorized);
        m_pending.takeFirst().completion(imgur("I", true));
        QVERIFY(!std::static_pointer_cast<ImgurImageHost>(pane->hosts().at(0))->isTokenValid());
        QVERIFY(!pane->hostsChanged());

        pane->authorize();
        pane->authorize(); // the button again: a new flow replaces the first
        QCOMPARE(m_pending.size(), 2);
        m_pending.takeFirst().completion(imgur("I", true));
        QVERIFY(!std::static_pointer_cast<ImgurImageHost>(pane->hosts().at(0))->isTokenValid());
        auto fresh = imgur("I", true);
        fresh->username = QStringLiteral("second");
        m_pending.takeFirst().completion(fresh);
        QCOMPARE(std::static_pointer_cast<ImgurImageHost>(pane->hosts().at(0))->username, QStringLiteral("second"));

        // Reverting drops a flow under way.
        pane->revertImageHostChange();
        pane->authorize();
        pane->revertImageHostChange();
        m_pending.takeFirst().completion(imgur("I", true));
        QVERIFY(!std::static_pointer_cast<ImgurImageHost>(pane->hosts().at(0))->isTokenValid());
    }

    void failedFlickrIsNotAuthorised()
    {
        auto flickr = FlickrImageHost::create(false);
        flickr->id = QStringLiteral("F");
        auto pane = makePane({flickr});
        QCOMPARE(pane->currentEditor()->objectName(), QStringLiteral("flickrView"));
        pane->authorize();
        // An answer without an access token is a failed authorisation.
        auto unauthorised = FlickrImageHost::create(false);
        unauthorised->id = QStringLiteral("F");
        unauthorised->username = QStringLiteral("nobody");
        m_pending.takeFirst().completion(unauthorised);
        QTRY_COMPARE(pane->authViewState(), AuthViewState::notAuthorized);
        QVERIFY(!std::static_pointer_cast<FlickrImageHost>(pane->hosts().at(0))->isTokenValid());
        QVERIFY(pane->hosts().at(0)->equal(*flickr));
        pane->authorize();
        m_pending.takeFirst().completion(nullptr);
        QTRY_COMPARE(pane->authViewState(), AuthViewState::notAuthorized);
        QVERIFY(!pane->hostsChanged());
    }
};

QTEST_MAIN(ImageHostPaneTest)
#include "tst_imagehostpane.moc"
