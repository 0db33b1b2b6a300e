// Process-wide signals through which the subsystems talk without holding each other. They exist
// before main and are never destroyed on the orderly path (the process ends through util::exit).
// Emitting is safe from any thread; slots run on the emitting thread in ascending group order,
// so a slot must guard its own state. Slots that outlive their owner should be tracked.
#pragma once

#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/signals2/signal.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/JobSetPtr.h"
#include "core/Log.h"

namespace boost::asio {
class io_context;
} // namespace boost::asio

namespace qv {

// Types owned by the job model and the cloud object record. The record makes its event type an
// alias of QFSObjectEvent (`using Event = QFSObjectEvent;`), so that the signals can name it here;
// both enumerations must keep the `int` underlying type declared below.
class QFSObject;
enum QFSObjectEvent : int;
namespace JobStatus {
enum JobStatus : int;
} // namespace JobStatus

// The slot group of the file logger, which must run after every other shutdown slot (group 0).
inline constexpr int SHUTDOWN_GROUP_DEFAULT = 0;
inline constexpr int SHUTDOWN_GROUP_LOGGER = 100;

// Argument: true when the process ends on a crash signal.
inline boost::signals2::signal<void(bool)> applicationShutdown;

// (event, message)
inline boost::signals2::signal<void(const std::string&, const std::string&)> lifecycleEventSuccess;
// (event, document)
inline boost::signals2::signal<void(const std::string&, const nlohmann::json&)> lifecycleEventSuccessJson;
// (event, message, error key)
inline boost::signals2::signal<void(const std::string&, const std::string&, const std::string&)>
    lifecycleEventError;

// (new status, previous status, job): emitted before the job stores the new status.
inline boost::signals2::signal<void(JobStatus::JobStatus, JobStatus::JobStatus, JobSet&)>
    signalJobSetStatusChanged;
// (job, object, event, details)
inline boost::signals2::signal<void(JobSetPtr, const QFSObject&, QFSObjectEvent, const std::string&)>
    signalQfsObjectChanged;
// (job, directory, purged)
inline boost::signals2::signal<void(JobSetPtr, const QFSObject&, bool)> signalDirectoryRemoved;
// (job, object, message, level)
inline boost::signals2::signal<void(JobSetPtr, QFSObject, const std::string&, logs::LogLevel)>
    signalQfsObjectError;
// (started, file)
inline boost::signals2::signal<void(bool, const boost::filesystem::path&)> signalFileUpload;
inline boost::signals2::signal<void(bool, const boost::filesystem::path&)> signalFileDownload;
// Progress and result documents of transfers, printed by the command-line tool.
inline boost::signals2::signal<void(const nlohmann::json&)> batchPrint;

namespace report {
inline boost::signals2::signal<void(const nlohmann::json&)> onJobReport;
} // namespace report

// Deferred work of the local REST handlers; the "Heartbeat" listener runs it once per pass.
// Include <boost/asio/io_context.hpp> to post to it.
extern boost::asio::io_context heartbeat;

} // namespace qv
