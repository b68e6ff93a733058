#pragma once

#include <QList>
#include <QUrl>

#include <memory>
#include <mutex>

namespace lumo {

// Opens URLs in the user's applications. The desktop back-end goes through
// QDesktopServices; tests install a RecordingWorkspace and read what would
// have been opened.
class Workspace
{
public:
    virtual ~Workspace() = default;
    // Returns whether the desktop accepted the URL.
    virtual bool openUrl(const QUrl &url) = 0;

    static Workspace &shared();
    // Replaces the shared workspace (tests); nullptr restores the desktop one.
    static void setShared(std::shared_ptr<Workspace> workspace);
};

} // namespace lumo
