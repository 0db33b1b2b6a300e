#include "daemon/BackupTask.h"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/filesystem/operations.hpp>

#include "core/AccountInfo.h"
#include "core/Lifecycle.h"
#include "core/QFSDAO.h"
#include "core/QFSObjectSource.h"
#include "core/Uploader.h"
#include "core/WatchDog.h"
#include "daemon/BackupService.h"
#include "daemon/DirectoryScan.h"
#include "daemon/FSMonitor.h"
#include "daemon/JobLog.h"
#include "daemon/RealTimeReportSet.h"
#include "http/Message.h"
#include "utils/Error.h"
#include "utils/FileUtil.h"
#include "utils/PathUtil.h"

namespace qv {

namespace {

std::atomic<std::uint64_t> backupLiveTasks{0};

std::mutex& backupStarterLock()
{
    static std::mutex lock;
    return lock;
}

UploadStarter& backupStarter()
{
    static UploadStarter starter;
    return starter;
}

// The backup job as the object source reads it.
class BackupTaskSourceJob : public ObjectSourceJob {
public:
    explicit BackupTaskSourceJob(BackupSet::Ptr job)
        : m_job(std::move(job)), m_mirroringCutoff(m_job->getMirroringCutoff()),
          m_versionCutoffNumber(m_job->getVersionCutoffNumber())
    {
    }

    bool isSync() const override { return m_job->isSync(); }
    std::string getId() const override { return m_job->getId().str(); }
    std::string getName() const override { return m_job->getName().str(); }
    bool fileSatisfiesRule(const boost::filesystem::path& path, bool isFile) const override
    {
        return m_job->fileSatisfiesRule(path, isFile);
    }
    void checkInterrupt() override { m_job->checkInterrupt(); }
    void growTransferred(const QFSObject& object, bool subtract) override { m_job->growTransferred(object, subtract); }
    std::int64_t& getMirroringCutoff() override { return m_mirroringCutoff; }
    std::int64_t& getVersionCutoffNumber() override { return m_versionCutoffNumber; }
    EncryptionKeyTypes::EncryptionKeyType getEncryptionKeyType() const override
    {
        return m_job->getEncryptionKeyType();
    }
    JobSetPtr getJobSet() override { return JobSetPtr(m_job.get()); }

private:
    BackupSet::Ptr m_job;
    std::int64_t m_mirroringCutoff;
    std::int64_t m_versionCutoffNumber;
};

void backupPathError(const BackupSet::Ptr& job, const Path& path, const std::string& message)
{
    QFSObject object;
    object.setLocalPath(path);
    AccountInfo::sendJobError(JobSetPtr(job.get()), object, message, logs::INFO, QV_SOURCE_LOCATION);
}

} // namespace

void setUploadStarter(UploadStarter starter)
{
    std::lock_guard lock(backupStarterLock());
    backupStarter() = std::move(starter);
}

UploadStarter uploadStarter()
{
    std::lock_guard lock(backupStarterLock());
    return backupStarter();
}

void installUploader()
{
    Uploader::installFolderCreator();
    setUploadStarter([](UploadRequest request) {
        auto uploader = Uploader::create(request.job);
        uploader->signalComplete.connect([done = std::move(request.done)](const Uploader::Ptr&) { done(); });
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

BackupSetPtr makeObjectSourceJob(const BackupSet::Ptr& job)
{
    return std::make_shared<BackupTaskSourceJob>(job);
}

BackupTask::BackupTask(BackupSet::Ptr job)
    : m_job(std::move(job)), m_sourceJob(makeObjectSourceJob(m_job)), m_countQueue("backup count", &SerialTaskQueue::runLogged),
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
        const auto status = util::fileStatus(path);
        const bool isFile = status.type() == boost::filesystem::regular_file;
        const bool isFolder = status.type() == boost::filesystem::directory_file;
        if (!isFile && !isFolder) {
            m_job->setStatus(JobStatus::Empty);
            backupPathError(m_job, path, "The folder or device selected for backup does not exist on the device");
            continue;
        }
        if (isFolder && util::isEmpty(path)) {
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
            m_job->setStatus(JobStatus::Empty);
            backupPathError(m_job, path,
                            "The folder or device the object is being added to does not exist in this account");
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

void BackupTask::finishTaskHandler()
{
    WatchDogHelper watched(*svc<WatchDog>(), "void qv::BackupTask::finishTaskHandler()");
    try {
        const bool stop = m_job->isStopImmediately();
        m_job->completed();
        if (stop)
            return;
        report::sendJobReport(m_job);
        if (const auto skipped = m_job->getSkipped(SkipReason::NoAccountSpace); skipped != 0)
            AccountInfo::sendJobError(JobSetPtr(m_job.get()), QFSObject(),
                                      fmt::format("{} files skipped due to account storage limit", skipped),
                                      logs::INFO, QV_SOURCE_LOCATION);
        if (m_job->isScheduleContinuous()) {
            m_job->setStatus(JobStatus::Monitoring);
            QV_JOB_LOG(*m_job, logs::INFO, "Backup job {} scan complete. Switched to monitoring", m_job->getName());
        } else {
            m_job->setStatus(JobStatus::Scheduled);
            QV_JOB_LOG(*m_job, logs::INFO, "Backup job {} complete. Next start is scheduled on {:l}", m_job->getName(),
                       m_job->getNextStartTime());
        }
        m_job->resetSessionCounters();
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
