#include "platform/AppConfig.h"

#include <QHash>
#include <QMutex>
#include <QSettings>
#include <QStandardPaths>

namespace lumo {

namespace {

struct ConfigState
{
    QMutex mutex;
    QHash<QString, QString> defaults {
        {AppConfig::BundleIdentifierKey, QStringLiteral("org.lumo.Lumo")},
        // Empty: no analytics event leaves the machine unless the user sets an endpoint.
        {AppConfig::AnalyticsEndpointKey, QString()},
        {AppConfig::FeedbackEmailKey, QStringLiteral("lumo@localhost")},
        {AppConfig::FeedbackPageKey, QStringLiteral("https://lumo.invalid/html/feedback.html")},
    };
    QHash<QString, QString> overrides;
    std::optional<QHash<QString, QString>> fileValues;
};

ConfigState &state()
{
    static ConfigState *s = new ConfigState; // never released
    return *s;
}

// The user's file is read once, on first use.
const QHash<QString, QString> &fileValues(ConfigState &s)
{
    if (!s.fileValues) {
        QHash<QString, QString> values;
        const QString dir = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
        QSettings file(dir + QStringLiteral("/lumo/lumo.conf"), QSettings::IniFormat);
        for (const QString &key : file.allKeys())
            values.insert(key, file.value(key).toString());
        s.fileValues = std::move(values);
    }
    return *s.fileValues;
}

} // namespace

QString AppConfig::value(const QString &key)
{
    ConfigState &s = state();
    QMutexLocker lock(&s.mutex);
    if (auto it = s.overrides.constFind(key); it != s.overrides.cend())
        return *it;
    const auto &file = fileValues(s);
    if (auto it = file.constFind(key); it != file.cend())
        return *it;
    return s.defaults.value(key);
}

QString AppConfig::bundleIdentifier()
{
    return value(BundleIdentifierKey);
}

void AppConfig::set(const QString &key, const QString &value)
{
    ConfigState &s = state();
    QMutexLocker lock(&s.mutex);
    s.overrides.insert(key, value);
}

void AppConfig::resetOverrides()
{
    ConfigState &s = state();
    QMutexLocker lock(&s.mutex);
    s.overrides.clear();
}

void AppConfig::registerDefault(const QString &key, const QString &value)
{
    ConfigState &s = state();
    QMutexLocker lock(&s.mutex);
    if (!s.defaults.contains(key))
        s.defaults.insert(key, value);
}

} // namespace lumo
