#include "daemon/RestoreTask.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/filesystem/operations.hpp>

#include "core/AccountInfo.h"
#include "core/ClientInfo.h"
#include "core/Downloader.h"
#include "core/DaemonSettings.h"
#include "core/Lifecycle.h"
#include "core/MultiThreadExecutor.h"
#include "core/QFSDAO.h"
#include "core/QFSObjectSource.h"
#include "core/QvRestClientAccount.h"
#include "core/RestoreDAO.h"
#include "core/Signals.h"
#include "core/UploadRules.h"
#include "core/WatchDog.h"
#include "daemon/CountingSemaphore.h"
#include "daemon/DeviceSetDownloadJob.h"
#include "daemon/JobFileIdentity.h"
#include "daemon/JobLog.h"
#include "daemon/RealTimeReportSet.h"
#include "daemon/RestoreService.h"
#include "daemon/SerialTaskQueue.h"
#include "http/Message.h"
#include "utils/Constants.h"
#include "utils/Error.h"
#include "utils/FileUtil.h"
#include "utils/PathResolve.h"
#include "utils/PathUtil.h"

namespace qv {

namespace {

constexpr std::uint32_t RESTORE_DOWNLOAD_SLOTS = 100;
constexpr int RESTORE_PAUSE_CHECK_ENTRIES = 1000;
// Listed rows written per transaction: one synced commit for this many entries instead of each.
constexpr std::size_t RESTORE_ROWS_PER_COMMIT = 128;
// Writes of a group of listed rows before the listing is given up as not stored.
constexpr int RESTORE_STORE_TRIES = 3;
constexpr auto RESTORE_PAUSE_WAIT = std::chrono::seconds(30);
constexpr std::int64_t RESTORE_ATTEMPTS_LIMIT = 49;
constexpr const char* RESTORE_FROZEN_TEXT = "Glacier frozen file";

std::mutex& restoreStarterLock()
{
    static std::mutex lock;
    return lock;
}

DownloadStarter& restoreStarter()
{
    static DownloadStarter starter;
    return starter;
}

DownloadStarter currentDownloadStarter()
{
    std::lock_guard lock(restoreStarterLock());
    return restoreStarter();
}

// A token whose last release runs `end` with its flag (null when it has none).
OnFinishFinalizer restoreToken(bool withFlag, std::function<void(const bool* failed)> end)
{
    return OnFinishFinalizer(withFlag ? new bool(false) : nullptr, [end = std::move(end)](bool* flag) {
        try {
            end(flag);
        } catch (...) {
            if (!prepareExit)
                QV_ERROR("Error in thread proc {}: [{}] {}", BOOST_CURRENT_FUNCTION, __FILE__, currentExceptionWhat());
        }
        delete flag;
    });
}

// Folders a restore never writes into, besides what the upload rules ignore.
const std::vector<Path>& restoreSystemFolders()
{
    static const std::vector<Path> folders = {"/etc", "/boot", "/usr", "/bin", "/sbin", "/lib",
                                              "/lib64", "/proc", "/sys", "/dev"};
    return folders;
}

std::chrono::seconds retryMinute()
{
    return std::chrono::seconds(confRestoreRetryMinute.getInt());
}

std::time_t restoreSeconds(QFSObject::TimePoint time)
{
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

// Why a file can never be written at the path, however often it is tried: a name or path longer
// than the target's file system takes. Empty when nothing speaks against it.
std::string restoreUnwritableReason(const Path& path)
{
    if (path.string().size() >= PATH_MAX)
        return "The path is too long for the target's file system";
    const long nameMax = ::pathconf(path.parent_path().c_str(), _PC_NAME_MAX);
    if (nameMax > 0 && path.filename().string().size() > std::size_t(nameMax))
        return "The name is too long for the target's file system";
    return {};
}

// A download that can never succeed: given up at its first try, never put on the retry schedule.
class RestoreGivenUp : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Rows of a listing the store would not keep: the folder does not count as listed.
class ListingNotStored : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace

void setDownloadStarter(DownloadStarter starter)
{
    std::lock_guard lock(restoreStarterLock());
    restoreStarter() = std::move(starter);
}

void installDownloader()
{
    setDownloadStarter([](DownloadRequest request) {
        auto downloader = Downloader::create(DeviceSetDownloadJob::of(request.job));
        downloader->setFileIdentity(jobFileIdentity());
        const auto done = std::move(request.done);
        downloader->signalFinished.connect([done](const Downloader::Ptr& finished) {
            DownloadOutcome outcome;
            outcome.error = finished->getError();
            if (!outcome.error)
                outcome.object = finished->getObject();
            outcome.delay = finished->getFileDownloadInfo().delay;
            done(outcome);
        });
        // On the job's own queue, which has a thread for each download that may run at once; the
        // downloader's own work follows it there. The default queue has only 3.
        return svc<MultiThreadExecutor>()->schedule(
            MtTask([downloader, done, object = std::move(request.object)] {
                try {
                    downloader->download(object);
                } catch (...) {
                    downloader->signalFinished.disconnect_all_slots();
                    DownloadOutcome outcome;
                    outcome.error = std::current_exception();
                    done(outcome);
                }
            })
                .queueId(request.job->getId().str())
                .priority(FILE_TRANSFER_PRIORITY_OFFSET));
    });
}

// ---- The run's shared state

struct RestoreTask::Impl : std::enable_shared_from_this<RestoreTask::Impl> {
    DeviceSet::Ptr set;
    std::string jobId;
    SerialTaskQueue indexQueue{"restore index", &SerialTaskQueue::runLogged};
    SerialTaskQueue scanQueue{"restore scan", &SerialTaskQueue::runLogged};
    counting_semaphore downloadSlots{RESTORE_DOWNLOAD_SLOTS};
    std::mutex lock;
    MtSchedule queueGuard;
    // Folders whose cloud listing is complete: a scan never ends a folder before that, so a child
    // listed after the scan looked is never left behind.
    std::set<std::int64_t> listedFolders;
    // Folders the index has taken: a listing that names one again (a circle in the service's
    // tree) is not walked twice.
    std::set<std::int64_t> indexedFolders;
    // Counts the index's stores and ended folders, under lock.
    std::uint64_t rowsVersion = 0;
    std::condition_variable rowsChanged;
    std::atomic<bool> targetRefused{false};
    // The target with its links resolved, set once the run has accepted it.
    Path realTarget;
    // What the run's file calls in the target take on (daemon/JobFileIdentity.h).
    const std::optional<util::FsIdentity> fileIdentity = jobFileIdentity();

    void markListed(std::int64_t id)
    {
        {
            std::lock_guard guard(lock);
            listedFolders.insert(id);
            ++rowsVersion;
        }
        rowsChanged.notify_all();
    }
    // The index stored rows: a scan waiting for its folder's rows looks again.
    void rowsStored()
    {
        {
            std::lock_guard guard(lock);
            ++rowsVersion;
        }
        rowsChanged.notify_all();
    }
    std::uint64_t rowsSeen()
    {
        std::lock_guard guard(lock);
        return rowsVersion;
    }
    // Until the index stores rows or ends a folder after `seen` was read, at most a second, so that
    // a stopped job is noticed.
    void waitForRows(std::uint64_t seen)
    {
        std::unique_lock guard(lock);
        rowsChanged.wait_for(guard, std::chrono::seconds(1), [&] { return rowsVersion != seen; });
    }
    bool isListed(std::int64_t id)
    {
        std::lock_guard guard(lock);
        return listedFolders.count(id) != 0;
    }
    bool firstIndex(std::int64_t id)
    {
        std::lock_guard guard(lock);
        return indexedFolders.insert(id).second;
    }

    explicit Impl(DeviceSet::Ptr job) : set(std::move(job)), jobId(set->getId().str())
    {
        if (!set->isSync())
            ++RestoreService::liveTasks();
    }
    ~Impl()
    {
        if (!set->isSync())
            --RestoreService::liveTasks();
    }

    void post(bool index, std::function<void()> work) { (index ? indexQueue : scanQueue).post(std::move(work), shared_from_this()); }
    void run(const OnFinishCallback& onFinish, const OnFinishCallback& onIndexed);
    bool isAvailableTargetPath();
    bool checkPathForShares(const Path& target);
    void startPath(const QFSObject& folder, const OnFinishFinalizer& scanToken, const OnFinishFinalizer& indexToken);
    void fileEvent(const QFSObject& object, QFSObjectEvent event);
    void scanFile(QFSObject object, const OnFinishFinalizer& token);
    bool differentiate(const QFSObject& object, const Path& localFolder);
    void downloadHandler(QFSObject object, OnFinishFinalizer token);
    void downloadFinished(QFSObject object, const OnFinishFinalizer& token, const DownloadOutcome& outcome);
    void finishRunTaskHandler(const OnFinishCallback& onFinish);
    void finishTaskHandler(const OnFinishCallback& onFinish);
    void waitWhilePaused(const char* thread);
    void jobError(const QFSObject& object, const std::string& message, logs::LogLevel level)
    {
        AccountInfo::sendJobError(JobSetPtr(set.get()), object, message, level, QV_SOURCE_LOCATION);
    }
    // A link planted in the target (by another local user, when the daemon runs as root) must
    // never take a write outside it: every folder and file is checked with its links resolved
    // just before it is made. False, with the job error sent, for a path that leads outside.
    bool landsInsideTarget(const QFSObject& object, const Path& path)
    {
        bool inside = false;
        {
            const util::FsIdentityScope asUser(fileIdentity);
            inside = object.isFile() ? util::fileResolvesInside(path, realTarget) : util::resolvesInside(path, realTarget);
        }
        if (inside)
            return true;
        QFSObject refused = object;
        refused.setLocalPath(path);
        jobError(refused, fmt::format("Refused to write outside the target folder: {}", path.string()), logs::ERROR);
        return false;
    }
    // Restored folders are made from the target down, never through a link planted after the check
    // above; they get 0755 less the umask and stay the user's.
    boost::system::error_code makeFolder(const Path& path, std::optional<QFSObject::TimePoint> time = std::nullopt)
    {
        const util::FsIdentityScope asUser(fileIdentity);
        return util::makeFolderBeneath(set->getTargetPath(), path, time);
    }
    OnFinishFinalizer runToken(const OnFinishCallback& onFinish)
    {
        return restoreToken(false, [self = shared_from_this(), onFinish](const bool*) {
            self->finishRunTaskHandler(onFinish);
        });
    }
};

// The rows a listing gives, written in groups of one transaction each. Whatever is gathered is
// written before the folder counts as listed (declare it after that mark) and before a pause, also
// when the listing ends early, so the scan sees every row the index has taken.
class ListedRows {
public:
    explicit ListedRows(RestoreTask::Impl& task) : m_task(task) {}
    ListedRows(const ListedRows&) = delete;
    ListedRows& operator=(const ListedRows&) = delete;
    ~ListedRows()
    {
        try {
            flush();
        } catch (...) {
            QV_ERROR("Can't store the restore listing's rows: {}", currentExceptionWhat());
        }
    }

    void add(QFSObject row)
    {
        m_rows.push_back(std::move(row));
        if (m_rows.size() >= RESTORE_ROWS_PER_COMMIT)
            flush();
    }
    void flush()
    {
        if (m_rows.empty())
            return;
        const auto rows = std::exchange(m_rows, {});
        // A refused group keeps none of its rows: it is written again before it is given up.
        for (int tries = 1;; ++tries) {
            try {
                svc<db::RestoreDAO>()->storeAll(m_task.jobId, rows);
                break;
            } catch (const std::exception& e) {
                if (tries >= RESTORE_STORE_TRIES)
                    QV_THROW(ListingNotStored(fmt::format("Can't store the restore listing: {}", e.what())));
            }
        }
        m_task.rowsStored();
    }

private:
    RestoreTask::Impl& m_task;
    std::vector<QFSObject> m_rows;
};

// One folder of the run: its index (listing into the store) or its scan (downloads).
class RDirectoryTask : public std::enable_shared_from_this<RDirectoryTask> {
public:
    RDirectoryTask(QFSObject folder, bool indexing, std::shared_ptr<RestoreTask::Impl> task,
                   OnFinishFinalizer finalizer, bool descend = true)
        : m_folder(std::move(folder)), m_indexing(indexing), m_task(std::move(task)),
          m_finalizer(std::move(finalizer)), m_set(m_task->set), m_descend(descend)
    {
    }
    ~RDirectoryTask()
    {
        // The scan lives until its last download ended: the folder's files are in place now.
        if (m_indexing || m_folder.getLocalPath().empty())
            return;
        try {
            const util::FsIdentityScope asUser(m_task->fileIdentity);
            util::folderTimeBeneath(m_set->getTargetPath(), m_folder.getLocalPath(), m_folder.getLastModified());
        } catch (const std::exception& e) {
            QV_WARNING("Folder time of {} not set: {}", m_folder.getLocalPath().string(), e.what());
        }
    }

    void indexDirectory();
    void scanDirectory();

private:
    void indexEntry(QFSObject child, int& count, ListedRows& rows);

    QFSObject m_folder;
    bool m_indexing;
    std::shared_ptr<RestoreTask::Impl> m_task;
    OnFinishFinalizer m_finalizer;
    DeviceSet::Ptr m_set;
    bool m_descend;
};

void RestoreTask::Impl::waitWhilePaused(const char* thread)
{
    while (set->isPauseTime()) {
        std::this_thread::sleep_for(RESTORE_PAUSE_WAIT);
        svc<WatchDog>()->updateThread(thread);
        set->checkInterrupt();
    }
}

void RDirectoryTask::indexDirectory()
{
    struct Listed {
        RestoreTask::Impl& task;
        std::int64_t id;
        bool stored = true;
        ~Listed()
        {
            if (stored)
                task.markListed(id);
        }
    } listed{*m_task, m_folder.getId()};
    svc<WatchDog>()->updateThread("void qv::RDirectoryTask::indexDirectory()");
    m_set->checkInterrupt();
    if (!m_task->landsInsideTarget(m_folder, m_folder.getLocalPath())) {
        if (m_finalizer)
            *m_finalizer = true;
        return;
    }
    if (m_set->isFolderBased()) {
        if (const auto error = m_task->makeFolder(m_folder.getLocalPath(), m_folder.getLastModified())) {
            m_task->jobError(m_folder, fmt::format("Directory creation error: {}", error.message()), logs::ERROR);
            if (m_finalizer)
                *m_finalizer = true;
            return;
        }
    }
    ForEachFilesParams params;
    if (const auto cutoff = m_set->getCutoffDate())
        params.lastModified = util::toTimeT(*cutoff);
    params.include = m_set->restoreArchived() ? 2 : 1;
    int count = 0;
    ListedRows rows(*m_task);
    try {
        for (auto child : rest::getFiles<QFSObject>(m_folder, params))
            indexEntry(std::move(child), count, rows);
        rows.flush();
    } catch (const ListingNotStored& e) {
        // What the store lost is never downloaded: the user learns it, and the run ends with errors.
        listed.stored = false;
        m_task->jobError(m_folder, e.what(), logs::ERROR);
        if (m_finalizer)
            *m_finalizer = true;
    }
}

void RDirectoryTask::indexEntry(QFSObject child, int& count, ListedRows& rows)
{
    if (++count >= RESTORE_PAUSE_CHECK_ENTRIES) {
        rows.flush();
        m_task->waitWhilePaused("void qv::RDirectoryTask::indexDirectory()");
        count = 0;
    }
    svc<WatchDog>()->updateThread("void qv::RDirectoryTask::indexDirectory()");
    m_set->checkInterrupt();
    // The listing names only safe single components; the joined path stays inside the target.
    if (!util::hasParentOrEquals(child.getLocalPath(), m_set->getTargetPath()))
        return;
    const bool logEvents = confFSLogEvents.getBool();
    if (!child.isFile()) {
        if (!m_task->firstIndex(child.getId())) {
            QV_JOB_LOG(*m_set, logs::WARNING, "Folder {} is listed again below itself: left out",
                       child.getTrunkPath().string());
            return;
        }
        if (logEvents)
            QV_JOB_LOG(*m_set, logs::TRACE, "Index found folder {}", child.getTrunkPath().string());
        auto index = std::make_shared<RDirectoryTask>(child, true, m_task, m_finalizer);
        m_task->post(true, [index] { index->indexDirectory(); });
        child.setWaitForDownload(true);
        rows.add(std::move(child));
        return;
    }
    if (!m_set->isFolderBased() && !m_set->fileSatisfiesRule(child.getTrunkPath(), true)) {
        m_set->growSkipped(child, SkipReason::Excluded, false);
        m_task->fileEvent(child, QFSObjectEvent::ignored);
        QV_JOB_LOG(*m_set, logs::INFO, "File {} excluded from restore", child.getTrunkPath().string());
        return;
    }
    if (!m_task->differentiate(child, m_folder.getLocalPath()))
        return;
    if (logEvents)
        QV_JOB_LOG(*m_set, logs::TRACE, "Index found file {}", child.getTrunkPath().string());
    m_set->growRemaining(child, false);
    m_task->fileEvent(child, QFSObjectEvent::downloadQueue);
    child.setWaitForDownload(true);
    rows.add(std::move(child));
}

void RDirectoryTask::scanDirectory()
{
    constexpr const char* thread = "void qv::RDirectoryTask::scanDirectory()";
    m_set->checkInterrupt();
    const ActiveObject active{m_folder.getLocalPath(), m_folder.getTrunkPath(), ObjectStatus::scan, 0, 0};
    m_set->setActiveObject(active);
    struct Withdraw {
        DeviceSet::Ptr set;
        ActiveObject object;
        ~Withdraw() { set->resetActiveObject(object); }
    } withdraw{m_set, active};
    auto& store = *svc<db::RestoreDAO>();
    for (;;) {
        const auto seen = m_task->rowsSeen();
        auto child = store.getNextByParent(m_task->jobId, m_folder);
        svc<WatchDog>()->updateThread(thread);
        if (!child) {
            if (!m_task->isListed(m_folder.getId()) && m_task->indexQueue.isRunning()) {
                m_task->waitForRows(seen);
                m_set->checkInterrupt();
                continue;
            }
            return;
        }
        m_task->waitWhilePaused(thread);
        if (child->isFile()) {
            svc<db::QFSDAO>()->insertDownload(*child);
            m_task->downloadSlots.acquire();
            auto task = m_task;
            auto download = restoreToken(true, [self = shared_from_this(), task, object = *child](const bool* failed) {
                if (failed && *failed && self->m_finalizer)
                    *self->m_finalizer = true;
                task->downloadSlots.release();
                svc<db::QFSDAO>()->removeDownload(object);
            });
            m_task->downloadHandler(*child, download);
            continue;
        }
        // A folder: it is no longer pending, whether this scan goes into it or not (a scan of
        // the end-of-run pass does not, and must not meet the same folder again).
        child->setWaitForDownload(false);
        store.store(m_task->jobId, *child);
        if (!m_descend)
            continue;
        auto scan = std::make_shared<RDirectoryTask>(*child, false, m_task, m_finalizer);
        m_task->post(false, [scan] { scan->scanDirectory(); });
    }
}

// ---- The run

void RestoreTask::Impl::run(const OnFinishCallback& onFinish, const OnFinishCallback& onIndexed)
{
    WatchDogHelper watched(*svc<WatchDog>(), "void qv::RestoreTask::Impl::run()");
    const auto cutoff = set->getCutoffDate();
    QV_JOB_LOG(*set, logs::INFO, "Starting restore job {} to path {} {}...", set->getName(),
               set->getTargetPath().string(),
               cutoff ? fmt::format(" for point-in-time {}", util::toIsoString(util::toTimeT(*cutoff))) : "");
    report::sendJobReport(set);
    set->setStatus(JobStatus::Scanning);
    auto scanToken = runToken(onFinish);
    OnFinishFinalizer indexToken;
    if (onIndexed)
        indexToken = restoreToken(false, [onIndexed, job = set](const bool*) { onIndexed(job->isStopImmediately()); });
    if (!isAvailableTargetPath()) {
        targetRefused = true;
        return;
    }
    {
        boost::system::error_code error;
        realTarget = boost::filesystem::canonical(set->getTargetPath(), error);
        if (error)
            realTarget.clear();
    }
    bool started = false;
    for (const auto& includePath : set->getIncludePaths()) {
        const Path cloudPath = QFSObject().getTrunkPathBased(includePath.string());
        FindObjectParams params;
        if (cutoff)
            params.lastModified = util::toTimeT(*cutoff);
        params.actualOnly = set->restoreArchived() ? 0 : 1;
        params.selection = SelectionTypes::PREFER_DIR;
        auto found = svc<QFSObjectSource>()->findInCloud(cloudPath, params, false);
        if (!found) {
            QFSObject missing;
            missing.setTrunkPath(cloudPath);
            jobError(missing, "The folder or device selected for restore does not exist in this account", logs::INFO);
            continue;
        }
        QV_JOB_LOG(*set, logs::INFO, "Restore path {} taken into account", cloudPath.string());
        found->setLocalPath(set->getTargetPath() / found->getTrunkPath().filename());
        if (!landsInsideTarget(*found, found->getLocalPath()))
            continue;
        if (found->isFile()) {
            post(false, [self = shared_from_this(), object = *found, scanToken] { self->scanFile(object, scanToken); });
            started = true;
            continue;
        }
        if (const auto error = makeFolder(found->getLocalPath(), found->getLastModified())) {
            QV_JOB_LOG(*set, logs::ERROR, "Parent directory {} creation error: {}", found->getLocalPath().string(),
                       error.message());
            QFSObject failed;
            failed.setTrunkPath(cloudPath);
            failed.setLocalPath(found->getLocalPath());
            jobError(failed, "Parent directory creation error", logs::INFO);
            continue;
        }
        svc<db::RestoreDAO>()->store(jobId, *found);
        startPath(*found, scanToken, indexToken);
        started = true;
    }
    if (!started)
        set->setStatus(JobStatus::Failed);
}

bool RestoreTask::isSafeTargetPath(const Path& given, std::string& reason)
{
    Path target = given;
    if (target.has_parent_path())
        target.remove_trailing_separator();
    if (!target.is_absolute()) {
        reason = "relative";
        return false;
    }
    if (target.lexically_normal() != target || target.filename_is_dot() || target.filename_is_dot_dot()) {
        reason = "not canonical";
        return false;
    }
    boost::system::error_code error;
    if (boost::filesystem::exists(target, error) && boost::filesystem::canonical(target, error) != target) {
        reason = "not canonical";
        return false;
    }
    if (target == target.root_path()) {
        reason = "a system folder";
        return false;
    }
    for (const auto& folder : restoreSystemFolders())
        if (util::hasParentOrEquals(target, folder)) {
            reason = "a system folder";
            return false;
        }
    const auto ignored = UploadRules::shouldIgnoreFile(target, boost::filesystem::file_status(boost::filesystem::directory_file));
    if (ignored) {
        reason = "a system folder";
        return false;
    }
    return true;
}

bool RestoreTask::Impl::isAvailableTargetPath()
{
    const Path target = set->getTargetPath();
    QFSObject object;
    object.setLocalPath(target);
    std::string reason;
    if (!RestoreTask::isSafeTargetPath(target, reason)) {
        QV_JOB_LOG(*set, logs::WARNING, "Restore target {} refused: {}", target.string(), reason);
        jobError(object, fmt::format("The location selected for restore is refused: it is {}", reason), logs::INFO);
        set->setStatus(JobStatus::Failed);
        return false;
    }
    bool exists = false;
    {
        const util::FsIdentityScope asUser(fileIdentity);
        exists = util::existsPath(target);
    }
    if (exists || checkPathForShares(target))
        return true;
    jobError(object, "The location selected for restore does not exist on the device", logs::INFO);
    set->setStatus(JobStatus::Failed);
    return false;
}

bool RestoreTask::Impl::checkPathForShares(const Path& target)
{
    auto& account = *svc<AccountInfo>();
    for (const auto& dir : svc<ClientInfo>()->getBackupDirs()->dirs) {
        const Path folder = account.toRealPath(dir.path);
        if (!util::hasParentOrEquals(target, folder))
            continue;
        Path level = folder;
        boost::system::error_code ignored;
        const util::FsIdentityScope asUser(fileIdentity);
        for (const auto& part : target.lexically_relative(folder)) {
            level /= part;
            boost::filesystem::create_directory(level, ignored);
        }
        return true;
    }
    return false;
}

void RestoreTask::Impl::startPath(const QFSObject& folder, const OnFinishFinalizer& scanToken,
                                  const OnFinishFinalizer& indexToken)
{
    auto self = shared_from_this();
    firstIndex(folder.getId());
    auto index = std::make_shared<RDirectoryTask>(folder, true, self, indexToken);
    post(true, [index] { index->indexDirectory(); });
    auto scan = std::make_shared<RDirectoryTask>(folder, false, self, scanToken);
    post(false, [scan] { scan->scanDirectory(); });
}

void RestoreTask::Impl::fileEvent(const QFSObject& object, QFSObjectEvent event)
{
    signalQfsObjectChanged(JobSetPtr(set.get()), object, event, "");
}

void RestoreTask::Impl::scanFile(QFSObject object, const OnFinishFinalizer& token)
{
    set->growRemaining(object, false);
    fileEvent(object, QFSObjectEvent::downloadQueue);
    downloadHandler(std::move(object), token);
}

bool RestoreTask::Impl::differentiate(const QFSObject& object, const Path& localFolder)
{
    Path target = localFolder / object.getTrunkPath().filename();
    std::time_t modified = 0;
    bool inPlace = false;
    {
        const util::FsIdentityScope asUser(fileIdentity);
        if (!util::existsPath(target))
            return true;
        // Directive 3 keeps every restored copy as a numbered version: compare with the newest.
        if (set->getOverWriteDirective() == OverwriteDirectives::RestoreArchived)
            target = UploadRules::findLastLocalVersionFileName(target);
        modified = restoreSeconds(util::lastWriteTime(target));
        inPlace = util::existsRegularFile(target) && util::fileSize(target) == object.getSize() &&
                  modified == restoreSeconds(object.getLastModified());
    }
    // A restored file is left with the cloud's size and time. The store forgets a job's rows when
    // its run ends, so a copy with both is taken as in place without asking it.
    if (inPlace)
        return false;
    const auto recorded = svc<db::RestoreDAO>()->findLocalFileLastModified(jobId, object);
    return !recorded || modified != restoreSeconds(*recorded);
}

void RestoreTask::Impl::downloadHandler(QFSObject object, OnFinishFinalizer token)
{
    WatchDogHelper watched(*svc<WatchDog>(), "void qv::RestoreTask::Impl::downloadHandler()");
    set->setStatus(JobStatus::Running);
    set->checkInterrupt();
    if (!landsInsideTarget(object, object.getLocalPath())) {
        downloadFinished(std::move(object), token,
                         {std::make_exception_ptr(std::runtime_error("Refused to write outside the target folder")), {}, {}});
        return;
    }
    makeFolder(object.getLocalPath().parent_path());
    if (const auto reason = restoreUnwritableReason(object.getLocalPath()); !reason.empty()) {
        jobError(object, reason, logs::ERROR);
        downloadFinished(std::move(object), token, {std::make_exception_ptr(RestoreGivenUp(reason)), {}, {}});
        return;
    }
    const auto starter = currentDownloadStarter();
    if (!starter) {
        QV_JOB_LOG(*set, logs::WARNING, "No downloader for {}", object.getTrunkPath().string());
        downloadFinished(std::move(object), token, {std::make_exception_ptr(std::runtime_error("No downloader")), {}, {}});
        return;
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    const auto schedule = starter({set, object, [weak, object, token](const DownloadOutcome& outcome) {
                                       if (const auto self = weak.lock())
                                           self->downloadFinished(object, token, outcome);
                                   }});
    std::lock_guard lock(this->lock);
    if (!queueGuard.guard)
        queueGuard = schedule;
}

void RestoreTask::Impl::downloadFinished(QFSObject object, const OnFinishFinalizer& token,
                                         const DownloadOutcome& outcome)
{
    WatchDogHelper watched(*svc<WatchDog>(), "void qv::RestoreTask::Impl::downloadFinished()");
    if (outcome.error && set->isPauseTime()) {
        svc<MultiThreadExecutor>()->schedule(
            MtTask([self = shared_from_this(), object, token] { self->downloadHandler(object, token); })
                .timeout(std::chrono::seconds(5)));
        return;
    }
    auto& store = *svc<db::RestoreDAO>();
    bool present = false;
    if (outcome.error) {
        const auto attempts = store.getAttempts(jobId, object);
        const std::string text = exceptionPtrWhat(outcome.error);
        if (text.find(RESTORE_FROZEN_TEXT) != std::string::npos) {
            QV_JOB_LOG(*set, logs::INFO, "File {} download attempt {} failed: Pending unfreeze on ice storage. Waiting for {} ",
                       object.getTrunkPath().string(), attempts,
                       outcome.delay ? fmt::format("{}us", outcome.delay->count()) : "null");
            store.markTempUnavailabale(jobId, object, outcome.delay, retryMinute());
            return;
        }
        bool infoBreak = false;
        try {
            std::rethrow_exception(outcome.error);
        } catch (const http::BreakExecution& e) {
            infoBreak = e.isInfo();
        } catch (...) {
        }
        if (infoBreak && attempts <= RESTORE_ATTEMPTS_LIMIT) {
            QV_JOB_LOG(*set, logs::INFO, "File {} download attempt {} failed: {}", object.getTrunkPath().string(),
                       attempts, text);
            store.markTempUnavailabale(jobId, object, std::nullopt, retryMinute());
            return;
        }
        QV_JOB_LOG(*set, logs::INFO, "File {} download attempt {} failed and attempts limit is reached: {}",
                   object.getTrunkPath().string(), attempts, text);
    } else {
        const util::FsIdentityScope asUser(fileIdentity);
        present = util::existsPath(outcome.object ? outcome.object->getLocalPath() : object.getLocalPath());
    }
    if (!set->isSync()) {
        QFSObject done = outcome.object ? *outcome.object : object;
        done.setWaitForDownload(false);
        if (present) {
            const util::FsIdentityScope asUser(fileIdentity);
            done.setLastModified(util::lastWriteTime(done.getLocalPath()));
        }
        store.store(jobId, done);
    }
    if (token)
        *token = !present;
}

void RestoreTask::Impl::finishRunTaskHandler(const OnFinishCallback& onFinish)
{
    // A refused target is never written into, not even by retries left from an earlier run.
    if (!set->isSync() && !set->isStopImmediately() && !targetRefused) {
        auto& store = *svc<db::RestoreDAO>();
        store.clearAllTempUnavailabaleFlag(jobId);
        for (;;) {
            const auto [next, retryAt] = store.getNext(jobId);
            if (!next)
                break;
            // A long wait: the watchdog leaves this thread alone until it is over.
            svc<WatchDog>()->suspendThread();
            while (util::now() < retryAt && !set->isStopImmediately() && !prepareExit)
                std::this_thread::sleep_for(std::chrono::seconds(1));
            if (set->isStopImmediately() || prepareExit)
                break;
            const auto parent = store.getById(jobId, next->getParentId());
            if (!parent) {
                QV_JOB_LOG(*set, logs::ERROR, "Parent of {} not found", next->getLocalPath().string());
                // Without its folder the object cannot be fetched again: it is given up.
                QFSObject givenUp = *next;
                givenUp.setWaitForDownload(false);
                store.store(jobId, givenUp);
                continue;
            }
            auto scan = std::make_shared<RDirectoryTask>(*parent, false, shared_from_this(), runToken(onFinish), false);
            post(false, [scan] { scan->scanDirectory(); });
            return;
        }
    }
    finishTaskHandler(onFinish);
}

void RestoreTask::Impl::finishTaskHandler(const OnFinishCallback& onFinish)
{
    WatchDogHelper watched(*svc<WatchDog>(), "void qv::RestoreTask::Impl::finishTaskHandler()");
    const bool stop = set->isStopImmediately();
    set->completed();
    if (stop)
        return;
    if (!set->isSync())
        svc<db::RestoreDAO>()->restoreComplete(jobId);
    report::sendJobReport(set);
    set->resetSessionCounters();
    QV_JOB_LOG(*set, logs::INFO, "Restore job {} complete", set->getName());
    if (onFinish)
        onFinish(stop);
}

// ---- RestoreTask

RestoreTask::RestoreTask(DeviceSet::Ptr job) : m_impl(std::make_shared<Impl>(std::move(job))) {}

RestoreTask::~RestoreTask() = default;

void RestoreTask::run(OnFinishCallback onFinish, OnFinishCallback onIndexed)
{
    m_impl->set->started();
    m_impl->post(false, [impl = m_impl.get(), onFinish = std::move(onFinish), onIndexed = std::move(onIndexed)] {
        impl->run(onFinish, onIndexed);
    });
}

} // namespace qv
