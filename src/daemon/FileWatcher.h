// FileWatcher: watches single directories (never recursively) and reports what changed in them
// to a listener, through one of two backends chosen at construction. The native one is a thin
// layer over inotify; it refuses directories on network file systems, whose changes made on other
// machines never reach the kernel's notifications. The polling one looks at every watched
// directory about once a second and compares it with what it saw the time before; it serves any
// file system, at the cost of that delay and of one look at every entry per pass. Once watch() was
// called, the watcher has one thread of its own that finds the changes and calls the listeners
// back on it. addWatch and removeWatch may be called from any thread; they block on the watch
// table's lock, never while a listener runs, and the polling backend's addWatch reads the
// directory once. Directories are kept and reported with a trailing "/".
//
// A watch is on a folder, not on a path: addWatch opens the directory with the calling thread's
// file identity and keeps that folder's device and inode, which watchedFolder answers with the
// directory text the watch holds now. The polling thread looks at every folder with the identity
// the watcher was given (a root daemon's jobs' user), so that it sees no more than that user may.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "core/CoreModule.h"
#include "utils/FsIdentity.h"

namespace qv {

using WatchID = long;

enum class FileAction : std::int32_t { Add = 1, Delete = 2, Modified = 3, Moved = 4 };

// "Add", "Delete", "Modified", "Moved".
const char* fileActionName(FileAction action);
std::ostream& operator<<(std::ostream& out, FileAction action);

// What addWatch answers instead of a watch id.
namespace WatchError {
inline constexpr WatchID FileNotFound = -1;
inline constexpr WatchID FileRepeated = -2;
inline constexpr WatchID FileOutOfScope = -3;
inline constexpr WatchID FileNotReadable = -4;
inline constexpr WatchID FileRemote = -5;
inline constexpr WatchID Unspecified = -6;
} // namespace WatchError

class FileWatchListener {
public:
    virtual ~FileWatchListener() = default;

    // One change in a watched directory. A rename inside the watched directories is one Moved
    // whose oldFilename is the old name, or the old full path when the directory changed too;
    // a rename from or to an unwatched place is a Delete or an Add. The polling backend sees a
    // rename as a name gone and a name come with the same file, both within one pass, and does
    // not report a directory whose own entries changed as Modified (its watch reports them).
    virtual void handleFileAction(WatchID id, const std::string& directory, const std::string& filename,
                                  FileAction action, std::string oldFilename) = 0;
    // The kernel's event queue overflowed: changes were lost and must be found by looking again.
    virtual void handleOverflow() = 0;
    // The watch of the directory ended by itself: it was deleted or its file system went away
    // (or, polling, another directory now has its name).
    virtual void handleWatchLost(const std::string& directory) = 0;
};

class FileWatcher {
public:
    enum class Backend { Native, Polling };
    // The identity the polling thread looks at the folders with; none keeps the process's.
    using IdentitySource = std::function<std::optional<util::FsIdentity>()>;

    // The folder a watch is on, and the directory text the watch holds for it now.
    struct WatchedFolder {
        std::string directory;
        dev_t device = 0;
        ino_t inode = 0;
    };

    // Throws a system error when the kernel refuses another inotify instance (native) or eventfd.
    // The native backend reads the mounts table (as /proc/self/mounts) to tell network file systems.
    explicit FileWatcher(Backend backend = Backend::Native, std::string mountsTable = "/proc/self/mounts",
                         IdentitySource identity = {});
    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;
    ~FileWatcher();

    // A watch id, or one of WatchError; a directory already watched (by this name or, through a
    // link, by another) answers FileRepeated, and the native backend answers FileRemote for a
    // directory on a network file system.
    WatchID addWatch(const std::string& directory, FileWatchListener* listener);
    // Removes the watch of the directory text, or with prefix every watch whose directory text
    // begins with it ("/a/b/" takes "/a/b/" and "/a/b/c/", never "/a/bc/"). Answers the count.
    std::size_t removeWatch(const std::string& directory, bool prefix);
    // Starts the reading thread; later calls do nothing.
    void watch();

    // The folder of a watch still in the table, by its id or by the directory text it holds now.
    std::optional<WatchedFolder> watchedFolder(WatchID id) const;
    std::optional<WatchedFolder> watchedFolder(const std::string& directory) const;

    // The text of the last refused watch.
    std::string lastError() const;
    // The watched directories, sorted.
    std::vector<std::string> directories() const;

    struct Impl;

private:
    PImpl<Impl> m_impl;
};

// "native", "polling".
std::ostream& operator<<(std::ostream& out, FileWatcher::Backend backend);

// The directory text with a trailing "/".
std::string addTrailingSlash(std::string directory);

// Whether statfs's f_type names a network file system (NFS, SMB, CIFS, SMB2, 9P, AFS, CODA,
// NCP, Ceph).
bool isRemoteFileSystem(long type);
// Whether the directory lies on a network file system: by statfs's type, or by the type the mounts
// table (lines "device mount-point type ...") gives its nearest mount point, which also names
// network file systems in user space ("fuse.sshfs").
bool isOnNetworkFileSystem(const std::string& directory, const std::string& mountsTable);

} // namespace qv
