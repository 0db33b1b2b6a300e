#include "daemon/BackupTask.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/filesystem/operations.hpp>

#include "core/AccountInfo.h"
#include "core/DaemonSettings.h"
#include "core/Lifecycle.h"
#include "core/QFSDAO.h"
#include "core/QFSObjectSource.h"
#include "core/QvRestClientCommon.h"
#include "core/Scheduler.h"
#include "core/Uploader.h"
#include "core/WatchDog.h"
#include "daemon/BackupService.h"
#include "daemon/DirectoryScan.h"
#include "daemon/FSMonitor.h"
#include "daemon/JobFileIdentity.h"
#include "daemon/JobLog.h"
#include "daemon/RealTimeReportSet.h"
#include "daemon/SyncService.h"
#include "http/Message.h"
#include "utils/Error.h"
#include "utils/FileUtil.h"
#include "utils/FolderReader.h"
#include "utils/PathUtil.h"

namespace qv {

namespace {

std::atomic<std::uint64_t> backupLiveTasks{0};

void backupPathError(const BackupSet::Ptr& job, const Path& path, const std::string& message)
{
    QFSObject object;
    object.setLocalPath(path);
    AccountInfo::sendJobError(JobSetPtr(job.get()), object, message, logs::INFO, QV_SOURCE_LOCATION);
}

// An include path as the job sees it: with the jobs' file identity, so that in service mode a path
// the desktop user may not read is inaccessible, whatever root may read.
struct IncludePathFacts {
    boost::filesystem::file_status status;
    bool readable = true;
    bool empty = false;
};

IncludePathFacts includePathFacts(const Path& path, const std::optional<util::FsIdentity>& identity)
{
    const util::FsIdentityScope asUser(identity);
    IncludePathFacts facts{util::fileStatus(path)};
    switch (facts.status.type()) {
    case boost::filesystem::status_error:
        facts.readable = false;
        break;
    case boost::filesystem::directory_file: {
        util::FolderReader folder(path);
        const bool none = folder.next() == nullptr;
        facts.readable = !folder.error();
        facts.empty = facts.readable && none;
        break;
    }
    case boost::filesystem::regular_file: {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        facts.readable = fd >= 0;
        if (fd >= 0)
            ::close(fd);
        break;
    }
    default:
        break;
    }
    return facts;
}

constexpr std::uint32_t BACKUP_RETRY_MAX_MINUTES = 60;
constexpr std::uint32_t BACKUP_OVER_LIMIT_MINUTES = 5;

// Failed runs in a row of each job (by id), for the growing wait; a clean run forgets its job.
std::mutex& backupRetryLock()
{
    static std::mutex lock;
    return lock;
}

std::map<std::string, std::uint32_t>& backupFailedRuns()
{
    static std::map<std::string, std::uint32_t> runs;
    return runs;
}

bool refusedForItsFolder(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return std::string_view(e.what()).find(rest::INVALID_PARENT_MESSAGE) != std::string_view::npos;
    } catch (...) {
    }
    return false;
}

// An upload was refused because its cloud folder is no longer active: the folder was deleted on
// another device or on the web. Only that folder is out of date here, never the whole mirror; the
// file itself is tried again by its caller.
void folderGoneInTheCloud(const BackupSet::Ptr& job, const QFSObject& folder)
{
    QV_JOB_LOG(*job, logs::WARNING, "The cloud folder of {} is no longer active", folder.getLocalPath().string());
    if (job->isSync()) {
        // The delete comes as a sync event: the restorer removes what it covers and this device
        // did not change, and drops the folder's rows, so that what was changed here goes up
        // again into a folder of its own. Its rows stay until then: they tell which files changed.
        if (auto* sync = dynamic_cast<sync::Service*>(svc<SyncJobService>().shared().get()))
            sync->pollSoon();
        return;
    }
    // A backed-up folder has no event: its rows go, and the next try finds or makes it anew.
    svc<db::QFSDAO>()->deleteTreeLocal(folder.getLocalPath(), true);
}

} // namespace

std::chrono::seconds backupRetryDelay(std::uint32_t tryAgain, bool includePath)
{
    std::uint32_t minutes = 1;
    for (std::uint32_t n = 1; n < tryAgain && minutes < BACKUP_RETRY_MAX_MINUTES; ++n)
        minutes *= 2;
    if (includePath)
        minutes = std::max(minutes, BACKUP_OVER_LIMIT_MINUTES);
    minutes = std::min(minutes, BACKUP_RETRY_MAX_MINUTES);
    return std::chrono::seconds(std::int64_t(minutes) * confBackupRetryMinute.getInt());
}

void installUploader()
{
    Uploader::installFolderCreator();
    setUploadStarter([](UploadRequest request) {
        auto uploader = Uploader::create(request.job);
        uploader->setFileIdentity(jobFileIdentity());
        uploader->setCountedSize(request.file.getSize());
        uploader->signalComplete.connect([job = request.job, folder = request.folder,
                                          done = std::move(request.done)](const Uploader::Ptr& ended) {
            const auto error = ended->getError();
            if (error && refusedForItsFolder(error))
                folderGoneInTheCloud(job, folder);
            done(error != nullptr);
        });
        // On the job's own queue, which has a thread for each upload the throttle lets run at
        // once; the default queue has only 3.
        return svc<MultiThreadExecutor>()->schedule(
            MtTask([uploader, file = request.file.getLocalPath(), folder = request.folder] {
                uploader->upload(file, folder);
            })
                .queueId(request.job->getId().str())
                .priority(FILE_TRANSFER_PRIORITY_OFFSET));
    });
}

BackupTask::BackupTask(BackupSet::Ptr job)
    : m_job(std::move(job)), m_sourceJob(makeObjectSourceJob(m_job)), m_fileIdentity(jobFileIdentity()),
      m_countQueue("backup count", &SerialTaskQueue::runLogged),
      m_mainQueue("backup main", &SerialTaskQueue::runLogged)
{
    ++backupLiveTasks;
}

BackupTask::~BackupTask()
{
    finishTaskHandler();
    --backupLiveTasks;
}

std::uint64_t BackupTask::liveTasks()
{
    return backupLiveTasks;
}

void BackupTask::keepQueue(const MtSchedule& schedule)
{
    std::lock_guard lock(m_lock);
    if (!m_queueHandle.guard)
        m_queueHandle = schedule;
}

void BackupTask::post(bool count, std::function<void()> work)
{
    (count ? m_countQueue : m_mainQueue).post(std::move(work), shared_from_this());
}

bool BackupTask::visitFolder(bool count, dev_t device, ino_t inode)
{
    std::lock_guard lock(m_lock);
    return m_visited[count ? 1 : 0].insert({device, inode}).second;
}

void BackupTask::backupRunProc()
{
    QV_JOB_LOG(*m_job, logs::INFO, "Starting backup job {} ...", m_job->getName());
    report::sendJobReport(m_job);
    m_job->setStatus(JobStatus::Scanning);
    if (FSMonitor::shouldWatch(m_job))
        svc<FSMonitor>()->addWatch(m_job);
    for (const auto& path : m_job->getIncludePaths()) {
        const auto facts = includePathFacts(path, m_fileIdentity);
        const auto& status = facts.status;
        const bool isFile = status.type() == boost::filesystem::regular_file;
        const bool isFolder = status.type() == boost::filesystem::directory_file;
        if (!facts.readable) {
            m_job->setStatus(JobStatus::Failed);
            backupPathError(m_job, path, "The folder or device selected for backup is inaccessible");
            continue;
        }
        if (!isFile && !isFolder) {
            m_job->setStatus(JobStatus::Empty);
            backupPathError(m_job, path, "The folder or device selected for backup does not exist on the device");
            continue;
        }
        if (isFolder && facts.empty) {
            if (status.permissions() == boost::filesystem::no_perms) {
                m_job->setStatus(JobStatus::Failed);
                backupPathError(m_job, path, "The folder or device selected for backup is inaccessible");
            } else {
                m_job->setStatus(JobStatus::Empty);
                backupPathError(m_job, path, "The folder or device selected for backup is empty on the device");
            }
            continue;
        }
        if (!m_job->isSync() && BackupService::isSyncTaskPath(path)) {
            backupPathError(m_job, path, "The backup job has been overriden by sync job");
            m_job->setStatus(JobStatus::Failed);
            continue;
        }
        QV_JOB_LOG(*m_job, logs::INFO, "Backup path taken into account: {}", path.string());
        deleteRelocatedPath(path, m_job);
        const auto folder =
            svc<QFSObjectSource>()->createDirectoryAndParents(isFile ? path.parent_path() : path, false, m_sourceJob);
        if (!folder) {
            // The service refused or failed the cloud folder (an over-limit answer, an outage):
            // the path is not empty, and it is tried again.
            QFSObject failed;
            failed.setLocalPath(path);
            backupPathError(m_job, path,
                            "The folder or device the object is being added to does not exist in this account");
            noteFailed(failed, true);
            continue;
        }
        auto self = shared_from_this();
        if (isFile) {
            post(false, [scan = std::make_shared<DirectoryTask>(path, false, self)] { scan->scanFile(); });
            continue;
        }
        post(true, [scan = std::make_shared<DirectoryTask>(path, true, self)] { scan->scanPath(); });
        post(false, [scan = std::make_shared<DirectoryTask>(path, false, self)] { scan->scanPath(); });
    }
}

void BackupTask::noteFailed(const QFSObject& object, bool includePath)
{
    if (m_job->isStopImmediately())
        return;
    // Each is counted as what it is: a folder left unread is no skipped file.
    if (includePath)
        m_failedPaths.fetch_add(1);
    else if (object.getType() == QFSObject::DIR)
        m_failedFolders.fetch_add(1);
    else
        m_failedFiles.fetch_add(1);
    if (!includePath && object.getType() != QFSObject::DIR)
        m_job->growSkipped(object, SkipReason::Other, false);
    m_job->setStatus(JobStatus::Failed);
}

bool BackupTask::anyFailed() const
{
    return m_failedFiles != 0 || m_failedFolders != 0 || m_failedPaths != 0;
}

void BackupTask::scheduleRetry()
{
    const std::string id = m_job->getId().str();
    std::uint32_t failedRuns = 0;
    {
        std::lock_guard lock(backupRetryLock());
        if (!anyFailed()) {
            backupFailedRuns().erase(id);
            return;
        }
        failedRuns = ++backupFailedRuns()[id];
    }
    const auto delay = backupRetryDelay(failedRuns, m_failedPaths != 0);
    m_job->setStatus(JobStatus::Failed);
    const std::string message = fmt::format(
        "{} files, {} folders and {} backup paths did not reach the cloud; the job tries them again in {} s",
        m_failedFiles.load(), m_failedFolders.load(), m_failedPaths.load(), delay.count());
    AccountInfo::sendJobError(JobSetPtr(m_job.get()), QFSObject(), message, logs::WARNING, QV_SOURCE_LOCATION);
    QV_JOB_LOG(*m_job, logs::WARNING, "Backup job {}: {}", m_job->getName(), message);
    if (FSMonitor::shouldWatch(m_job)) {
        svc<FSMonitor>()->rescan(m_job, delay);
        return;
    }
    svc<Scheduler>()->schedule(ShTask([job = m_job] {
                                   if (!job->isDestroyed() && !job->isStopImmediately())
                                       job->setRunImmediately(true);
                               }).timeout(delay));
}

void BackupTask::finishTaskHandler()
{
    WatchDogHelper watched(*svc<WatchDog>(), "void qv::BackupTask::finishTaskHandler()");
    try {
        const bool stop = m_job->isStopImmediately();
        if (!stop && anyFailed())
            m_job->setStatus(JobStatus::Failed);
        m_job->completed();
        if (stop) {
            QV_JOB_LOG(*m_job, logs::INFO, "Backup job {} stopped", m_job->getName());
            return;
        }
        report::sendJobReport(m_job);
        if (const auto skipped = m_job->getSkipped(SkipReason::NoAccountSpace); skipped != 0)
            AccountInfo::sendJobError(JobSetPtr(m_job.get()), QFSObject(),
                                      fmt::format("{} files skipped due to account storage limit", skipped),
                                      logs::INFO, QV_SOURCE_LOCATION);
        scheduleRetry();
        if (anyFailed()) {
            resetCountersWhenIdle(m_job);
            return;
        }
        if (m_job->isScheduleContinuous()) {
            m_job->setStatus(JobStatus::Monitoring);
            QV_JOB_LOG(*m_job, logs::INFO, "Backup job {} scan complete. Switched to monitoring", m_job->getName());
        } else {
            m_job->setStatus(JobStatus::Scheduled);
            QV_JOB_LOG(*m_job, logs::INFO, "Backup job {} complete. Next start is scheduled on {:l}", m_job->getName(),
                       m_job->getNextStartTime());
        }
        resetCountersWhenIdle(m_job);
    } catch (...) {
        QV_ERROR("Error in thread proc {}: [{}]", BOOST_CURRENT_FUNCTION, __FILE__);
    }
}

void startBackup(const BackupSet::Ptr& job)
{
    job->started();
    auto task = std::make_shared<BackupTask>(job);
    task->post(false, [task = task.get()] { task->backupRunProc(); });
}

void deleteRelocatedPath(const Path& path, const BackupSet::Ptr& job)
{
    // Only a backed-up folder that now lies in the sync folder is dropped. The sync folder's cloud
    // tree is every device's: no backup job may purge it, whatever the mirror says of its paths.
    if (!job->isSync())
        return;
    auto& mirror = *svc<db::QFSDAO>();
    auto object = mirror.getByLocalPath(path, SelectionTypes::DIR_ONLY, true);
    if (!object || object->isSync() || object->getType() == QFSObject::SYNC_ROOT)
        return;
    const auto root = mirror.getSyncRoot();
    if (root && util::hasParentOrEquals(object->getTrunkPath(), root->getTrunkPath()))
        return;
    svc<QFSObjectSource>()->changeObjectState(makeObjectSourceJob(job), *object, QFSObject::LOCAL_DELETED_PURGED);
}

} // namespace qv
