#include "preferences/PreferencesViewController.h"

#include "model/Constants.h"
#include "preferences/ApplicationManager.h"
#include "preferences/GeneralViewController.h"
#include "preferences/imagehost/ImageHostViewController.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLayout>
#include <QScreen>
#include <QTabBar>

namespace lumo {

namespace {

// The Image Host pane's size on a first run: room for the host list beside an
// editor, whatever little the pane's layout asks for.
constexpr QSize imageHostDesignedSize(720, 480);

QString tabLabel(const char *text)
{
    return QCoreApplication::translate("PreferencesViewController", text, "Tab view label");
}

} // namespace

PreferencesViewController::PreferencesViewController(PreferenceManager &store, QWidget *parent)
    : QTabWidget(parent)
    , m_store(store)
{
    setDocumentMode(false);
    m_general = new GeneralViewController(store, this);
    m_imageHost = new ImageHostViewController(this);
    addTab(m_general, QString());
    addTab(m_imageHost, QString());
    tabBar()->setTabData(0, rawValue(TabViewIdentifier::General));
    tabBar()->setTabData(1, rawValue(TabViewIdentifier::ImageHost));
    initTabViewItem();
    readTabViewSizes();

    m_selectedIndex = currentIndex();
    ignoreHiddenPages(m_selectedIndex);
    connect(this, &QTabWidget::currentChanged, this, &PreferencesViewController::tabChanged);

    ApplicationManager::shared().preferencesViewController = this;
    ApplicationManager::shared().imageHostViewController = m_imageHost;
}

QString PreferencesViewController::tabIdentifier(int index) const
{
    if (index < 0 || index >= count())
        return {};
    return tabBar()->tabData(index).toString();
}

void PreferencesViewController::selectTabViewBy(const QString &identifier)
{
    for (int i = 0; i < count(); ++i) {
        if (tabIdentifier(i) == identifier) {
            setCurrentIndex(i);
            return;
        }
    }
}

void PreferencesViewController::selectImageHostTab()
{
    setCurrentWidget(m_imageHost);
}

void PreferencesViewController::initTabViewItem()
{
    setTabText(indexOf(m_general), tabLabel("General"));
    setTabText(indexOf(m_imageHost), tabLabel("Image Host"));
}

QString PreferencesViewController::tabKey(int index) const
{
    const QString identifier = tabIdentifier(index);
    return identifier.isEmpty() ? tabText(index) : identifier;
}

void PreferencesViewController::readTabViewSizes()
{
    m_tabViewSizes = m_store.tabViewSizes();
    for (int i = 0; i < count(); ++i) {
        const QString identifier = tabIdentifier(i);
        if (!identifier.isEmpty() && !m_tabViewSizes.contains(identifier))
            m_tabViewSizes.insert(identifier, std::make_shared<SizeArchiver>(QSizeF(designedContentSize(i))));
    }
}

void PreferencesViewController::saveTabViewSizes()
{
    m_store.setTabViewSizes(m_tabViewSizes);
}

void PreferencesViewController::hideEvent(QHideEvent *event)
{
    QTabWidget::hideEvent(event);
    saveTabViewSizes();
}

// A page that is not showing must not make the tab widget's minimum or
// preferred size larger: otherwise the small General tab would have to be as
// large as the Image Host pane.
void PreferencesViewController::ignoreHiddenPages(int selectedIndex)
{
    for (int i = 0; i < count(); ++i) {
        QWidget *page = widget(i);
        const auto policy = i == selectedIndex ? QSizePolicy::Preferred : QSizePolicy::Ignored;
        page->setSizePolicy(policy, policy);
    }
}

QSize PreferencesViewController::designedContentSize(int index)
{
    ignoreHiddenPages(index);
    QSize size = sizeHint().expandedTo(minimumSizeHint());
    if (widget(index) == m_imageHost)
        size = size.expandedTo(imageHostDesignedSize);
    ignoreHiddenPages(currentIndex());
    return size;
}

void PreferencesViewController::tabChanged(int index)
{
    // The size of the tab being left is kept only once the user could see
    // it: before the window is shown the widget has no real size yet.
    const QString previous = tabIdentifier(m_selectedIndex);
    if (!previous.isEmpty() && isVisible())
        m_tabViewSizes.insert(previous, std::make_shared<SizeArchiver>(QSizeF(size())));
    m_selectedIndex = index;
    applySelectedTab();
}

void PreferencesViewController::applySelectedTab()
{
    const int index = currentIndex();
    QWidget *window = this->window();
    if (index < 0 || !window)
        return;
    window->setWindowTitle(tabText(index));
    ignoreHiddenPages(index);

    const QString key = tabKey(index);
    const bool general = key == rawValue(TabViewIdentifier::General);
    // Margins around the tabs (none in the window that the controller makes).
    QSize chrome(0, 0);
    if (window != this && window->layout()) {
        const QMargins margins = window->layout()->contentsMargins();
        chrome = QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
    }
    window->setMinimumSize(0, 0);
    window->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    if (const auto stored = m_tabViewSizes.value(key)) {
        // A stored size never makes the tab unusable or larger than the screen.
        QSize content = stored->size().toSize().expandedTo(minimumSizeHint());
        if (const QScreen *screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen())
            content = content.boundedTo(screen->availableSize());
        // resize() keeps the window's top-left corner, so its top edge stays.
        window->resize(content + chrome);
    }
    if (general)
        window->setFixedSize(window->size());
    else
        window->setMinimumSize(window->minimumSizeHint());
}

} // namespace lumo
