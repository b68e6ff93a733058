#pragma once

#include "platform/Workspace.h"

#include <QList>
#include <mutex>

namespace lumo {

// Remembers every URL instead of opening it.
class RecordingWorkspace : public Workspace
{
public:
    bool openUrl(const QUrl &url) override;
    QList<QUrl> opened() const;
    void clear();
    // What openUrl answers; true unless a test makes opening fail.
    void setAccepts(bool accepts);

private:
    mutable std::mutex m_mutex;
    QList<QUrl> m_opened;
    bool m_accepts = true;
};

} // namespace lumo
