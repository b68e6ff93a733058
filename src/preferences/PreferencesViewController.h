#pragma once

#include "model/settings/PreferenceManager.h"

#include <QTabWidget>

namespace lumo {

class GeneralViewController;
class ImageHostViewController;

// The preferences window's content: the General and Image Host tabs. It keeps
// one content size per tab in the settings ("Preferences Tab View Sizes") and
// on every switch gives the window the new tab's size, keeping the window's
// top edge where it is. The General tab has a fixed size; the Image Host tab
// can be resized.
class PreferencesViewController : public QTabWidget
{
    Q_OBJECT
public:
    explicit PreferencesViewController(PreferenceManager &store = PreferenceManager::shared(),
                                       QWidget *parent = nullptr);

    GeneralViewController *generalViewController() const { return m_general; }
    ImageHostViewController *imageHostViewController() const { return m_imageHost; }

    // The identifier of a tab ("General", "ImageHost"); empty for no tab.
    QString tabIdentifier(int index) const;
    QString selectedTabIdentifier() const { return tabIdentifier(currentIndex()); }
    // Selects the tab with that identifier; an unknown one changes nothing.
    void selectTabViewBy(const QString &identifier);
    void selectImageHostTab();

    // The content size of each tab, as it will be stored.
    TabViewSizes tabViewSizes() const { return m_tabViewSizes; }
    void saveTabViewSizes();

    // Gives the window the selected tab's title, size and resizability. The
    // window controller calls it once the tabs are in their window; every tab
    // switch calls it again.
    void applySelectedTab();

protected:
    void hideEvent(QHideEvent *event) override;

private:
    void readTabViewSizes();
    void initTabViewItem();
    void tabChanged(int index);
    void ignoreHiddenPages(int selectedIndex);
    QSize designedContentSize(int index);
    QString tabKey(int index) const;

    PreferenceManager &m_store;
    GeneralViewController *m_general = nullptr;
    ImageHostViewController *m_imageHost = nullptr;
    TabViewSizes m_tabViewSizes;
    int m_selectedIndex = -1;
};

} // namespace lumo
