// Local file-system access: type and size queries (optionally answered from a short-lived
// metadata cache), whole-file reads and writes, directory preparation, moves and write tests.
// Any thread may call these; each cache store and each written path has its own mutex. Every
// function blocks on file-system I/O. A function either reports failure in its result or throws
// the file-system error, as its comment says; none of them logs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/file_status.hpp>
#include <boost/filesystem/operations.hpp>

#include "utils/PathUtil.h"
#include "utils/Time.h"

namespace qv::util {

// Seconds a cached metadata value stays valid; 0 turns the cache off.
inline std::atomic<std::int32_t> fileMetadataCacheExpirationTimeSeconds{0};

// One store per value type; missing values are refetched unless the acceptance test passes.
template <typename T>
T cache(const Path& path, const std::function<T()>& fetch, const std::function<bool(const T&)>& accept = {})
{
    const std::int32_t lifetime = fileMetadataCacheExpirationTimeSeconds;
    if (lifetime <= 0)
        return fetch();

    struct Store {
        std::recursive_mutex mutex;
        std::map<Path, std::pair<std::time_t, T>> entries;
        std::time_t lastGc = 0;
    };
    static Store& store = *new Store; // lives until exit, never destroyed
    std::lock_guard lock(store.mutex);

    const auto current = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    if (store.lastGc == 0)
        store.lastGc = current;
    if (current - store.lastGc > 3600) {
        std::erase_if(store.entries, [&](const auto& entry) { return entry.second.first < current; });
        store.lastGc = current;
    }
    if (const auto found = store.entries.find(path);
        found != store.entries.end() && found->second.first >= current)
        return found->second.second;

    T value = fetch();
    if (!accept || accept(value))
        store.entries.insert_or_assign(path, std::make_pair(current + lifetime, value));
    return value;
}

// Queries: never throw.
boost::filesystem::file_status fileStatus(const Path& path);
bool existsDirectory(const Path& path);
bool existsRegularFile(const Path& path);
// Regular files and directories only; other types count as absent.
bool existsPath(const Path& path);
bool isEmpty(const Path& path);
// Whether the folder is one the system keeps closed to everyone but root, which no user's backup
// is meant to read: "lost+found" at the root of its file system, root's own and open to nobody
// else. Looked at with the calling thread's identity; false when it cannot be.
bool isSystemKeptFolder(const Path& folder);
std::uintmax_t fileSize(const Path& path);
// The modification time in service time; the zero time point on error.
TimePoint lastWriteTime(const Path& path);
// What fileStatus, fileSize and lastWriteTime answer for one path, read together: a scan that
// needs all three pays one stat instead of four while the metadata cache is off.
struct FileFacts {
    boost::filesystem::file_status status;
    std::uintmax_t size = 0;
    TimePoint lastWrite;
};
FileFacts fileFacts(const Path& path);
boost::filesystem::space_info space(const Path& path);
std::string toString(const boost::filesystem::file_status& status);

// Operations.
// Makes path a directory with its missing parents; false when a step failed or something that is
// not a directory stands at the path or on the way to it (it is left as it is).
bool prepareDir(const Path& path);
void create_directory(const Path& path, boost::system::error_code& ec);
bool create_directories(const Path& path);
void permissions(const Path& path, boost::filesystem::perms perms);
// Sets the modification time (given in service time); false on error.
bool lastWriteTime(const Path& path, TimePoint time);
bool remove(const Path& path);
void removeThrowError(const Path& path);
std::uintmax_t remove_all(const Path& path);
// Renames, or copies and removes the source when renaming fails; throws when the copy fails.
void fileMove(const Path& from, const Path& to);
bool isWriteAllowed(const Path& directory);
std::optional<std::string> fileToString(const Path& path);
// Replaces the file's content, creating its folder when missing; false on failure.
bool stringTofile(const std::string& text, const Path& path);
// Absolute, with links and dot elements resolved; throws when the path does not exist.
Path canonical(const Path& path);
// File names are case-sensitive here, so the path stays as it is.
Path canonicalizeCase(const Path& path);
FILE* fopen(const Path& path, const char* mode);
FILE* fopen(const std::string& path, const char* mode);
Path getDirItPath(const boost::filesystem::directory_iterator& it);
Path getDirItPath(const boost::filesystem::recursive_directory_iterator& it);

} // namespace qv::util
