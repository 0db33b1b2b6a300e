// The inner state of one Downloader, shared by its files: the single-object download
// (Downloader.cpp), the fetch and decrypt passes (DownloaderPayload.cpp) and the folder walk
// (DownloaderTree.cpp). Used by the worker thread that runs the download; the interrupt flag and
// the progress counters are atomic because other threads read or set them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "core/Downloader.h"
#include "core/QFSObject.h"
#include "core/QvRestClientAccount.h"
#include "utils/FileDescriptor.h"

namespace qv::http {
class BreakExecution;
} // namespace qv::http

namespace qv {

namespace logs {
enum LogLevel : int;
} // namespace logs

class source_location;

struct Downloader::Impl {
    using Path = QFSObject::Path;
    using SteadyTime = std::chrono::steady_clock::time_point;

    Impl(Downloader* owner, DownloadJob::Ptr job) : owner(owner), job(std::move(job)) {}

    Downloader* owner;
    DownloadJob::Ptr job;
    Path firstCache;
    Path secondCache;
    // Each cache file stays open from its creation to its end, so that the passes after the fetch
    // read and write it without opening it again by name.
    util::FileDescriptor firstCacheFile{-1};
    util::FileDescriptor secondCacheFile{-1};
    SteadyTime lastProgressCall{};
    SteadyTime transferStart{};
    std::uint64_t doneAtLastProgress = 0;
    std::uint64_t firstCacheSize = 0;
    std::optional<QFSObject> current;
    rest::FileDownloadInfo info;
    std::atomic<std::uint64_t> progress{0};
    SteadyTime lastDownloadingEvent{};
    SteadyTime lastBatchLine{};
    std::uint64_t existingTargetSize = 0;
    bool keepOriginalDefault = true;
    std::atomic<std::uint64_t> treeBytes{0};
    std::optional<QFSObject> treeRoot;
    // The folder every object of this download must stay inside (links resolved): the tree's
    // root, or the job's target; empty when the job has a target that cannot be resolved, so
    // that nothing of it is written.
    Path targetFolder;
    // Where the last check put the object: the folder it is placed from (the target folder, or
    // the local path's own folder when there is no target), the folders from there to the one it
    // goes in (links resolved) and its name in that one. Placing walks there without following
    // links, so that a link planted after the check leads nowhere.
    Path placeRoot;
    Path placeFolder;
    std::string placeName;
    std::atomic<bool> interrupted{false};
    std::exception_ptr error;
    // Whose rights the local paths are used with; none: the daemon's.
    std::optional<util::FsIdentity> fileIdentity;
    std::function<bool()> placeCheck;

    // ---- Downloader.cpp
    void asyncDownloadHandler(const Ptr& self);
    bool download();
    void checkSpace();
    void downloadFile();
    void downloadFolder();
    // The folder the object goes in, walked to as the last check found it; a link met on the way
    // refuses the object. Called with the identity of the local paths.
    util::FileDescriptor openPlaceFolder();
    // Puts the verified file `from`, open as `in` (none: an empty file), in place under its name,
    // whole, with its mode, owner and time already set; returns its size. `from` is removed when
    // done.
    // The caller's last look at the local place before a file takes it (setPlaceCheck).
    void checkPlace() const;
    std::uint64_t placeFile(const Path& from, util::FileDescriptor in);
    // Gives a file or folder about to be named its mode, owner and time (the folder it lies in
    // tells the owner).
    void finishPlaced(int fd, int folder, mode_t mode) const;
    void reset();
    bool keepOriginal() const;
    void applyKeepOriginal();
    void fileEvent(QFSObject::Event event, const std::string& details);
    void progressCallback(std::uint64_t total, std::uint64_t done, bool sending);
    void checkInterrupt();
    void checkObjectChanges();
    http::BreakExecution jobError(const std::string& message, logs::LogLevel level,
                                  const source_location& location) const;
    void log(logs::LogLevel level, const std::string& message, const source_location& location) const;
    // The job error that refuses a local path leading outside the target folder.
    http::BreakExecution refusedOutside(const std::string& localPath) const;

    // ---- DownloaderPayload.cpp
    void fillInfoResult();
    void getObjectPayload();
    void downloadPayloadREST();
    // The personal key, for the objects whose key it encrypts.
    void decodePayload(const std::string& personalKey);
    // A new cache file "obj<id>.<pid>.<n><ending>" in the private temporary folder, created
    // exclusively so that another run sharing the folder never gets the same file; `file` is
    // left open on it for reading and writing.
    Path createCacheFile(const char* ending, util::FileDescriptor& file) const;

    // ---- DownloaderTree.cpp
    bool downloadRecursive();
    void printRecursiveJsonInfo(bool error, bool finished);
    // Throws the job error that refuses a local path outside the target folder (the tree's root,
    // else the job's target) or with a name that cannot be one path component. A download with
    // neither a tree nor a job writes where its caller said.
    void checkLocalPathSafe(const QFSObject& object);
};

} // namespace qv
