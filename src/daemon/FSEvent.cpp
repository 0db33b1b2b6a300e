/*
 * Keeps a job's waiting count in step with a file's pending change: the constructor adds the
 * file's size, and handOver or the destructor takes it back.
 */
#include "daemon/FSEvent.h"

#include <utility>

#include <fmt/format.h>

namespace qv {

WaitingUpload::WaitingUpload(BackupSet::Ptr job, std::uint64_t size) : m_job(std::move(job)), m_size(size)
{
    m_job->growWaiting(m_size, false);
}

WaitingUpload::~WaitingUpload()
{
    handOver();
}

void WaitingUpload::handOver()
{
    // exchange lets one caller through, so handOver followed by the destructor gives the size back
    // once.
    if (m_counted.exchange(false))
        m_job->growWaiting(m_size, true);
}

std::string FSEvent::text() const
{
    return fmt::format("FS event {} path {} time {} size {}", fileActionName(action), path.string(),
                       util::formatTimePoint(time, false), size);
}

} // namespace qv
