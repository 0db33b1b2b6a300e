// Shared by the sources of the object source (lookups, cloud changes, state changes); not for use
// elsewhere.
#pragma once

#include <optional>

#include <fmt/format.h>

#include "core/Log.h"
#include "core/QFSDAO.h"
#include "core/QFSObjectSource.h"

// QV_JOB_LOG(filler, level, "format {}", args...): a log entry carrying a job's fields.
#define QV_JOB_LOG(filler, level, ...)                                                                       \
    ::qv::logs::emitDefaultLog(::qv::LogEntry()                                                              \
                                   .logLevel(level)                                                          \
                                   .message(::fmt::format(__VA_ARGS__))                                      \
                                   .sourceLocation(QV_SOURCE_LOCATION)                                       \
                                   .extraFiller(filler))

namespace qv {

struct QFSObjectSource::Impl {
    static const InjectPtr<db::QFSDAO>& mirror() { return svc<db::QFSDAO>(); }
    // Adds "jobId" and "jobName" of the job to a log record; nothing for no job.
    static LogEntry::ExtraFiller mkLogEx(const BackupSetPtr& job);
    // The object above the top level of the cloud tree (trunk) or of the device's tree.
    static std::optional<QFSObject> getRootParent(bool trunk);
    // Announces a prepared folder record to the cloud and stores it for a job.
    static bool createFolder(const BackupSetPtr& job, QFSObject& folder);
};

} // namespace qv
