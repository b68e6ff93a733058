// The status menu built offscreen against the real QMenu: the three image
// lists (headers, keys, the "more" submenu), thumbnails, the host submenu,
// the link-format toggle and clicks on uploaded images.

#include "ImageFixtures.h"
#include "RecordingWorkspace.h"
#include "StatusMenuFixture.h"
#include "UploadTestSupport.h"
#include "app/status/StatusMenuController.h"
#include "model/Constants.h"
#include "model/hosts/UpYunImageHost.h"
#include "model/items/ImageLinkType.h"
#include "model/settings/PreferenceManager.h"
#include "platform/AppConfig.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QSet>
#include <QtTest>

using namespace lumo;

namespace {

QList<ImageHelperPtr> images(int count, QSize thumbnail = QSize(400, 300))
{
    QList<ImageHelperPtr> list;
    for (int i = 0; i < count; ++i) {
        auto item = test::imageItem(QStringLiteral("%1.png").arg(i), QByteArray::number(i));
        item->thumbnail = test::gradientPicture(thumbnail.width(), thumbnail.height());
        item->imageURL = QStringLiteral("https://x.test/%1.png").arg(i);
        list << item;
    }
    return list;
}

// The actions that follow the header in the menu, up to the next header or separator.
QList<QAction *> itemsBelow(QMenu *menu, QAction *header)
{
    QList<QAction *> below;
    const QList<QAction *> actions = menu->actions();
    for (qsizetype i = actions.indexOf(header) + 1; i < actions.size(); ++i) {
        if (actions[i]->isSeparator() || !actions[i]->isEnabled() || actions[i]->menu())
            break;
        below << actions[i];
    }
    return below;
}

} // namespace

class StatusMenuTest : public QObject, test::StatusMenuFixture
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { test::installMemoryCredentialStore(); }

    void init()
    {
        store.userDefaults.set(store.initializedKey, true);
        store.needToPromptWhenChangeImageLink = false;
        reset();
    }

    void cleanup() { menu.reset(); }

    void pendingList_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QStringList>("firstKeys");
        QTest::addColumn<int>("withKey");
        QTest::newRow("none") << 0 << QStringList {} << 0;
        QTest::newRow("three") << 3 << QStringList {"1", "2", "3"} << 3;
        QTest::newRow("four") << 4 << QStringList {"1", "2", "3", "4"} << 4;
        QTest::newRow("fifteen") << 15 << QStringList {"1", "2", "3", "4", "5", "6", "7", "8", "9", ":"} << 15;
        // Printable ASCII from "1", without lower-case letters (the same keys
        // as upper-case ones) and without A, B and C (the uploaded list's).
        QTest::newRow("eighty") << 80 << QStringList {"1", "2", "3", "4", "5", "6", "7", "8", "9", ":"} << 49;
    }
    void pendingList()
    {
        QFETCH(int, count);
        QFETCH(QStringList, firstKeys);
        QFETCH(int, withKey);
        menu->uploadedImages = images(3);
        menu->updateUploadedMenuItems();
        menu->pendingImages = images(count);
        menu->updatePendingMenuItems();
        QCOMPARE(menu->pendingMenuItem->isVisible(), count > 0);
        const QList<QAction *> below = itemsBelow(menu->statusMenu, menu->pendingMenuItem);
        QCOMPARE(below.size(), count);
        QCOMPARE(below, menu->pendingMenuItems);

        QStringList keys;
        QSet<int> used;
        for (QAction *item : menu->uploadedMenuItems)
            used << item->shortcut()[0].toCombined();
        int keyed = 0;
        for (QAction *item : below) {
            QVERIFY(item->text().isEmpty());
            const QKeySequence key = item->shortcut();
            keys << key.toString();
            if (key.isEmpty())
                continue;
            ++keyed;
            QCOMPARE(key[0].keyboardModifiers(), Qt::NoModifier);
            const int code = key[0].key();
            QVERIFY2(code > 0x20 && code < 0x7f, qPrintable(key.toString())); // no control character
            QVERIFY2(!used.contains(key[0].toCombined()), qPrintable(key.toString())); // no collision
            used << key[0].toCombined();
        }
        QCOMPARE(keys.mid(0, firstKeys.size()), firstKeys);
        QCOMPARE(keyed, withKey);
        // Keyed items come first: once the keys run out, no later item has one.
        for (int i = keyed; i < keys.size(); ++i)
            QVERIFY(keys[i].isEmpty());

        // Shrinking reuses the items.
        QAction *firstItem = below.value(0);
        menu->pendingImages = images(count / 2);
        menu->updatePendingMenuItems();
        QCOMPARE(itemsBelow(menu->statusMenu, menu->pendingMenuItem).size(), count / 2);
        if (count >= 2)
            QCOMPARE(menu->pendingMenuItems.value(0), firstItem);
    }

    void uploadedList_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("inMenu");
        QTest::addColumn<int>("inMore");
        QTest::newRow("none") << 0 << 0 << 0;
        QTest::newRow("three") << 3 << 3 << 0;
        QTest::newRow("four") << 4 << 3 << 1;
        QTest::newRow("fifteen") << 15 << 3 << 12;
    }
    void uploadedList()
    {
        QFETCH(int, count);
        QFETCH(int, inMenu);
        QFETCH(int, inMore);
        menu->uploadedImages = images(count);
        menu->updateUploadedMenuItems();
        QCOMPARE(menu->uploadedMenuItem->isVisible(), count > 0);
        const QList<QAction *> below = itemsBelow(menu->statusMenu, menu->uploadedMenuItem);
        QCOMPARE(below.size(), inMenu);
        const QStringList keys {"A", "B", "C"};
        for (int i = 0; i < below.size(); ++i)
            QCOMPARE(below[i]->shortcut().toString(), keys[i]);
        // The "more" item follows the menu's own uploaded items.
        const QList<QAction *> actions = menu->statusMenu->actions();
        QCOMPARE(actions.indexOf(menu->moreUploadedMenuItem), actions.indexOf(menu->uploadedMenuItem) + inMenu + 1);
        QCOMPARE(menu->moreUploadedMenuItem->isVisible(), inMore > 0);
        if (inMore > 0) {
            QCOMPARE(menu->moreUploadedMenu->actions().size(), inMore);
            for (QAction *item : menu->moreUploadedMenu->actions())
                QVERIFY(item->shortcut().isEmpty());
        }
        menu->clearHistory();
        QVERIFY(!menu->uploadedMenuItem->isVisible());
        QVERIFY(!menu->moreUploadedMenuItem->isVisible());
        QVERIFY(menu->moreUploadedMenu->actions().isEmpty());
    }

    void thumbnailsAreNeverEnlarged_data()
    {
        QTest::addColumn<QSize>("thumbnail");
        QTest::addColumn<QSize>("inMenu");
        QTest::addColumn<QSize>("inMore");
        QTest::newRow("small") << QSize(100, 50) << QSize(100, 50) << QSize(100, 50);
        QTest::newRow("large") << QSize(400, 300) << QSize(160, 120) << QSize(120, 90);
    }
    void thumbnailsAreNeverEnlarged()
    {
        QFETCH(QSize, thumbnail);
        QFETCH(QSize, inMenu);
        QFETCH(QSize, inMore);
        menu->uploadedImages = images(4, thumbnail);
        menu->updateUploadedMenuItems();
        QCOMPARE(menu->uploadedMenuItems[0]->icon().availableSizes().value(0), inMenu);
        QCOMPARE(menu->moreUploadedMenuItems[0]->icon().availableSizes().value(0), inMore);
    }

    void hostSubmenu()
    {
        int posted = 0;
        const auto token = NotificationCenter::defaultCenter().addObserver(NotificationSelectedImageHostChanged(),
                                                                           [&](const Notification &) { ++posted; });

        // A selection that names no host: no check mark, the first host stored.
        store.setSelectedImageHostId(QStringLiteral("GONE"));
        menu->updateImageHostsMenuItems();
        QCOMPARE(menu->imageHostsMenu->actions().size(), 2);
        for (QAction *item : menu->imageHostsMenu->actions())
            QVERIFY(!item->isChecked());
        QCOMPARE(store.selectedImageHostId(), QStringLiteral("A"));
        QVERIFY(menu->imageHostsMenuItem->isVisible());
        QCOMPARE(posted, 0);

        menu->updateImageHostsMenuItems();
        QVERIFY(menu->imageHostsMenu->actions()[0]->isChecked());
        // Re-clicking the selected host changes nothing and keeps its mark.
        menu->imageHostsMenu->actions()[0]->trigger();
        QCOMPARE(posted, 0);
        QVERIFY(menu->imageHostsMenu->actions()[0]->isChecked());
        // Another host is selected, stored and announced once.
        menu->imageHostsMenu->actions()[1]->trigger();
        QCOMPARE(posted, 1);
        QCOMPARE(store.selectedImageHostId(), QStringLiteral("B"));
        QVERIFY(!menu->imageHostsMenu->actions()[0]->isChecked());
        QVERIFY(menu->imageHostsMenu->actions()[1]->isChecked());

        // One host: no submenu; a hosts-changed notification rebuilds it.
        store.setImageHosts({host("B")});
        NotificationCenter::defaultCenter().post(NotificationImageHostsChanged());
        QCOMPARE(menu->imageHostsMenu->actions().size(), 1);
        QVERIFY(!menu->imageHostsMenuItem->isVisible());
        NotificationCenter::defaultCenter().removeObserver(token);
    }

    void markdownToggle_data()
    {
        QTest::addColumn<QString>("clipboard");
        QTest::addColumn<QString>("asMarkdown");
        QTest::addColumn<QString>("backToNormal");
        const QString two = QStringLiteral("https://x.test/1.png\nhttp://x.test/2.png");
        const QString twoMarkdown = QStringLiteral("![](https://x.test/1.png)\n![](http://x.test/2.png)");
        QTest::newRow("two links") << two << twoMarkdown << two;
        QTest::newRow("batch text") << two + "\n" << twoMarkdown << two;
        QTest::newRow("already markdown") << twoMarkdown << twoMarkdown << two;
        QTest::newRow("no text") << QString() << QString() << QString();
        const QString paragraph = QStringLiteral("See https://x.test/1.png for the picture.");
        QTest::newRow("paragraph") << paragraph << paragraph << paragraph;
        const QString mixed = QStringLiteral("https://x.test/1.png\nand some words");
        QTest::newRow("link and words") << mixed << mixed << mixed;
        const QString markdownText = QStringLiteral("# Notes\n\n![](https://x.test/1.png) shows it");
        QTest::newRow("markdown text") << markdownText << markdownText << markdownText;
        const QString other = QStringLiteral("ftp://x.test/1.png");
        QTest::newRow("other scheme") << other << other << other;
    }
    void markdownToggle()
    {
        QFETCH(QString, clipboard);
        QFETCH(QString, asMarkdown);
        QFETCH(QString, backToNormal);
        QGuiApplication::clipboard()->setText(clipboard);
        menu->markdownMenuItemClicked();
        QVERIFY(menu->markdownMenuItem->isChecked());
        QCOMPARE(store.imageLinkType()->type, QStringLiteral("Markdown"));
        QCOMPARE(QGuiApplication::clipboard()->text(), asMarkdown);
        const auto first = notes->take();
        QCOMPARE(first.size(), StatusMenuController::consistsOfLinks(clipboard) ? 1 : 0);
        if (!first.isEmpty()) {
            QCOMPARE(first[0].title, QStringLiteral("Image Link Copied"));
            QCOMPARE(first[0].subtitle, asMarkdown);
        }
        menu->markdownMenuItemClicked();
        QVERIFY(!menu->markdownMenuItem->isChecked());
        QCOMPARE(QGuiApplication::clipboard()->text(), backToNormal);
        menu->markdownMenuItemClicked();
        QCOMPARE(QGuiApplication::clipboard()->text(), asMarkdown); // never wrapped twice
    }

    // Before the first orderly quit the toggle explains the format instead.
    void firstRunExplainsTheFormat()
    {
        store.userDefaults.set(store.initializedKey, false);
        makeMenu();
        QVERIFY(menu->promptMenuItem->isVisible());
        QVERIFY(menu->pendingMenuItem->text().endsWith(" (Click to upload)"));
        QVERIFY(menu->uploadedMenuItem->text().endsWith(" (Click to copy link)"));
        QGuiApplication::clipboard()->setText(QStringLiteral("https://x.test/1.png"));
        menu->markdownMenuItemClicked();
        const auto delivered = notes->take();
        QCOMPARE(delivered.size(), 1);
        QCOMPARE(delivered[0].title, QStringLiteral("Image Link Format: Markdown"));
        QCOMPARE(delivered[0].subtitle, QStringLiteral("e.g., ![](https://example.com/pic.jpg)"));
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("![](https://x.test/1.png)"));
    }

    void uploadedClickCopiesOnlyWebLinks_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("copied");
        QTest::newRow("https") << "https://x.test/1.png" << true;
        QTest::newRow("http") << "http://x.test/1.png" << true;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("custom scheme") << "lumo://x/upload?filePath=/etc/passwd" << false;
        QTest::newRow("none") << QString() << false;
    }
    void uploadedClickCopiesOnlyWebLinks()
    {
        QFETCH(QString, link);
        QFETCH(bool, copied);
        auto list = images(1);
        list[0]->imageURL = link.isEmpty() ? std::nullopt : std::optional<QString>(link);
        menu->uploadedImages = list;
        menu->updateUploadedMenuItems();
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        menu->uploadedMenuItems[0]->trigger();
        QCOMPARE(QGuiApplication::clipboard()->text(), copied ? link : QStringLiteral("before"));
        const auto delivered = notes->take();
        QCOMPARE(delivered.size(), copied ? 1 : 0);
        if (copied) {
            QCOMPARE(delivered[0].title, QStringLiteral("Image Link Copied"));
            QCOMPARE(delivered[0].userInfo.value("NotificationName").toString(), NotificationOpenURL());
            QCOMPARE(delivered[0].userInfo.value("URL").toString(), link);
        }
    }

    // Items whose page is not configured are hidden; check for updates always is.
    void unconfiguredPagesAreHidden()
    {
        QVERIFY(!menu->tessavoMenuItem->isVisible());
        QVERIFY(!menu->rateMenuItem->isVisible());
        QVERIFY(!menu->checkUpdateMenuItem->isVisible());
        QVERIFY(menu->preferencesMenuItem->isVisible());
        QVERIFY(menu->quitMenuItem->isVisible());
    }
};

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    StatusMenuTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_statusmenu.moc"
