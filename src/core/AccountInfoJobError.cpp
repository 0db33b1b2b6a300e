// The job error report: one log record for a failed object of a job, the job-error signal, and
// the exception that stops the object's transfer.
#include <fmt/format.h>

#include "core/AccountInfo.h"
#include "core/Log.h"
#include "core/Signals.h"
#include "http/Message.h"

namespace qv {

namespace {

std::string jobErrorText(const QFSObject& object, const std::string& message)
{
    const auto& local = object.getLocalPath();
    const auto& cloud = object.getTrunkPath();
    if (local.empty())
        return fmt::format("{} {}", message, cloud.string());
    if (cloud.empty())
        return fmt::format("{} {}", message, local.string());
    return fmt::format("{} {} <-> {}", message, local.string(), cloud.string());
}

} // namespace

http::BreakExecution AccountInfo::sendJobError(const JobSetPtr& job, const QFSObject& object,
                                               const std::string& message, logs::LogLevel level,
                                               const source_location& location)
{
    const std::string text = jobErrorText(object, message);
    logs::addDefaultLog(LogEntry().logLevel(level).message(text).sourceLocation(location));
    signalQfsObjectError(job, object, message, level);
    return http::BreakExecution(text, "", level == logs::INFO);
}

} // namespace qv
