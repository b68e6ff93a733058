#pragma once

#include "platform/KeyedArchiver.h"

#include <QDateTime>

#include <memory>

namespace lumo {

// When a periodic prompt (the rate prompt, the update check) may show again.
// The prompt's owner sets userSkipped and userActed itself.
class AppCheckState : public Archivable
{
public:
    AppCheckState(); // build 0, last check at the 1970 epoch, interval 0, no flags

    qint64 appBuild = 0;
    QDateTime lastCheckDate;
    double checkInterval = 0; // seconds after lastCheckDate
    bool userSkipped = false;
    bool userActed = false;

    // oneTimeForOneVersion: once the user acted on this build, never again for it.
    bool shouldPromptWithOneTimeForOneVersion(bool oneTimeForOneVersion) const;
    // Records a check now; a new build clears both flags.
    void updateCheckState();
    bool equal(const AppCheckState &other) const;

    QString archiveClassName() const override { return QStringLiteral("AppCheckState"); }
    void encode(KeyedArchiver &coder) const override;
    static ArchivablePtr decode(KeyedUnarchiver &coder);
};

using AppCheckStatePtr = std::shared_ptr<AppCheckState>;

} // namespace lumo
