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

} // namespace lumo::status
