// One run of one backup job: startBackup marks the job started and runs the task's body on the
// task's main queue; the body checks every include path and hands the usable ones to the
// directory scans (daemon/DirectoryScan.h), whose counting pass runs on the count queue and whose
// upload pass runs on the main queue. Each queue has a thread of its own while it has work. The
// task ends when nothing holds it any more (both queues dry, the last upload ended); its end
// completes the job, sends the report and sets the next status. The upload slots bound the uploads
// in flight. startBackup is called on the heartbeat thread and returns at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <sys/types.h>

#include "core/MultiThreadExecutor.h"
#include "core/QFSObject.h"
#include "daemon/BackupSet.h"
#include "daemon/CountingSemaphore.h"
#include "daemon/SerialTaskQueue.h"
#include "daemon/UploadRegistry.h"
#include "utils/FsIdentity.h"

namespace qv {

// Installs the transfer engine's uploader as the starter.
void installUploader();

class BackupTask : public std::enable_shared_from_this<BackupTask> {
public:
    static constexpr std::uint32_t UPLOAD_SLOTS = 100;

    explicit BackupTask(BackupSet::Ptr job);
    BackupTask(const BackupTask&) = delete;
    BackupTask& operator=(const BackupTask&) = delete;
    ~BackupTask();

    // Live tasks of the process.
    static std::uint64_t liveTasks();

    const BackupSet::Ptr& job() const { return m_job; }
    // The job as the object source and the uploader take it.
    const BackupSetPtr& sourceJob() const { return m_sourceJob; }
    counting_semaphore& uploadSlots() { return m_uploadSlots; }
    // What the run's file calls on the job's paths take on (daemon/JobFileIdentity.h).
    const std::optional<util::FsIdentity>& fileIdentity() const { return m_fileIdentity; }
    // Keeps the job's worker queue up for the task's life; the first handle wins.
    void keepQueue(const MtSchedule& schedule);
    // Posts to the count queue (count pass) or the main queue.
    void post(bool count, std::function<void()> work);
    // True the first time a folder (by device and inode) is met in one pass.
    bool visitFolder(bool count, dev_t device, ino_t inode);

    void backupRunProc();
    // A file, a folder (by the object's type) or an include path of this run did not reach the
    // cloud for a passing reason: the run ends as failed and the job runs again later.
    void noteFailed(const QFSObject& object, bool includePath);

private:
    void finishTaskHandler();
    // Sets the failed run's status and arms the job's next try.
    void scheduleRetry();
    bool anyFailed() const;

    BackupSet::Ptr m_job;
    BackupSetPtr m_sourceJob;
    std::optional<util::FsIdentity> m_fileIdentity;
    SerialTaskQueue m_countQueue;
    SerialTaskQueue m_mainQueue;
    counting_semaphore m_uploadSlots{UPLOAD_SLOTS};
    std::mutex m_lock;
    MtSchedule m_queueHandle;
    std::set<std::pair<dev_t, ino_t>> m_visited[2];
    std::atomic<std::uint32_t> m_failedFiles{0};
    std::atomic<std::uint32_t> m_failedFolders{0};
    std::atomic<std::uint32_t> m_failedPaths{0};
};

// The wait before a job's n-th try again (n from 1) after runs that left files or include paths
// out of the cloud: one minute doubled each time, at most an hour; five minutes at least after an
// include path failed (the over-limit schedule). Minutes of the "BackupRetryMinute" setting.
std::chrono::seconds backupRetryDelay(std::uint32_t tryAgain, bool includePath);

void startBackup(const BackupSet::Ptr& job);
// A folder that moved between the sync folder and a backup job is dropped from the other side.
void deleteRelocatedPath(const Path& path, const BackupSet::Ptr& job);

} // namespace qv
