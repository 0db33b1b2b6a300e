#include "daemon/SyncLocalChanges.h"

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "core/DaemonSettings.h"
#include "core/LocalCopy.h"
#include "core/Log.h"
#include "core/QFSDAO.h"
#include "core/QFSObjectSource.h"
#include "core/UploadRules.h"
#include "daemon/BackupService.h"
#include "daemon/FSMonitor.h"
#include "daemon/JobFileIdentity.h"
#include "daemon/SyncPlacing.h"
#include "daemon/UploadRegistry.h"
#include "utils/Error.h"
#include "utils/FileStamp.h"
#include "utils/FileUtil.h"
#include "utils/FsIdentity.h"
#include "utils/PathUtil.h"
#include "utils/Time.h"

namespace qv::sync {

namespace {

namespace fs = boost::filesystem;
using Path = fs::path;

// A hostile or huge tree cannot keep the pass for ever: past these bounds the walk stops, and what
// it did not reach waits for the next pass.
constexpr std::size_t LOCAL_WALK_LIMIT = 100000;
constexpr int LOCAL_DEPTH_LIMIT = 64;

// When the item at the path last changed (its inode's change time), in nanoseconds; 0 when it
// cannot be looked at. Read with the thread's identity as it stands.
std::int64_t changedAt(const Path& path)
{
    struct stat facts {};
    if (::lstat(path.c_str(), &facts) != 0)
        return 0;
    return std::int64_t(facts.st_ctim.tv_sec) * 1000000000 + std::int64_t(facts.st_ctim.tv_nsec);
}

// A change younger than the sync job's settling is the watcher's: its report may not even have been
// taken in yet, and its event sends it. Without a watcher no report comes.
bool settlingNow(std::int64_t changedNs)
{
    if (!FSMonitor::created())
        return false;
    const auto settled = std::chrono::duration_cast<std::chrono::nanoseconds>(
        (util::now() - std::chrono::seconds(confFSSyncCutoffInterval.getInt())).time_since_epoch());
    return changedNs == 0 || changedNs > settled.count();
}

// The sync job took in a change of its own meanwhile: what the pass saw may be its, on its way.
bool jobAtWork(const BackupSet::Ptr& job)
{
    return FSMonitor::created() && svc<FSMonitor>()->settles(job);
}

struct LocalEntry {
    Path path;
    util::FileFacts facts;
    std::optional<util::FileStamp> stamp;
    std::int64_t changedNs = 0;
    bool link = false;

    bool isFile() const { return facts.status.type() == fs::regular_file; }
    bool isDir() const { return facts.status.type() == fs::directory_file; }
};

// The tree as the jobs' user sees it, outer before inner: no database, log or network call is made
// with that identity.
std::vector<LocalEntry> walkAsJobUser(const Path& root)
{
    const util::FsIdentityScope asUser(jobFileIdentity());
    std::vector<LocalEntry> entries;
    boost::system::error_code error;
    for (fs::recursive_directory_iterator at(root, error), end; !error && at != end; at.increment(error)) {
        if (entries.size() >= LOCAL_WALK_LIMIT)
            break;
        if (at.depth() + 1 >= LOCAL_DEPTH_LIMIT)
            at.disable_recursion_pending();
        LocalEntry entry{at->path(), util::fileFacts(at->path())};
        entry.changedNs = changedAt(entry.path);
        entry.link = fs::is_symlink(at->symlink_status());
        if (entry.isFile() && !entry.link)
            entry.stamp = util::fileStamp(entry.path);
        entries.push_back(std::move(entry));
    }
    return entries;
}

// A change of the path that the change monitor holds goes up with its event.
bool heldByMonitor(const Path& path)
{
    return FSMonitor::created() && svc<FSMonitor>()->holds(path);
}

// The file is the copy the mirror knows there, or one the restorer is still to place (its gate
// decides, and a copy it keeps comes back to the next pass without the waiting row).
bool knownOrComing(const LocalEntry& file)
{
    auto& mirror = *svc<db::QFSDAO>();
    if (const auto placed = mirror.getPlacedFileByLocalPath(file.path))
        return isKnownCopy(file.stamp, *placed);
    const auto row = mirror.getByLocalPath(file.path, SelectionTypes::FILE_ONLY, true);
    return row && row->isWaitForDownload();
}

class Sender {
public:
    explicit Sender(BackupSet::Ptr job)
        : m_job(std::move(job)), m_sourceJob(makeObjectSourceJob(m_job)), m_starter(uploadStarter(true))
    {
    }

    const BackupSet::Ptr& job() const { return m_job; }

    bool wanted(const LocalEntry& entry) const
    {
        if (entry.link || !(entry.isFile() || entry.isDir()) || settlingNow(entry.changedNs))
            return false;
        return !UploadRules::shouldIgnoreFile(entry.path, entry.facts.status) &&
               BackupService::fileSatisfiesRule(m_job, entry.path, entry.isFile()) && !isBeingPlaced(entry.path) &&
               !heldByMonitor(entry.path);
    }

    void folder(const Path& path) const
    {
        if (svc<db::QFSDAO>()->getByLocalPath(path, SelectionTypes::DIR_ONLY, true))
            return;
        QV_INFO("Sync reconciliation: folder {} was made here, it goes up", path.string());
        svc<QFSObjectSource>()->createDirectoryAndParents(path, false, m_sourceJob);
    }

    void file(const LocalEntry& entry) const
    {
        if (!m_starter || knownOrComing(entry))
            return;
        auto& source = *svc<QFSObjectSource>();
        const auto folder = source.createDirectoryAndParents(entry.path.parent_path(), false, m_sourceJob);
        if (!folder)
            QV_THROW(std::runtime_error(fmt::format("Cloud folder for {} not available", entry.path.string())));
        QV_INFO("Sync reconciliation: {} was changed here, it goes up", entry.path.string());
        QFSObject object;
        object.setLocalPath(entry.path);
        object.setTrunkPath(source.getTrunkPathByLocalPath(entry.path, m_sourceJob));
        object.setSize(entry.facts.size);
        m_starter(UploadRequest{m_job, m_sourceJob, object, *folder, [sourceJob = m_sourceJob, path = entry.path](bool failed) {
                                    // A failed upload is found again by the next pass.
                                    if (!failed)
                                        keepVersionLimit(sourceJob, path);
                                }});
    }

private:
    static void keepVersionLimit(const BackupSetPtr& sourceJob, const Path& path)
    {
        try {
            svc<QFSObjectSource>()->handleChildVersionsNumber(sourceJob, path);
        } catch (const std::exception& error) {
            QV_ERROR("Error while handling {} versions: {}", path.string(), error.what());
        }
    }

    BackupSet::Ptr m_job;
    BackupSetPtr m_sourceJob;
    UploadStarter m_starter;
};

} // namespace

void sendLocalChanges(const BackupSet::Ptr& job, const Path& root, const std::function<bool()>& stopped)
{
    const Sender sender(job);
    try {
        for (const auto& entry : walkAsJobUser(root)) {
            if (stopped() || jobAtWork(sender.job()))
                return;
            if (!sender.wanted(entry))
                continue;
            if (entry.isDir())
                sender.folder(entry.path);
            else
                sender.file(entry);
        }
    } catch (const std::exception& e) {
        QV_WARNING("Sync reconciliation: what was changed here goes up at the next pass: {}", e.what());
    }
}

void sendDeletedHere(const BackupSet::Ptr& job, const QFSObject& row)
{
    // A delete or a move away changed its folder: a young one is the watcher's.
    std::int64_t folderChanged = 0;
    {
        const util::FsIdentityScope asUser(jobFileIdentity());
        folderChanged = changedAt(row.getLocalPath().parent_path());
    }
    if (jobAtWork(job) || settlingNow(folderChanged) ||
        (FSMonitor::created() && svc<FSMonitor>()->movesAway(row.getLocalPath())))
        return;
    // The row as it stands now: the sync job may have sent the delete meanwhile.
    auto gone = svc<db::QFSDAO>()->getQFSDataByObjID(row.getId());
    if (!gone || !gone->isSync() || gone->isWaitForDownload() ||
        !util::pathEquals(gone->getLocalPath(), row.getLocalPath()) || util::existsPath(row.getLocalPath()))
        return;
    QV_INFO("Sync reconciliation: {} is gone here, its delete goes up", row.getLocalPath().string());
    std::error_code error;
    try {
        error = svc<QFSObjectSource>()->handleDeletedChild(makeObjectSourceJob(job), *gone);
    } catch (const std::exception& e) {
        error = std::make_error_code(std::errc::io_error);
        QV_TRACE("Sync reconciliation: {}", e.what());
    }
    if (error)
        QV_WARNING("Sync reconciliation: the delete of {} goes up at the next pass: {}", row.getLocalPath().string(),
                   error.message());
}

} // namespace qv::sync
