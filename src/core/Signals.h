// Process-wide signals through which the subsystems talk without holding each other. They exist
// before main and are never destroyed on the orderly path (the process ends through util::exit);
// each is defined once, in Signals.cpp, so that only the files that use a signal compile the
// signal library.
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

namespace logs {
using LogSignal = boost::signals2::signal<void(LogEntry)>;
// Every log entry (QV_LOG and its kin emit through logs::emitDefaultLog).
extern LogSignal addDefaultLog;
} // namespace logs

// Argument: true when the process ends on a crash signal.
extern boost::signals2::signal<void(bool)> applicationShutdown;

// (event, message)
extern boost::signals2::signal<void(const std::string&, const std::string&)> lifecycleEventSuccess;
// (event, document)
extern boost::signals2::signal<void(const std::string&, const nlohmann::json&)> lifecycleEventSuccessJson;
// (event, message, error key)
extern boost::signals2::signal<void(const std::string&, const std::string&, const std::string&)>
    lifecycleEventError;

// (new status, previous status, job): emitted before the job stores the new status.
extern boost::signals2::signal<void(JobStatus::JobStatus, JobStatus::JobStatus, JobSet&)>
    signalJobSetStatusChanged;
// (job, object, event, details)
extern boost::signals2::signal<void(JobSetPtr, const QFSObject&, QFSObjectEvent, const std::string&)>
    signalQfsObjectChanged;
// (job, directory, purged)
extern boost::signals2::signal<void(JobSetPtr, const QFSObject&, bool)> signalDirectoryRemoved;
// (job, object, message, level)
extern boost::signals2::signal<void(JobSetPtr, QFSObject, const std::string&, logs::LogLevel)>
    signalQfsObjectError;
// (started, file)
extern boost::signals2::signal<void(bool, const boost::filesystem::path&)> signalFileUpload;
extern boost::signals2::signal<void(bool, const boost::filesystem::path&)> signalFileDownload;
// Progress and result documents of transfers, printed by the command-line tool.
extern boost::signals2::signal<void(const nlohmann::json&)> batchPrint;

namespace report {
extern boost::signals2::signal<void(const nlohmann::json&)> onJobReport;
} // namespace report

// The settings manager's `settingsReload`: a signal type of its own, so that the manager's header
// can name it without the signal library.
class SettingsReloadSignal : public boost::signals2::signal<void()> {};

// Deferred work of the local REST handlers; the "Heartbeat" listener runs it once per pass.
// Include <boost/asio/io_context.hpp> to post to it.
extern boost::asio::io_context heartbeat;

} // namespace qv
