#include "platform/Workspace.h"

#include <QDesktopServices>

namespace lumo {

namespace {

class DesktopWorkspace : public Workspace
{
public:
    bool openUrl(const QUrl &url) override { return QDesktopServices::openUrl(url); }
};

std::mutex sharedMutex;
std::shared_ptr<Workspace> &sharedSlot()
{
    static std::shared_ptr<Workspace> slot = std::make_shared<DesktopWorkspace>();
    return slot;
}

} // namespace

Workspace &Workspace::shared()
{
    std::lock_guard lock(sharedMutex);
    return *sharedSlot();
}

void Workspace::setShared(std::shared_ptr<Workspace> workspace)
{
    std::lock_guard lock(sharedMutex);
    sharedSlot() = workspace ? std::move(workspace) : std::make_shared<DesktopWorkspace>();
}

} // namespace lumo
