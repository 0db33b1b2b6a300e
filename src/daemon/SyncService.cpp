/*
 * Runs the cloud-to-device side of folder sync from repeated calls to startNeededTasks. Each pass
 * picks the sync job, checks the local folder and the cloud root, polls the event feed into the
 * event store and then gives the restorer thread one piece of work: a first run, a run over the
 * stored events, or a reconciliation. These share one thread and exclude one another through
 * isRun. Reconciliation waits until the restorer has had its turn with the events and the sync
 * backup job is idle. At the end of a pass the backup job is allowed or blocked according to what
 * the restorer and the reconciler report.
 */
#include "daemon/SyncService.h"

#include <atomic>
#include <ctime>
#include <mutex>
#include <thread>

#include <boost/filesystem/operations.hpp>
#include <nlohmann/json.hpp>

#include "core/AccountInfo.h"
#include "core/DaemonSettings.h"
#include "core/Lifecycle.h"
#include "core/Log.h"
#include "core/QFSDAO.h"
#include "core/QvRestClientAccount.h"
#include "core/RuntimeSettings.h"
#include "core/Signals.h"
#include "core/SyncDAO.h"
#include "core/Uploader.h"
#include "daemon/BackupService.h"
#include "daemon/FSMonitor.h"
#include "daemon/RestoreService.h"
#include "daemon/SyncReconcile.h"
#include "daemon/UploadRegistry.h"
#include "utils/Error.h"
#include "utils/FileUtil.h"
#include "utils/PathUtil.h"
#include "utils/Time.h"

namespace qv::sync {

namespace {

// Both values count wall-clock seconds and add up after a poll without news: a poll at second 100
// sets the next one to 105, and an empty answer moves it to 135.
constexpr std::time_t SYNC_POLL_SECONDS = 5;
constexpr std::time_t SYNC_IDLE_POLL_SECONDS = 30;

// The sync job is at work: a scan, an upload running or waiting to start, or a change the watcher
// took in and handles or lets settle. A change waiting for its retry after a failure is no work:
// what holds it back (its folder deleted in the cloud) may be what the reconciliation mends.
bool syncJobAtWork(const BackupSet::Ptr& job)
{
    // The watcher is asked last and only when it has been created, so this query never reaches for
    // a watcher that is not there yet.
    return job->isInScan() || jobUploadsUnderWay(job) || (FSMonitor::created() && svc<FSMonitor>()->settles(job));
}

DeviceSet::Ptr syncDeviceJob()
{
    // Stays null without a restore configuration or a sync set in it, so callers must test the
    // result.
    DeviceSet::Ptr job;
    withService<RestoreJobService>([&](RestoreJobService& restore) {
        if (const auto configuration = restore.getDeviceConfiguration())
            job = configuration->findSyncSet();
    });
    return job;
}

} // namespace

struct Service::Impl {
    // Zero makes the next pass poll at once. Atomic because the restorer thread and pollSoon write
    // it beside the polling thread.
    std::atomic<std::time_t> nextPoll{0};
    Restorer restorer;
    Reconciler reconciler;
    std::thread restorerThread;
    // Set before the restorer's thread starts, cleared when it ends: the pass after the start
    // already sees a run under way.
    std::atomic<bool> threadBusy{false};
    // The restorer has had its turn with every event stored since new ones last came: what is left
    // is held, failed or waiting, and the reconciliation takes it as its input.
    std::atomic<bool> caughtUp{false};
    // Makes finding and creating the backup job one step, so that two callers cannot both miss it
    // and create two. It may be taken while rootLock is held, since creating the cloud root asks
    // for the job; taking the two the other way round could deadlock.
    std::mutex backupSetLock;
    std::mutex rootLock;
    // Guarded by rootLock. Once it is filled, prepareAndGetSyncRoot answers from it without asking
    // the account or the database.
    std::optional<QFSObject> syncRoot;
    bool emptyFolderChecked = false;

    // The restorer gets a callback instead of the root itself, because the root may not exist yet.
    // The owner's m_impl is still being built here, so the callback can work only after
    // construction.
    explicit Impl(Service& owner) : restorer([&owner] { return owner.prepareAndGetSyncRoot(); }) {}

    std::optional<QFSObject::Path> getLocalSyncPath() const
    {
        // Only the first include path counts as the sync folder. No job or an empty path list
        // gives no folder, and callers then do nothing for sync.
        const auto job = restorer.getDeviceSet();
        if (!job)
            return std::nullopt;
        const auto paths = job->getIncludePaths();
        if (paths.empty())
            return std::nullopt;
        return paths.front();
    }
    // threadBusy also covers a reconciliation and the moments before and after the restorer's own
    // run, which the restorer cannot report.
    bool isRun() const { return threadBusy || restorer.isRun(); }
    void setSyncDevice(const DeviceSet::Ptr& job);
    void startRestorer(std::function<void()> work);
    void joinRestorer()
    {
        if (restorerThread.joinable())
            restorerThread.join();
    }
    void verifyWhyEmptyLocalSyncPath(const QFSObject::Path& local, Service& owner);
    // The restorer has had its turn with the events: the reconciliation pass runs when it is due
    // and the sync job is not at work, also while objects wait to come down or events are held.
    // Objects it leaves waiting come down at the next poll. True when it started.
    bool reconcileWhenDue(Service& owner);
    void runRestorer();
    // The account has no cloud sync folder yet: this device makes it.
    std::optional<QFSObject> createSyncRoot(const QFSObject::Path& local, const BackupSet::Ptr& backupSet);
};

void Service::Impl::setSyncDevice(const DeviceSet::Ptr& job)
{
    // A job with the same id keeps the object already held, so a run in progress goes on
    // undisturbed.
    if (const auto held = restorer.getDeviceSet()) {
        if (held->getId() == job->getId())
            return;
        // The old job is told to stop before the join, which would otherwise last as long as its
        // run. The new job is set only after the thread has ended, as that thread works with the
        // old one.
        held->setStopImmediately(true);
        joinRestorer();
        restorer.setDeviceSet(job);
        return;
    }
    restorer.setDeviceSet(job);
    if (job->isFinished()) {
        job->started();
        job->completed();
    }
}

void Service::Impl::startRestorer(std::function<void()> work)
{
    // Work handed over during a run is dropped, not queued; a later poll has to decide on it
    // again.
    if (isRun())
        return;
    // The last thread may have finished its work and still be joinable, and assigning to a
    // joinable std::thread terminates the process.
    joinRestorer();
    threadBusy = true;
    restorerThread = std::thread([this, work = std::move(work)] {
        // An exception leaving a thread function would end the process. Catching everything also
        // ensures that threadBusy is cleared below; left set, it would keep isRun true and stop
        // the polls from doing any work.
        try {
            work();
        } catch (...) {
            if (!prepareExit)
                QV_WARNING("Error in thread proc {}: [{}] {}", __FILE__, "sync restorer",
                           currentExceptionWhat());
        }
        threadBusy = false;
    });
}

void Service::Impl::verifyWhyEmptyLocalSyncPath(const QFSObject::Path& local, Service& owner)
{
    // Only the first call in the service's life looks at the folder. A folder emptied later is not
    // handled here.
    if (std::exchange(emptyFolderChecked, true))
        return;
    boost::system::error_code error;
    const bool empty = boost::filesystem::directory_iterator(local, error) == boost::filesystem::directory_iterator();
    if (!empty && !error)
        return;
    // Everything comes down again: the next poll starts a first run.
    svc<DAO>()->deleteAllEvents();
    // The root is stored again after the tree delete, so its record is there for the first run
    // whatever the delete took with it.
    svc<db::QFSDAO>()->deleteTreeLocal(local, true);
    if (const auto root = owner.prepareAndGetSyncRoot())
        svc<db::QFSDAO>()->store(*root);
}

bool Service::Impl::reconcileWhenDue(Service& owner)
{
    // Nothing goes up before the folder was brought down after a start.
    if (!caughtUp || !reconciler.isDue() || !restorer.isBackupAllowed())
        return false;
    // Asked only after the cheap tests above, since getting the root can block on the network.
    const auto root = owner.prepareAndGetSyncRoot();
    const auto job = restorer.getDeviceSet();
    const auto backupSet = owner.prepareAndGetSyncBackupSet();
    if (!root || !job || (backupSet && syncJobAtWork(backupSet)))
        return false;
    // Root, job and backup set are copied into the task because it outlives this call.
    startRestorer([this, root = *root, job, backupSet] {
        if (!reconciler.run(root, job, backupSet))
            return;
        // Only a pass that reports success has the waiting objects tried again and makes the next
        // poll due at once; otherwise the usual interval holds.
        restorer.retryWaitingSoon();
        nextPoll = 0;
    });
    return true;
}

void Service::Impl::runRestorer()
{
    startRestorer([this] {
        // If this throws, caughtUp stays false: reconciliation stays off and invokeActions starts
        // the restorer again at a later poll, even with nothing waiting.
        restorer.run();
        caughtUp = true;
        // A copy the gate kept goes up: the pass sends what the sync job has not.
        if (restorer.takeRefused())
            reconciler.eventsSeen();
    });
}

std::optional<QFSObject> Service::Impl::createSyncRoot(const QFSObject::Path& local,
                                                       const BackupSet::Ptr& backupSet)
{
    const auto job = restorer.getDeviceSet();
    const QFSObject& devicesRoot = svc<AccountInfo>()->getDevicesRoot();
    // Without the devices root its parent id is unknown, and the sync root is placed under that
    // same parent, beside the devices root.
    if (!job || devicesRoot.getId() == 0)
        return std::nullopt;
    QFSObject root;
    root.setParentId(devicesRoot.getParentId());
    root.setType(QFSObject::SYNC_ROOT);
    root.setState(QFSObject::SYNC);
    root.setTrunkPath(QFSObject::Path("/") / job->getTargetPath());
    root.setLocalPath(local);
    root.setLastModified(util::now());
    const auto uploader = backupSet ? Uploader::create(backupSet) : Uploader::create();
    // The record is stored only after the cloud folder was made, so a failed try leaves nothing
    // behind in the database.
    if (!uploader->createCloudDir(root))
        return std::nullopt;
    svc<db::QFSDAO>()->store(root);
    QV_INFO("Created Sync root. Local path {}. Cloud path {}", local.string(), root.getTrunkPath().string());
    return root;
}

Service::Service() : m_impl(*this) {}

Service::~Service()
{
    // The thread works on m_impl, so it must end before the members go; the stop request keeps the
    // join short.
    if (const auto job = m_impl->restorer.getDeviceSet())
        job->setStopImmediately(true);
    m_impl->joinRestorer();
}

Restorer& Service::restorer()
{
    return m_impl->restorer;
}

void Service::initConfiguration()
{
    if (confSyncStop.getBool())
        return;
    DeviceConfiguration::Ptr configuration;
    withService<RestoreJobService>([&](RestoreJobService& restore) { configuration = restore.getDeviceConfiguration(); });
    if (!configuration)
        return;
    auto job = configuration->findSyncSet();
    const QFSObject::Path syncDir = confSyncDir.get();
    // A job is made from the setting only when the configuration has none, and only for an
    // absolute path to an existing directory. An existing job wins over the setting.
    if (!job && !syncDir.empty()) {
        if (syncDir.is_absolute() && util::existsDirectory(syncDir)) {
            job = configuration->createSyncJobSet(syncJobName, syncDir, syncRootObjectName);
            if (auto* restore = dynamic_cast<RestoreService*>(svc<RestoreJobService>().shared().get()))
                restore->updateConfiguration();
        } else {
            QV_WARNING("Sync path {} does not exists", syncDir.string());
        }
    }
    if (job) {
        auto root = svc<AccountInfo>()->getSyncRoot();
        const auto paths = job->getIncludePaths();
        // Fills in only a missing local path. One that differs from the job's path means the
        // folder moved, which prepareAndGetSyncRoot handles.
        if (root && root->getLocalPath().empty() && !paths.empty()) {
            root->setLocalPath(paths.front());
            svc<db::QFSDAO>()->store(*root);
        }
    }
    svc<DAO>()->unHoldAll();
}

void Service::startNeededTasks()
{
    if (confSyncStop.getBool())
        return;
    if (const auto job = syncDeviceJob(); job && job->timeToRun())
        m_impl->setSyncDevice(job);
    // Without a local folder the backup job is blocked before anything else happens, and the next
    // pass tests again.
    const auto local = m_impl->getLocalSyncPath();
    if (!local || !util::existsDirectory(*local)) {
        holdSyncBackupSet();
        return;
    }
    if (!prepareAndGetSyncRoot()) {
        QV_WARNING("The root sync folder does not exist for this account");
        holdSyncBackupSet();
        return;
    }
    const auto backupSet = prepareAndGetSyncBackupSet();
    // Read before the poll and compared with the state after it, so setAllowed and the log line
    // come only when the answer changes.
    const bool allowed = backupSet ? backupSet->getAllowed() : true;
    m_impl->verifyWhyEmptyLocalSyncPath(*local, *this);
    invokeActions();
    // Asked after invokeActions, since that call may have stored new events or started a run that
    // matters for the answer.
    const bool nowAllowed = m_impl->restorer.isBackupAllowed() && !m_impl->reconciler.isWriting();
    if (backupSet && nowAllowed != allowed) {
        backupSet->setAllowed(nowAllowed);
        QV_TRACE("Sync backup job {}", nowAllowed ? "is active" : "is blocked while sync restore is running");
    }
}

void Service::invokeActions()
{
    auto& restorer = m_impl->restorer;
    const std::time_t now = std::time(nullptr);
    if (!restorer.getDeviceSet() || now < m_impl->nextPoll)
        return;
    // Set before the work below, so a busy thread or a failing request also waits the full
    // interval instead of being tried on every pass.
    m_impl->nextPoll = now + SYNC_POLL_SECONDS;
    if (m_impl->isRun())
        return;
    auto& store = *svc<DAO>();
    const auto last = store.getLastEventID();
    // A stored event id marks the place in the feed to go on from. Without one the device has to
    // make a first run.
    if (last > 0) {
        bool anyNew = false;
        // insertEvent stands on the left of the "or", so every event is stored even after anyNew
        // has become true.
        for (const auto& event : rest::getDevicesEventsSync(last))
            anyNew = store.insertEvent(event) || anyNew;
        if (anyNew) {
            // New events put the reconciliation off until the restorer has run over them.
            m_impl->caughtUp = false;
            m_impl->reconciler.eventsSeen();
        } else {
            m_impl->nextPoll += SYNC_IDLE_POLL_SECONDS;
        }
        const bool waiting = !store.empty() || svc<db::QFSDAO>()->hasDownloads();
        if (!waiting)
            restorer.resetFirstRun();
        // A due reconciliation goes first and takes the thread; waiting events and downloads then
        // get their turn at a later poll.
        if (m_impl->reconcileWhenDue(*this))
            return;
        if (waiting || !m_impl->caughtUp)
            m_impl->runRestorer();
        return;
    }
    // Used when the feed has no event at all. The id is 1 because 0 would read as "nothing stored"
    // in the test above.
    SyncEvent start;
    start.id = 1;
    if (const auto latest = rest::getDevicesEventsSyncLatest())
        start = *latest;
    // The latest event was fetched before the run starts, so changes made elsewhere during the run
    // come later in the feed. It is copied into the task; the restorer is a member that outlives
    // the thread.
    m_impl->startRestorer([&restorer, start] { restorer.initialRun(start); });
}

void Service::pollSoon()
{
    m_impl->nextPoll = 0;
}

std::optional<QFSObject> Service::prepareAndGetSyncRoot()
{
    // Held across the network calls below, so a second caller waits and gets the same root instead
    // of creating another.
    std::lock_guard guard(m_impl->rootLock);
    if (m_impl->syncRoot)
        return m_impl->syncRoot;
    const auto local = m_impl->getLocalSyncPath();
    if (!local)
        return std::nullopt;
    auto root = svc<AccountInfo>()->getSyncRoot();
    if (!root) {
        // Made for the sync backup job that fills it; the next call tries again after a failure.
        m_impl->syncRoot = m_impl->createSyncRoot(*local, prepareAndGetSyncBackupSet());
        return m_impl->syncRoot;
    }
    auto& mirror = *svc<db::QFSDAO>();
    // The job's folder is no longer where the root's record says, so the records are moved to the
    // new path before the root is handed out.
    if (!util::pathEquals(root->getLocalPath(), *local)) {
        const auto taken = mirror.getByLocalPath(*local, SelectionTypes::DIR_ONLY, true);
        // A record that already belongs to sync, or is the sync root itself, must not be purged.
        if (taken && !taken->isSync() && taken->getType() != QFSObject::SYNC_ROOT) {
            QV_WARNING("The sync folder moved onto the backed-up folder {}: its cloud folder {} (id {}) is purged, "
                       "the sync folder's content replaces it",
                       local->string(), taken->getTrunkPath().string(), taken->getId());
            QFSObject purged = *taken;
            purged.setState(QFSObject::LOCAL_DELETED_PURGED);
            rest::putFileMetadataState(purged);
            mirror.store(purged);
        }
        // This copy still has the old local path and marks it as purged, while root is then stored
        // as live under the new one.
        QFSObject moved = *root;
        moved.setState(QFSObject::LOCAL_DELETED_PURGED);
        mirror.store(moved);
        root->setState(QFSObject::SYNC);
        root->setLocalPath(*local);
        mirror.store(*root);
    }
    // Remembered only after the stores, so if one of them throws, the next call repeats the move.
    m_impl->syncRoot = root;
    return root;
}

BackupSet::Ptr Service::prepareAndGetSyncBackupSet()
{
    auto* backup = dynamic_cast<BackupService*>(svc<BackupJobService>().shared().get());
    const auto local = m_impl->getLocalSyncPath();
    if (!backup || !local)
        return nullptr;
    std::lock_guard guard(m_impl->backupSetLock);
    // A job already marked as sync is reused, whichever run created it.
    if (const auto configuration = backup->getDefaultBackupSets())
        for (const auto& job : configuration->jobs())
            if (job->isSync())
                return job;
    auto job = backup->newBackupSet({{"name", syncJobName},
                                     {"includePath", local->string()},
                                     {"archivedMaxAge", 30},
                                     {"maxVersionsNumber", 20},
                                     {"versionMaxAge", 30},
                                     {"detached", true}});
    // Without this mark the loop above would not find the job, and the next call would make
    // another.
    if (job)
        job->setSync(true);
    return job;
}

void Service::holdSyncBackupSet()
{
    auto* backup = dynamic_cast<BackupService*>(svc<BackupJobService>().shared().get());
    const auto configuration = backup ? backup->getDefaultBackupSets() : nullptr;
    if (!configuration)
        return;
    // Unlike prepareAndGetSyncBackupSet this never creates a job. startNeededTasks allows the job
    // again once the folder and the root are back.
    for (const auto& job : configuration->jobs()) {
        if (job->isSync() && job->getAllowed()) {
            job->setAllowed(false);
            QV_TRACE("Sync backup job is blocked while the sync folder cannot be restored");
        }
    }
}

bool Service::isSyncTaskPath(const QFSObject::Path& path)
{
    // Looks in the restore configuration, not at the restorer's job, so it answers before the
    // first pass has picked one.
    const auto job = syncDeviceJob();
    return job && job->fileSatisfiesIncludePathRule(path);
}

bool Service::hasActiveJobs()
{
    return m_impl->isRun();
}

void Service::reset()
{
    // The order matters: request the stop, wait for the thread, and only then clear the job it was
    // using. With no job set, invokeActions returns at once until startNeededTasks picks one
    // again.
    if (const auto job = m_impl->restorer.getDeviceSet())
        job->setStopImmediately(true);
    m_impl->joinRestorer();
    m_impl->restorer.setDeviceSet(nullptr);
    m_impl->restorer.reset();
    if (auto* backup = dynamic_cast<BackupService*>(svc<BackupJobService>().shared().get()))
        backup->removeSyncBackupSet();
}

void provideSyncService()
{
    provideService<SyncJobService>([] {
        auto service = std::make_shared<Service>();
        // Before the job services and the database close: the restorer stops between two events.
        std::weak_ptr<Service> weak = service;
        // The weak pointer keeps this connection from holding the service alive. On other than a
        // soft shutdown the destructor does the stopping.
        applicationShutdown.connect(SHUTDOWN_GROUP_DEFAULT, [weak](bool) {
            if (const auto sync = weak.lock(); sync && runtime::softShutdown())
                sync->reset();
        });
        return service;
    });
}

} // namespace qv::sync
