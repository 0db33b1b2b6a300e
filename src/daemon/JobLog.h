// Log lines of a job's work carry the job's id and name ("jobId", "jobName") in their JSON fields.
// QV_JOB_LOG(job, level, "format {}", args...) from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include "core/Log.h"
#include "daemon/JobSet.h"

namespace qv {

inline LogEntry::ExtraFiller jobLogFiller(const JobSet& job)
{
    return [id = job.getId().str(), name = job.getName().str()](nlohmann::json& fields) {
        fields["jobId"] = id;
        fields["jobName"] = name;
    };
}

} // namespace qv

#define QV_JOB_LOG(job, level, ...)                                                                \
    ::qv::logs::emitDefaultLog(::qv::LogEntry()                                                    \
                                   .logLevel(level)                                                \
                                   .message(::fmt::format(__VA_ARGS__))                            \
                                   .extraFiller(::qv::jobLogFiller(job))                           \
                                   .sourceLocation(QV_SOURCE_LOCATION))
