#include "RecordingWorkspace.h"

namespace lumo {

bool RecordingWorkspace::openUrl(const QUrl &url)
{
    std::lock_guard lock(m_mutex);
    m_opened.append(url);
    return m_accepts;
}

QList<QUrl> RecordingWorkspace::opened() const
{
    std::lock_guard lock(m_mutex);
    return m_opened;
}

void RecordingWorkspace::clear()
{
    std::lock_guard lock(m_mutex);
    m_opened.clear();
}

void RecordingWorkspace::setAccepts(bool accepts)
{
    std::lock_guard lock(m_mutex);
    m_accepts = accepts;
}

} // namespace lumo
