// What a download reads from and reports to the job that owns it: a restore job or the sync job.
// The job model provides it for its device jobs (daemon/DeviceSetDownloadJob.h); a null pointer
// means "no job" (the local server's restore request, the command line). Called on the download's
// worker thread; nothing here may block beyond the job's own locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

#include "core/JobSetPtr.h"

namespace qv {

class QFSObject;

class DownloadJob {
public:
    using Ptr = std::shared_ptr<DownloadJob>;
    using Path = boost::filesystem::path;

    virtual ~DownloadJob() = default;

    // The job as the process-wide signals and the job errors carry it.
    virtual JobSetPtr getJobSet() const = 0;
    // The job's UUID as text, and its name.
    virtual std::string getId() const = 0;
    virtual std::string getName() const = 0;
    virtual bool isSync() const = 0;
    // True when an existing local file or folder stays untouched and the download takes the next
    // free numbered name instead.
    virtual bool keepsOriginal() const = 0;
    // The folder every file and folder of the job must land strictly inside once links are
    // resolved; empty when the job sets no such bound.
    virtual Path getTargetFolder() const = 0;
    // Throws (qv::thread_interrupted or another error) once the job must stop.
    virtual void checkInterrupt() = 0;
    virtual bool isPauseTime() const = 0;

    // The object in transfer now, for the job's reports.
    virtual void setActiveObject(const Path& localPath, const Path& cloudPath, const std::string& status,
                                 std::uint64_t done, std::uint64_t size) = 0;
    virtual void resetActiveObject(const Path& localPath, const Path& cloudPath) = 0;
    // One file and its bytes more transferred (or fewer with `decrease`), and fewer remaining.
    virtual void growTransferred(const QFSObject& object, bool decrease) = 0;
    virtual void growRemaining(const QFSObject& object, bool decrease) = 0;
};

} // namespace qv
