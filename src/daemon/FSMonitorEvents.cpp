// What the file-system monitor does with the watcher's reports: intake, the settling and
// re-checking of events, and their cloud side (moves, deletions, folders, uploads).
#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/DaemonSettings.h"
#include "core/Lifecycle.h"
#include "core/Log.h"
#include "core/QFSDAO.h"
#include "core/QFSObjectSource.h"
#include "core/Signals.h"
#include "core/UploadRules.h"
#include "core/WatchDog.h"
#include "daemon/BackupService.h"
#include "daemon/BackupTask.h"
#include "daemon/FSMonitorImpl.h"
#include "daemon/JobStatus.h"
#include "daemon/RealTimeReportSet.h"
#include "daemon/SyncRestorer.h"
#include "utils/Error.h"
#include "utils/FileUtil.h"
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

bool eventsLogOn()
{
    return confFSLogEvents.getBool();
}

bool eventsUploadWanted(const boost::filesystem::path& path)
{
    return UploadRules(svc<db::QFSDAO>().shared()).shouldUploadFile(path);
}

bool eventsEmptyText(const std::string& text)
{
    return text.empty() || text.front() == '\0';
}

} // namespace

void FSMonitor::Impl::handleFileAction(WatchID, const std::string& directory, const std::string& filename,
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
    svc<Scheduler>()->schedule(
        ShTask([this, directory, filename, action, oldFilename] { intake(directory, filename, action, oldFilename); })
            .priority(Priority::HIGEST));
    const Path path = Path(directory) / filename;
    // A folder link made inside a watched folder is not followed: the scans never follow one.
    if (util::fileStatus(path).type() == boost::filesystem::directory_file)
        addWatchRecursive(path, false, true);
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

void FSMonitor::Impl::intake(const std::string& directoryText, const std::string& filename, FileAction action,
                             const std::string& oldFilename)
{
    std::string directory = directoryText;
    if (const auto link = linkTranslations.find(directory); link != linkTranslations.end())
        directory = link->second;
    Path oldPath;
    if (!oldFilename.empty())
        oldPath = oldFilename.front() == '/' ? Path(oldFilename) : Path(directory) / oldFilename;
    const Path path = Path(directory) / filename;
    if (eventsLogOn())
        QV_TRACE("Got FS event {} path {}{}", fileActionName(action), path.string(),
                 oldPath.empty() ? std::string() : fmt::format(" oldName {}", oldPath.string()));
    const auto status = util::fileStatus(path);
    const bool isFile = status.type() == boost::filesystem::regular_file;
    const bool isDir = status.type() == boost::filesystem::directory_file;
    if (const auto reason = UploadRules::shouldIgnoreFile(path, status)) {
        QV_INFO("Backup job skipped path {} because {}", path.string(), reason.message());
        return;
    }
    const auto size = util::fileSize(path);
    const auto time = util::now();
    // What lies behind a folder link is left out, as the scans leave it out.
    if (isDir && boost::filesystem::is_symlink(boost::filesystem::symlink_status(path)))
        return;
    auto job = findBackupSetForFile(path, isFile);
    if (!job)
        return;
    if (isFile && eventsUploadWanted(path)) {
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
    events.store({path, action, time, size, job, oldPath}, true);
}

void FSMonitor::Impl::run()
{
    try {
        runOne();
    } catch (...) {
        QV_ERROR("File system event processing failed: {}", currentExceptionWhat());
    }
    ShTask::Timeout delay;
    try {
        if (!events.existNext() || backupJobsPaused())
            delay = std::chrono::seconds(confFSRescanInterval.getInt());
    } catch (...) {
        delay = std::chrono::seconds(confFSRescanInterval.getInt());
    }
    svc<Scheduler>()->schedule(ShTask([this] { run(); }).priority(Priority::NORMAL).timeout(delay));
}

void FSMonitor::Impl::runOne()
{
    if (backupJobsPaused())
        return;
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
        if (job->isDestroyed() || !util::existsRegularFile(path))
            return;
        const auto delay = backupRetryDelay(rounds + 1, false);
        FSEvent again{path, FileAction::Modified, util::now() + delay, util::fileSize(path), job, {}};
        again.rounds = rounds + 1;
        QV_WARNING("Upload of {} failed; tried again in {} s", path.string(), delay.count());
        events.store(again, false);
    }).priority(Priority::HIGEST));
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
    const bool isFile = util::existsRegularFile(path);
    const bool isDir = !isFile && util::existsDirectory(path);
    // A scan after a give-up walks the folder whatever the mirror says of it. So does a folder that
    // just appeared: files written into it before its watch was set have no events of their own,
    // and the upload of a later one may already have put the folder into the mirror.
    const bool walkAnyway = event.rounds > 0 || event.action == FileAction::Add;
    if (event.action != FileAction::Delete && (isFile || (isDir && !walkAnyway))) {
        const auto cached =
            svc<db::QFSDAO>()->getByLocalPath(path, isFile ? SelectionTypes::FILE_ONLY : SelectionTypes::DIR_ONLY, true);
        if (cached && cached->getLastModified() >= util::lastWriteTime(path))
            return false;
    }
    if (isFile && !std::ifstream(path.string(), std::ios::binary)) {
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
    status = util::fileStatus(path);
    if (!isFile && !isDir)
        return true;
    const auto written = util::lastWriteTime(path);
    if (event.time < written) {
        if (eventsLogOn())
            QV_TRACE("File modify time changed after {}", event.text());
        if (isFile)
            event.size = util::fileSize(path);
        event.time = written;
        events.store(event, false);
        return false;
    }
    if (isFile && util::fileSize(path) != event.size) {
        if (eventsLogOn())
            QV_TRACE("File size changed after {}", event.text());
        event.size = util::fileSize(path);
        event.time = written;
        events.store(event, false);
        return false;
    }
    if (isDir && event.oldName.empty())
        return walkDirectory(event);
    return true;
}

bool FSMonitor::Impl::walkDirectory(FSEvent& event)
{
    const auto& job = event.job;
    std::map<Path, std::uint64_t> counts;
    try {
        int entries = 0;
        boost::filesystem::recursive_directory_iterator at(event.path), end;
        for (; at != end; ++at) {
            if (++entries > EVENTS_WALK_LIMIT) {
                startScan(job);
                break;
            }
            const Path entry = at->path();
            const auto entryStatus = util::fileStatus(entry);
            const bool isFile = entryStatus.type() == boost::filesystem::regular_file;
            if (!BackupService::fileSatisfiesRule(job, entry, isFile) || UploadRules::shouldIgnoreFile(entry, entryStatus))
                continue;
            ++counts[entry.parent_path()];
            if (isFile && eventsUploadWanted(entry)) {
                FSEvent found{entry, event.action, util::lastWriteTime(entry), util::fileSize(entry), job, {}};
                found.rounds = event.rounds;
                events.store(found, false);
            }
        }
    } catch (const std::exception& error) {
        QV_WARNING("Directory {} traversal workaround error: {}", event.path.string(), error.what());
    }
    try {
        for (const auto& [directory, count] : counts)
            if (directory != event.path || count != event.size)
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
        svc<QFSObjectSource>()->handleDeletedChildren(makeObjectSourceJob(job), *folder);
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
    if (!parent && event.action == FileAction::Delete) {
        QV_ERROR("Parent path for {} not found in metadata cache", event.path.string());
        return;
    }
    // The cloud folder could not be made: the change is tried again, never dropped here.
    if (!parent)
        QV_THROW(std::runtime_error(fmt::format("Cloud folder for {} not available", event.path.string())));
    if (!event.oldName.empty()) {
        try {
            source.move(event.oldName, event.path, *parent);
            QV_INFO("Object moved {} -> {}", event.oldName.string(), event.path.string());
            return;
        } catch (...) {
            QV_ERROR("Object movement error {} -> {} : {}", event.oldName.string(), event.path.string(),
                     currentExceptionWhat());
        }
    }
    source.handleDeletedChildren(sourceJob, *parent);
    if (event.action == FileAction::Delete)
        return;
    if (status.type() == boost::filesystem::directory_file) {
        source.createDirectoryAndParents(event.path, false, sourceJob);
        return;
    }
    if (status.type() == boost::filesystem::regular_file && eventsUploadWanted(event.path))
        queueUpload(event, job, *parent);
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
        done(true);
        throw;
    }
}

void FSMonitor::Impl::onAllEventsProcessed()
{
    svc<Scheduler>()->schedule(ShTask([this] {
        for (const auto& job : busyJobs) {
            if (job->isInScan())
                continue;
            job->resetSessionCounters();
            job->setStatus(JobStatus::Monitoring);
        }
        if (!busyJobs.empty())
            QV_INFO("Filesystem events queue parsed and processed");
        busyJobs.clear();
    }).priority(Priority::LOWEST));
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
