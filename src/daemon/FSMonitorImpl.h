// The state of the file-system monitor and its tasks. Everything but handleFileAction and
// handleOverflow (the watcher's thread) runs on the scheduler's thread; the lock guards the
// watched jobs, report timers and unwatched paths, which the backup service's thread reads too.
//
// The monitor looks at the jobs' folders with the jobs' file identity (daemon/JobFileIdentity.h):
// in service mode a folder is watched, walked and reported only when the desktop user may read
// it, and a change in a folder that user may not list is dropped unseen, so that nothing a root
// daemon sees there reaches the user's events, cloud or log. A change is the watched folder's:
// it is taken only while the folder's path leads the jobs to that very folder. The identity is
// taken only around the file calls themselves, never around a database, log or network call.
//
// A folder whose listing was refused (a change in it dropped, its watch, walk or scan refused, a
// file in it that could not be looked at when its upload ended) is kept and walked whole once it
// may be listed again, whatever its times say, or by its job's next scan. A file a scan skipped
// because the job may not open it is kept the same way, and sent once the job may.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/types.h>

#include <boost/filesystem/operations.hpp>

#include "core/AsyncSemaphore.h"
#include "core/QFSObject.h"
#include "core/Scheduler.h"
#include "daemon/EventsStorage.h"
#include "daemon/FSMonitor.h"
#include "daemon/FileWatcher.h"
#include "utils/Uuid.h"

namespace qv {

struct FSMonitor::Impl : public FileWatchListener {
    using Path = boost::filesystem::path;

    struct ReportTimer {
        TimePoint armed;
        TaskCanceller cancel;
    };

    explicit Impl(FSMonitor* owner);
    ~Impl() override;

    // ---- Watches
    void addWatch(const BackupSet::Ptr& job);
    void delWatch(const BackupSet::Ptr& job);
    void delWatchRecursive(const Path& path);
    void addWatchRecursive(const Path& path, bool allowLink, bool walk);
    void addWatchTree(const Path& path, bool allowLink, bool walk);
    // What one walk of addWatchTree did, run with the jobs' identity: no log, database or network
    // call in it.
    struct TreeWatches {
        bool eligible = false;
        WatchID top = WatchError::Unspecified;
        std::string linkTarget;
        std::string linkError;
        std::vector<std::pair<Path, WatchID>> below;
        bool tooMany = false;
        std::string walkError;
        // The folder whose listing refused the walk, if one did.
        Path refused;
    };
    TreeWatches watchTree(FileWatcher& fileWatcher, const Path& path, bool allowLink, bool walk);
    bool shouldWatchDir(const Path& path, bool allowLink) const;
    bool addFileWatch(const Path& file);
    // The watch of one directory, added with the jobs' file identity: the kernel refuses a folder
    // the desktop user may not read. Creates the watcher first, outside that identity.
    WatchID addWatchAsJobUser(const Path& directory);
    bool handleWatchID(const Path& path, WatchID id, bool recursive);
    // A folder on a network file system gets no watch: its job's user is told once, in the log and
    // as a job error.
    void reportNetworkFolder(const Path& path);
    // A watched folder the job may no longer list: the job's error, as the scan reports it.
    void reportUnreadableFolder(const BackupSet::Ptr& job, const Path& folder, const boost::system::error_code& error);
    BackupSet::Ptr findBackupSetForFile(const Path& path, bool isFile);
    void startScan(const BackupSet::Ptr& job);
    // Device and inode of a path.
    using PathIdentity = std::pair<dev_t, ino_t>;
    // Whether the include folder, as it stands now, is another folder than the one its job's
    // watch looked at (a drive mounted there or taken away): then the job scans it again. Each
    // change is told once. Under the lock.
    bool identityChanged(const BackupSet::Ptr& job, const Path& path, PathIdentity now);
    void checkLostWatches();
    void onRemoveParent(const Path& path, const Path& link);
    FileWatcher& getFileWatcher();
    void refresh();
    void reset();

    // ---- Events
    void handleFileAction(WatchID id, const std::string& directory, const std::string& filename, FileAction action,
                          std::string oldFilename) override;
    void handleOverflow() override;
    void handleWatchLost(const std::string& directory) override;
    // The sequence is the change's place in the watcher's order.
    void intake(WatchID id, const std::string& filename, FileAction action, const std::string& oldFilename,
                std::uint64_t sequence);
    // The old place of a change whose new place may not be seen: the change is a deletion there.
    void intakeOldPlace(const Path& oldPath, std::uint64_t sequence);
    void noteRefused(const Path& folder);
    // Refused folders that may be listed again are walked; those whose job starts a scan anew
    // (stopped, restarted or gone) are let go.
    void walkReopenedFolders();
    // Unreadable files the job may open now go up; those gone, or whose job starts a scan anew, are
    // let go.
    void sendOpenedFiles();
    void run();
    void runOne();
    // False when the event was put back or dropped.
    bool examine(FSEvent& event, boost::filesystem::file_status& status);
    bool walkDirectory(FSEvent& event);
    // Whether a move waits for `entry` or a folder above it, below the walked folder.
    bool waitsAsMove(const Path& walked, const Path& entry) const;
    void processEvent(const FSEvent& event, const BackupSet::Ptr& job, const boost::filesystem::file_status& status);
    void queueUpload(const FSEvent& event, const BackupSet::Ptr& job, const QFSObject& parent);
    // What the mirror holds in the folder and is gone here is deleted in the cloud, except what a
    // waiting rename takes elsewhere; nothing while a move away from the folder or above it waits.
    void sweepDeleted(const BackupSet::Ptr& job, const QFSObject& folder);
    // The item the mirror holds at a changed path itself, when it is gone or another kind of item
    // stands there now, is deleted in the cloud at once, as the sweep of its folder would.
    void sweepPlace(const BackupSet::Ptr& job, const Path& path);
    // The sweep of a changed item's folder, which finds what the events missed, runs once the
    // folder's burst of changes has gone (or has waited long enough), not once per change: one
    // change after another into a folder would otherwise look at all it holds each time.
    void sweepAfterBurst(const BackupSet::Ptr& job, const QFSObject& folder);
    // The deferred sweeps whose folder has no change left to come, or that waited their longest.
    void sweepDeferred();
    struct DeferredSweep {
        BackupSet::Ptr job;
        TimePoint since;
    };
    // More changes of the folder still settle or wait to go, and its sweep has not waited its longest.
    bool burstGoesOn(const Path& folder, const DeferredSweep& sweep, TimePoint now) const;
    // A given-up change: its folder (or the folder itself) is scanned again after a growing wait.
    void rescanLater(const FSEvent& event);
    // A monitored file whose upload failed: its event comes back after a growing wait. Any thread.
    void retryUpload(const Path& path, const BackupSet::Ptr& job, std::uint32_t rounds);
    // Any thread: the monitor's uploads ran dry.
    void onAllEventsProcessed();
    // A job none of whose changes waits or goes up is monitoring again, its counts reset.
    void finishIdleJobs();
    void reportBackupComplete(const UUID& id);
    void armReportTimer(const UUID& id);

    FSMonitor* owner;
    std::set<BackupSet::Ptr> watchedJobs;
    // What each watched job's include paths were when its watches were set (lost-watch checks).
    std::map<BackupSet::Ptr, std::map<Path, PathIdentity>> includeIdentities;
    std::map<UUID, ReportTimer> reportTimers;
    std::set<Path> unwatchedPaths;
    // Scheduler's thread only.
    std::map<Path, BackupSet::Ptr> refusedFolders;
    // Refused folders that may be listed again, until an event of theirs is examined: walked then.
    std::map<Path, BackupSet::Ptr> reopenedFolders;
    // Files their job may not open, looked at again until it may.
    std::map<Path, BackupSet::Ptr> unreadableFiles;
    // Jobs told that a folder of theirs lies on a network file system.
    std::set<std::string> networkReported;
    std::unique_ptr<FileWatcher> watcher;
    bool followMountPoints = true;
    std::unordered_map<std::string, std::string> linkTranslations;
    std::recursive_mutex lock;
    std::shared_ptr<AsyncSemaphore> uploadSemaphore;
    // Jobs with changes taken in since they were last finished. Scheduler's thread only.
    std::set<BackupSet::Ptr> busyJobs;
    // An event taken from the store is being handled (read from any thread).
    std::atomic<int> handling{0};
    // Folders whose sweep waits for the end of their burst of changes. Scheduler's thread only.
    std::map<Path, DeferredSweep> deferredSweeps;
    EventsStorage events;
};

// Zero when the jobs may list the folder's names (in service mode: when the desktop user may), or
// the error that refused it. The second asks with the thread's identity as it stands.
boost::system::error_code folderListError(const boost::filesystem::path& folder);
boost::system::error_code folderListErrorHere(const boost::filesystem::path& folder);
// Zero when the jobs may list the watched folder through the directory text it holds now; the
// error that refused it, or "not found" when that path leads to another folder or none (the
// folder went out of the tree, or a link now stands at its name).
boost::system::error_code watchedFolderListError(const FileWatcher::WatchedFolder& folder);
// Whether the error is a refusal of access rather than a missing or vanished path.
bool isAccessRefusal(const boost::system::error_code& error);

} // namespace qv
