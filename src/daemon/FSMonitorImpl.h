// The state of the file-system monitor and its tasks. Everything but handleFileAction and
// handleOverflow (the watcher's thread) runs on the scheduler's thread; the lock guards the
// watched jobs, report timers and unwatched paths, which the backup service's thread reads too.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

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
    bool shouldWatchDir(const Path& path, bool allowLink) const;
    bool addFileWatch(const Path& file);
    bool handleWatchID(const Path& path, WatchID id, bool recursive);
    // A folder on a network file system gets no watch: its job's user is told once, in the log and
    // as a job error.
    void reportNetworkFolder(const Path& path);
    BackupSet::Ptr findBackupSetForFile(const Path& path, bool isFile);
    void startScan(const BackupSet::Ptr& job);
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
    void intake(const std::string& directory, const std::string& filename, FileAction action,
                const std::string& oldFilename);
    void run();
    void runOne();
    // False when the event was put back or dropped.
    bool examine(FSEvent& event, boost::filesystem::file_status& status);
    bool walkDirectory(FSEvent& event);
    void processEvent(const FSEvent& event, const BackupSet::Ptr& job, const boost::filesystem::file_status& status);
    void queueUpload(const FSEvent& event, const BackupSet::Ptr& job, const QFSObject& parent);
    // A given-up change: its folder (or the folder itself) is scanned again after a growing wait.
    void rescanLater(const FSEvent& event);
    // A monitored file whose upload failed: its event comes back after a growing wait. Any thread.
    void retryUpload(const Path& path, const BackupSet::Ptr& job, std::uint32_t rounds);
    void onAllEventsProcessed();
    void reportBackupComplete(const UUID& id);
    void armReportTimer(const UUID& id);

    FSMonitor* owner;
    std::set<BackupSet::Ptr> watchedJobs;
    std::map<UUID, ReportTimer> reportTimers;
    std::set<Path> unwatchedPaths;
    // Jobs told that a folder of theirs lies on a network file system.
    std::set<std::string> networkReported;
    std::unique_ptr<FileWatcher> watcher;
    bool followMountPoints = true;
    std::unordered_map<std::string, std::string> linkTranslations;
    std::recursive_mutex lock;
    std::shared_ptr<AsyncSemaphore> uploadSemaphore;
    std::set<BackupSet::Ptr> busyJobs;
    EventsStorage events;
};

} // namespace qv
