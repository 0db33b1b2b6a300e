// FSMonitor: the process-wide watcher of continuous backup jobs' folders (svc<FSMonitor>()).
// Owns the inotify watcher, the jobs being watched, the pending change events and the tasks that
// turn settled events into cloud moves, deletions, folders and uploads. Every public operation
// only schedules work on the scheduler's thread and returns at once, from any thread; the watcher
// calls back on its own thread and only schedules work too.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>

#include "core/CoreModule.h"
#include "daemon/BackupSet.h"

namespace qv {

class FSMonitor {
public:
    FSMonitor();
    FSMonitor(const FSMonitor&) = delete;
    FSMonitor& operator=(const FSMonitor&) = delete;
    virtual ~FSMonitor();

    // Whether runs of this job arm watches: a continuous job outside batch mode.
    static bool shouldWatch(const BackupSet::Ptr& job);
    // Whether the process-wide monitor exists (without creating it).
    static bool created();

    void addWatch(const BackupSet::Ptr& job);
    // Only for a continuous job.
    void delWatch(const BackupSet::Ptr& job);
    // Every watch on the path and below it.
    void delWatch(const boost::filesystem::path& path);
    void addSubdirWatchNotRecursive(const boost::filesystem::path& path);
    // A folder its job may not list (a scan met it closed, or a file in it could not be looked at
    // when its upload ended): walked whole once the job may list it again, whatever its times say.
    void noteRefused(const boost::filesystem::path& folder);
    // A file its job may not open (a scan skipped it): looked at again every few seconds, and sent
    // once the job may open it, whatever its times say.
    void noteUnreadable(const boost::filesystem::path& file);
    // Any thread: a rename or move away from the path waits to settle, and its event, not a scan,
    // says where the item went.
    bool movesAway(const boost::filesystem::path& path) const;
    // Any thread: a rename or move to the path waits to settle; its event sends the item, as a move.
    bool movesHere(const boost::filesystem::path& path) const;
    // Any thread: a change of the path waits to settle; its event sends it.
    bool holds(const boost::filesystem::path& path) const;
    // Any thread: a change of the job is being handled, or waits to settle for its first try. A
    // change that failed and waits for its retry does not count: what holds it back (a folder
    // deleted in the cloud) is mended elsewhere meanwhile.
    bool settles(const BackupSet::Ptr& job) const;
    // Any thread: a rename or move away from the path or from a folder above it waits to settle, so
    // the mirror's item at the path is the one that moves, not what stands there now.
    bool leftByMove(const boost::filesystem::path& path) const;
    // Any thread: what stands at the path is taken as a new change that follows the moves taken in
    // before now.
    void takeAfterMoves(const BackupSet::Ptr& job, const boost::filesystem::path& path);
    // After the delay, unless the job was destroyed or stopped by then: its watches go and the
    // job scans again (the backup service starts it on its next pass).
    void rescan(const BackupSet::Ptr& job, std::chrono::seconds delay);
    // Stops watching the first watched job that is destroyed or no longer running.
    void refresh();
    // Ends all watching and drops every pending event.
    void reset();

    static constexpr std::uint64_t WATCH_LIMIT_WANTED = 3000000;
    // Checks the kernel's inotify watch limit in the file and raises it when running as root;
    // otherwise logs the command that would.
    static void initOSWatcher();
    static void initOSWatcher(const boost::filesystem::path& limitFile, bool asRoot);
    static bool isRoot();

    struct Impl;

private:
    PImpl<Impl> m_impl;
};

} // namespace qv
