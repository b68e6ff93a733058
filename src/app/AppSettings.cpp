#include "app/AppSettings.h"

#include "model/Constants.h"
#include "platform/AppConfig.h"
#include "support/Utilities.h"

#include <QLocale>

#include <mutex>

namespace lumo {

void AppSettings::registerDefaults()
{
    static std::once_flag once;
    std::call_once(once, [] {
        AppConfig::registerDefault(DefaultTutorialPageURLKey, QStringLiteral("https://lumo.invalid/tutorial.html"));
        AppConfig::registerDefault(ChineseTutorialPageURLKey,
                                   QStringLiteral("https://lumo.invalid/zh-hans/tutorial.html"));
        AppConfig::registerDefault(AppStorePageURLKey, QString());
        AppConfig::registerDefault(VersionFileURLKey, QStringLiteral("https://lumo.invalid/version.json"));
        AppConfig::registerDefault(AnalyticsPageKey, QStringLiteral("https://lumo.invalid/ga/gapp.html"));
        AppConfig::registerDefault(AnalyticsTrackingIdKey, QStringLiteral("UA-00000000-0"));
    });
}

QString AppSettings::defaultTutorialPageURL()
{
    registerDefaults();
    return AppConfig::value(DefaultTutorialPageURLKey);
}

QString AppSettings::chineseTutorialPageURL()
{
    registerDefaults();
    return AppConfig::value(ChineseTutorialPageURLKey);
}

QHash<QString, QString> AppSettings::tutorialPageURLs()
{
    const QString chinese = chineseTutorialPageURL();
    return {{QStringLiteral("zh-Hans"), chinese}, {QStringLiteral("zh-Hans-CN"), chinese}};
}

bool AppSettings::isSimplifiedChinese(const QString &languageTag)
{
    // A POSIX locale may carry ".UTF-8" or "@modifier".
    const QString tag = languageTag.section(QLatin1Char('.'), 0, 0).section(QLatin1Char('@'), 0, 0);
    const QStringList parts = QString(tag).replace(QLatin1Char('_'), QLatin1Char('-')).split(QLatin1Char('-'));
    if (parts.isEmpty() || parts.first().compare(QLatin1String("zh"), Qt::CaseInsensitive) != 0)
        return false;
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QString &part = parts.at(i);
        if (part.size() == 4) // a script subtag decides
            return part.compare(QLatin1String("Hans"), Qt::CaseInsensitive) == 0;
        if (part.size() == 2) // the region implies the script
            return part.compare(QLatin1String("CN"), Qt::CaseInsensitive) == 0
                || part.compare(QLatin1String("SG"), Qt::CaseInsensitive) == 0;
    }
    return false;
}

QString AppSettings::tutorialPageURL(const QStringList &preferredLanguages)
{
    if (!preferredLanguages.isEmpty() && isSimplifiedChinese(preferredLanguages.first()))
        return chineseTutorialPageURL();
    return defaultTutorialPageURL();
}

QString AppSettings::tutorialPageURL()
{
    return tutorialPageURL(preferredLanguages());
}

QStringList AppSettings::preferredLanguages()
{
    return QLocale::system().uiLanguages();
}

QString AppSettings::appStorePageURL()
{
    registerDefaults();
    return AppConfig::value(AppStorePageURLKey);
}

QString AppSettings::versionFileURL()
{
    registerDefaults();
    return AppConfig::value(VersionFileURLKey);
}

QString AppSettings::analyticsPageURL()
{
    registerDefaults();
    return AppConfig::value(AnalyticsPageKey) + QStringLiteral("?id=") + AppConfig::value(AnalyticsTrackingIdKey)
        + QStringLiteral("&name=") + appName + QStringLiteral("&version=") + Utilities::getAppVersion();
}

} // namespace lumo
