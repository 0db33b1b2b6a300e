/*
 * Fetches one cloud object and puts it at its local path. download() completes the object on the
 * caller's thread and schedules asyncDownloadHandler, which keeps a failure in m_impl->error and
 * then raises signalFinished either way. For a single object, Impl::download claims the target,
 * checks path and space, and hands over to downloadFile or downloadFolder. A file comes into a
 * cache first and takes its final name by a rename after last checks; looks and writes at the
 * target run under fileIdentity. Those fields have no lock here, so the setters belong before
 * download().
 */
#include "core/Downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <typeinfo>
#include <string>
#include <unordered_set>
#include <utility>

#include <boost/filesystem/operations.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/AccountInfo.h"
#include "core/CoreSettings.h"
#include "core/DownloaderImpl.h"
#include "core/Log.h"
#include "core/MultiThreadExecutor.h"
#include "core/QFSObjectSource.h"
#include "core/SettingsManager.h"
#include "core/Signals.h"
#include "core/WatchDog.h"
#include "http/Message.h"
#include "utils/Constants.h"
#include "utils/Error.h"
#include "utils/FileDescriptor.h"
#include "utils/FileUtil.h"
#include "utils/PathResolve.h"
#include "utils/TextUtil.h"
#include "utils/Time.h"

namespace qv {

// Gets one JSON record per file event; fileEvent builds it only while something is connected.
boost::signals2::signal<void(const nlohmann::json&)> Downloader::whSignal;

namespace {

using DownloaderPath = QFSObject::Path;

// Local targets being written now by any downloader, and the bytes they will take.
std::recursive_mutex downloaderTargetsMutex;
// An entry stays for as long as its DownloaderTargetClaim lives.
std::unordered_set<std::string> downloaderTargets;
// Raised and lowered by downloadFile, so that checkSpace counts what parallel downloads have yet
// to write.
std::atomic<std::uint64_t> downloaderReservedBytes{0};

std::mutex placingHookMutex;
std::function<void(const QFSObject::Path&)> placingHook;

constexpr auto DOWNLOADING_EVENT_GAP = std::chrono::milliseconds(500);
constexpr auto BATCH_LINE_GAP = std::chrono::seconds(1);
constexpr int OVERWRITE_KEEP_ORIGINAL = 3;

// Runs an action when the scope ends, however it ends.
template <typename F> class DownloaderScopeExit {
public:
    // The action runs in a destructor, also while an exception is passing; one thrown out of it
    // would end the process.
    explicit DownloaderScopeExit(F action) : m_action(std::move(action)) {}
    DownloaderScopeExit(const DownloaderScopeExit&) = delete;
    DownloaderScopeExit& operator=(const DownloaderScopeExit&) = delete;
    ~DownloaderScopeExit() { m_action(); }

private:
    F m_action;
};

void downloaderBatchLine(const std::string& text)
{
    if (!batchPrint.empty())
        batchPrint(nlohmann::json(text));
}

// The process's file-creation mask, read without changing it (umask(2) would, for every thread).
mode_t downloaderReadUmask()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The octal number starts after the six characters of "Umask:", and strtoul skips the
        // blank before it: "0022" gives 022. Only the permission bits are kept.
        if (line.rfind("Umask:", 0) == 0)
            return mode_t(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
    }
    // The usual mask stands in when the file cannot be read or lacks the line.
    return 022;
}

// Read once: the daemon never changes its mask, and a file opened for every placed file costs more
// than the rest of its placing.
mode_t downloaderUmask()
{
    static const mode_t mask = downloaderReadUmask();
    return mask;
}

// Copies what `in` holds, from where it stands to its end, into the open file `out`.
void downloaderCopy(int in, int out, const std::string& name)
{
    std::string buffer(65536, '\0');
    for (;;) {
        // A read broken off by a signal is repeated, not taken for an error; zero bytes mean the
        // end.
        const auto got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            QV_THROW(std::runtime_error(fmt::format("{}: {}", name, std::strerror(errno))));
        if (got == 0)
            return;
        util::writeAll(out, std::string_view(buffer.data(), std::size_t(got)));
    }
}

// Answers with the rights of the target's owner, so the result does not depend on what the daemon
// alone could see.
bool downloaderOwnerSeesFolder(const DownloaderPath& path, const std::optional<util::FsIdentity>& owner)
{
    const util::FsIdentityScope asOwner(owner);
    return util::existsDirectory(path);
}

void downloaderPlacing(const DownloaderPath& local)
{
    // Copied under the lock and called after it is released, so a hook may block or replace itself
    // without a deadlock.
    std::function<void(const DownloaderPath&)> hook;
    {
        std::lock_guard lock(placingHookMutex);
        hook = placingHook;
    }
    if (hook)
        hook(local);
}

// The path and what errno says.
std::runtime_error downloaderSystemError(const DownloaderPath& path)
{
    // errno must still be that of the failed call, so nothing that may change it can come in
    // between.
    return std::runtime_error(fmt::format("{}: {}", path.string(), std::strerror(errno)));
}

// A link met while walking to where an object goes, carrying the object's local path. Thrown
// with the local paths' identity in force, and told the job once that identity is dropped.
class DownloaderRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Speed is in bits: 1000000 bytes in 2 seconds are 4000000 bits per second. Empty when no time was
// measured, as for an object without a transfer; the leading comma lets it follow the size
// directly.
std::string downloaderSpeedText(std::chrono::steady_clock::duration elapsed, std::uint64_t done)
{
    const double seconds = std::chrono::duration<double>(elapsed).count();
    if (seconds <= 0)
        return {};
    return ", " + util::humanReadableSpeed(double(done) * 8 / seconds);
}

} // namespace

// ---- Downloader

Downloader::Ptr Downloader::create(DownloadJob::Ptr job)
{
    // download() calls shared_from_this, which needs an owning shared pointer from the start.
    return Ptr(new Downloader(std::move(job)));
}

Downloader::Downloader(DownloadJob::Ptr job) : m_impl(this, std::move(job))
{
    m_impl->reset();
}

Downloader::~Downloader()
{
    // downloadFile clears the path when it is done with the cache file; a path still set here
    // belongs to a file left over.
    if (!m_impl->secondCache.empty())
        util::remove(m_impl->secondCache);
}

// Takes an object known by id, by cloud path, or by both, and looks up what is missing. The
// lookups block the caller and their errors are thrown here; only the transfer runs on the
// executor.
void Downloader::download(const QFSObject& object)
{
    QFSObject resolved = object;
    if (object.getTrunkPath().empty()) {
        const auto found = rest::getFileMetadata(object.getId(), object.getXShareToken(), QFSObject());
        if (!found)
            QV_THROW(std::runtime_error(fmt::format("Object {} not found", object.getId())));
        resolved = *found;
        // The lookup result replaces the whole object, so the caller's target has to be put back.
        resolved.setLocalPath(object.getLocalPath());
        // A file aimed at an existing folder goes into it under its cloud name: "/home/docs" and
        // "/a/report.txt" give "/home/docs/report.txt".
        if (resolved.isFile() && downloaderOwnerSeesFolder(object.getLocalPath(), m_impl->fileIdentity))
            resolved.setLocalPath(object.getLocalPath() / found->getTrunkPath().filename());
        // The full path is a refinement: if it cannot be had, the one from the metadata stays and
        // the download goes on.
        try {
            resolved.setTrunkPath(rest::getObjectPath(resolved.getId(), resolved.getXShareToken()));
        } catch (const std::exception& e) {
            QV_TRACE("{}", e.what());
        }
    } else if (object.getId() == 0) {
        const auto found = svc<QFSObjectSource>()->findInCloud(object.getTrunkPath());
        if (!found)
            QV_THROW(std::runtime_error(fmt::format("Cloud path {} not found", object.getTrunkPath().string())));
        resolved = *found;
        resolved.setLocalPath(object.getLocalPath());
    }
    m_impl->current = resolved;
    // Captured by the task, this keeps the downloader alive until the handler ends, even if the
    // caller drops its own pointer.
    auto self = shared_from_this();
    svc<MultiThreadExecutor>()->schedule(
        MtTask([self] { self->m_impl->asyncDownloadHandler(self); }).priority(FILE_TRANSFER_PRIORITY_OFFSET));
}

void Downloader::setKeepOriginalDefault(bool keep)
{
    // Counts only for a download without a job; a job's own answer goes first.
    m_impl->keepOriginalDefault = keep;
}

void Downloader::setFileIdentity(std::optional<util::FsIdentity> identity)
{
    // An empty identity means the daemon works with its own rights, which also lets placeFile
    // rename the cache file straight into place.
    m_impl->fileIdentity = std::move(identity);
}

void Downloader::setPlaceCheck(std::function<bool()> check)
{
    // Asked right before a file takes its final name; false stops the placing and leaves what
    // stands there.
    m_impl->placeCheck = std::move(check);
}

// One hook serves the downloaders of the whole process; an empty function removes it.
void Downloader::setPlacingHook(std::function<void(const QFSObject::Path&)> hook)
{
    std::lock_guard lock(placingHookMutex);
    placingHook = std::move(hook);
}

void Downloader::interrupt()
{
    // Only sets a flag. The download stops when checkInterrupt next looks at it, for example at
    // the next progress report.
    m_impl->interrupted = true;
}

std::exception_ptr Downloader::getError() const
{
    // Null while nothing has failed. The worker writes it before signalFinished, so read it from
    // that signal on.
    return m_impl->error;
}

QFSObject Downloader::getObject() const
{
    // Before download() has resolved an object this is an empty one.
    return m_impl->current.value_or(QFSObject());
}

rest::FileDownloadInfo Downloader::getFileDownloadInfo() const
{
    return m_impl->info;
}

// ---- Downloader::Impl

void Downloader::Impl::asyncDownloadHandler(const Ptr& self)
{
    // Nothing thrown by the download leaves this block, so the finish signal below is reached on
    // failure too.
    try {
        downloadRecursive();
    } catch (const GlacierPostpone&) {
        // An object that must first be thawed is shown to the job as being prepared, with nothing
        // transferred, and the waiting owner gets an error of its own.
        if (job && current)
            job->setActiveObject(current->getLocalPath(), current->getTrunkPath(), "PrepareDownload", 0,
                                 current->getSize());
        error = std::make_exception_ptr(std::runtime_error("Glacier frozen file"));
    } catch (...) {
        error = std::current_exception();
    }
    try {
        owner->signalFinished(self);
    } catch (const std::exception& e) {
        QV_ERROR("Error in thread proc {}: [{}] {}", "Downloader", typeid(e).name(), e.what());
    }
}

void Downloader::Impl::reset()
{
    progress = 0;
    // An empty URL makes downloadFile ask for the download information again.
    info.url.clear();
    // Zero times let the first progress report through both gaps without waiting.
    lastDownloadingEvent = SteadyTime();
    lastBatchLine = SteadyTime();
}

bool Downloader::Impl::keepOriginal() const
{
    return job ? job->keepsOriginal() : keepOriginalDefault;
}

void Downloader::Impl::applyKeepOriginal()
{
    // The free name is looked for with the owner's rights. This changes the local path, so callers
    // check the path again afterwards.
    const util::FsIdentityScope asOwner(fileIdentity);
    if (keepOriginal())
        current->setLocalPath(svc<QFSObjectSource>()->createLocalVersionFileName(*current));
}

void Downloader::Impl::log(logs::LogLevel level, const std::string& message, const source_location& location) const
{
    // Captures the job pointer and the object by value, so the record does not depend on `current`
    // staying as it is.
    auto filler = [jobPtr = job, object = current](nlohmann::json& record) {
        if (jobPtr) {
            record["jobId"] = jobPtr->getId();
            record["jobName"] = jobPtr->getName();
        }
        if (object) {
            record["localPath"] = object->getLocalPath().string();
            record["cloudPath"] = object->getTrunkPath().string();
        }
    };
    logs::emitDefaultLog(LogEntry().logLevel(level).message(message).sourceLocation(location).extraFiller(filler));
}

http::BreakExecution Downloader::Impl::jobError(const std::string& message, logs::LogLevel level,
                                                const source_location& location) const
{
    // Hands the exception back instead of throwing it: most callers wrap it in QV_THROW, while
    // download() keeps one as its outcome.
    return AccountInfo::sendJobError(job ? job->getJobSet() : JobSetPtr(), current.value_or(QFSObject()), message,
                                     level, location);
}

void Downloader::Impl::fileEvent(QFSObject::Event event, const std::string& details)
{
    // `current` must be set; an empty one is not checked for.
    const QFSObject& object = *current;
    signalQfsObjectChanged(job ? job->getJobSet() : JobSetPtr(), object, event, details);
    if (whSignal.empty())
        return;
    whSignal(nlohmann::json{{"localPath", object.getLocalPath().string()},
                            {"cloudPath", object.getTrunkPath().string()},
                            {"size", object.getSize()},
                            {"progress", progress.load()},
                            {"state", QFSObject::eventToString(event)},
                            {"details", details},
                            {"isFile", object.isFile()}});
}

void Downloader::Impl::checkInterrupt()
{
    // Turns each reason to stop (the job's exception, interrupt(), the job's pause time) into
    // BreakExecution, the one type download() handles as a reported failure. One that the job
    // throws itself keeps its message.
    try {
        if (job)
            job->checkInterrupt();
        if (interrupted || (job && job->isPauseTime()))
            QV_THROW(http::BreakExecution("Interrupt occurred", ""));
    } catch (const http::BreakExecution&) {
        throw;
    } catch (...) {
        QV_THROW(http::BreakExecution("Interrupt occurred", ""));
    }
}

void Downloader::Impl::checkObjectChanges()
{
    // Only a sync job guards against local edits; a restore goes on regardless.
    if (!job || !job->isSync())
        return;
    const Path& local = current->getLocalPath();
    std::uint64_t size = 0;
    TimePoint modified;
    {
        // As the target's owner, as its look before the download: what a link planted there
        // points to is not root's to tell in the user's log and job errors.
        const util::FsIdentityScope asOwner(fileIdentity);
        // A size of 0 passes as unchanged, since there is no content to lose.
        size = util::fileSize(local);
        if (size == 0)
            return;
        modified = util::lastWriteTime(local);
    }
    // Changed while the download ran, whatever the times of the two copies: what stood there at its
    // start was let through as the copy the mirror knows.
    if (size == existingTargetSize && modified == existingTargetModified)
        return;
    // Also reached when no file stood there at the start: the remembered time is then empty and
    // equals no real time, so a non-empty file that has appeared since counts as a change.
    QV_THROW(jobError(fmt::format("Target file changed locally when downloading. Local file last modified at {}, "
                                  "size is {}B. Cloud file last modified at {}, size is {}B",
                                  util::formatTimePoint(modified, true), size,
                                  util::formatTimePoint(current->getLastModified(), true),
                                  current->getSize()),
                      logs::ERROR, QV_SOURCE_LOCATION));
}

// Keeps the watchdog, the job and the listeners informed while bytes come in. Reports about
// sending only feed the watchdog.
void Downloader::Impl::progressCallback(std::uint64_t total, std::uint64_t done, bool sending)
{
    svc<WatchDog>()->updateThread("Downloader progress");
    if (sending)
        return;
    // These two may throw, which is how a local edit or a stop request ends a transfer halfway.
    checkObjectChanges();
    checkInterrupt();
    if (done == 0)
        progress = 0;
    if (total != 0)
        owner->signalProgress(total, done);
    // Computed in double, as done * 100 could overflow 64 bits; an unknown total gives 0 instead
    // of a division by zero.
    const auto percent = total == 0 ? std::uint64_t(0) : std::uint64_t(double(done) * 100 / double(total));
    if (job)
        job->setActiveObject(current->getLocalPath(), current->getTrunkPath(), "Downloading", done, current->getSize());
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - transferStart).count();
    // Estimates from the average speed so far: 250 of 1000 bytes after 5 seconds is 50 per second,
    // so 750 more take 15 seconds. The total < done case is excluded because the unsigned
    // difference would wrap to a huge number.
    const auto remaining = done == 0 || seconds <= 0 || total < done
                               ? std::uint64_t(0)
                               : std::uint64_t(double(total - done) / (double(done) / seconds));
    // Reports can come far more often than anyone can use them; the job above hears of each one,
    // event listeners only after the gap has passed.
    if (now - lastDownloadingEvent > DOWNLOADING_EVENT_GAP) {
        fileEvent(QFSObject::downloading, fmt::format("{}% {}B/{}B {}s", percent, done, total, remaining));
        progress = percent;
        lastDownloadingEvent = now;
    }
    if (!batchPrint.empty() && now - lastBatchLine > BATCH_LINE_GAP) {
        downloaderBatchLine(fmt::format("{:5}% [{}B/{}B] {}s", percent, done, total, remaining));
        lastBatchLine = now;
    }
    lastProgressCall = now;
    // A report with nothing done marks the start, or a new start, of the transfer; speed and
    // remaining time are measured from here.
    if (done == 0)
        transferStart = now;
    doneAtLastProgress = done;
}

namespace {

// A claim on a local target path for the time one object is written to it.
class DownloaderTargetClaim {
public:
    // Does not claim by itself: the path must come from a successful tryClaim, because the
    // destructor releases it in any case.
    explicit DownloaderTargetClaim(std::string path) : m_path(std::move(path)) {}
    DownloaderTargetClaim(const DownloaderTargetClaim&) = delete;
    DownloaderTargetClaim& operator=(const DownloaderTargetClaim&) = delete;
    ~DownloaderTargetClaim()
    {
        std::lock_guard lock(downloaderTargetsMutex);
        downloaderTargets.erase(m_path);
    }

    static std::optional<std::string> tryClaim(const std::string& path)
    {
        std::lock_guard lock(downloaderTargetsMutex);
        // Test and insertion are one step under the lock, so of two downloads racing for a path
        // exactly one gets it.
        if (!downloaderTargets.insert(path).second)
            return std::nullopt;
        return path;
    }

private:
    std::string m_path;
};

} // namespace

// Returns true once the object is in place. A BreakExecution is reported, kept in `error` and
// gives false; other exceptions pass to the caller.
bool Downloader::Impl::download()
{
    const Path cloudPath = current->getTrunkPath();
    signalFileDownload(true, cloudPath);
    // Declared before the claim and so destroyed after it: the target is free again by the time
    // the end is signalled.
    const DownloaderScopeExit ended([this, &cloudPath] {
        signalFileDownload(false, cloudPath);
        if (job)
            job->resetActiveObject(current->getLocalPath(), cloudPath);
    });
    {
        // What stands at the target now is the baseline that checkObjectChanges compares with
        // later.
        const util::FsIdentityScope asOwner(fileIdentity);
        existingTargetSize = util::fileSize(current->getLocalPath());
        existingTargetModified = util::existsRegularFile(current->getLocalPath())
                                     ? std::optional(util::lastWriteTime(current->getLocalPath()))
                                     : std::nullopt;
    }

    std::optional<DownloaderTargetClaim> claim;
    // With the original kept, the file goes to a free name chosen later, so the path known now is
    // not the one to claim.
    if (!keepOriginal()) {
        const auto claimed = DownloaderTargetClaim::tryClaim(current->getLocalPath().string());
        if (!claimed) {
            // Reported once as a job error and kept as this download's outcome, so the caller
            // does not read a refused download as a finished one.
            error = std::make_exception_ptr(
                jobError("Second entrance to download same target file", logs::ERROR, QV_SOURCE_LOCATION));
            return false;
        }
        claim.emplace(*claimed);
    }

    try {
        checkLocalPathSafe(*current);
        fileEvent(QFSObject::downloading, "");
        if (current->isFile())
            log(logs::INFO,
                fmt::format("Starting download file {} -> {} ({}) ...", cloudPath.string(),
                            current->getLocalPath().string(), util::humanReadableSize(double(current->getSize()))),
                QV_SOURCE_LOCATION);
        // Has to run before downloadFile reserves the bytes, or this object's size would be
        // counted twice.
        checkSpace();
        if (current->isFile())
            downloadFile();
        else
            downloadFolder();
        return true;
    } catch (const http::BreakExecution& e) {
        fileEvent(QFSObject::downloadingError, e.what());
        downloaderBatchLine(e.what());
        error = std::current_exception();
        return false;
    }
}

void Downloader::Impl::checkSpace()
{
    // The size is the service's word: a sum past 64 bits would let any size through.
    const std::uint64_t size = current->getSize();
    const std::uint64_t reserved = downloaderReservedBytes.load();
    // With 300 bytes to fetch and 200 reserved by others the need is 500, and a folder with
    // exactly 500 free is refused.
    const std::uint64_t need = size > UINT64_MAX - reserved ? UINT64_MAX : size + reserved;
    // The bytes pass through the temporary folder first, so room there is needed as well as at the
    // target.
    if (need >= util::space(svc<SettingsManager>()->getTmpDir(true)).available)
        QV_THROW(jobError("Insufficient space left on tmp", logs::INFO, QV_SOURCE_LOCATION));
    const Path parent = current->getLocalPath().parent_path();
    bool parentExists = false;
    {
        const util::FsIdentityScope asOwner(fileIdentity);
        // Asks about the parent because the target itself may not exist yet.
        if (need < util::space(parent).available)
            return;
        parentExists = util::existsDirectory(parent);
    }
    // Only chooses the message: the room did not suffice in either case, but a missing folder is
    // worth naming as such.
    if (parentExists)
        QV_THROW(jobError(fmt::format("Insufficient space left on target path. Need {}",
                                      util::humanReadableSize(double(current->getSize()))),
                          logs::INFO, QV_SOURCE_LOCATION));
    QV_THROW(jobError(fmt::format("Target path {} not found", parent.string()), logs::INFO, QV_SOURCE_LOCATION));
}

// Opens the folder that will hold the object, walking down from placeRoot, and returns its
// descriptor. Callers create and rename relative to that descriptor, so a path component replaced
// afterwards cannot redirect the write. Needs placeRoot, placeFolder and placeName to be set.
util::FileDescriptor Downloader::Impl::openPlaceFolder()
{
    downloaderPlacing(current->getLocalPath());
    // The target folder was given resolved: a link in its place now is refused too. A download
    // without one writes where its caller said, as that path leads.
    const int rootFlags = O_PATH | O_DIRECTORY | O_CLOEXEC | (placeRoot == targetFolder ? O_NOFOLLOW : 0);
    const util::FileDescriptor root(::open(placeRoot.c_str(), rootFlags));
    auto folder = root ? util::openFolderBeneath(root.get(), placeFolder, O_PATH) : util::FileDescriptor(-1);
    if (folder)
        return folder;
    // Here errno still tells why an open failed. ELOOP stands for a link on the way and gets a
    // type of its own, which the callers report after leaving the owner's identity.
    if (errno == ELOOP)
        QV_THROW(DownloaderRefused(current->getLocalPath().string()));
    QV_THROW(downloaderSystemError(current->getLocalPath().parent_path()));
}

// Sets mode, owner and time through the descriptor, so the name cannot be exchanged in between. A
// failure is only traced: the content matters more than its attributes.
void Downloader::Impl::finishPlaced(int fd, int folder, mode_t mode) const
{
    const Path& local = current->getLocalPath();
    // fchmod ignores the process mask, so it is applied by hand: 0644 stays 0644 under 022 and
    // becomes 0600 under 077.
    if (::fchmod(fd, mode & ~downloaderUmask()) != 0)
        QV_TRACE("Mode of {} not changed: {}", local.string(), std::strerror(errno));
    // Restored files and folders belong to whoever owns the folder they are restored into, never
    // to root merely because the daemon runs as root.
    struct stat parent {};
    // Skipped in batch mode, where the file keeps the owner it was created with.
    if (!svc<SettingsManager>()->getBool(KEY_BATCH_MODE, false) && ::fstat(folder, &parent) == 0 &&
        ::fchown(fd, parent.st_uid, parent.st_gid) != 0)
        QV_TRACE("Owner of {} not changed: {}", local.string(), std::strerror(errno));
    // The first entry leaves the access time alone, the second sets the modification time to the
    // cloud's, in whole seconds.
    const timespec times[2] = {{0, UTIME_OMIT},
                               {util::toClientUTC(util::toTimeT(current->getLastModified())), 0}};
    if (::futimens(fd, times) != 0)
        QV_TRACE("Time of {} not set: {}", local.string(), std::strerror(errno));
}

void Downloader::Impl::checkPlace() const
{
    // Without a check set there is nothing to object to, and the placing goes on.
    if (placeCheck && !placeCheck())
        QV_THROW(std::runtime_error(
            fmt::format("{}: changed here while its download ran, kept", current->getLocalPath().string())));
}

// Moves the cache file to its final name and returns the size placed. An empty `from` with no
// descriptor makes an empty file by the same route as a copy.
std::uint64_t Downloader::Impl::placeFile(const Path& from, util::FileDescriptor in)
{
    // The daemon's own cache file was opened with the daemon's rights, the rest is with the owner's.
    if (!from.empty() && !in)
        QV_THROW(std::runtime_error(fmt::format("{}: not open", from.string())));
    struct stat status {};
    {
        const util::FsIdentityScope asOwner(fileIdentity);
        const auto folder = openPlaceFolder();
        // A rename serves when the daemon writes as itself on the same file system; otherwise
        // the file is copied beside its name (as the owner, who cannot reach the daemon's
        // private folder) and renamed over it.
        if (in && !fileIdentity) {
            // Done before the rename, so the file appears under its name with its attributes
            // complete.
            finishPlaced(in.get(), folder.get(), 0644);
            // Closed before it takes its name: a watcher of the folder sees no write end after
            // the file appeared, and a failed close still stops the placing.
            const bool stated = ::fstat(in.get(), &status) == 0;
            if (!in.close())
                QV_THROW(downloaderSystemError(from));
            checkPlace();
            // Replaces an existing file in one step, and the cache file is gone with it, which is
            // why this path returns without the removal at the end.
            if (::renameat(AT_FDCWD, from.c_str(), folder.get(), placeName.c_str()) == 0)
                return stated ? std::uint64_t(status.st_size) : 0;
            // Only a target on another file system is worth a second way; other errors would hit
            // the copy as well.
            if (errno != EXDEV)
                QV_THROW(downloaderSystemError(current->getLocalPath()));
            // Another file system: copied below, from the cache file opened again to read.
            in = util::FileDescriptor(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (!in)
                QV_THROW(downloaderSystemError(from));
        }
        // For "report.txt" in process 4242 this is ".report.txt.4242.qvpart". It lies in the
        // target's own folder, so the final rename stays within one file system.
        const std::string partial = fmt::format(".{}.{}.qvpart", placeName, ::getpid());
        try {
            util::FileDescriptor out(
                ::openat(folder.get(), partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!out)
                QV_THROW(std::runtime_error(fmt::format("{}: {}", partial, std::strerror(errno))));
            // The decode pass may have left the cache file's descriptor at its end.
            if (in && ::lseek(in.get(), 0, SEEK_SET) != 0)
                QV_THROW(downloaderSystemError(from));
            if (in)
                downloaderCopy(in.get(), out.get(), current->getLocalPath().string());
            // After the copying, because a later write would move the modification time again.
            finishPlaced(out.get(), folder.get(), 0644);
            checkPlace();
            // The size is read while the file is open, and the name is given only after a close
            // without error, so a failed write does not replace the old file.
            if (::fstat(out.get(), &status) != 0 || !out.close() ||
                ::renameat(folder.get(), partial.c_str(), folder.get(), placeName.c_str()) != 0)
                QV_THROW(downloaderSystemError(current->getLocalPath()));
        } catch (...) {
            ::unlinkat(folder.get(), partial.c_str(), 0);
            // Passed on after the partial file is removed; the callers turn it into a job error.
            throw;
        }
    }
    // Outside the block above, thus with the daemon's own rights again, which the private cache
    // folder needs.
    if (!from.empty())
        util::remove(from);
    return std::uint64_t(status.st_size);
}

// Reserves the size, gets the bytes into the cache, repeats the checks and places the file. The
// job's counters move only after the placing succeeded.
void Downloader::Impl::downloadFile()
{
    const std::uint64_t size = current->getSize();
    downloaderReservedBytes += size;
    // Gives the bytes back however the function is left; otherwise a failed download would shrink
    // the room for later ones.
    const DownloaderScopeExit unreserve([size] { downloaderReservedBytes -= size; });
    checkObjectChanges();
    std::uint64_t placedSize = 0;
    // Nothing is fetched in this branch. Under emulation an object of any size ends up as an empty
    // file.
    if (size == 0 || confEmulateDownloadFiles.getBool()) {
        // Order matters: this may pick another local path, and the check that follows must see
        // that one.
        applyKeepOriginal();
        checkLocalPathSafe(*current);
        try {
            placedSize = placeFile({}, util::FileDescriptor(-1));
        } catch (const DownloaderRefused& e) {
            // DownloaderRefused is itself a std::exception, so it has to be caught first. By now
            // the identity scope in placeFile has ended.
            QV_THROW(refusedOutside(e.what()));
        } catch (const std::exception& e) {
            QV_TRACE("{}", e.what());
            QV_THROW(jobError("File write error", logs::INFO, QV_SOURCE_LOCATION));
        }
    } else {
        // Set up before the fetch, so a cache file is dropped after a failure at any later step
        // too.
        const DownloaderScopeExit dropSecond([this] {
            if (!secondCache.empty())
                util::remove(secondCache);
            secondCache.clear();
            secondCacheFile = util::FileDescriptor(-1);
        });
        if (info.url.empty())
            fillInfoResult();
        getObjectPayload();
        // Has to precede applyKeepOriginal: the remembered size and time belong to the path as it
        // is now, not to a new numbered name.
        checkObjectChanges();
        applyKeepOriginal();
        // Again just before the write: a link may have been planted while the bytes came.
        checkLocalPathSafe(*current);
        try {
            placedSize = placeFile(secondCache, std::move(secondCacheFile));
        } catch (const DownloaderRefused& e) {
            QV_THROW(refusedOutside(e.what()));
        } catch (const std::exception& e) {
            QV_THROW(jobError(fmt::format("File copy error: {}", e.what()), logs::INFO, QV_SOURCE_LOCATION));
        }
    }
    if (job) {
        // The same object is added to what is done and taken from what remains, which keeps the
        // two in step.
        job->growTransferred(*current, false);
        job->growRemaining(*current, true);
    }
    // The span runs from the last report with nothing done to the last report of all, so the time
    // spent on placing does not lower the speed.
    const std::string speed = downloaderSpeedText(lastProgressCall - transferStart, doneAtLastProgress);
    const std::string line = fmt::format("Downloaded file {} -> {} ({}B{})", current->getTrunkPath().string(),
                                         current->getLocalPath().string(), placedSize, speed);
    log(logs::INFO, line, QV_SOURCE_LOCATION);
    downloaderBatchLine(line);
    // Gives the size the cloud names, while the log line above gives the bytes really placed; they
    // differ under emulation.
    fileEvent(QFSObject::downloaded, fmt::format("{}B {}", size, speed));
}

void Downloader::Impl::downloadFolder()
{
    applyKeepOriginal();
    checkLocalPathSafe(*current);
    const Path& local = current->getLocalPath();
    try {
        const util::FsIdentityScope asOwner(fileIdentity);
        const auto parent = openPlaceFolder();
        // A name already taken is no error yet: an existing folder is used as it is, and the open
        // below finds out whether it is one.
        if (::mkdirat(parent.get(), placeName.c_str(), 0755) != 0 && errno != EEXIST)
            QV_THROW(std::runtime_error(std::strerror(errno)));
        // Opened relative to the parent's descriptor, so the attributes go to this entry even if
        // the path above it changes.
        const auto made = util::openFolderBeneath(parent.get(), placeName, O_RDONLY);
        if (!made && errno == ELOOP)
            QV_THROW(DownloaderRefused(local.string()));
        if (!made)
            QV_THROW(std::runtime_error(std::strerror(errno)));
        // Applies to a folder that existed before as well, whose mode, owner and time are set
        // anew.
        finishPlaced(made.get(), parent.get(), 0755);
    } catch (const DownloaderRefused& e) {
        // Reported here because the owner's identity ended with the try block.
        QV_THROW(refusedOutside(e.what()));
    } catch (const std::exception& e) {
        QV_THROW(jobError(fmt::format("Unable to create: {}", e.what()), logs::INFO, QV_SOURCE_LOCATION));
    }
    downloaderBatchLine(fmt::format("Created directory {}", local.string()));
    log(logs::TRACE, fmt::format("Created directory {} -> {} ...", current->getTrunkPath().string(), local.string()),
        QV_SOURCE_LOCATION);
}

} // namespace qv
