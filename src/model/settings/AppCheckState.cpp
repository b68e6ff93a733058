#include "model/settings/AppCheckState.h"

#include "support/Utilities.h"

namespace lumo {

AppCheckState::AppCheckState()
    : lastCheckDate(QDateTime::fromSecsSinceEpoch(0, Qt::UTC))
{
}

bool AppCheckState::shouldPromptWithOneTimeForOneVersion(bool oneTimeForOneVersion) const
{
    const double elapsed = lastCheckDate.msecsTo(QDateTime::currentDateTimeUtc()) / 1000.0;
    if (!(elapsed > checkInterval))
        return false;
    if (Utilities::getAppBuildNumber() != appBuild)
        return true;
    if (userSkipped)
        return false;
    return !oneTimeForOneVersion && !userActed;
}

void AppCheckState::updateCheckState()
{
    const qint64 build = Utilities::getAppBuildNumber();
    if (build != appBuild) {
        appBuild = build;
        userSkipped = false;
        userActed = false;
    }
    lastCheckDate = QDateTime::currentDateTimeUtc();
}

bool AppCheckState::equal(const AppCheckState &other) const
{
    return appBuild == other.appBuild && lastCheckDate == other.lastCheckDate && checkInterval == other.checkInterval
        && userSkipped == other.userSkipped && userActed == other.userActed;
}

void AppCheckState::encode(KeyedArchiver &coder) const
{
    coder.encodeInt64(QStringLiteral("appBuild"), appBuild);
    coder.encodeObject(QStringLiteral("lastCheckDate"), lastCheckDate);
    coder.encodeDouble(QStringLiteral("checkInterval"), checkInterval);
    coder.encodeBool(QStringLiteral("userSkipped"), userSkipped);
    coder.encodeBool(QStringLiteral("userActed"), userActed);
}

ArchivablePtr AppCheckState::decode(KeyedUnarchiver &coder)
{
    auto state = std::make_shared<AppCheckState>();
    state->appBuild = coder.decodeInt64(QStringLiteral("appBuild")).value_or(0);
    if (auto date = coder.decodeDate(QStringLiteral("lastCheckDate")))
        state->lastCheckDate = *date;
    state->checkInterval = coder.decodeDouble(QStringLiteral("checkInterval")).value_or(0);
    state->userSkipped = coder.decodeBool(QStringLiteral("userSkipped")).value_or(false);
    state->userActed = coder.decodeBool(QStringLiteral("userActed")).value_or(false);
    return state;
}

} // namespace lumo

LUMO_REGISTER_ARCHIVABLE(AppCheckState, QStringList {}, &lumo::AppCheckState::decode)
