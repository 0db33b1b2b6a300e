/*
 * Defines the process-wide signals and the heartbeat queue at one shared init priority, so they
 * are built from top to bottom here and before any static object of default priority.
 */
#include "core/Signals.h"

#include <boost/asio/io_context.hpp>

// Static objects of other files may log or connect while they are built; these are built first.
#define QV_EARLY __attribute__((init_priority(200)))

namespace qv {

namespace logs {
LogSignal addDefaultLog QV_EARLY;

void emitDefaultLog(LogEntry entry)
{
    // The slots have run by the time this returns, so a slow one delays the thread that logs.
    addDefaultLog(std::move(entry));
}
} // namespace logs

boost::signals2::signal<void(bool)> applicationShutdown QV_EARLY;
boost::signals2::signal<void(const std::string&, const std::string&)> lifecycleEventSuccess QV_EARLY;
boost::signals2::signal<void(const std::string&, const nlohmann::json&)> lifecycleEventSuccessJson QV_EARLY;
boost::signals2::signal<void(const std::string&, const std::string&, const std::string&)>
    lifecycleEventError QV_EARLY;
boost::signals2::signal<void(JobStatus::JobStatus, JobStatus::JobStatus, JobSet&)>
    signalJobSetStatusChanged QV_EARLY;
boost::signals2::signal<void(JobSetPtr, const QFSObject&, QFSObjectEvent, const std::string&)>
    signalQfsObjectChanged QV_EARLY;
boost::signals2::signal<void(JobSetPtr, const QFSObject&, bool)> signalDirectoryRemoved QV_EARLY;
// The object goes by value here; the neighbouring signals pass a reference, which a slot must copy
// to keep beyond the emission.
boost::signals2::signal<void(JobSetPtr, QFSObject, const std::string&, logs::LogLevel)>
    signalQfsObjectError QV_EARLY;
boost::signals2::signal<void(bool, const boost::filesystem::path&)> signalFileUpload QV_EARLY;
boost::signals2::signal<void(bool, const boost::filesystem::path&)> signalFileDownload QV_EARLY;
boost::signals2::signal<void(const nlohmann::json&)> batchPrint QV_EARLY;

namespace report {
boost::signals2::signal<void(const nlohmann::json&)> onJobReport QV_EARLY;
} // namespace report

// A run that uses up its work leaves an io_context stopped; it needs restart() before the next
// pass runs newly posted handlers.
boost::asio::io_context heartbeat QV_EARLY;

} // namespace qv

#undef QV_EARLY
