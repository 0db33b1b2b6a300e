#include "daemon/DirectoryScan.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <sys/stat.h>

#include <boost/filesystem/operations.hpp>

#include "core/AccountInfo.h"
#include "core/DaemonSettings.h"
#include "core/DeviceFacts.h"
#include "core/Lifecycle.h"
#include "core/LocalCopy.h"
#include "core/QFSDAO.h"
#include "core/QFSObjectSource.h"
#include "core/Signals.h"
#include "core/UploadRules.h"
#include "core/WatchDog.h"
#include "daemon/BackupService.h"
#include "daemon/FSMonitor.h"
#include "daemon/JobLog.h"
#include "daemon/ScanRun.h"
#include "daemon/SyncPlacing.h"
#include "daemon/UploadRegistry.h"
#include "http/Message.h"
#include "utils/Constants.h"
#include "utils/Error.h"
#include "utils/FileUtil.h"
#include "utils/PathUtil.h"

namespace qv {

namespace {

constexpr int SCAN_PAUSE_CHECK_ENTRIES = 1000;
constexpr auto SCAN_PAUSE_WAIT = std::chrono::seconds(30);
constexpr const char* SCAN_ENTRY_THREAD = "void qv::DirectoryTask::scanPath()";

std::string scanFileTypeText(boost::filesystem::file_type type)
{
    switch (type) {
    case boost::filesystem::file_not_found: return "file_not_found";
    case boost::filesystem::block_file: return "block_file";
    case boost::filesystem::character_file: return "character_file";
    case boost::filesystem::fifo_file: return "fifo_file";
    case boost::filesystem::socket_file: return "socket_file";
    case boost::filesystem::symlink_file: return "symlink_file";
    case boost::filesystem::status_error: return "status_error";
    default: return "type_unknown";
    }
}

bool isRefusal(const boost::system::error_code& error)
{
    return error == boost::system::errc::permission_denied || error == boost::system::errc::operation_not_permitted;
}

bool scanShouldUpload(const Path& path)
{
    return UploadRules(svc<db::QFSDAO>().shared()).shouldUploadFile(path);
}

// Withdraws the folder from the job's active objects when the scan of it ends.
class ScanActiveObject {
public:
    ScanActiveObject(const BackupSet::Ptr& job, ActiveObject object) : m_job(job), m_object(std::move(object))
    {
        m_job->setActiveObject(m_object);
    }
    ~ScanActiveObject() { m_job->resetActiveObject(m_object); }
    ScanActiveObject(const ScanActiveObject&) = delete;
    ScanActiveObject& operator=(const ScanActiveObject&) = delete;

private:
    BackupSet::Ptr m_job;
    ActiveObject m_object;
};

} // namespace

DirectoryTask::DirectoryTask(Path path, bool count, std::shared_ptr<ScanRun> task)
    : m_path(std::move(path)), m_count(count), m_task(std::move(task)), m_job(m_task->job())
{
}

DirectoryTask::~DirectoryTask()
{
    if (m_count)
        return;
    try {
        finalDirectoryHandler();
    } catch (const thread_interrupted&) {
    } catch (...) {
        if (prepareExit)
            return;
        QV_WARNING("Error in thread proc {}: [{}] {}", BOOST_CURRENT_FUNCTION, __FILE__, currentExceptionWhat());
        // The folder's cloud children were not checked against it: scanned again later.
        try {
            scanFailed(m_path);
        } catch (...) {
        }
    }
}

void DirectoryTask::schedule(std::function<void()> work)
{
    m_task->post(m_count, std::move(work));
}

bool DirectoryTask::firstVisit() const
{
    struct stat facts {};
    {
        const util::FsIdentityScope asUser(m_task->fileIdentity());
        if (::stat(m_path.c_str(), &facts) != 0)
            return true;
    }
    return m_task->visitFolder(m_count, facts.st_dev, facts.st_ino);
}

void DirectoryTask::scanPath()
{
    WatchDogHelper watched(*svc<WatchDog>(), SCAN_ENTRY_THREAD);
    m_job->checkInterrupt();
    bool exists = false;
    {
        const util::FsIdentityScope asUser(m_task->fileIdentity());
        exists = util::existsPath(m_path);
    }
    if (!exists) {
        if (m_count) {
            QFSObject lost;
            lost.setLocalPath(m_path);
            jobError(lost, "Include path is lost");
        }
        return;
    }
    if (!firstVisit()) {
        if (m_count)
            QV_JOB_LOG(*m_job, logs::INFO, "Backup job skipped folder met twice: {}", m_path.string());
        return;
    }
    std::optional<util::FolderReader> opened;
    {
        const util::FsIdentityScope asUser(m_task->fileIdentity());
        opened.emplace(m_path);
    }
    auto& entries = *opened;
    if (entries.error() && leftOut(entries.error()))
        return;
    if (entries.error()) {
        if (m_count)
            folderError(entries.error());
        scanFailed(m_path);
        return;
    }
    m_rules = UploadRules::currentSettings();
    m_prefix = m_path.native();
    if (m_prefix.empty() || m_prefix.back() != '/')
        m_prefix += '/';
    std::optional<ScanActiveObject> active;
    if (!m_count) {
        const auto cloudPath = svc<QFSObjectSource>()->getTrunkPathByLocalPath(m_path, m_task->sourceJob());
        active.emplace(m_job, ActiveObject{m_path, cloudPath, ObjectStatus::scan, 0, 0});
    }
    int index = 0;
    while (const char* name = entries.next()) {
        if (index++ % SCAN_PAUSE_CHECK_ENTRIES == 0 && index > 1) {
            while (m_job->isPauseTime()) {
                std::this_thread::sleep_for(SCAN_PAUSE_WAIT);
                svc<WatchDog>()->updateThread(SCAN_ENTRY_THREAD);
            }
        }
        svc<WatchDog>()->updateThread(SCAN_ENTRY_THREAD);
        const Path entry = m_path / name;
        try {
            scanEntry(entry, factsAsUser(entries, name, entry));
        } catch (const thread_interrupted&) {
            throw;
        } catch (const http::BreakExecution&) {
        } catch (const std::exception& e) {
            // One odd entry never costs the rest of the folder its backup, nor its own: the run
            // ends failed and the job scans it again later.
            QV_JOB_LOG(*m_job, logs::WARNING, "Backup job could not scan {}: {}", entry.string(), e.what());
            scanFailed(entry);
        }
    }
    if (!entries.error())
        return;
    if (m_count)
        QV_WARNING("{}: {}", m_path.string(), entries.error().message());
    scanFailed(m_path);
}

void DirectoryTask::scanFailed(const Path& path)
{
    // The upload pass alone counts it, so that one failed entry is one failure of the run. What
    // has gone meanwhile is no failure.
    if (m_count || !util::existsPath(path))
        return;
    QFSObject object;
    object.setLocalPath(path);
    const bool folder = factsAsUser(path).status.type() == boost::filesystem::directory_file;
    object.setType(folder ? QFSObject::DIR : QFSObject::FILE);
    m_task->noteFailed(object, false);
}

void DirectoryTask::scanEntry(const Path& entry, const util::FileFacts& facts)
{
    // The cloud path is added only when the object is reported or sent (describe): an unchanged
    // file needs none.
    QFSObject object;
    object.setLocalPath(entry);
    const auto& status = facts.status;
    const bool isFolder = status.type() == boost::filesystem::directory_file;
    const bool isFile = status.type() == boost::filesystem::regular_file;
    if (!m_count && confFSLogEvents.getBool())
        QV_JOB_LOG(*m_job, logs::TRACE, "Scan found {} {}", isFolder ? "folder" : "file", entry.string());
    if (!isFolder && !isFile) {
        scanOtherEntry(describe(object), status.type());
        return;
    }
    if (needIgnoreSymlink(status, entry)) {
        if (m_count)
            QV_JOB_LOG(*m_job, logs::INFO, "Backup job skipped symlink: {}", entry.string());
        return;
    }
    if (const auto reason = UploadRules::shouldIgnoreFile(entry, status, m_rules)) {
        if (!m_count)
            return;
        QV_JOB_LOG(*m_job, logs::INFO, "Backup job skipped path {} because {}", entry.string(), reason.message());
        // A name the cloud cannot hold is the user's file left out: counted, and said why.
        if (reason == IgnoreReason::controlSymbols || reason == IgnoreReason::invalidUtf8) {
            describe(object);
            m_job->growSkipped(object, SkipReason::Other, false);
            fileEvent(object, QFSObjectEvent::ignored);
            jobError(object, fmt::format("File skipped: {}", reason.message()));
        }
        return;
    }
    // Renamed or moved here just now: the move's event sends it as the object it was, never a scan
    // as a new one.
    if (FSMonitor::shouldWatch(m_job) && svc<FSMonitor>()->movesHere(entry))
        return;
    // Made where an item was just renamed or moved away from: the mirror holds there the item that
    // moves, so the monitor takes this one as new once that move has gone.
    if (FSMonitor::shouldWatch(m_job) && svc<FSMonitor>()->leftByMove(entry)) {
        if (!m_count)
            svc<FSMonitor>()->takeAfterMoves(m_job, entry);
        return;
    }
    if (isFolder)
        scanFolderEntry(entry);
    else
        scanFileEntry(object, facts);
}

void DirectoryTask::scanFolderEntry(const Path& entry)
{
    if (!confFollowMountPoints.getBool() && platform::isMountPoint(entry))
        return;
    // Before anything else, relocation included: another job's scan never touches the sync folder.
    if (!m_job->isSync() && BackupService::isSyncTaskPath(entry))
        return;
    if (!m_job->isWildCardIncludePaths() && !BackupService::fileSatisfiesRule(m_job, entry, false))
        return;
    if (!m_count)
        deleteRelocatedPath(entry, m_job);
    schedule([scan = std::make_shared<DirectoryTask>(entry, m_count, m_task)] { scan->scanPath(); });
    if (m_count && FSMonitor::shouldWatch(m_job))
        svc<FSMonitor>()->addSubdirWatchNotRecursive(entry);
}

void DirectoryTask::scanFileEntry(QFSObject& object, const util::FileFacts& facts)
{
    const Path& entry = object.getLocalPath();
    const auto size = facts.size;
    object.setSize(size);
    std::string message;
    if (BackupService::fileSatisfiesRule(m_job, entry, true)) {
        if (size > svc<AccountInfo>()->getMaxFileSize()) {
            message = "This file exceeds the maximum individual file size limit for your subscription plan";
            if (m_count) {
                jobError(describe(object), message);
                m_job->growSkipped(object, SkipReason::OverFileSizeLimit, false);
            }
        } else if (shouldUpload(entry, facts)) {
            describe(object);
            if (m_count) {
                fileEvent(object, QFSObjectEvent::uploadQueue);
                m_job->growRemaining(size, false);
            } else {
                uploadHandler(object);
            }
        }
    } else {
        message = fmt::format("File {} excluded from backup {}", entry.string(), m_job->getName());
        if (m_count) {
            m_job->growSkipped(describe(object), SkipReason::Excluded, false);
            QV_JOB_LOG(*m_job, logs::TRACE, "{}", message);
        }
    }
    if (m_count && !message.empty())
        fileEvent(object, QFSObjectEvent::ignored);
}

QFSObject& DirectoryTask::describe(QFSObject& object) const
{
    if (object.getTrunkPath().empty())
        object.setTrunkPath(svc<QFSObjectSource>()->getTrunkPathByLocalPath(object.getLocalPath(), m_task->sourceJob()));
    return object;
}

bool DirectoryTask::shouldUpload(const Path& entry, const util::FileFacts& facts)
{
    const std::string& text = entry.native();
    // The differentiation log reads the mirror's whole object.
    if (!directEntry(text) || m_rules.logObjectDifferentiation)
        return scanShouldUpload(entry);
    auto* known = knownEntry(std::string_view(text).substr(m_prefix.size()));
    if (!known)
        return UploadRules::shouldUploadFile(entry, nullptr, facts.lastWrite, facts.size, m_rules);
    // This pass's walk has just found the file in place: the folder's deletion check need not
    // ask the disk about it again.
    known->walked = true;
    if (UploadRules::shouldUploadFile(entry, &known->file, facts.lastWrite, facts.size, m_rules))
        return true;
    // A sync-folder file is asked the one judgement whole: a write in the same second with the
    // same size is a change too.
    return m_job->isSync() && !isKnownSyncCopy(entry, *known);
}

bool DirectoryTask::isKnownSyncCopy(const Path& entry, const KnownEntry& known) const
{
    QFSObject row;
    row.setId(known.id);
    row.setType(QFSObject::FILE);
    row.setState(QFSObject::SYNC);
    row.setSize(known.file.size);
    row.setLastModified(known.file.lastModified);
    std::optional<util::FileStamp> stamp;
    {
        const util::FsIdentityScope asUser(m_task->fileIdentity());
        stamp = util::fileStamp(entry);
    }
    return isKnownCopy(stamp, row);
}

DirectoryTask::KnownEntry* DirectoryTask::knownEntry(std::string_view name)
{
    if (!m_knownRead) {
        m_known.clear();
        // The read comes in byte order (the path collation's), so the names are sorted already.
        svc<db::QFSDAO>()->forEachKnownFileIn(m_prefix, [&](const db::QFSDAO::KnownFile& row) {
            m_known.push_back({row.localPath.substr(m_prefix.size()), {row.lastModified, row.size}, row.id, false});
        });
        m_knownRead = true;
    }
    const auto found = std::lower_bound(m_known.begin(), m_known.end(), name,
                                        [](const KnownEntry& a, std::string_view b) { return a.name < b; });
    return found != m_known.end() && found->name == name ? &*found : nullptr;
}

void DirectoryTask::scanOtherEntry(const QFSObject& object, boost::filesystem::file_type type)
{
    if (!m_count)
        return;
    m_job->growSkipped(object, SkipReason::Other, false);
    fileEvent(object, QFSObjectEvent::ignored);
    std::string message;
    if (type == boost::filesystem::status_error || type == boost::filesystem::type_unknown) {
        const util::FsIdentityScope asUser(m_task->fileIdentity());
        std::ifstream probe(object.getLocalPath().string(), std::ios::binary);
        if (!probe)
            message = fmt::format("Filesystem object access error: {}", std::strerror(errno));
    } else {
        message = fmt::format("Filesystem object has unsupported type: {}", scanFileTypeText(type));
    }
    jobError(object, message);
}

void DirectoryTask::scanFile()
{
    WatchDogHelper watched(*svc<WatchDog>(), "void qv::DirectoryTask::scanFile()");
    const auto facts = factsAsUser(m_path);
    const auto& status = facts.status;
    if (const auto reason = UploadRules::shouldIgnoreFile(m_path, status)) {
        QV_JOB_LOG(*m_job, logs::INFO, "Backup job skipped path {} because {}", m_path.string(), reason.message());
        return;
    }
    QFSObject object;
    object.setLocalPath(m_path);
    object.setTrunkPath(svc<QFSObjectSource>()->getTrunkPathByLocalPath(m_path, m_task->sourceJob()));
    const auto size = facts.size;
    object.setSize(size);
    std::string message;
    if (BackupService::fileSatisfiesRule(m_job, m_path, true)) {
        if (size > svc<AccountInfo>()->getMaxFileSize()) {
            message = "This file exceeds the maximum individual file size limit for your subscription plan";
            jobError(object, message);
            m_job->growSkipped(object, SkipReason::OverFileSizeLimit, false);
        } else if (scanShouldUpload(m_path)) {
            fileEvent(object, QFSObjectEvent::uploadQueue);
            m_job->growRemaining(size, false);
            uploadHandler(object);
        }
    } else {
        message = fmt::format("File {} excluded from backup {}", m_path.string(), m_job->getName());
        m_job->growSkipped(object, SkipReason::Excluded, false);
        QV_JOB_LOG(*m_job, logs::TRACE, "{}", message);
    }
    if (!message.empty())
        fileEvent(object, QFSObjectEvent::ignored);
}

void DirectoryTask::uploadHandler(const QFSObject& object)
{
    // The sync restorer is placing the cloud's copy there: it is no change made here.
    if (m_job->isSync() && sync::isBeingPlaced(object.getLocalPath())) {
        m_job->growRemaining(object.getSize(), true);
        return;
    }
    m_job->setStatus(JobStatus::Running);
    const bool resolvedBefore = m_folderResolved;
    const auto& folder = getQfsObject();
    // Resolving the folder may have listed the cloud's rows into the mirror.
    if (!resolvedBefore)
        m_knownRead = false;
    const auto starter = uploadStarter();
    if (folder && starter && scanShouldUpload(object.getLocalPath())) {
        m_task->uploadSlots().acquire();
        UploadRequest request{m_job, m_task->sourceJob(), object, *folder,
                              [self = shared_from_this(), object](bool failed) {
                                  if (failed)
                                      self->uploadFailed(object);
                                  self->m_task->uploadSlots().release();
                              }};
        try {
            m_task->keepQueue(starter(std::move(request)));
        } catch (...) {
            m_task->uploadSlots().release();
            throw;
        }
        return;
    }
    if (!starter)
        QV_JOB_LOG(*m_job, logs::WARNING, "No uploader for {}", object.getLocalPath().string());
    fileEvent(object, folder && starter ? QFSObjectEvent::uploaded : QFSObjectEvent::uploadingError);
    m_job->growRemaining(object.getSize(), true);
    // Its cloud folder could not be made (the service refused or failed it): tried again later.
    if (!folder && starter)
        m_task->noteFailed(object, false);
}

void DirectoryTask::uploadFailed(const QFSObject& object)
{
    const auto& path = object.getLocalPath();
    const auto type = factsAsUser(path).status.type();
    // Gone meanwhile: no failure.
    if (type == boost::filesystem::file_not_found)
        return;
    // Not gone, only out of the job's sight (its folder closed to it): the run fails, to be tried
    // again, and the monitor walks the folder once it opens.
    if (type == boost::filesystem::status_error) {
        m_task->noteFailed(object, false);
        if (FSMonitor::shouldWatch(m_job))
            svc<FSMonitor>()->noteRefused(path.parent_path());
        return;
    }
    if (type != boost::filesystem::regular_file)
        return;
    bool readable = false;
    {
        const util::FsIdentityScope asUser(m_task->fileIdentity());
        readable = !!std::ifstream(path.string(), std::ios::binary);
    }
    // One that may not be read is skipped, and sent by the monitor once it may; any other is tried
    // again later.
    if (readable) {
        m_task->noteFailed(object, false);
        return;
    }
    m_job->growSkipped(object, SkipReason::Other, false);
    if (FSMonitor::shouldWatch(m_job))
        svc<FSMonitor>()->noteUnreadable(path);
}

void DirectoryTask::fileEvent(const QFSObject& object, QFSObjectEvent event)
{
    signalQfsObjectChanged(JobSetPtr(m_job.get()), object, event, "");
}

bool DirectoryTask::needIgnoreSymlink(const boost::filesystem::file_status& status, const Path& path) const
{
    if (status.type() != boost::filesystem::directory_file)
        return false;
    boost::system::error_code error;
    // A linked folder is never followed: inside the include paths it is scanned anyway, and outside
    // them it would take the backup where the job's rules do not reach.
    return boost::filesystem::is_symlink(boost::filesystem::symlink_status(path, error)) || error;
}

const std::optional<QFSObject>& DirectoryTask::getQfsObject()
{
    if (m_folderResolved)
        return m_folder;
    const bool isFile = factsAsUser(m_path).status.type() == boost::filesystem::regular_file;
    const Path folderPath = isFile ? m_path.parent_path() : m_path;
    bool created = false;
    auto& source = *svc<QFSObjectSource>();
    const auto& sourceJob = m_task->sourceJob();
    m_folder = source.createDirectoryAndParents(folderPath, false, sourceJob, created);
    if (m_folder && !created) {
        std::optional<util::FolderReader> here;
        if (!isFile) {
            const util::FsIdentityScope asUser(m_task->fileIdentity());
            here.emplace(m_path);
        }
        source.forEachDirectChildrenRecovering(*m_folder, [&](const QFSObject& child) {
            svc<WatchDog>()->updateThread("void qv::DirectoryTask::getQfsObject()");
            m_job->checkInterrupt();
            if (isFile && child.getLocalPath() != m_path)
                return;
            appendProtectedFileToReport(child);
            if (adoptUnchanged(child))
                return;
            if (here && (walkedHere(child) || standsHere(*here, child)))
                return;
            // Renamed or moved away just now: the move's event carries the object along.
            if (FSMonitor::shouldWatch(m_job) && svc<FSMonitor>()->movesAway(child.getLocalPath()))
                return;
            QFSObject copy = child;
            source.handleDeletedChild(sourceJob, copy);
        });
    }
    if (m_folder) {
        if (isFile)
            source.handleChildVersionsNumber(sourceJob, m_path);
        else
            source.handleChildrenVersionsNumber(sourceJob, *m_folder);
    } else {
        QFSObject object;
        object.setLocalPath(m_path);
        jobError(object, "The folder or device the object is being added to does not exist in this account");
    }
    m_folderResolved = true;
    return m_folder;
}

bool DirectoryTask::adoptUnchanged(const QFSObject& child) const
{
    // A file the cloud holds as its latest copy but the mirror has not recorded as this device's
    // (the local database was cleared): when the file here matches it by size and time it is
    // recorded as it stands, instead of going up again as a new version of itself.
    if (!child.isFile() || child.getState() != QFSObject::COMPLETE || !UploadRules::matchesLocalFile(child))
        return false;
    QFSObject adopted = child;
    adopted.setState(QFSObject::SUPER_COMPLETE);
    svc<db::QFSDAO>()->store(adopted);
    if (confFSLogEvents.getBool())
        QV_JOB_LOG(*m_job, logs::TRACE, "Scan found {} as the cloud holds it", child.getLocalPath().string());
    return true;
}

bool DirectoryTask::walkedHere(const QFSObject& child)
{
    const std::string& path = child.getLocalPath().native();
    if (!m_knownRead || !child.isFile() || !directEntry(path))
        return false;
    const auto* known = knownEntry(std::string_view(path).substr(m_prefix.size()));
    return known && known->walked;
}

bool DirectoryTask::directEntry(const std::string& path) const
{
    return !m_prefix.empty() && path.size() > m_prefix.size() && path.compare(0, m_prefix.size(), m_prefix) == 0 &&
           path.find('/', m_prefix.size()) == std::string::npos;
}

bool DirectoryTask::standsHere(const util::FolderReader& folder, const QFSObject& child) const
{
    const std::string& path = child.getLocalPath().native();
    if (!directEntry(path))
        return false;
    const auto type = factsAsUser(folder, path.c_str() + m_prefix.size(), child.getLocalPath()).status.type();
    return child.isFile() ? type == boost::filesystem::regular_file : type == boost::filesystem::directory_file;
}

void DirectoryTask::appendProtectedFileToReport(const QFSObject& child)
{
    if (child.isActual() && child.isFile() && BackupService::fileSatisfiesRule(m_job, child.getLocalPath(), true))
        m_job->growTransferred(child, false);
}

void DirectoryTask::finalDirectoryHandler()
{
    WatchDogHelper watched(*svc<WatchDog>(), "void qv::DirectoryTask::finalDirectoryHandler()");
    if (m_leftOut || (!m_folderResolved && m_job->isWildCardIncludePaths()))
        return;
    const auto folder = getQfsObject();
    if (!folder)
        return;
    auto sourceJob = m_task->sourceJob();
    if (folder->getLocalPath() == m_path) {
        schedule([sourceJob, folder = *folder] {
            svc<QFSObjectSource>()->handleChildrenVersionsNumber(sourceJob, folder);
        });
    } else {
        schedule([sourceJob, path = m_path] { svc<QFSObjectSource>()->handleChildVersionsNumber(sourceJob, path); });
    }
}

util::FileFacts DirectoryTask::factsAsUser(const util::FolderReader& folder, const char* name, const Path& path) const
{
    const util::FsIdentityScope asUser(m_task->fileIdentity());
    return folder.facts(name, path);
}

util::FileFacts DirectoryTask::factsAsUser(const Path& path) const
{
    const util::FsIdentityScope asUser(m_task->fileIdentity());
    return util::fileFacts(path);
}

bool DirectoryTask::leftOut(const boost::system::error_code& error)
{
    // A folder the system keeps to root (lost+found at a file system's root) holds nothing of the
    // user's: refused, it is left out of the run, not its error.
    if (!isRefusal(error) || !util::isSystemKeptFolder(m_path))
        return false;
    m_leftOut = true;
    if (m_count)
        QV_JOB_LOG(*m_job, logs::INFO, "Backup job left out {}: a folder the system keeps to root", m_path.string());
    return true;
}

void DirectoryTask::folderError(const boost::system::error_code& error)
{
    QV_WARNING("{}: {}", m_path.string(), error.message());
    // A folder the job may not read (in service mode, one the desktop user may not) is the job's
    // error, named; what is in it stays unread.
    if (!isRefusal(error))
        return;
    // What changed in it meanwhile reaches the cloud once it opens, not only at the job's next try.
    if (FSMonitor::shouldWatch(m_job))
        svc<FSMonitor>()->noteRefused(m_path);
    QFSObject folder;
    folder.setLocalPath(m_path);
    jobError(folder, fmt::format("Filesystem object access error: {}", error.message()));
}

void DirectoryTask::jobError(const QFSObject& object, const std::string& message)
{
    AccountInfo::sendJobError(JobSetPtr(m_job.get()), object, message, logs::INFO, QV_SOURCE_LOCATION);
}

void deleteRelocatedPath(const Path& path, const BackupSet::Ptr& job)
{
    // Only a backed-up folder that now lies in the sync folder is dropped. The sync folder's cloud
    // tree is every device's: no backup job may purge it, whatever the mirror says of its paths.
    if (!job->isSync())
        return;
    auto& mirror = *svc<db::QFSDAO>();
    auto object = mirror.getByLocalPath(path, SelectionTypes::DIR_ONLY, true);
    if (!object || object->isSync() || object->getType() == QFSObject::SYNC_ROOT)
        return;
    const auto root = mirror.getSyncRoot();
    if (root && util::hasParentOrEquals(object->getTrunkPath(), root->getTrunkPath()))
        return;
    svc<QFSObjectSource>()->changeObjectState(makeObjectSourceJob(job), *object,
                                              QFSObject::LOCAL_DELETED_PURGED);
}

} // namespace qv
