#include "daemon/FSMonitor.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "core/AccountInfo.h"
#include "core/DaemonSettings.h"
#include "core/DeviceFacts.h"
#include "core/Lifecycle.h"
#include "core/Log.h"
#include "core/SettingsManager.h"
#include "core/UploadRules.h"
#include "core/WatchDog.h"
#include "daemon/BackupService.h"
#include "daemon/FSMonitorImpl.h"
#include "http/Message.h"
#include "utils/Error.h"
#include "utils/FileUtil.h"
#include "utils/PathUtil.h"

namespace qv {

namespace {

// A directory moved in brings at most this many entries in through watches; a larger tree is
// left to a full scan of its job.
constexpr int MONITOR_WALK_LIMIT = 1000;
constexpr auto MONITOR_LOST_CHECK = std::chrono::seconds(5);

std::uint64_t monitorReadLimit(const boost::filesystem::path& file)
{
    std::ifstream in(file.string());
    std::uint64_t value = 0;
    if (!(in >> value))
        return 0;
    return value;
}

void monitorSchedule(std::function<void()> work, std::uint64_t priority = Priority::NORMAL,
                     ShTask::Timeout delay = std::nullopt)
{
    svc<Scheduler>()->schedule(ShTask(std::move(work)).priority(priority).timeout(delay));
}

} // namespace

FSMonitor::Impl::Impl(FSMonitor* ownerObject)
    : owner(ownerObject), followMountPoints(confFollowMountPoints.getBool()),
      uploadSemaphore(AsyncSemaphore::create([this] { onAllEventsProcessed(); }))
{
}

FSMonitor::Impl::~Impl() = default;

FileWatcher& FSMonitor::Impl::getFileWatcher()
{
    if (watcher)
        return *watcher;
    const bool polling = confFSGenericWatcher.getBool();
    watcher = std::make_unique<FileWatcher>(polling ? FileWatcher::Backend::Polling : FileWatcher::Backend::Native,
                                            confFSMountsFile.get());
    if (polling)
        QV_INFO("Watched folders are polled for changes about once a second (FSGenericWatcher)");
    return *watcher;
}

void FSMonitor::Impl::addWatch(const BackupSet::Ptr& job)
{
    std::lock_guard guard(lock);
    if (reportTimers.count(job->getId()) == 0)
        armReportTimer(job->getId());
    watchedJobs.insert(job);
    for (const auto& path : job->getIncludePaths()) {
        bool watched = false;
        if (util::existsDirectory(path) && !util::isEmpty(path)) {
            addWatchRecursive(path, true, false);
            watched = true;
        } else if (util::existsRegularFile(path)) {
            watched = addFileWatch(path);
        }
        if (!watched)
            unwatchedPaths.insert(path);
    }
}

void FSMonitor::Impl::addWatchRecursive(const Path& path, bool allowLink, bool walk)
{
    monitorSchedule([this, path, allowLink, walk] { addWatchTree(path, allowLink, walk); });
}

// One walk per new directory: every directory below it (each met once, by device and inode)
// gets its watch, so a tree moved in is watched whole without walking it once per level.
void FSMonitor::Impl::addWatchTree(const Path& path, bool allowLink, bool walk)
{
    if (!shouldWatchDir(path, allowLink))
        return;
    if (!handleWatchID(path, getFileWatcher().addWatch(path.string(), this), false))
        return;
    getFileWatcher().watch();
    if (boost::filesystem::is_symlink(path)) {
        try {
            linkTranslations[addTrailingSlash(util::canonical(path).string())] = addTrailingSlash(path.string());
        } catch (const std::exception& error) {
            QV_TRACE("Bad symlink: {}", error.what());
        }
    }
    if (!walk)
        return;
    try {
        std::set<std::pair<dev_t, ino_t>> visited;
        int entries = 0;
        boost::filesystem::recursive_directory_iterator at(path), end;
        for (; at != end; ++at) {
            if (++entries > MONITOR_WALK_LIMIT) {
                if (const auto job = findBackupSetForFile(path, false))
                    startScan(job);
                else
                    QV_INFO("Backup job for {} not found", path.string());
                return;
            }
            const Path entry = at->path();
            struct stat facts {};
            if (::lstat(entry.c_str(), &facts) != 0 || !S_ISDIR(facts.st_mode))
                continue;
            if (!visited.insert({facts.st_dev, facts.st_ino}).second || !shouldWatchDir(entry, false)) {
                at.disable_recursion_pending();
                continue;
            }
            handleWatchID(entry, getFileWatcher().addWatch(entry.string(), this), false);
        }
    } catch (const std::exception& error) {
        QV_WARNING("Failed add watch for {}: {}", path.string(), error.what());
    }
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
    return followMountPoints || !platform::isMountPoint(path);
}

bool FSMonitor::Impl::addFileWatch(const Path& file)
{
    try {
        const auto directory = util::canonical(file).parent_path();
        if (!handleWatchID(directory, getFileWatcher().addWatch(directory.string(), this), false))
            return true;
        getFileWatcher().watch();
        return true;
    } catch (const std::exception& error) {
        QV_TRACE("Bad symlink: {}", error.what());
        return false;
    }
}

bool FSMonitor::Impl::handleWatchID(const Path& path, WatchID id, bool recursive)
{
    const char* reason = nullptr;
    switch (id) {
    case WatchError::FileRepeated: return true;
    case WatchError::FileNotFound: reason = "File Not Found"; break;
    case WatchError::FileOutOfScope: reason = "File Out Of Scope"; break;
    case WatchError::FileNotReadable: reason = "File Not Readable"; break;
    case WatchError::Unspecified: reason = "Unspecified"; break;
    case WatchError::FileRemote: reportNetworkFolder(path); return true;
    default:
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

BackupSet::Ptr FSMonitor::Impl::findBackupSetForFile(const Path& path, bool isFile)
{
    std::lock_guard guard(lock);
    for (const auto& job : watchedJobs) {
        if (!job->fileSatisfiesIncludePathRule(path) || !job->fileSatisfiesRule(path, isFile))
            continue;
        if (!job->isSync() && BackupService::isSyncTaskPath(path))
            continue;
        return job;
    }
    return {};
}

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
    std::lock_guard guard(lock);
    watchedJobs.erase(job);
    const auto timer = reportTimers.find(job->getId());
    if (timer == reportTimers.end())
        return;
    if (timer->second.cancel)
        timer->second.cancel();
    reportTimers.erase(timer);
}

void FSMonitor::Impl::delWatchRecursive(const Path& path)
{
    if (!watcher)
        return;
    watcher->removeWatch(addTrailingSlash(path.string()), true);
    if (confFSLogEvents.getBool())
        QV_TRACE("Removed watcher for path {}", path.string());
}

void FSMonitor::Impl::checkLostWatches()
{
    monitorSchedule([this] { checkLostWatches(); }, Priority::NORMAL, MONITOR_LOST_CHECK);
    std::lock_guard guard(lock);
    for (const auto& job : watchedJobs)
        for (const auto& path : job->getIncludePaths())
            if (!util::existsPath(path))
                onRemoveParent(path, path);
    for (auto at = unwatchedPaths.begin(); at != unwatchedPaths.end();) {
        if (!util::existsPath(*at) || util::isEmpty(*at)) {
            ++at;
            continue;
        }
        for (const auto& job : watchedJobs) {
            const auto paths = job->getIncludePaths();
            if (std::find(paths.begin(), paths.end(), *at) != paths.end())
                job->setRunning(false);
        }
        at = unwatchedPaths.erase(at);
    }
}

void FSMonitor::Impl::onRemoveParent(const Path& path, const Path& link)
{
    WatchDogHelper watched(*svc<WatchDog>(), "void qv::FSMonitor::Impl::onRemoveParent()");
    if (unwatchedPaths.insert(path).second)
        QV_TRACE("Lost monitored path {}", path.string());
    if (watcher)
        watcher->removeWatch(addTrailingSlash(path.string()), true);
    const auto linkText = addTrailingSlash(link.string());
    const auto found = std::find_if(linkTranslations.begin(), linkTranslations.end(),
                                    [&](const auto& entry) { return entry.second == linkText; });
    if (found == linkTranslations.end())
        return;
    const Path target = found->first;
    for (auto at = linkTranslations.begin(); at != linkTranslations.end();)
        at = util::hasParentOrEquals(Path(at->first), target) ? linkTranslations.erase(at) : std::next(at);
}

void FSMonitor::Impl::refresh()
{
    std::lock_guard guard(lock);
    for (const auto& job : watchedJobs) {
        if (job->isDestroyed() || !job->isRunning()) {
            delWatch(BackupSet::Ptr(job));
            return;
        }
    }
}

void FSMonitor::Impl::reset()
{
    watcher.reset();
    events.reset();
    std::lock_guard guard(lock);
    watchedJobs.clear();
    unwatchedPaths.clear();
    linkTranslations.clear();
}

FSMonitor::FSMonitor() : m_impl(this)
{
    initOSWatcher();
    QV_TRACE("FSMonitor started");
    monitorSchedule([impl = &*m_impl] { impl->run(); });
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
    monitorSchedule([impl = &*m_impl, path] {
        impl->handleWatchID(path, impl->getFileWatcher().addWatch(path.string(), impl), false);
    });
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
    return ::geteuid() == 0;
}

void FSMonitor::initOSWatcher()
{
    if (!confFSGenericWatcher.getBool())
        initOSWatcher(confFSWatchLimitFile.get(), isRoot());
}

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
        std::ofstream out(limitFile.string());
        out << WATCH_LIMIT_WANTED;
    }
    if (monitorReadLimit(limitFile) >= WATCH_LIMIT_WANTED)
        QV_INFO("Successful change {}", limitFile.string());
    else
        QV_WARNING("Unsuccessful change {}", limitFile.string());
}

} // namespace qv
