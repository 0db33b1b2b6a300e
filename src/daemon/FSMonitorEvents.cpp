// What the file-system monitor does with the watcher's reports: intake, the settling and
// re-checking of events, and their cloud side (moves, deletions, folders, uploads).
#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "core/AtomicCounterLock.h"
#include "core/DaemonSettings.h"
#include "core/Lifecycle.h"
#include "core/LocalCopy.h"
#include "core/Log.h"
#include "core/QFSDAO.h"
#include "core/QFSObjectSource.h"
#include "core/Signals.h"
#include "core/UploadRules.h"
#include "core/WatchDog.h"
#include "daemon/BackupService.h"
#include "daemon/BackupTask.h"
#include "daemon/FSMonitorImpl.h"
#include "daemon/JobFileIdentity.h"
#include "daemon/JobStatus.h"
#include "daemon/RealTimeReportSet.h"
#include "daemon/SyncPlacing.h"
#include "utils/Error.h"
#include "utils/FileStamp.h"
#include "utils/FileUtil.h"
#include "utils/FsIdentity.h"
#include "utils/PathUtil.h"

namespace qv {

namespace {

// Entries a changed directory's re-check walks before it hands the job to a full scan.
constexpr int EVENTS_WALK_LIMIT = 1000;
// Processing attempts of one event that failed with an error before it is given up.
constexpr std::uint32_t EVENTS_MAX_ATTEMPTS = 3;
constexpr auto EVENTS_UNREADABLE_DELAY = std::chrono::seconds(5);
constexpr auto EVENTS_REPORT_PERIOD = std::chrono::hours(24);
constexpr auto EVENTS_REPORT_MIN_GAP = std::chrono::hours(12);
// The longest a folder's sweep waits for its burst of changes to end.
constexpr auto EVENTS_SWEEP_DEFER_LIMIT = std::chrono::seconds(60);

bool eventsLogOn()
{
    return confFSLogEvents.getBool();
}

bool eventsUploadWanted(const boost::filesystem::path& path)
{
    return UploadRules(svc<db::QFSDAO>().shared()).shouldUploadFile(path);
}

std::optional<util::FileStamp> jobFileStamp(const boost::filesystem::path& file)
{
    const util::FsIdentityScope asUser(jobFileIdentity());
    return util::fileStamp(file);
}

// The file is the copy the mirror knows: nothing to send. A save that keeps an older time is not.
bool mirrorHolds(const boost::filesystem::path& file, const std::optional<util::FileStamp>& stamp)
{
    const auto known = svc<db::QFSDAO>()->getByLocalPath(file, SelectionTypes::FILE_ONLY, true);
    return known && isKnownCopy(stamp, *known);
}

bool eventsEmptyText(const std::string& text)
{
    return text.empty() || text.front() == '\0';
}

// A changed path as the jobs see it, read with their file identity.
struct EventLook {
    util::FileFacts facts;
    // For a file: the very file, to judge against the mirror.
    std::optional<util::FileStamp> stamp;
    bool link = false;
    // A file that may be opened for reading (only when asked: that opens it).
    bool readable = false;
    // For a folder: why its names may not be listed.
    boost::system::error_code listError;

    bool isFile() const { return facts.status.type() == boost::filesystem::regular_file; }
    bool isDir() const { return facts.status.type() == boost::filesystem::directory_file; }
};

EventLook eventLook(const boost::filesystem::path& path, bool openFile)
{
    const auto identity = jobFileIdentity();
    const util::FsIdentityScope asUser(identity);
    EventLook look{util::fileFacts(path)};
    look.link = boost::filesystem::is_symlink(boost::filesystem::symlink_status(path));
    if (look.isFile())
        look.stamp = util::fileStamp(path);
    if (openFile && look.isFile())
        look.readable = !!std::ifstream(path.string(), std::ios::binary);
    if (look.isDir())
        look.listError = folderListErrorHere(path);
    return look;
}

// A file as the jobs see it, and whether they may open it; unlike eventLook, a path they may not
// reach is no error here but a look of its own (status_error).
struct OpenLook {
    util::FileFacts facts;
    bool readable = false;
};

OpenLook openLook(const boost::filesystem::path& file)
{
    const util::FsIdentityScope asUser(jobFileIdentity());
    OpenLook look{util::fileFacts(file)};
    look.readable = look.facts.status.type() == boost::filesystem::regular_file &&
                    !!std::ifstream(file.string(), std::ios::binary);
    return look;
}

// What a walk of a changed folder met, read with the jobs' file identity: at most `limit` entries
// (then tooMany), and the folders below that may not be listed, which it did not enter.
struct FolderWalk {
    std::vector<std::pair<boost::filesystem::path, util::FileFacts>> entries;
    std::vector<std::pair<boost::filesystem::path, boost::system::error_code>> refused;
    bool tooMany = false;
    std::string error;
};

FolderWalk walkAsJobUser(const boost::filesystem::path& folder, int limit)
{
    const auto identity = jobFileIdentity();
    const util::FsIdentityScope asUser(identity);
    FolderWalk walk;
    try {
        boost::filesystem::recursive_directory_iterator at(folder), end;
        for (; at != end; ++at) {
            if (int(walk.entries.size()) >= limit) {
                walk.tooMany = true;
                break;
            }
            const auto entry = at->path();
            const auto facts = util::fileFacts(entry);
            const bool folder = facts.status.type() == boost::filesystem::directory_file &&
                                !boost::filesystem::is_symlink(boost::filesystem::symlink_status(entry));
            const auto error = folder ? folderListErrorHere(entry) : boost::system::error_code();
            if (isAccessRefusal(error))
                at.disable_recursion_pending();
            // A folder the system keeps to root is left out, as the scans leave it out.
            if (isAccessRefusal(error) && util::isSystemKeptFolder(entry))
                continue;
            walk.entries.emplace_back(entry, facts);
            if (isAccessRefusal(error))
                walk.refused.emplace_back(entry, error);
        }
    } catch (const boost::filesystem::filesystem_error& error) {
        if (isAccessRefusal(error.code()) && error.path1() == folder)
            walk.refused.emplace_back(folder, error.code());
        else
            walk.error = error.what();
    } catch (const std::exception& error) {
        walk.error = error.what();
    }
    return walk;
}

} // namespace

void FSMonitor::Impl::handleFileAction(WatchID id, const std::string& directory, const std::string& filename,
                                       FileAction action, std::string oldFilename)
{
    if (eventsEmptyText(directory)) {
        QV_WARNING("Got FS event {} with malformed directory. Skipped", fileActionName(action));
        return;
    }
    if (eventsEmptyText(filename)) {
        QV_WARNING("Got FS event {} with malformed filename. Skipped", fileActionName(action));
        return;
    }
    // Numbered here, on the watcher's thread, in the order the kernel told: the scheduler may take
    // the changes in another order.
    const auto sequence = events.nextSequence();
    svc<Scheduler>()->schedule(ShTask([this, id, filename, action, oldFilename, sequence] {
                                   intake(id, filename, action, oldFilename, sequence);
                               }).priority(Priority::HIGEST));
}

void FSMonitor::Impl::handleOverflow()
{
    svc<Scheduler>()->schedule(ShTask([this] {
        QV_WARNING("File system events were lost (the kernel's event queue overflowed): watched jobs are scanned again");
        std::set<BackupSet::Ptr> jobs;
        {
            std::lock_guard guard(lock);
            jobs = watchedJobs;
        }
        for (const auto& job : jobs)
            startScan(job);
    }).priority(Priority::HIGEST));
}

// An include path deleted and made again between two lost-path checks would otherwise go unseen:
// its new folder has no watch.
void FSMonitor::Impl::handleWatchLost(const std::string& directory)
{
    svc<Scheduler>()->schedule(ShTask([this, directory] {
        std::lock_guard guard(lock);
        for (const auto& job : watchedJobs)
            for (const auto& path : job->getIncludePaths())
                if (addTrailingSlash(path.string()) == directory)
                    onRemoveParent(path, path);
    }).priority(Priority::HIGEST));
}

void FSMonitor::Impl::intake(WatchID id, const std::string& filename, FileAction action,
                             const std::string& oldFilename, std::uint64_t sequence)
{
    // The change is the watched folder's, wherever it is now (a rename of it since moved the
    // watch along); a watch that ended meanwhile takes its folder's changes with it.
    const auto folder = watcher ? watcher->watchedFolder(id) : std::nullopt;
    if (!folder)
        return;
    // A change in a folder the jobs may not list (one made unreadable while watched; in service
    // mode one the desktop user may not read) is nobody's to see, not even its name, until the
    // folder may be listed again and is walked. So is one in a folder that its path no longer
    // leads to: moved out of the tree, or with a link standing at its name.
    const auto reached = watchedFolderListError(*folder);
    std::string directory = folder->directory;
    if (const auto link = linkTranslations.find(directory); link != linkTranslations.end())
        directory = link->second;
    Path oldPath;
    if (!oldFilename.empty())
        oldPath = oldFilename.front() == '/' ? Path(oldFilename) : Path(directory) / oldFilename;
    // Nor is the old name of a rename out of such a folder: the change counts as a new name.
    if (!oldPath.empty() && oldFilename.front() == '/') {
        const auto oldFolder = watcher->watchedFolder(oldPath.parent_path().string());
        if (!oldFolder || watchedFolderListError(*oldFolder))
            oldPath.clear();
    }
    if (reached) {
        if (isAccessRefusal(reached))
            noteRefused(Path(directory).parent_path()); // the text ends with "/"
        if (!oldPath.empty() && oldFilename.front() == '/')
            intakeOldPlace(oldPath, sequence);
        return;
    }
    const Path path = Path(directory) / filename;
    if (eventsLogOn())
        QV_TRACE("Got FS event {} path {}{}", fileActionName(action), path.string(),
                 oldPath.empty() ? std::string() : fmt::format(" oldName {}", oldPath.string()));
    const auto look = eventLook(path, false);
    const auto& status = look.facts.status;
    const bool isFile = look.isFile();
    const bool isDir = look.isDir();
    // A folder link made inside a watched folder is not followed: the scans never follow one.
    if (isDir)
        addWatchRecursive(path, false, true);
    if (const auto reason = UploadRules::shouldIgnoreFile(path, status)) {
        QV_INFO("Backup job skipped path {} because {}", path.string(), reason.message());
        return;
    }
    const auto size = isFile ? look.facts.size : 0;
    const auto time = util::now();
    // What lies behind a folder link is left out, as the scans leave it out.
    if (isDir && look.link)
        return;
    auto job = findBackupSetForFile(path, isFile);
    if (!job)
        return;
    const bool upload = isFile && eventsUploadWanted(path);
    if (upload) {
        try {
            job->setStatus(JobStatus::Running);
            const auto sourceJob = makeObjectSourceJob(job);
            QFSObject object;
            object.setLocalPath(path);
            object.setTrunkPath(svc<QFSObjectSource>()->getTrunkPathByLocalPath(path, sourceJob));
            object.setSize(size);
            object.setState(job->isSync() ? QFSObject::SYNC : QFSObject::COMPLETE);
            object.setType(QFSObject::FILE);
            object.setLastModified(time);
            signalQfsObjectChanged(JobSetPtr(job.get()), object, QFSObjectEvent::uploadQueue, "");
        } catch (const std::exception& error) {
            QV_TRACE("Write FS event error {}", error.what());
        }
        busyJobs.insert(job);
    }
    FSEvent event{path, action, time, size, job, oldPath};
    event.sequence = sequence;
    // A renamed file goes up only when its cloud object cannot be moved; one the sync restorer is
    // placing came down.
    if (upload && oldPath.empty() && !(job->isSync() && sync::isBeingPlaced(path)))
        event.waiting = std::make_shared<WaitingUpload>(job, size);
    events.store(event, true);
}

void FSMonitor::Impl::intakeOldPlace(const Path& oldPath, std::uint64_t sequence)
{
    const auto job = findBackupSetForFile(oldPath, false);
    if (!job)
        return;
    FSEvent gone{oldPath, FileAction::Delete, util::now(), 0, job, {}};
    gone.sequence = sequence;
    events.store(gone, true);
}

void FSMonitor::Impl::run()
{
    try {
        runOne();
        sweepDeferred();
    } catch (...) {
        QV_ERROR("File system event processing failed: {}", currentExceptionWhat());
    }
    ShTask::Timeout delay;
    try {
        if (!events.existNext() || backupJobsPaused()) {
            delay = std::chrono::seconds(confFSRescanInterval.getInt());
            // The last changes may have sent nothing, so no upload's end comes to finish the job.
            finishIdleJobs();
        }
    } catch (...) {
        delay = std::chrono::seconds(confFSRescanInterval.getInt());
    }
    svc<Scheduler>()->schedule(ShTask([this] { run(); }).priority(Priority::NORMAL).timeout(delay));
}

void FSMonitor::Impl::runOne()
{
    if (backupJobsPaused())
        return;
    // Counted before the event leaves the store: no moment between the two reads as idle.
    const AtomicCounterLock handled(handling);
    auto taken = events.next(true);
    if (!taken)
        return;
    FSEvent event = std::move(*taken);
    if (eventsLogOn())
        QV_TRACE("Processing {}", event.text());
    try {
        boost::filesystem::file_status status;
        if (examine(event, status))
            processEvent(event, event.job, status);
    } catch (const thread_interrupted&) {
        throw;
    } catch (...) {
        // One failing event never stops the monitor: it is tried again after it settles anew,
        // and after a few failures its folder is scanned again later, so the change is not lost.
        if (++event.attempts >= EVENTS_MAX_ATTEMPTS) {
            QV_ERROR("Giving up {} for now: {}", event.text(), currentExceptionWhat());
            rescanLater(event);
            return;
        }
        QV_WARNING("Processing {} failed, retrying: {}", event.text(), currentExceptionWhat());
        event.time = util::now();
        events.store(event, false);
    }
}

void FSMonitor::Impl::rescanLater(const FSEvent& event)
{
    const bool isDir = util::existsDirectory(event.path);
    const Path folder = isDir ? event.path : event.path.parent_path();
    if (!util::existsDirectory(folder) || !event.job->fileSatisfiesIncludePathRule(folder))
        return;
    const auto delay = backupRetryDelay(event.rounds + 1, false);
    FSEvent scan{folder, FileAction::Modified, util::now() + delay, 0, event.job, {}};
    scan.rounds = event.rounds + 1;
    QV_WARNING("Folder {} is scanned again in {} s", folder.string(), delay.count());
    events.store(scan, true);
}

void FSMonitor::Impl::retryUpload(const Path& path, const BackupSet::Ptr& job, std::uint32_t rounds)
{
    svc<Scheduler>()->schedule(ShTask([this, path, job, rounds] {
        if (job->isDestroyed())
            return;
        const auto look = openLook(path);
        const auto type = look.facts.status.type();
        // Out of the job's sight, not gone (its folder or one above closed to it): the upload said
        // so as the job's error, and the folder is walked once it opens, as for a scan. Its own
        // times need not change meanwhile, so nothing else would send the file then.
        if (type == boost::filesystem::status_error) {
            QV_INFO("Upload of {} could not look at the file: its folder is walked once it opens", path.string());
            noteRefused(path.parent_path());
            return;
        }
        // Gone meanwhile: its going has an event of its own.
        if (type != boost::filesystem::regular_file)
            return;
        const auto delay = backupRetryDelay(rounds + 1, false);
        FSEvent again{path, FileAction::Modified, util::now() + delay, look.facts.size, job, {}};
        again.rounds = rounds + 1;
        again.waiting = std::make_shared<WaitingUpload>(job, again.size);
        QV_WARNING("Upload of {} failed; tried again in {} s", path.string(), delay.count());
        events.store(again, false);
    }).priority(Priority::HIGEST));
}

void FSMonitor::Impl::sendOpenedFiles()
{
    for (auto at = unreadableFiles.begin(); at != unreadableFiles.end();) {
        const auto& [file, job] = *at;
        bool watched = !job->isDestroyed() && job->isRunning();
        {
            std::lock_guard guard(lock);
            watched = watched && watchedJobs.count(job) != 0;
        }
        if (!watched) {
            at = unreadableFiles.erase(at);
            continue;
        }
        const auto look = openLook(file);
        const auto type = look.facts.status.type();
        if (type == boost::filesystem::status_error || (type == boost::filesystem::regular_file && !look.readable)) {
            ++at;
            continue;
        }
        // No rights' change may come for it (the polling watcher compares sizes and times only), so
        // it is sent now; one whose change waits already goes up with it.
        if (type == boost::filesystem::regular_file && !events.find(file)) {
            FSEvent opened{file, FileAction::Modified, util::now(), look.facts.size, job, {}};
            opened.waiting = std::make_shared<WaitingUpload>(job, opened.size);
            busyJobs.insert(job);
            events.store(opened, false);
        }
        at = unreadableFiles.erase(at);
    }
}

bool FSMonitor::Impl::examine(FSEvent& event, boost::filesystem::file_status& status)
{
    const auto& path = event.path;
    // The sync restorer is placing the cloud's copy there: looked at again once the mirror knows it.
    if (event.job->isSync() && sync::isBeingPlaced(path)) {
        if (eventsLogOn())
            QV_TRACE("Being placed by the sync restorer, held {}", event.text());
        event.time = util::now();
        events.store(event, false);
        return false;
    }
    const auto look = eventLook(path, true);
    const bool isFile = look.isFile();
    const bool isDir = look.isDir();
    // A folder the job may no longer list (made unreadable while watched) is the job's error, as
    // the scan reports it; what is in it stays unread.
    if (isDir && event.action != FileAction::Delete && isAccessRefusal(look.listError)) {
        if (util::isSystemKeptFolder(path))
            return false;
        reportUnreadableFolder(event.job, path, look.listError);
        noteRefused(path);
        return false;
    }
    // A path gone since its change (in a folder moved out of the tree, renamed again or deleted)
    // makes nothing in the cloud, least of all its folder again: its going has an event of its
    // own. A rename to it is its old name's deletion.
    if (event.action != FileAction::Delete && !look.link &&
        look.facts.status.type() == boost::filesystem::file_not_found) {
        if (event.oldName.empty())
            return false;
        event.path = event.oldName;
        event.oldName.clear();
        event.action = FileAction::Delete;
    }
    // A scan after a give-up walks the folder whatever the mirror says of it. So does a folder that
    // just appeared: files written into it before its watch was set have no events of their own,
    // and the upload of a later one may already have put the folder into the mirror. And so does
    // one that may be listed again after a refusal, whichever of its events comes first (the
    // change of its rights may take the place of its walk): its own time says nothing of what
    // changed in it meanwhile.
    const bool reopened = reopenedFolders.erase(path) > 0;
    const bool walkAnyway = event.rounds > 0 || event.action == FileAction::Add || reopened;
    const auto written = look.facts.lastWrite;
    if (event.action != FileAction::Delete && isFile && mirrorHolds(path, look.stamp))
        return false;
    // A move is a change whatever the mirror holds at its new place: a folder made in the moved one
    // may have gone up first and made that place as a new folder.
    if (event.action != FileAction::Delete && isDir && !walkAnyway && event.oldName.empty()) {
        const auto cached = svc<db::QFSDAO>()->getByLocalPath(path, SelectionTypes::DIR_ONLY, true);
        if (cached && cached->getLastModified() >= written)
            return false;
    }
    if (isFile && !look.readable) {
        if (eventsLogOn())
            QV_TRACE("Unable to open file {}", event.text());
        event.time = util::now() + EVENTS_UNREADABLE_DELAY;
        events.store(event, false);
        return false;
    }
    if (event.action == FileAction::Delete) {
        if (watcher)
            watcher->removeWatch(addTrailingSlash(path.string()), true);
        return true;
    }
    status = look.facts.status;
    if (!isFile && !isDir)
        return true;
    // A time ahead of the clock (another machine's, an archive's) says nothing of when the file was
    // last written: waiting for it would hold the change until then. Its size still tells.
    if (event.time < written && written <= util::now()) {
        if (eventsLogOn())
            QV_TRACE("File modify time changed after {}", event.text());
        if (isFile)
            event.size = look.facts.size;
        event.time = written;
        events.store(event, false);
        return false;
    }
    if (isFile && look.facts.size != event.size) {
        if (eventsLogOn())
            QV_TRACE("File size changed after {}", event.text());
        event.size = look.facts.size;
        event.time = std::min(written, util::now());
        events.store(event, false);
        return false;
    }
    if (isDir && event.oldName.empty())
        return walkDirectory(event);
    return true;
}

// A folder's move waiting to be handled is kept when a walk of its new parent finds it, and nothing
// in it is taken for new: the move takes the cloud's folder along, with its files' versions, where a
// new folder would copy them. The move's own walk finds what is new in it.
bool FSMonitor::Impl::waitsAsMove(const Path& walked, const Path& entry) const
{
    for (auto folder = entry; !folder.empty() && folder != walked; folder = folder.parent_path())
        if (const auto waiting = events.find(folder); waiting && !waiting->oldName.empty())
            return true;
    return false;
}

bool FSMonitor::Impl::walkDirectory(FSEvent& event)
{
    const auto& job = event.job;
    const auto walk = walkAsJobUser(event.path, EVENTS_WALK_LIMIT);
    if (eventsLogOn())
        QV_TRACE("Walked {}: {} entries", event.path.string(), walk.entries.size());
    if (walk.tooMany)
        startScan(job);
    if (!walk.error.empty())
        QV_WARNING("Directory {} traversal workaround error: {}", event.path.string(), walk.error);
    for (const auto& [folder, error] : walk.refused) {
        if (folder != event.path && !BackupService::fileSatisfiesRule(job, folder, false))
            continue;
        reportUnreadableFolder(job, folder, error);
        noteRefused(folder);
    }
    std::map<Path, std::uint64_t> counts;
    for (const auto& [entry, facts] : walk.entries) {
        const bool isFile = facts.status.type() == boost::filesystem::regular_file;
        if (!BackupService::fileSatisfiesRule(job, entry, isFile) || UploadRules::shouldIgnoreFile(entry, facts.status))
            continue;
        ++counts[entry.parent_path()];
        if (waitsAsMove(event.path, entry))
            continue;
        // A folder found empty has no child to name it: its own count makes it an event, so that a
        // folder made just before its parent moved reaches the cloud.
        if (facts.status.type() == boost::filesystem::directory_file)
            counts.try_emplace(entry, 0);
        if (isFile && eventsUploadWanted(entry) && !events.find(entry)) {
            FSEvent found{entry, event.action, facts.lastWrite, facts.size, job, {}};
            found.rounds = event.rounds;
            if (!mirrorHolds(entry, jobFileStamp(entry)))
                found.waiting = std::make_shared<WaitingUpload>(job, facts.size);
            events.store(found, false);
        }
    }
    try {
        for (const auto& [directory, count] : counts)
            if ((directory != event.path || count != event.size) && !waitsAsMove(event.path, directory))
                events.store({directory, event.action, util::lastWriteTime(directory), count, job, {}}, true);
        const auto own = counts.count(event.path) ? counts[event.path] : 0;
        if (own != event.size) {
            event.size = own;
            if (eventsLogOn())
                QV_TRACE("Directory content changed after {}", event.text());
            events.store(event, false);
            return false;
        }
    } catch (const std::exception& error) {
        QV_ERROR("Directory {} traversal error: {}", event.path.string(), error.what());
    }
    if (const auto folder = svc<db::QFSDAO>()->getByLocalPath(event.path, SelectionTypes::DIR_ONLY, false))
        sweepDeleted(job, *folder);
    return true;
}

void FSMonitor::Impl::processEvent(const FSEvent& event, const BackupSet::Ptr& job,
                                   const boost::filesystem::file_status& status)
{
    svc<WatchDog>()->updateThread("void qv::FSMonitor::Impl::processEvent()");
    auto& source = *svc<QFSObjectSource>();
    const auto sourceJob = makeObjectSourceJob(job);
    const auto parentPath = event.path.parent_path();
    const auto parent = event.action == FileAction::Delete
                            ? svc<db::QFSDAO>()->getByLocalPath(parentPath, SelectionTypes::DIR_ONLY, false)
                            : source.createDirectoryAndParents(parentPath, false, sourceJob);
    // Its folder went before it (that folder's own delete covers it) or never reached the cloud.
    if (!parent && event.action == FileAction::Delete) {
        QV_INFO("Deleted {}: its folder is not in the mirror, nothing to send", event.path.string());
        return;
    }
    // The cloud folder could not be made: the change is tried again, never dropped here.
    if (!parent)
        QV_THROW(std::runtime_error(fmt::format("Cloud folder for {} not available", event.path.string())));
    if (!event.oldName.empty()) {
        try {
            if (source.move(event.oldName, event.path, *parent))
                QV_INFO("Object moved {} -> {}", event.oldName.string(), event.path.string());
            // A moved folder (the user's move, or the echo of the sync restorer's) may hold files
            // written before the move whose own events name the old path and never go up: its new
            // place is walked, and what the mirror knows unchanged there is no change.
            if (status.type() == boost::filesystem::directory_file)
                events.store({event.path, FileAction::Add, util::now(), 0, job, {}}, true);
            // An edit made just before the rename has its event under the old name, gone by now:
            // the rename's event carries it up.
            if (status.type() != boost::filesystem::regular_file)
                return;
            // The rename gave the file another change time: it is still the copy the mirror knows.
            const auto stamp = jobFileStamp(event.path);
            if (const auto moved = svc<db::QFSDAO>()->getByLocalPath(event.path, SelectionTypes::FILE_ONLY, true))
                followKnownCopy(*moved, stamp);
            if (eventsUploadWanted(event.path) && !mirrorHolds(event.path, stamp))
                queueUpload(event, job, *parent);
            return;
        } catch (const MoveRefused& refused) {
            // The item is known at its new place; the reconciliation takes it where the cloud
            // holds it. Nothing of it goes up as new, nor is its object archived.
            QV_INFO("Moved {} -> {}: the service refused it ({})", event.oldName.string(), event.path.string(),
                    refused.what());
            return;
        } catch (const MoveSourceUnknown&) {
            QV_INFO("Moved {} -> {} before it reached the cloud: it goes up as new", event.oldName.string(),
                    event.path.string());
        } catch (const MoveTargetTaken& taken) {
            QV_INFO("Moved {} -> {} onto a name the cloud holds ({}): it goes up there", event.oldName.string(),
                    event.path.string(), taken.what());
        } catch (...) {
            QV_ERROR("Object movement error {} -> {} : {}", event.oldName.string(), event.path.string(),
                     currentExceptionWhat());
        }
        // What stands at the new path goes up below as an object of its own: the object left at the
        // old path must not stay beside it.
        if (const auto oldParent =
                svc<db::QFSDAO>()->getByLocalPath(event.oldName.parent_path(), SelectionTypes::DIR_ONLY, false))
            sweepDeleted(job, *oldParent);
    }
    sweepPlace(job, event.path);
    sweepAfterBurst(job, *parent);
    if (event.action == FileAction::Delete)
        return;
    if (status.type() == boost::filesystem::directory_file) {
        source.createDirectoryAndParents(event.path, false, sourceJob);
        // A folder whose move could not be sent goes up as new with all it holds, not as an
        // empty folder.
        if (!event.oldName.empty())
            events.store({event.path, FileAction::Add, util::now(), 0, job, {}}, true);
        return;
    }
    if (status.type() == boost::filesystem::regular_file && eventsUploadWanted(event.path))
        queueUpload(event, job, *parent);
}

void FSMonitor::Impl::sweepDeleted(const BackupSet::Ptr& job, const QFSObject& folder)
{
    // The place was left by a move that still waits: the mirror's folder there is the one that
    // moves, and what stands at the place now is another folder.
    if (events.leftByMove(folder.getLocalPath())) {
        if (eventsLogOn())
            QV_TRACE("Folder {} is left by a waiting move: not swept", folder.getLocalPath().string());
        return;
    }
    std::size_t looked = 0;
    svc<QFSObjectSource>()->handleDeletedChildren(makeObjectSourceJob(job), folder, [&](const QFSObject& child) {
        ++looked;
        return events.movesAway(child.getLocalPath());
    });
    if (eventsLogOn())
        QV_TRACE("Swept {}: {} known items", folder.getLocalPath().string(), looked);
}

void FSMonitor::Impl::sweepPlace(const BackupSet::Ptr& job, const Path& path)
{
    if (events.leftByMove(path))
        return;
    auto& mirror = *svc<db::QFSDAO>();
    const auto sourceJob = makeObjectSourceJob(job);
    // A file may stand where the mirror knows a folder, or the other way round: both are looked at.
    for (const auto kind : {SelectionTypes::FILE_ONLY, SelectionTypes::DIR_ONLY})
        if (auto known = mirror.getByLocalPath(path, kind, true))
            svc<QFSObjectSource>()->handleDeletedChild(sourceJob, *known);
}

void FSMonitor::Impl::sweepAfterBurst(const BackupSet::Ptr& job, const QFSObject& folder)
{
    const auto& path = folder.getLocalPath();
    const auto now = util::now();
    const auto deferred = deferredSweeps.try_emplace(path, DeferredSweep{job, now}).first;
    if (burstGoesOn(path, deferred->second, now))
        return;
    deferredSweeps.erase(deferred);
    sweepDeleted(job, folder);
}

bool FSMonitor::Impl::burstGoesOn(const Path& folder, const DeferredSweep& sweep, TimePoint now) const
{
    return now - sweep.since < EVENTS_SWEEP_DEFER_LIMIT && events.waitsIn(folder, sweep.job, now);
}

void FSMonitor::Impl::sweepDeferred()
{
    if (deferredSweeps.empty() || backupJobsPaused())
        return;
    const auto now = util::now();
    for (auto at = deferredSweeps.begin(); at != deferredSweeps.end();) {
        const auto [folder, sweep] = *at;
        if (sweep.job->isDestroyed()) {
            at = deferredSweeps.erase(at);
            continue;
        }
        if (burstGoesOn(folder, sweep, now) || sweep.job->isInScan() || !sweep.job->getAllowed()) {
            ++at;
            continue;
        }
        at = deferredSweeps.erase(at);
        try {
            if (const auto known = svc<db::QFSDAO>()->getByLocalPath(folder, SelectionTypes::DIR_ONLY, false))
                sweepDeleted(sweep.job, *known);
        } catch (const thread_interrupted&) {
            throw;
        } catch (...) {
            QV_WARNING("Folder {} could not be swept: {}", folder.string(), currentExceptionWhat());
            rescanLater({folder, FileAction::Modified, now, 0, sweep.job, {}});
        }
    }
}

void FSMonitor::Impl::queueUpload(const FSEvent& event, const BackupSet::Ptr& job, const QFSObject& parent)
{
    const auto starter = uploadStarter();
    if (!starter) {
        QV_WARNING("No uploader for {}", event.path.string());
        return;
    }
    if (eventsLogOn())
        QV_TRACE("Added to upload queue {}", event.path.string());
    // Taken from the waiting files before the remaining ones count it, and a report reads the
    // remaining files before the waiting ones: no report counts the file twice.
    if (event.waiting)
        event.waiting->handOver();
    job->growRemaining(event.size, false);
    const auto sourceJob = makeObjectSourceJob(job);
    QFSObject file;
    file.setLocalPath(event.path);
    file.setTrunkPath(svc<QFSObjectSource>()->getTrunkPathByLocalPath(event.path, sourceJob));
    file.setSize(event.size);
    auto done = uploadSemaphore->wrap(std::function<void(bool)>(
        [this, sourceJob, job, path = event.path, rounds = event.rounds](bool failed) {
            if (failed) {
                retryUpload(path, job, rounds);
                return;
            }
            try {
                svc<QFSObjectSource>()->handleChildVersionsNumber(sourceJob, path);
            } catch (const std::exception& error) {
                QV_ERROR("Error while handling {} versions: {}", path.string(), error.what());
            }
        }));
    try {
        starter(UploadRequest{job, sourceJob, file, parent, done});
    } catch (...) {
        job->growRemaining(event.size, true);
        done(true);
        throw;
    }
}

void FSMonitor::Impl::onAllEventsProcessed()
{
    svc<Scheduler>()->schedule(ShTask([this] { finishIdleJobs(); }).priority(Priority::LOWEST));
}

void FSMonitor::Impl::finishIdleJobs()
{
    // The uploads may run dry while later changes of the job are still taken in or settling: its
    // counts are reset only once none waits and none goes up, never under a file on its way.
    if (busyJobs.empty() || !uploadSemaphore->idle())
        return;
    bool finished = false;
    for (auto at = busyJobs.begin(); at != busyJobs.end();) {
        const auto& job = *at;
        if (job->isInScan() || events.holdsJob(job)) {
            ++at;
            continue;
        }
        // The sync restorer may be sending one of the job's files meanwhile.
        resetCountersWhenIdle(job);
        job->setStatus(JobStatus::Monitoring);
        at = busyJobs.erase(at);
        finished = true;
    }
    if (finished)
        QV_INFO("Filesystem events queue parsed and processed");
}

void FSMonitor::Impl::armReportTimer(const UUID& id)
{
    auto cancel = svc<Scheduler>()->schedule(
        ShTask([this, id] { reportBackupComplete(id); }).timeout(EVENTS_REPORT_PERIOD));
    std::lock_guard guard(lock);
    reportTimers[id] = {util::now(), std::move(cancel)};
}

void FSMonitor::Impl::reportBackupComplete(const UUID& id)
{
    BackupSet::Ptr job;
    TimePoint armed;
    {
        std::lock_guard guard(lock);
        for (const auto& watched : watchedJobs)
            if (watched->getId() == id)
                job = watched;
        if (!job)
            return;
        armed = reportTimers[id].armed;
    }
    try {
        if (armed + EVENTS_REPORT_MIN_GAP < util::now())
            report::sendJobReport(job);
        else
            QV_TRACE("Rejected too early monitoring job report send. Last sent {:l}", armed);
        armReportTimer(id);
    } catch (...) {
        std::lock_guard guard(lock);
        watchedJobs.erase(job);
    }
}

} // namespace qv
