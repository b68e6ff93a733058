#include "app/status/StatusSettings.h"

#include "platform/AppConfig.h"

#include <mutex>

namespace lumo::status {

void registerDefaults()
{
    static std::once_flag once;
    std::call_once(once, [] {
        AppConfig::registerDefault(SiblingProductPageKey, QString());
        AppConfig::registerDefault(LinkExampleHostKey, QStringLiteral("example.com"));
        AppConfig::registerDefault(EmailProgramKey, QStringLiteral("xdg-email"));
        AppConfig::registerDefault(TutorialPageKey, QString());
        AppConfig::registerDefault(AppStorePageKey, QString());
    });
}

QString siblingProductPageURL()
{
    registerDefaults();
    return AppConfig::value(SiblingProductPageKey);
}

QString linkExampleHost()
{
    registerDefaults();
    return AppConfig::value(LinkExampleHostKey);
}

QString emailProgram()
{
    registerDefaults();
    return AppConfig::value(EmailProgramKey);
}

QString tutorialPageURL()
{
    registerDefaults();
    return AppConfig::value(TutorialPageKey);
}

QString appStorePageURL()
{
    registerDefaults();
    return AppConfig::value(AppStorePageKey);
}

} // namespace lumo::status
