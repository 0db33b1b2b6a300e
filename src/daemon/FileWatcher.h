// FileWatcher: a thin layer over inotify that watches single directories (never recursively) and
// reports what changed in them to a listener. The watcher owns one inotify instance and, once
// watch() was called, one thread of its own that reads the events and calls the listeners back
// on it. addWatch and removeWatch may be called from any thread and only block on the watch
// table's lock, never while a listener runs. Directories are kept and reported with a trailing
// "/".
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "core/CoreModule.h"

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
    // a rename from or to an unwatched place is a Delete or an Add.
    virtual void handleFileAction(WatchID id, const std::string& directory, const std::string& filename,
                                  FileAction action, std::string oldFilename) = 0;
    // The kernel's event queue overflowed: changes were lost and must be found by looking again.
    virtual void handleOverflow() = 0;
};

class FileWatcher {
public:
    // Throws a system error when the kernel refuses another inotify instance.
    FileWatcher();
    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;
    ~FileWatcher();

    // A watch id, or one of WatchError; a directory already watched (by this name or, through a
    // link, by another) answers FileRepeated.
    WatchID addWatch(const std::string& directory, FileWatchListener* listener);
    // Removes the watch of the directory text, or with prefix every watch whose directory text
    // begins with it ("/a/b/" takes "/a/b/" and "/a/b/c/", never "/a/bc/"). Answers the count.
    std::size_t removeWatch(const std::string& directory, bool prefix);
    // Starts the reading thread; later calls do nothing.
    void watch();

    // The text of the last refused watch.
    std::string lastError() const;
    // The watched directories, sorted.
    std::vector<std::string> directories() const;

    struct Impl;

private:
    PImpl<Impl> m_impl;
};

// The directory text with a trailing "/".
std::string addTrailingSlash(std::string directory);

} // namespace qv
