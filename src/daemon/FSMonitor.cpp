/*
 * Turns the include paths of continuous jobs into watches and keeps those watches in step with the
 * disk. Watch changes are posted to the scheduler as tasks, while the questions about pending
 * moves and changes read the event store directly. A job's reachable folders are watched and its
 * other paths are parked as unwatched; a check that posts itself again every five seconds parks
 * lost paths, sends jobs back to scanning when a path returns or becomes another folder, and walks
 * refused folders once they open. The jobs' file identity is looked up before the monitor's lock
 * is taken.
 */
#include "daemon/FSMonitor.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/AccountInfo.h"
#include "core/DaemonSettings.h"
#include "core/DeviceFacts.h"
#include "core/Lifecycle.h"
#include "core/Log.h"
#include "core/ScannedFileSystems.h"
#include "core/SettingsManager.h"
#include "core/UploadRules.h"
#include "core/WatchDog.h"
#include "daemon/BackupService.h"
#include "daemon/FSMonitorImpl.h"
#include "daemon/JobFileIdentity.h"
#include "http/Message.h"
#include "utils/Error.h"
#include "utils/FileUtil.h"
#include "utils/FsIdentity.h"
#include "utils/PathUtil.h"

namespace qv {

namespace {

// A directory moved in brings at most this many entries in through watches; a larger tree is
// left to a full scan of its job.
constexpr int MONITOR_WALK_LIMIT = 1000;
// Pause between two rounds of checkLostWatches: a vanished, returned or reopened folder can go
// unnoticed for about this long.
constexpr auto MONITOR_LOST_CHECK = std::chrono::seconds(5);

// A file that is absent, empty or does not start with a number gives 0, which initOSWatcher
// handles like any other limit below the wanted one.
std::uint64_t monitorReadLimit(const boost::filesystem::path& file)
{
    std::ifstream in(file.string());
    std::uint64_t value = 0;
    if (!(in >> value))
        return 0;
    return value;
}

// The work can run after the caller has returned, so callers capture paths and job pointers by
// value, never by reference.
void monitorSchedule(std::function<void()> work, std::uint64_t priority = Priority::NORMAL,
                     ShTask::Timeout delay = std::nullopt)
{
    svc<Scheduler>()->schedule(ShTask(std::move(work)).priority(priority).timeout(delay));
}

// Ids from 0 up are real watches. A repeated folder has its watch already, and a network folder is
// accepted although its changes are not seen, so that a walk still goes on below either of them.
bool watchAccepted(WatchID id)
{
    return id >= 0 || id == WatchError::FileRepeated || id == WatchError::FileRemote;
}

// An include path as the jobs see it.
struct IncludeLook {
    bool exists = false;
    bool folder = false;
    bool file = false;
    // Stays true when nothing is there or when emptiness was not asked for, so it means something
    // only after a look with readEmpty set.
    bool empty = true;
    boost::system::error_code listError;
    FSMonitor::Impl::PathIdentity identity{};
};

// Whether a folder is empty is read only when asked: that lists it.
IncludeLook includeLook(const boost::filesystem::path& path, const std::optional<util::FsIdentity>& identity,
                        bool readEmpty)
{
    const util::FsIdentityScope asUser(identity);
    IncludeLook look;
    struct stat facts {};
    // stat follows links: a link to a folder is seen as that folder, and the identity is the
    // target's. A dangling link fails here and is reported as not existing.
    if (::stat(path.c_str(), &facts) != 0)
        return look;
    look.folder = S_ISDIR(facts.st_mode);
    look.file = S_ISREG(facts.st_mode);
    // Anything that is neither folder nor regular file, such as a socket, counts as not existing
    // and so ends up among the unwatched paths.
    look.exists = look.folder || look.file;
    look.identity = {facts.st_dev, facts.st_ino};
    if (look.folder)
        look.listError = folderListErrorHere(path);
    if (look.exists && readEmpty)
        look.empty = util::isEmpty(path);
    return look;
}

} // namespace

// Opens the folder under whatever identity the calling thread has at that moment, so callers set
// the scope first. folderListError does that for callers that have none.
boost::system::error_code folderListErrorHere(const boost::filesystem::path& folder)
{
    // Opening the folder is what listing its names needs.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return {errno, boost::system::system_category()};
    ::close(fd);
    return {};
}

boost::system::error_code folderListError(const boost::filesystem::path& folder)
{
    const auto identity = jobFileIdentity();
    const util::FsIdentityScope asUser(identity);
    return folderListErrorHere(folder);
}

// Besides testing access, this makes sure that the path still leads to the folder the watch was
// set on. Another folder at the same path gives no_such_file_or_directory, as if the watched one
// were gone.
boost::system::error_code watchedFolderListError(const FileWatcher::WatchedFolder& folder)
{
    const auto identity = jobFileIdentity();
    const util::FsIdentityScope asUser(identity);
    const int fd = ::open(folder.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return {errno, boost::system::system_category()};
    struct stat facts {};
    // fstat asks about the folder just opened, so a swap at the path between the open and this
    // test cannot mix the facts of two folders.
    const bool same = ::fstat(fd, &facts) == 0 && facts.st_dev == folder.device && facts.st_ino == folder.inode;
    ::close(fd);
    if (!same)
        return boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory);
    return {};
}

// Separates a folder that may open again from one that is gone: EACCES and EPERM count as a
// refusal, ENOENT does not.
bool isAccessRefusal(const boost::system::error_code& error)
{
    return error == boost::system::errc::permission_denied || error == boost::system::errc::operation_not_permitted;
}

FSMonitor::Impl::Impl(FSMonitor* ownerObject)
    : owner(ownerObject), followMountPoints(confFollowMountPoints.getBool()),
      uploadSemaphore(AsyncSemaphore::create([this] { onAllEventsProcessed(); }))
{
}

FSMonitor::Impl::~Impl() = default;

// The watcher is made on first use. The settings that choose polling or native watching are
// therefore read once, and again only after reset has dropped the watcher.
FileWatcher& FSMonitor::Impl::getFileWatcher()
{
    if (watcher)
        return *watcher;
    const bool polling = confFSGenericWatcher.getBool();
    watcher = std::make_unique<FileWatcher>(polling ? FileWatcher::Backend::Polling : FileWatcher::Backend::Native,
                                            confFSMountsFile.get(), [] { return jobFileIdentity(); });
    if (polling)
        QV_INFO("Watched folders are polled for changes about once a second (FSGenericWatcher)");
    return *watcher;
}

void FSMonitor::Impl::addWatch(const BackupSet::Ptr& job)
{
    // Looked at before the lock is taken: the identity's look-up may ask a directory service.
    const auto identity = jobFileIdentity();
    std::vector<Path> unwatched;
    std::map<Path, PathIdentity> identities;
    for (const auto& path : job->getIncludePaths()) {
        const auto look = includeLook(path, identity, true);
        // A file's own inode changes with every save that replaces it: only folders are compared.
        if (look.folder)
            identities[path] = look.identity;
        // A folder out of reach is not the job's: it is watched once its drive is back.
        bool watched = false;
        // An empty folder is left out too; checkLostWatches has the job scan it once it holds
        // something.
        if (look.folder && !look.empty && !scanned::outOfReach(path)) {
            // The include path itself may be a link. With walk false, watchTree sets the watch on
            // this folder and returns before looking below it.
            addWatchRecursive(path, true, false);
            watched = true;
        } else if (look.file) {
            watched = addFileWatch(path);
        }
        if (!watched)
            unwatched.push_back(path);
    }
    std::lock_guard guard(lock);
    // A job that is added again keeps the report timer it has instead of getting a second one.
    if (reportTimers.count(job->getId()) == 0)
        armReportTimer(job->getId());
    watchedJobs.insert(job);
    unwatchedPaths.insert(unwatched.begin(), unwatched.end());
    // Replaces the job's whole map, so later checks compare against what stood at the paths when
    // they were looked at here.
    includeIdentities[job] = std::move(identities);
}

// The tree is handled in a task of its own, so the watches are not yet in place when this returns.
void FSMonitor::Impl::addWatchRecursive(const Path& path, bool allowLink, bool walk)
{
    monitorSchedule([this, path, allowLink, walk] { addWatchTree(path, allowLink, walk); });
}

// One walk per new directory: every directory below it (each met once, by device and inode)
// gets its watch, so a tree moved in is watched whole without walking it once per level. The walk
// and the watches are the jobs' identity's; what it found is logged afterwards, with the daemon's.
void FSMonitor::Impl::addWatchTree(const Path& path, bool allowLink, bool walk)
{
    auto& fileWatcher = getFileWatcher();
    const auto identity = jobFileIdentity();
    TreeWatches tree;
    {
        const util::FsIdentityScope asUser(identity);
        tree = watchTree(fileWatcher, path, allowLink, walk);
    }
    // When the top could not be watched, watchTree did not go below it, so there is nothing
    // further to record.
    if (!tree.eligible || !handleWatchID(path, tree.top, false))
        return;
    fileWatcher.watch();
    // The key is the link's target and the value the link: for a link /home/docs to /mnt/d the
    // entry is /mnt/d/ with the value /home/docs/. onRemoveParent finds it by the value, so both
    // sides must keep the same trailing slash form.
    if (!tree.linkTarget.empty())
        linkTranslations[addTrailingSlash(tree.linkTarget)] = addTrailingSlash(path.string());
    if (!tree.linkError.empty())
        QV_TRACE("Bad symlink: {}", tree.linkError);
    for (const auto& [folder, id] : tree.below)
        handleWatchID(folder, id, false);
    if (!tree.walkError.empty())
        QV_WARNING("Failed add watch for {}: {}", path.string(), tree.walkError);
    // What is below it goes unwatched and unread until it opens, and is walked then.
    if (!tree.refused.empty())
        noteRefused(tree.refused);
    // The walk stopped at its limit with folders still unwatched. startScan drops the partial set
    // of watches and has the job scan the whole tree instead.
    if (!tree.tooMany)
        return;
    if (const auto job = findBackupSetForFile(path, false))
        startScan(job);
    else
        QV_INFO("Backup job for {} not found", path.string());
}

// Reports through the returned fields and logs nothing itself, since the caller has it run under
// the jobs' identity. If the folder is not one to watch, it returns before setting eligible, and
// the caller then ignores the other fields.
FSMonitor::Impl::TreeWatches FSMonitor::Impl::watchTree(FileWatcher& fileWatcher, const Path& path, bool allowLink,
                                                        bool walk)
{
    TreeWatches tree;
    if (!shouldWatchDir(path, allowLink))
        return tree;
    tree.eligible = true;
    // The watch is set before the folder is listed. In the other order, an entry created between
    // the two steps would be neither listed nor reported.
    tree.top = fileWatcher.addWatch(path.string(), this);
    if (!watchAccepted(tree.top))
        return tree;
    // A target that cannot be resolved does not undo the watch; only the translation from target
    // to link is then missing.
    if (boost::filesystem::is_symlink(path)) {
        try {
            tree.linkTarget = util::canonical(path).string();
        } catch (const std::exception& error) {
            tree.linkError = error.what();
        }
    }
    if (!walk)
        return tree;
    try {
        std::set<std::pair<dev_t, ino_t>> visited;
        int entries = 0;
        boost::filesystem::recursive_directory_iterator at(path), end;
        for (; at != end; ++at) {
            // Files count as well as folders: a tree of exactly 1000 entries is walked whole, and
            // the 1001st entry ends the walk.
            if (++entries > MONITOR_WALK_LIMIT) {
                tree.tooMany = true;
                return tree;
            }
            const Path entry = at->path();
            struct stat facts {};
            // lstat shows a link as a link, so links to folders are passed over here and get no
            // watch.
            if (::lstat(entry.c_str(), &facts) != 0 || !S_ISDIR(facts.st_mode))
                continue;
            // A folder met again under another path, as with a bind mount, or one the rules leave
            // out is neither watched nor entered. Without disable_recursion_pending the iterator
            // would descend into it on its next step.
            if (!visited.insert({facts.st_dev, facts.st_ino}).second || !shouldWatchDir(entry, false)) {
                at.disable_recursion_pending();
                continue;
            }
            const auto id = fileWatcher.addWatch(entry.string(), this);
            tree.below.emplace_back(entry, id);
            // A folder refused its watch (one the jobs may not read) is not entered either.
            if (!watchAccepted(id))
                at.disable_recursion_pending();
        }
    } catch (const boost::filesystem::filesystem_error& error) {
        // The folders watched before the error remain in tree.below, so the caller still handles
        // their results.
        tree.walkError = error.what();
        // A folder closed to the jobs between its watch and the walk into it.
        if (isAccessRefusal(error.code()))
            tree.refused = error.path1().empty() ? path : error.path1();
    } catch (const std::exception& error) {
        tree.walkError = error.what();
    }
    return tree;
}

bool FSMonitor::Impl::shouldWatchDir(const Path& path, bool allowLink) const
{
    const auto status = util::fileStatus(path);
    if (status.type() != boost::filesystem::directory_file)
        return false;
    if (!allowLink && boost::filesystem::is_symlink(boost::filesystem::symlink_status(path)))
        return false;
    if (UploadRules::shouldIgnoreFile(path, status))
        return false;
    // With followMountPoints off, a folder on which another file system is mounted gets no watch,
    // and a walk does not enter it.
    return followMountPoints || !platform::isMountPoint(path);
}

// The result is false only when resolving the path or adding the watch throws, and addWatch then
// parks the file as unwatched. A watch that was turned down has been handled by handleWatchID and
// still gives true.
bool FSMonitor::Impl::addFileWatch(const Path& file)
{
    auto& fileWatcher = getFileWatcher();
    const auto identity = jobFileIdentity();
    Path directory;
    WatchID id = WatchError::Unspecified;
    try {
        const util::FsIdentityScope asUser(identity);
        // A file is watched through its folder. Links are resolved first, so the watch sits on the
        // folder that holds the real file, not on the one that holds the link.
        directory = util::canonical(file).parent_path();
        id = fileWatcher.addWatch(directory.string(), this);
    } catch (const std::exception& error) {
        QV_TRACE("Bad symlink: {}", error.what());
        return false;
    }
    if (!handleWatchID(directory, id, false))
        return true;
    fileWatcher.watch();
    return true;
}

WatchID FSMonitor::Impl::addWatchAsJobUser(const Path& directory)
{
    auto& fileWatcher = getFileWatcher();
    const auto identity = jobFileIdentity();
    const util::FsIdentityScope asUser(identity);
    return fileWatcher.addWatch(directory.string(), this);
}

// Tells the caller whether to go on as if the folder were watched, and does the logging and noting
// that the result calls for. A network folder gives true as well: its changes come with the job's
// scans, so it is not treated as a failure.
bool FSMonitor::Impl::handleWatchID(const Path& path, WatchID id, bool recursive)
{
    const char* reason = nullptr;
    switch (id) {
    case WatchError::FileRepeated: return true;
    case WatchError::FileNotFound: reason = "File Not Found"; break;
    case WatchError::FileOutOfScope: reason = "File Out Of Scope"; break;
    case WatchError::FileNotReadable:
        // A folder the system keeps to root is left out, as the scans leave it out.
        if (util::isSystemKeptFolder(path))
            return false;
        // Whichever watch it is (a tree's top, a folder below it, one a scan asked for), what
        // changes in the folder meanwhile comes by the walk once it opens.
        noteRefused(path);
        reason = "File Not Readable";
        break;
    case WatchError::Unspecified: reason = "Unspecified"; break;
    case WatchError::FileRemote: reportNetworkFolder(path); return true;
    default:
        // A negative value without a case of its own is reported as unspecified; the rest are ids
        // of watches just added.
        if (id < 0) {
            reason = "Unspecified";
            break;
        }
        if (confFSLogEvents.getBool())
            QV_TRACE("Added {}watcher for path {}", recursive ? "recursive " : "", path.string());
        return true;
    }
    QV_WARNING("Add watcher for path {} failed. Reason:{}. {}", path.string(), reason, getFileWatcher().lastError());
    return false;
}

void FSMonitor::Impl::reportNetworkFolder(const Path& path)
{
    // Not under the monitor's lock: the job error goes to the service.
    monitorSchedule([this, path] {
        const auto job = findBackupSetForFile(path, false);
        if (!job)
            return;
        {
            std::lock_guard guard(lock);
            // insert says whether the job was new to the set, so a job is told about the first
            // network folder found and not about each further one.
            if (!networkReported.insert(job->getId().str()).second)
                return;
        }
        QV_WARNING("Backup job {}: folder {} lies on a network file system, whose changes cannot be watched: they "
                   "are backed up at the job's next scan (the setting FSGenericWatcher watches such folders by "
                   "polling)",
                   job->getName(), path.string());
        QFSObject folder;
        folder.setLocalPath(path);
        AccountInfo::sendJobError(JobSetPtr(job.get()), folder,
                                  "The folder lies on a network file system: its changes are not watched",
                                  logs::WARNING, QV_SOURCE_LOCATION);
    });
}

// checkLostWatches collects its refusals under the lock and calls this after releasing it, because
// the job error goes out to the service.
void FSMonitor::Impl::reportUnreadableFolder(const BackupSet::Ptr& job, const Path& folder,
                                             const boost::system::error_code& error)
{
    const auto message = fmt::format("Filesystem object access error: {}", error.message());
    QV_WARNING("{}: {}", folder.string(), message);
    QFSObject object;
    object.setLocalPath(folder);
    AccountInfo::sendJobError(JobSetPtr(job.get()), object, message, logs::INFO, QV_SOURCE_LOCATION);
}

// Returns the first watched job whose include paths and rules both accept the path, or null when
// there is none. It takes the lock itself.
BackupSet::Ptr FSMonitor::Impl::findBackupSetForFile(const Path& path, bool isFile)
{
    std::lock_guard guard(lock);
    for (const auto& job : watchedJobs) {
        if (!job->fileSatisfiesIncludePathRule(path) || !job->fileSatisfiesRule(path, isFile))
            continue;
        // A path belonging to a sync task is left to a sync job: an ordinary job that also covers
        // it is passed over.
        if (!job->isSync() && BackupService::isSyncTaskPath(path))
            continue;
        return job;
    }
    return {};
}

// Marking the job as not running is what makes the backup service start it again on its next pass.
// That scan also finds the changes whose pending events delWatch drops.
void FSMonitor::Impl::startScan(const BackupSet::Ptr& job)
{
    monitorSchedule([this, job] {
        delWatch(job);
        job->setRunning(false);
    });
}

void FSMonitor::Impl::delWatch(const BackupSet::Ptr& job)
{
    for (const auto& path : job->getIncludePaths()) {
        delWatchRecursive(util::existsRegularFile(path) ? path.parent_path() : path);
        std::lock_guard guard(lock);
        unwatchedPaths.erase(path);
    }
    events.removeBackupSet(job);
    // Its scan lists them, as it lists everything, and sweeps every folder.
    for (auto* paths : {&refusedFolders, &reopenedFolders, &unreadableFiles})
        for (auto at = paths->begin(); at != paths->end();)
            at = at->second == job ? paths->erase(at) : std::next(at);
    for (auto at = deferredSweeps.begin(); at != deferredSweeps.end();)
        at = at->second.job == job ? deferredSweeps.erase(at) : std::next(at);
    std::lock_guard guard(lock);
    watchedJobs.erase(job);
    includeIdentities.erase(job);
    // A job without a timer has nothing left to undo.
    const auto timer = reportTimers.find(job->getId());
    if (timer == reportTimers.end())
        return;
    // Cancelled before the entry is erased, because the cancel function is stored in the entry and
    // goes with it.
    if (timer->second.cancel)
        timer->second.cancel();
    reportTimers.erase(timer);
}

void FSMonitor::Impl::delWatchRecursive(const Path& path)
{
    // The member is tested directly because getFileWatcher would create a watcher merely to remove
    // something from it.
    if (!watcher)
        return;
    watcher->removeWatch(addTrailingSlash(path.string()), true);
    if (confFSLogEvents.getBool())
        QV_TRACE("Removed watcher for path {}", path.string());
}

void FSMonitor::Impl::checkLostWatches()
{
    // The next round is posted before this one does its work, so a failure further down does not
    // end the series.
    monitorSchedule([this] { checkLostWatches(); }, Priority::NORMAL, MONITOR_LOST_CHECK);
    // Taken before the lock: the identity's look-up may ask a directory service.
    const auto identity = jobFileIdentity();
    struct Refused {
        BackupSet::Ptr job;
        Path path;
        boost::system::error_code error;
    };
    std::vector<Refused> refused;
    std::set<BackupSet::Ptr> replaced;
    {
        std::lock_guard guard(lock);
        for (const auto& job : watchedJobs) {
            for (const auto& path : job->getIncludePaths()) {
                const auto look = includeLook(path, identity, false);
                if (look.folder && identityChanged(job, path, look.identity))
                    replaced.insert(job);
                if (!look.exists) {
                    // This parks the path in unwatchedPaths, and the loop further down has its
                    // jobs scan it once it exists again.
                    onRemoveParent(path, path);
                } else if (isAccessRefusal(look.listError) && unwatchedPaths.count(path) == 0) {
                    // Made unreadable while watched: unwatched until it may be read again, when
                    // the job scans it.
                    refused.push_back({job, path, look.listError});
                    onRemoveParent(path, path);
                }
            }
        }
        for (auto at = unwatchedPaths.begin(); at != unwatchedPaths.end();) {
            const auto look = includeLook(*at, identity, true);
            // The path must exist, hold something, be listable and have its drive within reach. If
            // one of these fails, it stays parked until the next round.
            if (!look.exists || look.empty || look.listError || scanned::outOfReach(*at)) {
                ++at;
                continue;
            }
            // Several jobs may include the same path, and each of them is sent back to scanning,
            // not just the first one found.
            for (const auto& job : watchedJobs) {
                const auto paths = job->getIncludePaths();
                if (std::find(paths.begin(), paths.end(), *at) != paths.end())
                    job->setRunning(false);
            }
            at = unwatchedPaths.erase(at);
        }
    }
    for (const auto& [job, path, error] : refused)
        reportUnreadableFolder(job, path, error);
    // Another folder at an include path (a drive mounted there or taken away, a folder made
    // anew): its watches and events are another's, and the job scans it whole.
    for (const auto& job : replaced) {
        QV_INFO("Backup job {}: an include path is another folder now; the job scans it again",
                job->getName());
        startScan(job);
    }
    // walkReopenedFolders takes the lock itself and looks up the jobs' identity, so it has to run
    // after the lock is released.
    walkReopenedFolders();
    sendOpenedFiles();
}

// emplace does not overwrite: an unknown path is recorded and counts as unchanged, while a known
// one is compared and then updated. With {2049, 100} stored and {2049, 250} seen, this returns
// true once and false in the next round, so one swap causes one new scan.
bool FSMonitor::Impl::identityChanged(const BackupSet::Ptr& job, const Path& path, PathIdentity now)
{
    const auto known = includeIdentities.find(job);
    if (known == includeIdentities.end())
        return false;
    const auto [at, added] = known->second.emplace(path, now);
    if (added || at->second == now)
        return false;
    at->second = now;
    return true;
}

void FSMonitor::Impl::noteRefused(const Path& folder)
{
    // A folder that no watched job accepts is not remembered, as there would be no job to walk it
    // for.
    if (const auto job = findBackupSetForFile(folder, false))
        refusedFolders.emplace(folder, job);
}

void FSMonitor::Impl::walkReopenedFolders()
{
    for (auto at = refusedFolders.begin(); at != refusedFolders.end();) {
        const auto& [folder, job] = *at;
        // A scan under way is no reason to let it go: it may have met the folder closed, or passed
        // it before it closed. The walk's events wait for the scan's end, as every event does.
        bool scans = job->isDestroyed() || !job->isRunning();
        {
            std::lock_guard guard(lock);
            scans = scans || watchedJobs.count(job) == 0 ||
                    std::any_of(unwatchedPaths.begin(), unwatchedPaths.end(),
                                [&](const Path& path) { return util::hasParentOrEquals(folder, path); });
        }
        const auto error = scans ? boost::system::error_code() : folderListError(folder);
        // Only a refusal keeps the entry for the next round. Any other error, such as the folder
        // having been deleted, lets it go.
        if (isAccessRefusal(error)) {
            ++at;
            continue;
        }
        // Whatever changed in it meanwhile is found by the walk: a folder just come is walked
        // whole, whatever the mirror knows of it. Its watches are set again where refused.
        if (!scans && !error) {
            addWatchRecursive(folder, false, true);
            reopenedFolders.emplace(folder, job);
            events.store({folder, FileAction::Add, util::now(), 0, job, {}}, true);
        }
        // folder and job are references into this entry, so it is erased only after their last
        // use.
        at = refusedFolders.erase(at);
    }
}

// Here path is the include path that was lost, and link is the text to look for among the
// translations; checkLostWatches passes the same path for both. It calls this with the lock held,
// and the lock is not taken again here.
void FSMonitor::Impl::onRemoveParent(const Path& path, const Path& link)
{
    WatchDogHelper watched(*svc<WatchDog>(), "void qv::FSMonitor::Impl::onRemoveParent()");
    // A path that stays missing comes here in every round. insert reports it as new only the first
    // time, so the loss is logged once.
    if (unwatchedPaths.insert(path).second)
        QV_TRACE("Lost monitored path {}", path.string());
    if (watcher)
        watcher->removeWatch(addTrailingSlash(path.string()), true);
    const auto linkText = addTrailingSlash(link.string());
    const auto found = std::find_if(linkTranslations.begin(), linkTranslations.end(),
                                    [&](const auto& entry) { return entry.second == linkText; });
    if (found == linkTranslations.end())
        return;
    // A copy, not a reference: the loop below may erase the very entry it was read from.
    const Path target = found->first;
    // Translations whose target equals this one or lies below it go as well, since they were
    // reached through the lost path.
    for (auto at = linkTranslations.begin(); at != linkTranslations.end();)
        at = util::hasParentOrEquals(Path(at->first), target) ? linkTranslations.erase(at) : std::next(at);
}

void FSMonitor::Impl::refresh()
{
    std::lock_guard guard(lock);
    for (const auto& job : watchedJobs) {
        if (job->isDestroyed() || !job->isRunning()) {
            // delWatch erases the job from watchedJobs, so it is given its own copy of the
            // pointer. The loop must end here because its iterator is no longer valid; one call
            // drops at most one job.
            delWatch(BackupSet::Ptr(job));
            return;
        }
    }
}

// The periodic check goes on after a reset. With watchedJobs empty, walkReopenedFolders drops the
// refused folders still noted.
void FSMonitor::Impl::reset()
{
    watcher.reset();
    events.reset();
    deferredSweeps.clear();
    std::lock_guard guard(lock);
    watchedJobs.clear();
    includeIdentities.clear();
    unwatchedPaths.clear();
    linkTranslations.clear();
}

FSMonitor::FSMonitor() : m_impl(this)
{
    // The kernel's limit is checked, and raised where possible, before the first watch is asked
    // for.
    initOSWatcher();
    QV_TRACE("FSMonitor started");
    monitorSchedule([impl = &*m_impl] { impl->run(); });
    // Posted once here; from then on each round posts the next.
    monitorSchedule([impl = &*m_impl] { impl->checkLostWatches(); });
}

FSMonitor::~FSMonitor() = default;

bool FSMonitor::shouldWatch(const BackupSet::Ptr& job)
{
    return job->isScheduleContinuous() && !svc<SettingsManager>()->getBool("BatchMode", false);
}

bool FSMonitor::created()
{
    return !!svc<FSMonitor>();
}

void FSMonitor::addWatch(const BackupSet::Ptr& job)
{
    monitorSchedule([impl = &*m_impl, job] { impl->addWatch(job); });
}

void FSMonitor::delWatch(const BackupSet::Ptr& job)
{
    // Runs of a job that is not continuous arm no watches, as shouldWatch decides, so no task is
    // needed.
    if (!job->isScheduleContinuous())
        return;
    monitorSchedule([impl = &*m_impl, job] { impl->delWatch(job); });
}

void FSMonitor::delWatch(const boost::filesystem::path& path)
{
    monitorSchedule([impl = &*m_impl, path] { impl->delWatchRecursive(path); }, Priority::LOWEST);
}

void FSMonitor::addSubdirWatchNotRecursive(const boost::filesystem::path& path)
{
    // addWatchAsJobUser has returned, and its identity scope has ended, before handleWatchID
    // starts. The watch is thus set as the jobs' user and its result logged as the daemon.
    monitorSchedule([impl = &*m_impl, path] { impl->handleWatchID(path, impl->addWatchAsJobUser(path), false); });
}

void FSMonitor::noteRefused(const boost::filesystem::path& folder)
{
    // The tasks use refusedFolders without the lock, so a call from another thread has to reach it
    // through the scheduler.
    monitorSchedule([impl = &*m_impl, folder] { impl->noteRefused(folder); });
}

void FSMonitor::noteUnreadable(const boost::filesystem::path& file)
{
    // As with refused folders, the job is looked up when the task runs, and a file that no watched
    // job accepts is forgotten.
    monitorSchedule([impl = &*m_impl, file] {
        if (const auto job = impl->findBackupSetForFile(file, true))
            impl->unreadableFiles.emplace(file, job);
    });
}

bool FSMonitor::movesAway(const boost::filesystem::path& path) const
{
    return m_impl->events.movesAway(path);
}

bool FSMonitor::movesHere(const boost::filesystem::path& path) const
{
    const auto waiting = m_impl->events.find(path);
    // oldName is filled only for a move, so a plain change waiting at the same path gives false.
    return waiting && !waiting->oldName.empty();
}

bool FSMonitor::holds(const boost::filesystem::path& path) const
{
    return m_impl->events.find(path).has_value();
}

bool FSMonitor::settles(const BackupSet::Ptr& job) const
{
    // The first test does not look at the job: while handling is nonzero the answer is true
    // whichever job is asked about, even if the change belongs to another one.
    return m_impl->handling != 0 || m_impl->events.holdsFirstTry(job);
}

bool FSMonitor::leftByMove(const boost::filesystem::path& path) const
{
    return m_impl->events.leftByMove(path);
}

void FSMonitor::takeAfterMoves(const BackupSet::Ptr& job, const boost::filesystem::path& path)
{
    FSEvent change{path, FileAction::Add, util::now(), 0, job, {}};
    // The number is taken in the caller's thread, before the task is posted. Taken inside the
    // task, it could come after moves that were reported in the meantime, and the change would no
    // longer follow just the earlier ones.
    change.sequence = m_impl->events.nextSequence();
    monitorSchedule([impl = &*m_impl, change] { impl->events.store(change, true); });
}

void FSMonitor::rescan(const BackupSet::Ptr& job, std::chrono::seconds delay)
{
    monitorSchedule(
        [impl = &*m_impl, job] {
            if (!job->isDestroyed() && !job->isStopImmediately())
                impl->startScan(job);
        },
        Priority::NORMAL, delay);
}

void FSMonitor::refresh()
{
    monitorSchedule([impl = &*m_impl] { impl->refresh(); });
}

void FSMonitor::reset()
{
    monitorSchedule([impl = &*m_impl] { impl->reset(); }, Priority::HIGH);
}

bool FSMonitor::isRoot()
{
    // The effective user is asked, since its rights decide whether the limit file can be written.
    return ::geteuid() == 0;
}

void FSMonitor::initOSWatcher()
{
    // A polling watcher does not depend on the inotify limit, so neither the check nor the change
    // is made for it.
    if (!confFSGenericWatcher.getBool())
        initOSWatcher(confFSWatchLimitFile.get(), isRoot());
}

// A limit of 65536, for example, is below the wanted 3000000: as root the file is rewritten and
// read again, otherwise only the command is logged.
void FSMonitor::initOSWatcher(const boost::filesystem::path& limitFile, bool asRoot)
{
    const auto limit = monitorReadLimit(limitFile);
    if (limit >= WATCH_LIMIT_WANTED) {
        QV_INFO("Maximum number of directory watches: {}", limit);
        return;
    }
    if (!asRoot) {
        QV_WARNING("Too less maximum number of directory watches: {}. To watch large folders, run as root: "
                   "sysctl -w fs.inotify.max_user_watches={}",
                   limit, WATCH_LIMIT_WANTED);
        return;
    }
    QV_WARNING("Too less maximum number of directory watches: {}. Trying to increase {} value up to {}", limit,
               limitFile.string(), WATCH_LIMIT_WANTED);
    {
        // The stream is closed at the end of this block, which writes the number out. Without the
        // block, the read that follows could still see the old limit.
        std::ofstream out(limitFile.string());
        out << WATCH_LIMIT_WANTED;
    }
    // Errors of the write itself are not examined; reading the value back shows whether the new
    // limit took effect.
    if (monitorReadLimit(limitFile) >= WATCH_LIMIT_WANTED)
        QV_INFO("Successful change {}", limitFile.string());
    else
        QV_WARNING("Unsuccessful change {}", limitFile.string());
}

} // namespace qv
