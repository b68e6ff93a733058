#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

namespace lumo {

// The deployment settings of the tray application, kept in AppConfig with
// their defaults registered here: the tutorial pages, the store page, the
// version file and the analytics page. An empty store page means the program
// has no store (as on Linux), and nothing offers to open one.
class AppSettings
{
public:
    static inline const QString DefaultTutorialPageURLKey = QStringLiteral("DefaultTutorialPageURL");
    static inline const QString ChineseTutorialPageURLKey = QStringLiteral("ChineseTutorialPageURL");
    static inline const QString AppStorePageURLKey = QStringLiteral("AppStorePageURL");
    static inline const QString VersionFileURLKey = QStringLiteral("VersionFileURL");
    // The address of the maker's analytics page (path "/ga/gapp.html") and the
    // 13-character tracking identifier.
    static inline const QString AnalyticsPageKey = QStringLiteral("AnalyticsPage");
    static inline const QString AnalyticsTrackingIdKey = QStringLiteral("AnalyticsTrackingId");

    static QString defaultTutorialPageURL();
    static QString chineseTutorialPageURL();
    // The tutorial pages by language identifier: "zh-Hans" and "zh-Hans-CN".
    static QHash<QString, QString> tutorialPageURLs();
    // The tutorial page for the user's preferred languages: the Chinese page
    // when the first one is written in Simplified Chinese, else (and for an
    // empty list) the English page.
    static QString tutorialPageURL(const QStringList &preferredLanguages);
    // The same for the languages of the user's locale settings.
    static QString tutorialPageURL();
    // True when the language tag names Simplified-Chinese script, written out
    // ("zh-Hans", "zh-Hans-CN") or implied by the region, as Linux locales
    // give it ("zh-CN", "zh_SG"). "zh" alone and "zh-TW" are not.
    static bool isSimplifiedChinese(const QString &languageTag);
    // The user's preferred languages, first one first.
    static QStringList preferredLanguages();

    static QString appStorePageURL();
    static QString versionFileURL();
    // The analytics page with "?id=<tracking id>&name=Lumo&version=<version>".
    static QString analyticsPageURL();

private:
    static void registerDefaults();
};

} // namespace lumo
