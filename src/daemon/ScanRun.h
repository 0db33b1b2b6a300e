// What the scan of one folder (daemon/DirectoryScan.h) asks of the backup run it belongs to
// (daemon/BackupTask.h): the job, the run's queues and upload slots, the folders already met and
// the failures that make the run end failed. The run implements it, so that the scan never needs
// the run's own header. Called on the run's queue threads and on upload threads; nothing of it
// blocks but the upload slots' acquire.
#pragma once

#include <functional>
#include <optional>

#include <sys/types.h>

#include "core/MultiThreadExecutor.h"
#include "core/QFSObject.h"
#include "daemon/BackupSet.h"
#include "daemon/CountingSemaphore.h"
#include "utils/FsIdentity.h"

namespace qv {

class ScanRun {
public:
    virtual ~ScanRun() = default;

    virtual const BackupSet::Ptr& job() const = 0;
    // The job as the object source and the uploader take it.
    virtual const BackupSetPtr& sourceJob() const = 0;
    virtual counting_semaphore& uploadSlots() = 0;
    // What the run's file calls on the job's paths take on (daemon/JobFileIdentity.h).
    virtual const std::optional<util::FsIdentity>& fileIdentity() const = 0;
    // Keeps the job's worker queue up for the run's life; the first handle wins.
    virtual void keepQueue(const MtSchedule& schedule) = 0;
    // Posts to the count queue (count pass) or the main queue.
    virtual void post(bool count, std::function<void()> work) = 0;
    // True the first time a folder (by device and inode) is met in one pass.
    virtual bool visitFolder(bool count, dev_t device, ino_t inode) = 0;
    // A file or an include path of this run did not reach the cloud for a passing reason: the
    // run ends as failed and the job runs again later.
    virtual void noteFailed(const QFSObject& object, bool includePath) = 0;
};

} // namespace qv
