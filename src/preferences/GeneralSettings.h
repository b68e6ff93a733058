#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

namespace lumo {

// The deployment settings that the general pane owns (kept in AppConfig, with
// their defaults registered here): the login launcher's identifier and the
// change-log pages, which the update-check window shows as well.
class GeneralSettings
{
public:
    static inline const QString HelperBundleIdentifierKey = QStringLiteral("HelperBundleIdentifier");
    static inline const QString DefaultChangeLogURLKey = QStringLiteral("DefaultChangeLogURL");
    static inline const QString ChineseChangeLogURLKey = QStringLiteral("ChineseChangeLogURL");

    // The login launcher's identifier: the name of its autostart entry.
    static QString helperBundleIdentifier();
    static QString defaultChangeLogURL();
    static QString chineseChangeLogURL();
    // The change-log page by exact first preferred language ("zh-Hans", "zh-Hans-CN").
    static QHash<QString, QString> changeLogURLs();
    // The page for the user's preferred languages, first one first; the
    // default page when the first has no entry or there is none.
    static QString changeLogURL(const QStringList &preferredLanguages);
};

} // namespace lumo
