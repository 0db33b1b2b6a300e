#include "daemon/SyncRestorer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <nlohmann/json.hpp>

#include "core/AccountInfo.h"
#include "core/AtomicCounterLock.h"
#include "core/CoreSettings.h"
#include "core/DaemonSettings.h"
#include "core/Downloader.h"
#include "core/Lifecycle.h"
#include "core/LocalCopy.h"
#include "core/Log.h"
#include "core/QFSDAO.h"
#include "core/QFSObjectSource.h"
#include "core/QFSObjectSourceSync.h"
#include "core/QvRestClientAccount.h"
#include "core/Signals.h"
#include "core/SyncDAO.h"
#include "core/WatchDog.h"
#include "daemon/BackupService.h"
#include "daemon/DeviceSetDownloadJob.h"
#include "daemon/JobFileIdentity.h"
#include "daemon/SyncGate.h"
#include "daemon/SyncNameRule.h"
#include "daemon/SyncPlacing.h"
#include "daemon/UploadRegistry.h"
#include "utils/Error.h"
#include "utils/FileUtil.h"
#include "utils/PathResolve.h"
#include "utils/PathUtil.h"
#include "utils/TextUtil.h"

namespace qv::sync {

namespace {

namespace fs = boost::filesystem;
using Path = QFSObject::Path;

constexpr const char* SYNC_RESTORER_THREAD = "void qv::sync::Restorer::run()";
constexpr std::time_t SYNC_SPACE_RETRY_SECONDS = 180;
// Objects that failed to come down are tried again after a delay that grows with each failed
// pass: at once at the next run, then 15 s, 30 s, ... up to half an hour.
constexpr std::time_t SYNC_RETRY_STEP_SECONDS = 15;
constexpr std::time_t SYNC_RETRY_MAX_SECONDS = 1800;
// An event whose handler keeps failing is offered again this many times, then left unapplied:
// the local copy stays as it is.
constexpr int SYNC_EVENT_TRIES = 10;
// A download held behind a delete, rename or move made here waits this long at most for the change
// monitor to send it: a place the mirror lost track of must not stay blocked for good.
constexpr std::time_t SYNC_LOCAL_CHANGE_WAIT_SECONDS = 600;
// Folders deeper than this in the cloud tree are not walked: a hostile listing cannot recurse for ever.
constexpr std::size_t SYNC_TREE_DEPTH_LIMIT = 256;

std::time_t syncSeconds(QFSObject::TimePoint time)
{
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

// The local item is the cloud's: a folder where the cloud has a folder, a file of its size and
// modification time (whole seconds). Anything else either comes down through the gate, which
// leaves a copy changed here to go up first, or is the cloud's change to bring down.
bool localMatchesCloud(const QFSObject& object)
{
    const Path& local = object.getLocalPath();
    if (!object.isFile())
        return util::existsDirectory(local);
    return util::existsRegularFile(local) && util::fileSize(local) == object.getSize() &&
           syncSeconds(util::lastWriteTime(local)) == syncSeconds(object.getLastModified());
}

// A name from the service that can be no path component is refused like a missing object: asking
// again brings the same name.
template <typename Lookup> std::optional<QFSObject> safeLookup(Lookup&& lookup)
{
    try {
        return lookup();
    } catch (const rest::UnsafeNameError& e) {
        QV_WARNING("Sync refused: {}", e.what());
        return std::nullopt;
    }
}

// Two active objects of one name in one folder (left by another client, or made on two devices at
// once): the one the name rule picks comes down. Another file is archived, restorable from the
// deleted items; another folder stays in the cloud with what it holds until the reconciliation pass
// moves that into the folder that stays (a device never places two folders at one path).
std::vector<QFSObject> onePerName(std::vector<QFSObject> children)
{
    std::map<std::string, std::size_t> kept;
    std::vector<QFSObject> result;
    for (auto& child : children) {
        const std::string name = child.getTrunkPath().filename().string();
        const auto [at, first] = kept.try_emplace(name, result.size());
        if (first) {
            result.push_back(std::move(child));
            continue;
        }
        QFSObject& holder = result[at->second];
        const bool childWins = keepsName(child, holder);
        QFSObject& loser = childWins ? holder : child;
        if (loser.isFile()) {
            QV_WARNING("Sync folder holds two objects named {}: file {} is archived, {} keeps the name", name,
                       loser.getId(), childWins ? child.getId() : holder.getId());
            svc<QFSObjectSource>()->changeObjectState(nullptr, loser, QFSObject::LOCAL_DELETED);
        } else {
            QV_INFO("Sync folder holds two folders named {}: {} comes down, {} waits to join it", name,
                    childWins ? child.getId() : holder.getId(), loser.getId());
        }
        if (childWins)
            holder = std::move(child);
    }
    return result;
}

bool isPlaced(const QFSObject& object)
{
    return object.isFile() ? util::existsRegularFile(object.getLocalPath())
                           : util::existsDirectory(object.getLocalPath());
}

// What became of the local copy an event moves.
enum class LocalMove {
    Done,
    // Not at its known place (deleted here, or never come down).
    NotHere,
    // The folder it moves into is not here.
    NoFolder,
    // Something stands at its new place.
    Taken,
    // The local copy is not the one the mirror knows (or the gate's last look found it changed).
    ChangedHere,
};

} // namespace

bool isInsideSyncFolder(const Path& path, const Path& root)
{
    if (root.empty() || !rest::isSafeObjectName(path.filename().string()))
        return false;
    boost::system::error_code error;
    const Path canonicalRoot = fs::canonical(root, error);
    if (error)
        return false;
    const Path resolved = fs::weakly_canonical(path, error);
    if (error)
        return false;
    return !util::pathEquals(resolved, canonicalRoot) && util::hasParentOrEquals(resolved, canonicalRoot);
}

struct Restorer::Impl {
    SyncRootSource syncRootSource;
    mutable std::mutex lock;
    DeviceSet::Ptr job;
    std::atomic<int> running{0};
    std::atomic<int> wholeRestore{0};
    std::atomic<int> backupBlocked{0};
    bool nothingApplied = true;
    // When objects left waiting are tried again (0: at the next run); the delay the next failed
    // pass adds, and the failures seen so far. The restorer's thread only.
    std::time_t nextRetry = 0;
    std::time_t retryDelay = 0;
    std::uint64_t failures = 0;
    // Failed tries of the events that are offered again. The restorer's thread only.
    std::map<std::int64_t, int> eventTries;
    // Download events held behind a change made here that the change monitor has not sent yet,
    // and since when. The restorer's thread only.
    std::map<std::int64_t, std::time_t> heldSince;
    // Within one event run: the last event passed over, and the objects whose event failed. A
    // failed event waits for the next run; the events behind it go on, those of its object wait too.
    std::int64_t passedEvent = 0;
    std::set<std::int64_t> failedObjects;
    // Set until a first run or an event run has brought the folder up to date.
    std::atomic<bool> firstRun{true};
    // The gate kept a local copy from a download since the owner last asked.
    std::atomic<bool> refused{false};
    std::optional<QFSObject> root;

    DeviceSet::Ptr currentJob() const
    {
        std::lock_guard guard(lock);
        return job;
    }
    Path rootPath() const { return root ? root->getLocalPath() : Path(); }
    bool inside(const Path& path) const { return isInsideSyncFolder(path, rootPath()); }
    bool refuse(const QFSObject& object, const char* what)
    {
        if (inside(object.getLocalPath()))
            return false;
        QV_WARNING("Sync {} refused: {} is not inside the sync folder", what, object.getLocalPath().string());
        return true;
    }

    bool nextEvent();
    bool applyEvent(const SyncEvent& event);
    // A handler failed: the event is offered again by a later run, or, after its last try, left
    // unapplied. The run goes on with the events of other objects.
    void eventFailed(const SyncEvent& event);
    // False when the event must stay held.
    bool handleDownloadEvent(const SyncEvent& event);
    // False when the event must stay held.
    bool handleRenameEvent(const SyncEvent& event);
    // False when the delete waits for a change made here: offered again at the next run.
    bool handleDeleteEvent(const SyncEvent& event);
    // The cloud object as the mirror places it now: below the row of its current parent, by its
    // current name. Empty when that folder is not known here.
    std::optional<QFSObject> atCloudPlace(QFSObject cloud);
    // A known object the cloud holds in another folder or under another name now: its local copy
    // follows it there. A copy changed here since stays where it is (it goes up there as a file of
    // its own) and the object comes down at its new place. False when the event must stay held.
    bool followCloudPlace(const QFSObject& known, const QFSObject& placed);
    // Renames the local copy of a known object through the gate, the mirror told first.
    LocalMove moveLocal(const QFSObject& known, const QFSObject& placed);
    // False, with nothing renamed, when the gate's last look finds the source or the target changed.
    bool renameLocal(const QFSObject& known, const QFSObject& moved, const std::optional<Claim>& source,
                     const Claim& target);
    // An object a listing finds that is in place here at another path (the cloud moved it while
    // its new folder was gone here) moves there rather than coming down a second time.
    bool followedFromElsewhere(const QFSObject& child);
    // A file a listing finds whose copy known here was deleted or moved away here, a change not
    // sent yet: it is not brought back (the sync job sends the change).
    bool leftHere(const QFSObject& child);
    // The local item is the cloud's object already: the mirror learns it.
    void agreeWithLocal(const QFSObject& cloud);
    // Removes the local copy of an object deleted in the cloud, at the local path it carries; a
    // copy changed here since stays. `deletedInCloud`: the cloud holds the object deleted (its rows
    // stay, marked deleted here; a folder that keeps something comes back); otherwise (the mirror's
    // object the cloud no longer knows, or one moved to a folder not here) its rows go.
    void applyDelete(const QFSObject& object, bool deletedInCloud);
    // The row of the copy at a deleted file's place when it is an older version of that file (the
    // newer copy never came down here before its delete): it goes with the delete when unchanged.
    std::optional<QFSObject> supersededBy(const QFSObject& deleted);
    void handleAddSyncShare(const SyncEvent& event);
    void handleAcceptSyncShare(const SyncEvent& event);
    void handleRevokeSyncShare(const SyncEvent& event);
    // Empty when the service says the object is not there; a failed request throws.
    std::optional<QFSObject> getCloudFileMetadata(const SyncEvent& event);
    // False when the download could not start for lack of space (the object waits), or was cut
    // short by a stop. A failed download leaves the object waiting for a later retry.
    bool runDownload(QFSObject object, const DeviceSet::Ptr& set);
    // `placeCheck`: the gate's last look at the place before the file takes it.
    std::exception_ptr downloadNow(const QFSObject& object, const DeviceSet::Ptr& set,
                                   std::function<bool()> placeCheck);
    // The gate refused to write the cloud's copy over the local one: the local copy stays.
    void keptHere(const QFSObject& object);
    // The copy the mirror knows at the place is gone from it: a delete, rename or move made here
    // that the change monitor has not sent yet. The cloud's newer copy comes after it, where that
    // change takes it (a rename or a move carries it along, a delete loses to it), never back at
    // the old place beside the moved copy. Bounded by SYNC_LOCAL_CHANGE_WAIT_SECONDS.
    bool goneHere(const SyncEvent& event, const Path& local);
    // `gone`: the item known here is missing from the place the mirror knows, moved, renamed or
    // deleted here and not yet sent. True while the event waits for that.
    bool waitsForLocalChange(const SyncEvent& event, bool gone, const Path& local);
    // The event is offered again at the next run, after the change monitor had its turn.
    void holdEvent(const SyncEvent& event);
    void placeFolder(const QFSObject& folder);
    void placeRevivedParents(const QFSObject& file);
    // Brings a cloud folder's tree into the mirror and, with `download`, into the sync folder. A
    // folder that cannot be listed is reported and left waiting; the rest goes on.
    void restoreTree(const QFSObject& top, bool download, const DeviceSet::Ptr& set);
    void listFolder(QFSObject folder, std::size_t depth, bool download, const DeviceSet::Ptr& set,
                    std::vector<std::pair<QFSObject, std::size_t>>& folders, std::set<std::int64_t>& seen);
    void leaveWaiting(QFSObject object);
    // Asked after a failed download or listing: true when the cloud no longer holds the object
    // (not found, or only in the trash or archived), so that it can never come down. A failed
    // request says nothing: false.
    bool hasLeftTheCloud(const QFSObject& object);
    // Folders found active in the cloud during one run: each is asked about once.
    std::set<std::int64_t> activeFolders;
    // A waiting object that left the cloud is no longer waited for.
    void forgetWaiting(const QFSObject& object);
    // A waiting object placed by its id: below the folder of its parent's row as the mirror has it
    // now. A rename or a move of a folder above that went up since the object was left waiting
    // changed its place, and the path stored then leads nowhere.
    QFSObject placedNow(QFSObject waiting);
    void noteFailure();
    void retryWaitingDownloads(const DeviceSet::Ptr& set);
    // Removes the files the gate let through that are still as it saw them, then the folders it
    // let through that are left empty.
    void removeClaimed(const std::vector<Claim>& files, const std::vector<Claim>& folders = {});
    // The folder's files the gate lets go, but for those whose copy reached the cloud at or after
    // `deletedAt` (the delete could not cover them): those are kept.
    FolderClaim claimFolderKeepingNewer(const Path& folder, QFSObject::TimePoint deletedAt = {});
    bool isOwnObject(const QFSObject& object);
};

// ---- Downloads

std::exception_ptr Restorer::Impl::downloadNow(const QFSObject& object, const DeviceSet::Ptr& set,
                                              std::function<bool()> placeCheck)
{
    auto downloader = Downloader::create(DeviceSetDownloadJob::of(set, rootPath()));
    downloader->setFileIdentity(jobFileIdentity());
    downloader->setPlaceCheck(std::move(placeCheck));
    auto done = std::make_shared<std::promise<std::exception_ptr>>();
    auto future = done->get_future();
    downloader->signalFinished.connect([done](const Downloader::Ptr& finished) { done->set_value(finished->getError()); });
    try {
        downloader->download(object);
    } catch (...) {
        downloader->signalFinished.disconnect_all_slots();
        return std::current_exception();
    }
    while (future.wait_for(std::chrono::seconds(1)) != std::future_status::ready)
        svc<WatchDog>()->updateThread(SYNC_RESTORER_THREAD);
    return future.get();
}

bool Restorer::Impl::runDownload(QFSObject object, const DeviceSet::Ptr& set)
{
    if (refuse(object, "download"))
        return true;
    const auto available = util::space(rootPath()).available;
    if (object.getSize() >= available) {
        nextRetry = std::time(nullptr) + SYNC_SPACE_RETRY_SECONDS;
        QV_WARNING("Insufficient space left for {} need {}", object.getLocalPath().string(),
                   util::humanReadableSize(double(object.getSize())));
        object.setWaitForDownload(true);
        svc<db::QFSDAO>()->store(object);
        return false;
    }
    const auto claim = claimFile(object.getLocalPath(), "download");
    if (!claim) {
        keptHere(object);
        return true;
    }
    if (!util::existsPath(object.getLocalPath().parent_path()))
        placeRevivedParents(object);
    // The downloader counts a finished file off the job's remaining files: it must be counted on first.
    if (set)
        set->growRemaining(object, false);
    AtomicCounterLock blocked(backupBlocked);
    const Placing placing(object.getLocalPath());
    bool changedMeanwhile = false;
    const auto placeCheck = [&] {
        changedMeanwhile = !claim->unchanged();
        return !changedMeanwhile;
    };
    if (const auto error = downloadNow(object, set, placeCheck)) {
        if (set)
            set->growRemaining(object, true);
        if (changedMeanwhile) {
            keptHere(object);
            return true;
        }
        QV_WARNING("Sync download of {} failed: {}", object.getLocalPath().string(), exceptionPtrWhat(error));
        // A download cut short by a stop is done again after the restart: its event stays held.
        if (set->isStopImmediately())
            return false;
        if (hasLeftTheCloud(object)) {
            forgetWaiting(object);
            return true;
        }
        leaveWaiting(object);
        return true;
    }
    // The row of the copy it replaced goes: the change monitor compares the file with this row
    // only, and finds it unchanged.
    object.setWaitForDownload(false);
    auto& mirror = *svc<db::QFSDAO>();
    mirror.deleteTreeLocal(object.getLocalPath(), true);
    mirror.store(object);
    agreeOnPlaced(object);
    return true;
}

void Restorer::Impl::keptHere(const QFSObject& object)
{
    QV_INFO("Sync download of {} left: the local copy changed here, it goes up first",
            object.getLocalPath().string());
    leaveToLocalCopy(object);
    refused = true;
}

void Restorer::Impl::placeFolder(const QFSObject& folder)
{
    if (refuse(folder, "folder"))
        return;
    if (util::existsDirectory(folder.getLocalPath()) && placedByAnother(folder.getLocalPath(), folder.getId())) {
        QV_INFO("Sync folder {} (id {}) left: another object's folder stands there", folder.getLocalPath().string(),
                folder.getId());
        return;
    }
    if (!util::existsDirectory(folder.getLocalPath()) && !claimEmpty(folder.getLocalPath(), "folder", folder.getId()))
        return;
    AtomicCounterLock blocked(backupBlocked);
    const Placing placing(folder.getLocalPath());
    // Only the folder itself is made (its parent comes down as an object of its own), from the sync
    // root down, never through a link planted after the check above.
    boost::system::error_code error;
    {
        const util::FsIdentityScope asUser(jobFileIdentity());
        error = util::existsDirectory(folder.getLocalPath().parent_path())
                    ? util::makeFolderBeneath(rootPath(), folder.getLocalPath())
                    : boost::system::error_code(ENOENT, boost::system::system_category());
        if (!error)
            util::folderTimeBeneath(rootPath(), folder.getLocalPath(), folder.getLastModified());
    }
    if (error) {
        QV_WARNING("Sync folder {} cannot be made: {}", folder.getLocalPath().string(), error.message());
        return;
    }
    svc<db::QFSDAO>()->store(folder);
}

// A file comes into folders that were deleted here: another device kept its edit there and brought
// them back in the cloud. They are made again first, outer before inner, as the cloud holds them.
void Restorer::Impl::placeRevivedParents(const QFSObject& file)
{
    auto& mirror = *svc<db::QFSDAO>();
    std::vector<QFSObject> missing;
    auto parentId = file.getParentId();
    Path folder = file.getLocalPath().parent_path();
    bool deletedHere = false;
    while (root && !util::existsPath(folder) && inside(folder)) {
        if (missing.size() >= SYNC_TREE_DEPTH_LIMIT)
            return;
        const auto known = mirror.getQFSDataByObjID(parentId);
        if (!known || known->isFile() || !util::pathEquals(known->getLocalPath(), folder))
            return;
        const auto cloud =
            safeLookup([&] { return rest::findFileMetadata(known->getId(), known->getXShareToken(), *root); });
        if (!cloud || !cloud->isActual() || cloud->isFile())
            return;
        // The outermost folder missing here went up deleted, or is still to: only a delete the
        // cloud took and another device undid makes it again.
        deletedHere = known->isSync() && !known->isWaitForDownload();
        QFSObject revived = *known;
        revived.setState(QFSObject::SYNC);
        revived.setLastModified(cloud->getLastModified());
        missing.push_back(revived);
        parentId = known->getParentId();
        folder = folder.parent_path();
    }
    if (missing.empty() || deletedHere)
        return;
    QV_INFO("Download sync event {} - Its folders are back in the cloud, made again", file.getLocalPath().string());
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        placeFolder(*it);
}

void Restorer::Impl::restoreTree(const QFSObject& top, bool download, const DeviceSet::Ptr& set)
{
    std::vector<std::pair<QFSObject, std::size_t>> folders{{top, 0}};
    std::set<std::int64_t> seen{top.getId()};
    while (!folders.empty() && !set->isStopImmediately()) {
        auto [folder, depth] = folders.back();
        folders.pop_back();
        try {
            listFolder(folder, depth, download, set, folders, seen);
        } catch (const std::exception& e) {
            if (!(root && folder.getId() == root->getId()) && hasLeftTheCloud(folder)) {
                forgetWaiting(folder);
                continue;
            }
            const auto message =
                fmt::format("Sync folder could not be listed, tried again later: {}", e.what());
            QV_WARNING("{} {}", message, folder.getLocalPath().string());
            AccountInfo::sendJobError(JobSetPtr(set.get()), folder, message, logs::ERROR, QV_SOURCE_LOCATION);
            leaveWaiting(folder);
        }
    }
}

void Restorer::Impl::listFolder(QFSObject folder, std::size_t depth, bool download, const DeviceSet::Ptr& set,
                                std::vector<std::pair<QFSObject, std::size_t>>& folders,
                                std::set<std::int64_t>& seen)
{
    for (auto& child : onePerName(activeCloudChildren(folder))) {
        svc<WatchDog>()->updateThread(SYNC_RESTORER_THREAD);
        if (set->isStopImmediately())
            return;
        if (!seen.insert(child.getId()).second || refuse(child, "object"))
            continue;
        if (download && followedFromElsewhere(child))
            continue;
        if (!child.isFile()) {
            if (depth + 1 >= SYNC_TREE_DEPTH_LIMIT)
                continue;
            if (download)
                placeFolder(child);
            else
                svc<db::QFSDAO>()->store(child);
            folders.emplace_back(child, depth + 1);
            continue;
        }
        if (!download) {
            svc<db::QFSDAO>()->store(child);
            agreeOn(child);
            continue;
        }
        if (localMatchesCloud(child)) {
            svc<db::QFSDAO>()->place(child);
            agreeOn(child);
            continue;
        }
        if (leftHere(child))
            continue;
        runDownload(child, set);
    }
    // A folder that waited for its listing has had it.
    if (folder.isWaitForDownload()) {
        folder.setWaitForDownload(false);
        svc<db::QFSDAO>()->store(folder);
    }
}

void Restorer::Impl::leaveWaiting(QFSObject object)
{
    object.setWaitForDownload(true);
    svc<db::QFSDAO>()->store(object);
    noteFailure();
}

bool Restorer::Impl::hasLeftTheCloud(const QFSObject& object)
{
    try {
        // The object, then the cloud's folders above it: a folder's delete leaves what it held
        // marked active, and that is gone with the folder all the same.
        auto& mirror = *svc<db::QFSDAO>();
        auto id = object.getId();
        auto parentId = object.getParentId();
        for (std::size_t depth = 0; depth < SYNC_TREE_DEPTH_LIMIT; ++depth) {
            const auto parent = mirror.getQFSDataByObjID(parentId);
            if (!parent && !root)
                return false;
            const auto cloud = parent ? rest::findFileMetadataByParentShareToken(id, *parent)
                                      : rest::findFileMetadata(id, "", *root);
            if (!cloud || !cloud->isActual())
                return true;
            if (cloud->getParentId() == id)
                return false;
            // Only folders of the sync folder this device knows are asked about: a share's top
            // and what lies above it belong to another account's tree.
            if (depth > 0)
                activeFolders.insert(id);
            const auto above = mirror.getQFSDataByObjID(cloud->getParentId());
            if (!above || (above->getType() != QFSObject::DIR && above->getType() != QFSObject::SYNC_SHARER_ROOT) ||
                activeFolders.count(above->getId()) != 0)
                return false;
            id = above->getId();
            parentId = above->getParentId();
        }
        return false;
    } catch (const std::exception& e) {
        QV_TRACE("Sync object {} could not be looked up: {}", object.getId(), e.what());
        return false;
    }
}

QFSObject Restorer::Impl::placedNow(QFSObject waiting)
{
    const auto placed = atCloudPlace(waiting);
    if (!placed || util::pathEquals(placed->getLocalPath(), waiting.getLocalPath()))
        return waiting;
    QV_INFO("Sync object {} waits to come down at {}, where its folder is now", waiting.getLocalPath().string(),
            placed->getLocalPath().string());
    svc<db::QFSDAO>()->store(*placed);
    return *placed;
}

void Restorer::Impl::forgetWaiting(const QFSObject& object)
{
    QV_WARNING("Sync object {} is no longer in the cloud: it is not waited for any more",
               object.getLocalPath().string());
    auto& mirror = *svc<db::QFSDAO>();
    const auto row = mirror.getQFSDataByObjID(object.getId());
    if (!row || !row->isWaitForDownload())
        return;
    // Nothing of it was placed here: its rows go, and whatever stands at its path is new to the
    // cloud. A folder keeps what was placed below it; only its own waiting mark goes.
    if (row->isFile() && !util::existsPath(row->getLocalPath())) {
        mirror.deleteTreeLocal(row->getLocalPath(), true);
        return;
    }
    QFSObject done = *row;
    done.setWaitForDownload(false);
    mirror.store(done);
}

void Restorer::Impl::noteFailure()
{
    ++failures;
    const auto now = std::time(nullptr);
    if (nextRetry > now)
        return;
    nextRetry = now + retryDelay;
    retryDelay = std::min(retryDelay + std::max(retryDelay, SYNC_RETRY_STEP_SECONDS), SYNC_RETRY_MAX_SECONDS);
}

void Restorer::Impl::retryWaitingDownloads(const DeviceSet::Ptr& set)
{
    activeFolders.clear();
    if (std::time(nullptr) < nextRetry)
        return;
    std::vector<QFSObject> waiting;
    svc<db::QFSDAO>()->forEachDownload([&](const QFSObject& object) { waiting.push_back(object); });
    // Folders first, outer before inner: a folder is in place before what it holds comes down.
    std::stable_sort(waiting.begin(), waiting.end(), [](const QFSObject& a, const QFSObject& b) {
        if (a.isFile() != b.isFile())
            return !a.isFile();
        return !a.isFile() && a.getLocalPath().size() < b.getLocalPath().size();
    });
    const auto failedBefore = failures;
    for (const auto& listed : waiting) {
        if (set->isStopImmediately())
            return;
        // What came down since the list was read (a folder's tree brings what it holds, where the
        // cloud has it now) no longer waits, and the listed row names an older place.
        const auto row = svc<db::QFSDAO>()->getQFSDataByObjID(listed.getId());
        if (!row || !row->isWaitForDownload())
            continue;
        auto object = placedNow(*row);
        if (!object.isFile()) {
            if (!isPlaced(object))
                placeFolder(object);
            restoreTree(object, true, set);
            continue;
        }
        // A stop between writing the file and marking its row done leaves the row waiting.
        if (localMatchesCloud(object)) {
            object.setWaitForDownload(false);
            svc<db::QFSDAO>()->place(object);
            agreeOn(object);
            continue;
        }
        // Its folder may have been deleted since it was left waiting: what the delete covered
        // never comes down.
        if (hasLeftTheCloud(object)) {
            forgetWaiting(object);
            continue;
        }
        if (!runDownload(object, set))
            return;
    }
    if (failures == failedBefore)
        retryDelay = 0;
}

// ---- The event run

bool Restorer::Impl::nextEvent()
{
    svc<WatchDog>()->updateThread(SYNC_RESTORER_THREAD);
    auto& store = *svc<DAO>();
    const auto event = store.peekEventAfter(passedEvent);
    if (!event) {
        firstRun = false;
        return false;
    }
    if (failedObjects.count(event->objectId) != 0) {
        store.releaseEvent(*event);
        passedEvent = event->id;
        return true;
    }
    if (root && event->objectId == root->getId()) {
        store.deleteEvent(*event);
        return true;
    }
    try {
        return applyEvent(*event);
    } catch (const thread_interrupted&) {
        throw;
    } catch (...) {
        eventFailed(*event);
        return true;
    }
}

bool Restorer::Impl::applyEvent(const SyncEvent& event)
{
    auto& store = *svc<DAO>();
    switch (event.type) {
    case SyncEvent::Download:
        // Left held when the download waits for space; a later run tries it again.
        if (handleDownloadEvent(event))
            store.deleteEvent(event);
        return true;
    case SyncEvent::Rename:
        if (handleRenameEvent(event))
            store.deleteEvent(event);
        return true;
    case SyncEvent::Delete:
        if (handleDeleteEvent(event))
            store.deleteEvent(event);
        return true;
    case SyncEvent::AddSyncShare:
        handleAddSyncShare(event);
        break;
    case SyncEvent::AcceptSyncShare:
        handleAcceptSyncShare(event);
        store.deleteEvent(event);
        return false;
    case SyncEvent::RevokeSyncShare:
        handleRevokeSyncShare(event);
        break;
    default:
        // Unknown: left held, offered again after the next start.
        return true;
    }
    store.deleteEvent(event);
    return true;
}

void Restorer::Impl::eventFailed(const SyncEvent& event)
{
    auto& store = *svc<DAO>();
    const int tries = ++eventTries[event.id];
    if (tries < SYNC_EVENT_TRIES) {
        QV_WARNING("Sync event {} of type {} for object {} failed, tried again later: {}", event.id,
                   int(event.type), event.objectId, currentExceptionWhat());
        holdEvent(event);
        return;
    }
    QV_WARNING("Sync event {} of type {} for object {} failed {} times, left unapplied: {}", event.id,
               int(event.type), event.objectId, tries, currentExceptionWhat());
    eventTries.erase(event.id);
    store.deleteEvent(event);
}

std::optional<QFSObject> Restorer::Impl::getCloudFileMetadata(const SyncEvent& event)
{
    const auto parent = svc<db::QFSDAO>()->getQFSDataByObjID(event.parentId);
    if (!parent)
        return std::nullopt;
    return safeLookup([&] { return rest::findFileMetadataByParentShareToken(event.objectId, *parent); });
}

bool Restorer::Impl::handleDownloadEvent(const SyncEvent& event)
{
    const auto set = currentJob();
    auto& mirror = *svc<db::QFSDAO>();
    const auto known = mirror.getQFSDataByObjID(event.objectId);
    if (!known) {
        nothingApplied = false;
        auto cloud = getCloudFileMetadata(event);
        if (!cloud) {
            QV_WARNING("Download sync event failed: Could not find object Id {}", event.objectId);
            return true;
        }
        // Moved since this event: it comes where the cloud holds it now, or with that folder when
        // the folder is not here, never at the place the event names.
        if (cloud->getParentId() != event.parentId) {
            cloud = atCloudPlace(*cloud);
            if (!cloud) {
                QV_TRACE("Download sync event for object Id {} - Moved since to a folder not here, left",
                         event.objectId);
                return true;
            }
        }
        if (!cloud->isSync() || refuse(*cloud, "download"))
            return true;
        if (localMatchesCloud(*cloud)) {
            agreeWithLocal(*cloud);
            return true;
        }
        // The local copy is on its way up: it is not written over before it is in the cloud, where
        // it stands as the newest version, or as a version of a newer copy that comes down then.
        if (cloud->isFile() && uploadUnderWay(cloud->getLocalPath())) {
            QV_INFO("Download sync event {} - The local copy is being sent up, held", cloud->getLocalPath().string());
            holdEvent(event);
            return false;
        }
        if (cloud->isFile() && goneHere(event, cloud->getLocalPath())) {
            QV_INFO("Download sync event {} - The copy known here was deleted or moved away here, held until that "
                    "goes up",
                    cloud->getLocalPath().string());
            holdEvent(event);
            return false;
        }
        QV_TRACE("Download sync event {} - Downloading", cloud->getLocalPath().string());
        if (!cloud->isFile()) {
            placeFolder(*cloud);
            return true;
        }
        cloud->setWaitForDownload(true);
        mirror.store(*cloud);
        return runDownload(*cloud, set);
    }
    // Moved to another folder in the cloud: the download event is the second half of the move.
    if (known->isSync() && known->getParentId() != event.parentId) {
        const auto placed = getCloudFileMetadata(event);
        if (placed && placed->isActual() && placed->getParentId() == event.parentId)
            return followCloudPlace(*known, *placed);
    }
    if (known->isSync() && util::existsPath(known->getLocalPath()))
        return true;
    if (known->getState() == QFSObject::LOCAL_DELETED) {
        const auto cloud =
            safeLookup([&] { return rest::findFileMetadata(event.objectId, event.xShareToken, *root); });
        if (!cloud || !cloud->isActual())
            return true;
        nothingApplied = false;
        // It comes back where the cloud holds it now, which a move may have changed. Moved into a
        // folder that is not here, it comes with that folder, never back at its old place.
        QFSObject restored = *known;
        const auto placed = atCloudPlace(*cloud);
        if (!placed && cloud->getParentId() != known->getParentId()) {
            QV_TRACE("Download sync event {} - Its cloud folder is not here, left", known->getLocalPath().string());
            return true;
        }
        if (placed) {
            restored.setParentId(placed->getParentId());
            restored.setLocalPath(placed->getLocalPath());
            restored.setTrunkPath(placed->getTrunkPath());
        }
        restored.setState(QFSObject::SYNC);
        restored.setLastModified(cloud->getLastModified());
        restored.setSize(cloud->getSize());
        // Whatever stands at the path now was put there after the delete: the gate below leaves it
        // to go up as the newest version, unless it is the cloud's copy already.
        if (util::existsPath(restored.getLocalPath()) &&
            (!restored.isFile() || localMatchesCloud(restored))) {
            QV_INFO("Download sync event {} - The local copy is the cloud's, kept", restored.getLocalPath().string());
            agreeWithLocal(restored);
            return true;
        }
        QV_TRACE("Download sync event {} - Restoring from archived state", known->getLocalPath().string());
        if (!restored.isFile()) {
            // A folder comes back with what the cloud holds current in it, nothing else.
            placeFolder(restored);
            if (isPlaced(restored))
                restoreTree(restored, true, set);
            return true;
        }
        return runDownload(restored, set);
    }
    if (!known->isSync() || !util::existsPath(known->getLocalPath().parent_path()))
        return true;
    // A file or folder that was in place here and is gone was deleted here: the sync job sends
    // that delete up, and an event that arrives before it must not bring it back.
    if (!known->isWaitForDownload()) {
        QV_TRACE("Download sync event {} - Deleted on this device, left deleted", known->getLocalPath().string());
        return true;
    }
    nothingApplied = false;
    QV_TRACE("Download sync event {} - Downloading first time", known->getLocalPath().string());
    if (known->isFile())
        return runDownload(*known, set);
    placeFolder(*known);
    return true;
}

void Restorer::Impl::removeClaimed(const std::vector<Claim>& files, const std::vector<Claim>& folders)
{
    AtomicCounterLock blocked(backupBlocked);
    removeThroughGate(files, folders);
}

bool Restorer::Impl::handleDeleteEvent(const SyncEvent& event)
{
    auto object = getCloudFileMetadata(event);
    const bool fromCloud = object.has_value();
    if (!object)
        object = svc<db::QFSDAO>()->getQFSDataByObjID(event.objectId);
    if (!object) {
        QV_TRACE("File not found for delete sync event id={}", event.objectId);
        return true;
    }
    // Made current again in the same folder since: the delete was undone (what it still covers
    // comes with deletes of its own).
    if (fromCloud && object->isActual() && object->getParentId() == event.parentId) {
        QV_INFO("Delete sync event {} - Back in the cloud since, kept", object->getLocalPath().string());
        return true;
    }
    const auto known = fromCloud ? svc<db::QFSDAO>()->getQFSDataByObjID(event.objectId) : std::nullopt;
    // Current in another folder: the first half of a move, which the local copy follows.
    if (fromCloud && object->isActual()) {
        const auto placed = atCloudPlace(*object);
        if (known && known->isSync() && placed) {
            followCloudPlace(*known, *placed);
            return true;
        }
    }
    if (known && known->isSync() && inside(known->getLocalPath())) {
        // Moved here meanwhile: the delete covers the object where this device holds it, not
        // where the event's folder would put it. While that move (or a rename of a folder
        // above) still waits to go up, the mirror's place is empty: the delete waits for it.
        object->setLocalPath(known->getLocalPath());
        const bool gone = !known->isWaitForDownload() && !util::existsPath(known->getLocalPath());
        if (waitsForLocalChange(event, gone, known->getLocalPath())) {
            QV_INFO("Delete sync event {} - The item known here was moved or deleted here, held until that "
                    "goes up",
                    known->getLocalPath().string());
            holdEvent(event);
            return false;
        }
    }
    // Still current, in a folder not here: the local copy goes with the move, and so does its row
    // (the object never was deleted), so that it comes down with that folder as anything this
    // device never had, rather than reading as deleted here.
    applyDelete(*object, fromCloud && !object->isActual());
    return true;
}

std::optional<QFSObject> Restorer::Impl::supersededBy(const QFSObject& deleted)
{
    const auto row = svc<db::QFSDAO>()->getPlacedFileByLocalPath(deleted.getLocalPath());
    if (!row || !row->isSync() || row->getParentId() != deleted.getParentId() ||
        row->getTrunkPath().filename() != deleted.getTrunkPath().filename())
        return std::nullopt;
    const auto cloud = safeLookup([&] { return rest::findFileMetadata(row->getId(), row->getXShareToken(), *root); });
    if (cloudStateOf(cloud) != CloudState::Superseded)
        return std::nullopt;
    return row;
}

bool Restorer::Impl::goneHere(const SyncEvent& event, const Path& local)
{
    const auto row = svc<db::QFSDAO>()->getPlacedFileByLocalPath(local);
    return waitsForLocalChange(event, row && row->isSync() && !util::existsPath(local), local);
}

bool Restorer::Impl::waitsForLocalChange(const SyncEvent& event, bool gone, const Path& local)
{
    if (!gone) {
        heldSince.erase(event.id);
        return false;
    }
    const auto now = std::time(nullptr);
    const auto since = heldSince.try_emplace(event.id, now).first->second;
    if (now - since <= SYNC_LOCAL_CHANGE_WAIT_SECONDS)
        return true;
    QV_WARNING("Sync event for {} - No change of the copy known here went up within {} s, applied now",
               local.string(), SYNC_LOCAL_CHANGE_WAIT_SECONDS);
    heldSince.erase(event.id);
    return false;
}

void Restorer::Impl::holdEvent(const SyncEvent& event)
{
    // Pending again for the next run; the object's later events wait behind it in this one.
    svc<DAO>()->releaseEvent(event);
    passedEvent = event.id;
    failedObjects.insert(event.objectId);
}

void Restorer::Impl::applyDelete(const QFSObject& object, bool deletedInCloud)
{
    const Path local = object.getLocalPath();
    if (!inside(local))
        return;
    nothingApplied = false;
    if (confLogObjectDifferentiation.getBool())
        QV_TRACE("Delete sync event for {} id={}. Local file modify time {}. Cloud file modify time {}",
                 local.string(), object.getId(),
                 util::existsPath(local) ? syncSeconds(util::lastWriteTime(local)) : 0,
                 syncSeconds(object.getLastModified()));
    if (!util::existsPath(local))
        return;
    const auto set = currentJob();
    if (object.isFile()) {
        // Only the copy of the deleted object goes: a local copy changed since, or one of another
        // object at that place, stays and goes up through the sync job.
        auto row = svc<db::QFSDAO>()->getQFSDataByObjID(object.getId());
        if (!row || !util::pathEquals(row->getLocalPath(), local))
            row = supersededBy(object);
        const auto claim = row ? claimFile(local, "delete", row) : std::nullopt;
        if (!claim) {
            QV_INFO("Delete sync event {} - The local copy changed here since, kept", local.string());
            return;
        }
        QV_INFO("Delete sync event {}", local.string());
        svc<db::QFSDAO>()->deleteTreeLocal(local, !deletedInCloud);
        removeClaimed({*claim});
        signalQfsObjectChanged(JobSetPtr(set.get()), object, QFSObjectEvent::deleted, "");
        return;
    }
    // A file made here under the name of a folder that never came down, or another object's folder
    // that took the place since (two folders renamed to one name): the delete is not its.
    if (!util::existsDirectory(local) || placedByAnother(local, object.getId())) {
        QV_INFO("Delete sync event {} - another item holds its place here, kept", local.string());
        return;
    }
    QV_INFO("Delete sync event {}", local.string());
    // The service records when the folder was deleted: a copy sent up from here after that is no
    // copy the deleting device knew.
    const auto deletedAt = deletedInCloud ? object.getLastChanged() : QFSObject::TimePoint{};
    auto claim = claimFolderKeepingNewer(local, deletedAt);
    if (!claim.kept) {
        svc<db::QFSDAO>()->deleteTreeLocal(local, !deletedInCloud);
        removeClaimed(claim.files, claim.folders);
        signalDirectoryRemoved(JobSetPtr(set.get()), object, false);
        return;
    }
    removeClaimed(claim.files, claim.folders);
    QV_INFO("Delete sync event {} - Files changed here since are kept", local.string());
    // What was kept brings the folder back in the cloud, and nothing else the delete covered.
    // Without it what was kept is no longer known to the cloud: it goes up as new.
    QFSObject revived = object;
    if (!deletedInCloud || reviveSyncFolder(nullptr, revived, local))
        svc<db::QFSDAO>()->deleteTreeLocal(local, true);
}

FolderClaim Restorer::Impl::claimFolderKeepingNewer(const Path& folder, QFSObject::TimePoint deletedAt)
{
    auto claim = claimFolder(folder, "delete");
    if (deletedAt == QFSObject::TimePoint{})
        return claim;
    // The service keeps whole seconds: a copy that reached it in the second of the delete may
    // have come after it, and is kept rather than lost.
    auto& mirror = *svc<db::QFSDAO>();
    std::erase_if(claim.files, [&](const Claim& file) {
        const auto row = mirror.getPlacedFileByLocalPath(file.path());
        const bool after = row && row->getUploaded() >= deletedAt;
        claim.kept = claim.kept || after;
        return after;
    });
    return claim;
}

bool Restorer::Impl::handleRenameEvent(const SyncEvent& event)
{
    auto& mirror = *svc<db::QFSDAO>();
    auto object = mirror.getQFSDataByObjID(event.objectId);
    if (!object) {
        // Not known here (its row went with a copy sent up from here since, or it never came
        // down): it comes down by its new name, as a download event would bring it.
        QV_INFO("Rename sync event for object Id {} - Not known here, brought down by its new name", event.objectId);
        return handleDownloadEvent(event);
    }
    const auto cloud = getCloudFileMetadata(event);
    if (!cloud) {
        QV_WARNING("Rename sync event failed: Could not find cloud object Id {}", event.objectId);
        return true;
    }
    // Deleted on another device while it was renamed: the delete wins over the new name, as it
    // does when the rename lands first. A copy changed here since stays, as with any delete.
    if (!cloud->isActual()) {
        QV_INFO("Rename sync event {} - Deleted in the cloud since, handled as its delete",
                object->getLocalPath().string());
        QFSObject deleted = *object;
        deleted.setState(cloud->getState());
        deleted.setLastChanged(cloud->getLastChanged());
        applyDelete(deleted, true);
        return true;
    }
    // The rename applies where the object is now: a move of it may have landed since, and then
    // its name goes with its new folder.
    const auto placed = atCloudPlace(*cloud);
    if (!placed) {
        QV_TRACE("Rename sync event for object Id {} - Its cloud folder is not here, left to its move",
                 event.objectId);
        return true;
    }
    const Path oldPath = object->getLocalPath();
    // The feed brings back the renames this device sent up itself: already in place.
    if (util::pathEquals(oldPath, placed->getLocalPath()) || !inside(oldPath) || refuse(*placed, "rename"))
        return true;
    // Nothing to rename: deleted here (that delete goes up through the sync job, by the name the
    // mirror knows), or not come down yet (it comes down by its new name).
    if (!util::existsPath(oldPath)) {
        QV_INFO("Rename sync event \"{}\" to {} - Not here, nothing to rename", oldPath.string(),
                placed->getLocalPath().string());
        if (object->isWaitForDownload()) {
            QFSObject renamed = *object;
            renamed.setParentId(placed->getParentId());
            renamed.setTrunkPath(placed->getTrunkPath());
            renamed.setLocalPath(placed->getLocalPath());
            mirror.move(*object, renamed);
        }
        return true;
    }
    return followCloudPlace(*object, *placed);
}

std::optional<QFSObject> Restorer::Impl::atCloudPlace(QFSObject cloud)
{
    const auto parent = svc<db::QFSDAO>()->getQFSDataByObjID(cloud.getParentId());
    if (!parent || parent->isFile() || parent->getLocalPath().empty() || !parent->isSync())
        return std::nullopt;
    const std::string name = cloud.getTrunkPath().filename().string();
    cloud.setLocalPath(parent->getLocalPathBased(name));
    cloud.setTrunkPath(parent->getTrunkPathBased(name));
    return cloud;
}

bool Restorer::Impl::followCloudPlace(const QFSObject& known, const QFSObject& placed)
{
    const Path from = known.getLocalPath();
    if (util::pathEquals(from, placed.getLocalPath()) || refuse(placed, "move"))
        return true;
    auto outcome = moveLocal(known, placed);
    // The folder it moved into is not here yet: made first, when the cloud holds it.
    if (outcome == LocalMove::NoFolder) {
        placeRevivedParents(placed);
        outcome = moveLocal(known, placed);
    }
    switch (outcome) {
    case LocalMove::Done:
        return true;
    // A copy left in place because the place is taken stays as it is.
    case LocalMove::Taken:
        return true;
    // In place before and gone now: deleted here, and that delete goes up by the row the mirror
    // knows. One that never came down comes down at its new place.
    case LocalMove::NotHere:
        if (!known.isWaitForDownload())
            return true;
        break;
    // A folder that could not follow stays; a file changed here since stays where it is and goes
    // up there, as a file of its own.
    case LocalMove::ChangedHere:
        if (!known.isFile())
            return true;
        QV_INFO("Sync event moves {} to {} - The local copy changed since, it stays and goes up there",
                from.string(), placed.getLocalPath().string());
        break;
    // Moved into a folder that cannot be made here now: the unchanged copy leaves its old place
    // and the object comes down at its new one once its folder is here.
    case LocalMove::NoFolder:
        if (!known.isFile())
            return true;
        if (const auto claim = claimFile(from, "move", known)) {
            QV_INFO("Sync event moves {} to {} - Its folder is not here, it comes down there", from.string(),
                    placed.getLocalPath().string());
            svc<db::QFSDAO>()->deleteTreeLocal(from, true);
            removeClaimed({*claim});
        }
        break;
    }
    nothingApplied = false;
    auto& mirror = *svc<db::QFSDAO>();
    QFSObject moved = known;
    moved.setParentId(placed.getParentId());
    moved.setTrunkPath(placed.getTrunkPath());
    moved.setLocalPath(placed.getLocalPath());
    if (!known.isFile()) {
        {
            const MirrorAheadOfDisk ahead;
            mirror.move(known, moved);
            placeFolder(moved);
        }
        if (isPlaced(moved))
            restoreTree(moved, true, currentJob());
        return true;
    }
    // The row of this object alone moves: the copy at the old path may have a row of its own.
    moved.setLastModified(placed.getLastModified());
    moved.setSize(placed.getSize());
    moved.setWaitForDownload(true);
    mirror.store(moved);
    return runDownload(moved, currentJob());
}

bool Restorer::Impl::leftHere(const QFSObject& child)
{
    const auto known = svc<db::QFSDAO>()->getQFSDataByObjID(child.getId());
    return known && known->isSync() && known->isFile() && !known->isWaitForDownload() &&
           util::pathEquals(known->getLocalPath(), child.getLocalPath()) && !util::existsPath(child.getLocalPath());
}

bool Restorer::Impl::followedFromElsewhere(const QFSObject& child)
{
    const auto known = svc<db::QFSDAO>()->getQFSDataByObjID(child.getId());
    if (!known || !known->isSync() || util::pathEquals(known->getLocalPath(), child.getLocalPath()))
        return false;
    return moveLocal(*known, child) == LocalMove::Done;
}

bool Restorer::Impl::renameLocal(const QFSObject& known, const QFSObject& moved, const std::optional<Claim>& source,
                                 const Claim& target)
{
    auto& mirror = *svc<db::QFSDAO>();
    // The mirror knows the new place before it appears, and the change monitor holds what it sees
    // there until then: neither a backup scan nor the watcher takes the restorer's own rename for
    // a change made here, nor the moment between the two for a delete.
    const MirrorAheadOfDisk ahead;
    mirror.move(known, moved);
    try {
        AtomicCounterLock blocked(backupBlocked);
        const Placing placingFrom(known.getLocalPath());
        const Placing placingTo(moved.getLocalPath());
        if ((source && !source->unchanged()) || !target.unchanged()) {
            mirror.move(moved, known);
            return false;
        }
        const util::FsIdentityScope asUser(jobFileIdentity());
        fs::rename(known.getLocalPath(), moved.getLocalPath());
    } catch (...) {
        mirror.move(moved, known);
        throw;
    }
    // The rename gave the file another change time: it is still the copy the mirror knows.
    if (known.isFile())
        followKnownCopy(moved, localStamp(moved.getLocalPath()));
    return true;
}

LocalMove Restorer::Impl::moveLocal(const QFSObject& known, const QFSObject& placed)
{
    const Path from = known.getLocalPath();
    const Path to = placed.getLocalPath();
    if (!inside(from) || !util::existsPath(from))
        return LocalMove::NotHere;
    // Its new folder lies in it here (a move made here into it is still to be refused by the
    // service): the reconciliation, outer before inner, takes them apart.
    if (util::hasParentOrEquals(to, from))
        return LocalMove::Taken;
    if (!util::existsDirectory(to.parent_path()))
        return LocalMove::NoFolder;
    std::optional<Claim> source;
    if (known.isFile()) {
        source = claimFile(from, "move", known);
        if (!source || source->isEmpty())
            return LocalMove::ChangedHere;
    } else if (!util::existsDirectory(from)) {
        return LocalMove::ChangedHere;
    }
    const auto target = claimEmpty(to, "move", known.getId());
    if (!target)
        return LocalMove::Taken;
    nothingApplied = false;
    QV_TRACE("Rename sync event \"{}\" to {}", from.string(), to.string());
    QFSObject moved = known;
    moved.setParentId(placed.getParentId());
    moved.setTrunkPath(placed.getTrunkPath());
    moved.setLocalPath(to);
    if (!renameLocal(known, moved, source, *target))
        return LocalMove::ChangedHere;
    // What the cloud holds in the folder and this device does not yet (another device's new file
    // whose event is still to come) comes down now: a row without its file would read as deleted
    // here, and the change monitor would archive it.
    if (!known.isFile())
        restoreTree(moved, true, currentJob());
    return LocalMove::Done;
}

void Restorer::Impl::agreeWithLocal(const QFSObject& cloud)
{
    if (cloud.isFile() != util::existsRegularFile(cloud.getLocalPath()))
        return;
    // A folder here that another object's row places is that folder, not this one.
    if (!cloud.isFile() && placedByAnother(cloud.getLocalPath(), cloud.getId()))
        return;
    // The item here is this copy: the row of the copy it replaced (this device's own upload, whose
    // record a stop cut short) does not stay beside it.
    svc<db::QFSDAO>()->place(cloud);
    agreeOn(cloud);
}

// ---- Shares

bool Restorer::Impl::isOwnObject(const QFSObject& object)
{
    // Shares of this account are reached without a share token; a foreign share is not. A failed
    // request throws: it says nothing about the owner. An object reached with a name refused here
    // is still reached.
    try {
        return rest::findFileMetadata(object.getId(), "", QFSObject()).has_value();
    } catch (const rest::UnsafeNameError&) {
        return true;
    }
}

void Restorer::Impl::handleAddSyncShare(const SyncEvent& event)
{
    QV_INFO("New Sync Share is added. Waiting for accept");
    if (!confRichUi.getBool()) {
        lifecycleEventSuccess("syncShareAdded", "Added new Sync Share");
        return;
    }
    rest::forEachSyncShares([&](const rest::SyncShare& share, const nlohmann::json& json) {
        if (share.sharedObjectId == event.objectId)
            lifecycleEventSuccessJson("syncShareAdded", json);
    });
}

void Restorer::Impl::handleAcceptSyncShare(const SyncEvent& event)
{
    QV_INFO("Accepting new Sync Share ...");
    if (event.xShareToken.empty()) {
        QV_ERROR("xShareToken not found");
        return;
    }
    auto object =
        safeLookup([&] { return rest::findFileMetadata(event.objectId, event.xShareToken, *root); });
    if (!object) {
        QV_ERROR("SyncShare not found");
        return;
    }
    object->setParentId(root->getId());
    nothingApplied = false;
    const auto set = currentJob();
    if (!isOwnObject(*object)) {
        if (refuse(*object, "share"))
            return;
        AtomicCounterLock whole(wholeRestore);
        AtomicCounterLock blocked(backupBlocked);
        placeFolder(*object);
        restoreTree(*object, true, set);
        QV_INFO("Restored foreign Sync Share {}", object->getLocalPath().string());
        lifecycleEventSuccess("syncShareAccepted", object->getLocalPath().string());
        QV_INFO("Accepted foreign Sync Share {}", object->getLocalPath().string());
        return;
    }
    auto& mirror = *svc<db::QFSDAO>();
    mirror.deleteTreeLocal(object->getLocalPath(), true);
    mirror.store(*object);
    restoreTree(*object, false, set);
    lifecycleEventSuccess("syncShareAccepted", fmt::format("Accepted own Sync Share {}", object->getLocalPath().string()));
    QV_INFO("Accepted own Sync Share {}", object->getLocalPath().string());
}

void Restorer::Impl::handleRevokeSyncShare(const SyncEvent& event)
{
    QV_TRACE("Revoke Sync Share detected");
    bool stillShared = false;
    rest::forEachSyncShares([&](const rest::SyncShare& share, const nlohmann::json&) {
        stillShared = stillShared || share.sharedObjectId == event.objectId;
    });
    if (stillShared) {
        QV_TRACE("Sync Share revoke doesn't relates this client");
        return;
    }
    QV_INFO("Revoking Sync Share ...");
    auto& mirror = *svc<db::QFSDAO>();
    const auto object = mirror.getQFSDataByObjID(event.objectId);
    if (!object) {
        QV_ERROR("SyncShare not found");
        return;
    }
    nothingApplied = false;
    const Path local = object->getLocalPath();
    if (isOwnObject(*object)) {
        mirror.revokeOwnSyncShare(*object);
        QV_INFO("Revoked own Sync Share {}", local.string());
    } else {
        if (refuse(*object, "revoke"))
            return;
        // What was made or changed here since stays: with the share gone it goes up into this
        // account's own sync folder. Only the share's unchanged files go.
        bool whole = true;
        if (util::existsPath(local)) {
            const auto claim = claimFolderKeepingNewer(local);
            removeClaimed(claim.files, claim.folders);
            whole = !claim.kept && !util::existsPath(local);
        }
        mirror.deleteTreeLocal(local, true);
        if (whole) {
            const auto set = currentJob();
            signalDirectoryRemoved(JobSetPtr(set.get()), *object, true);
            QV_INFO("Revoked foreign Sync Share {}", local.string());
        } else {
            QV_INFO("Revoked foreign Sync Share {} - files made or changed here since are kept", local.string());
        }
    }
    lifecycleEventSuccess("syncShareRevoked", local.string());
}

// ---- Restorer

Restorer::Restorer(SyncRootSource syncRoot)
{
    m_impl->syncRootSource = std::move(syncRoot);
}

Restorer::~Restorer() = default;

void Restorer::setDeviceSet(DeviceSet::Ptr job)
{
    std::lock_guard guard(m_impl->lock);
    m_impl->job = std::move(job);
}

DeviceSet::Ptr Restorer::getDeviceSet() const
{
    return m_impl->currentJob();
}

bool Restorer::isRun() const
{
    return m_impl->running != 0 || m_impl->wholeRestore != 0;
}

bool Restorer::isBackupAllowed() const
{
    // Until the folder has been brought up to date, a scan would take what has not come down yet
    // for deleted here.
    return m_impl->backupBlocked == 0 && !m_impl->firstRun;
}

void Restorer::initialRun(const SyncEvent& event)
{
    const auto set = m_impl->currentJob();
    if (!set)
        return;
    try {
        AtomicCounterLock running(m_impl->running);
        AtomicCounterLock blocked(m_impl->backupBlocked);
        AtomicCounterLock whole(m_impl->wholeRestore);
        m_impl->root = m_impl->syncRootSource();
        if (!m_impl->root || !util::existsDirectory(m_impl->rootPath()))
            return;
        WatchDogHelper watched(*svc<WatchDog>(), SYNC_RESTORER_THREAD);
        set->started();
        set->setStatus(JobStatus::Running);
        svc<db::QFSDAO>()->store(*m_impl->root);
        m_impl->restoreTree(*m_impl->root, true, set);
        // Files deleted in the cloud whose local copy was never changed since go too.
        std::vector<QFSObject> archived;
        svc<db::QFSDAO>()->forEachSyncArchives([&](const QFSObject& object) { archived.push_back(object); });
        for (const auto& object : archived) {
            if (!object.isFile() || !m_impl->inside(object.getLocalPath()))
                continue;
            // The place may hold the copy of an object active now.
            if (svc<db::QFSDAO>()->getPlacedFileByLocalPath(object.getLocalPath()))
                continue;
            if (const auto claim = claimFile(object.getLocalPath(), "delete", object); claim && !claim->isEmpty())
                m_impl->removeClaimed({*claim});
        }
        if (!set->isStopImmediately()) {
            auto& store = *svc<DAO>();
            store.insertEvent(event);
            store.deleteEvent(event);
            m_impl->firstRun = false;
        }
        set->completed();
        set->setStatus(JobStatus::Monitoring);
    } catch (const thread_interrupted&) {
    } catch (...) {
        // The feed position is not recorded: the next poll starts another first run.
        if (!prepareExit)
            QV_WARNING("Error in thread proc {}: [{}] {}", __FILE__, SYNC_RESTORER_THREAD,
                       currentExceptionWhat());
    }
}

void Restorer::run()
{
    const auto set = m_impl->currentJob();
    if (!set)
        return;
    try {
        platform::setThisThreadName("sync_restorer");
        AtomicCounterLock running(m_impl->running);
        std::optional<AtomicCounterLock<std::atomic<int>>> blocked;
        if (m_impl->firstRun)
            blocked.emplace(m_impl->backupBlocked);
        m_impl->nothingApplied = true;
        m_impl->passedEvent = 0;
        m_impl->failedObjects.clear();
        WatchDogHelper watched(*svc<WatchDog>(), SYNC_RESTORER_THREAD);
        m_impl->root = m_impl->syncRootSource();
        if (!m_impl->root)
            return;
        m_impl->retryWaitingDownloads(set);
        while (!set->isStopImmediately() && m_impl->nextEvent()) {
        }
        if (!m_impl->nothingApplied)
            QV_TRACE("Sync events queue processed");
        set->setStatus(JobStatus::Monitoring);
    } catch (const thread_interrupted&) {
    } catch (...) {
        if (!prepareExit)
            QV_WARNING("Error in thread proc {}: [{}] {}", __FILE__, SYNC_RESTORER_THREAD, currentExceptionWhat());
    }
}

void Restorer::reset()
{
    m_impl->backupBlocked = 0;
    m_impl->running = 0;
    m_impl->wholeRestore = 0;
}

void Restorer::resetFirstRun()
{
    m_impl->firstRun = false;
}

bool Restorer::takeRefused()
{
    return m_impl->refused.exchange(false);
}

void Restorer::retryWaitingSoon()
{
    m_impl->nextRetry = 0;
}

} // namespace qv::sync
