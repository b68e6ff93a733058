#pragma once

#include <QString>
#include <QVariant>

#include <optional>

namespace lumo {

// Every deployment-specific value of the program lives here, with its default:
// the bundle identifier, service domains, the key server, application keys,
// pages opened in the browser. Values come from the built-in defaults, then
// from $XDG_CONFIG_HOME/lumo/lumo.conf ([General] section, same key names),
// then from set() calls (tests aim them at loopback servers this way).
class AppConfig
{
public:
    static QString bundleIdentifier();

    // A setting's current value; the default when nothing overrides it, or an
    // empty text for a key without a default.
    static QString value(const QString &key);
    static void set(const QString &key, const QString &value);
    // Drops every set() override (tests call it between cases).
    static void resetOverrides();

    // Keys of the settings that the foundation itself reads.
    static inline const QString BundleIdentifierKey = QStringLiteral("BundleIdentifier");
    static inline const QString AnalyticsEndpointKey = QStringLiteral("AnalyticsEndpoint");
    static inline const QString FeedbackEmailKey = QStringLiteral("FeedbackEmailAddress");
    static inline const QString FeedbackPageKey = QStringLiteral("FeedbackPage");

    // Later layers register their defaults in one place at start (see
    // registerDefault); a default registered twice keeps the first value.
    static void registerDefault(const QString &key, const QString &value);
};

} // namespace lumo
