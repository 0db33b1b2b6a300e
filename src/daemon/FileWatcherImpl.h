// The state both watcher backends share: the watch table and its lock, the text of the last
// refused watch, the thread and what stops it. A backend reads its directories its own way (the
// kernel's notifications, or a look at every watched directory about once a second) and turns
// what it found into notices, which the thread delivers once the lock is released.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/FileWatcher.h"

namespace qv {

struct WatcherEntry {
    std::string directory;
    FileWatchListener* listener = nullptr;
    // The folder the watch is on.
    dev_t device = 0;
    ino_t inode = 0;
};

enum class WatcherNoticeKind { Change, Overflow, Lost };

// One callback to make once the table's lock is released.
struct WatcherNotice {
    FileWatchListener* listener = nullptr;
    WatchID id = 0;
    std::string directory;
    std::string filename;
    FileAction action = FileAction::Add;
    std::string oldFilename;
    WatcherNoticeKind kind = WatcherNoticeKind::Change;
};

// What differs between the backends. add runs on the caller's thread and takes the lock itself,
// so that a backend that reads the directory does so without it; forget runs under the lock
// when a watch leaves the table; run is the watcher's thread, which returns once stopFd is readable.
class WatcherBackend {
public:
    virtual ~WatcherBackend() = default;
    virtual WatchID add(const std::string& directory, FileWatchListener* listener) = 0;
    virtual void forget(WatchID id) = 0;
    virtual void run(int stopFd) = 0;
};

struct FileWatcher::Impl {
    Impl(Backend kind, std::string mounts, IdentitySource identitySource);
    ~Impl();

    // The members below run under the lock.
    WatchID refuse(WatchID error, const std::string& text);
    // The refusal that the errno of a failed look at the directory means.
    WatchID refuse(const std::string& directory, int error, const char* note);
    void insert(WatchID id, const WatcherEntry& entry);
    // The ids of the directory text, or with prefix of every directory text that begins with it.
    std::vector<WatchID> matching(const std::string& directory, bool prefix) const;
    void erase(WatchID id);
    // A watched directory was renamed: its watch and those below it take the new name.
    void rename(const std::string& from, const std::string& to);
    // The watch ended by itself: its listener hears of it.
    void lose(WatchID id, std::vector<WatcherNotice>& notices);
    // One overflow notice for every listener.
    void overflow(std::vector<WatcherNotice>& notices) const;

    static void deliver(const std::vector<WatcherNotice>& notices);

    mutable std::mutex lock;
    std::map<WatchID, WatcherEntry> watches;
    std::map<std::string, WatchID> byDirectory;
    std::string lastError;
    int stopFd = -1;
    std::thread thread;
    const std::string mountsTable;
    const IdentitySource identity;
    std::unique_ptr<WatcherBackend> backend;
};

std::unique_ptr<WatcherBackend> makeInotifyBackend(FileWatcher::Impl& watcher);
std::unique_ptr<WatcherBackend> makePollingBackend(FileWatcher::Impl& watcher);

} // namespace qv
