#include "preferences/GeneralSettings.h"

#include "platform/AppConfig.h"

#include <mutex>

namespace lumo {

namespace {

QString setting(const QString &key)
{
    static std::once_flag registered;
    std::call_once(registered, [] {
        AppConfig::registerDefault(GeneralSettings::HelperBundleIdentifierKey,
                                   QStringLiteral("org.lumo.Lumo.Launcher"));
        AppConfig::registerDefault(GeneralSettings::DefaultChangeLogURLKey,
                                   QStringLiteral("https://lumo.invalid/html/changelog.html"));
        AppConfig::registerDefault(GeneralSettings::ChineseChangeLogURLKey,
                                   QStringLiteral("https://lumo.invalid/html/changelog-zh.html"));
    });
    return AppConfig::value(key);
}

} // namespace

QString GeneralSettings::helperBundleIdentifier()
{
    return setting(HelperBundleIdentifierKey);
}

QString GeneralSettings::defaultChangeLogURL()
{
    return setting(DefaultChangeLogURLKey);
}

QString GeneralSettings::chineseChangeLogURL()
{
    return setting(ChineseChangeLogURLKey);
}

QHash<QString, QString> GeneralSettings::changeLogURLs()
{
    const QString chinese = chineseChangeLogURL();
    return {{QStringLiteral("zh-Hans"), chinese}, {QStringLiteral("zh-Hans-CN"), chinese}};
}

QString GeneralSettings::changeLogURL(const QStringList &preferredLanguages)
{
    if (preferredLanguages.isEmpty())
        return defaultChangeLogURL();
    return changeLogURLs().value(preferredLanguages.first(), defaultChangeLogURL());
}

} // namespace lumo
