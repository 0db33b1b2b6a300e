#include "daemon/SyncReconcile.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <deque>
#include <map>
#include <set>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "core/AtomicCounterLock.h"
#include "core/LocalCopy.h"
#include "core/Log.h"
#include "core/QFSDAO.h"
#include "core/QFSObjectSource.h"
#include "core/QvRestClientAccount.h"
#include "daemon/JobFileIdentity.h"
#include "daemon/SyncGate.h"
#include "daemon/SyncLocalChanges.h"
#include "daemon/SyncNameRule.h"
#include "daemon/SyncRestorer.h"
#include "utils/Error.h"
#include "utils/FileUtil.h"
#include "utils/PathUtil.h"

namespace qv::sync {

namespace {

namespace fs = boost::filesystem;
using Path = QFSObject::Path;

// A pass runs once the events of a burst are applied, and otherwise this often: a device that
// missed an event comes back within this time.
constexpr std::time_t RECONCILE_IDLE_SECONDS = 300;
// A hostile or broken listing cannot keep the pass for ever: past these bounds the walk stops, and
// nothing is concluded from what it did not see.
constexpr std::size_t RECONCILE_DEPTH_LIMIT = 64;
constexpr std::size_t RECONCILE_OBJECT_LIMIT = 100000;
constexpr std::size_t RECONCILE_CHILDREN_LIMIT = 20000;
// Objects the mirror knows and the walk did not find are asked about one by one, at most this many
// per pass.
constexpr std::size_t RECONCILE_LOOKUP_LIMIT = 200;

std::time_t seconds(QFSObject::TimePoint time)
{
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

// The local file is the copy the row knows (core/LocalCopy.h).
bool holdsCopy(const Path& local, const QFSObject& row)
{
    return isKnownCopy(localStamp(local), row);
}

bool sameContent(const QFSObject& a, const QFSObject& b)
{
    return a.getSize() == b.getSize() && seconds(a.getLastModified()) == seconds(b.getLastModified());
}

} // namespace

struct Reconciler::Impl {
    std::atomic<bool> eventsSeen{false};
    std::atomic<std::time_t> lastPass{0};
    std::atomic<int> writing{0};

    // One pass; the restorer's thread only.
    QFSObject root;
    DeviceSet::Ptr job;
    // Id → the cloud's active object, its local path where the cloud places it.
    std::map<std::int64_t, QFSObject> cloud;
    std::vector<std::int64_t> order;
    // The walk saw the whole tree: what it did not find may have left the cloud.
    bool complete = true;
    bool waiting = false;
    // Objects asked about by id in this pass.
    std::size_t asked = 0;
    // Rows of objects the cloud holds active whose local copy is gone here, outer before inner.
    std::vector<QFSObject> deletedHere;

    bool inside(const Path& path) const { return isInsideSyncFolder(path, root.getLocalPath()); }
    bool stopped() const { return job && job->isStopImmediately(); }
    void walkCloud();
    // The children of one cloud folder, one object per name.
    std::vector<QFSObject> listActive(const QFSObject& folder);
    void resolveTwins(std::vector<QFSObject>& twins);
    bool mergeFolder(const QFSObject& loser, const QFSObject& winner);
    void archive(const QFSObject& object);
    void compare(QFSObject object);
    void bringDown(QFSObject object);
    // The row is no copy of the object here (deleted here, or a copy the gate kept from it).
    void comeBack(const QFSObject& row, QFSObject object);
    void follow(const QFSObject& row, QFSObject object);
    void compareFile(const QFSObject& row, QFSObject object);
    // The cloud's answer about the object now; empty past the pass's lookups or for a failed request.
    std::optional<std::optional<QFSObject>> lookUp(const QFSObject& row);
    // The cloud holds the object where the walk found it, active, still.
    bool stillThere(const QFSObject& object);
    void removeGone();
    bool isDeletedInTheCloud(const QFSObject& row, const std::set<std::string>& placesHeld);
    void removeLocal(const QFSObject& row);
};

// ---- The cloud's side

void Reconciler::Impl::walkCloud()
{
    std::deque<std::pair<QFSObject, std::size_t>> folders{{root, 0}};
    std::set<std::int64_t> seen{root.getId()};
    while (!folders.empty() && !stopped()) {
        auto [folder, depth] = folders.front();
        folders.pop_front();
        std::vector<QFSObject> children;
        try {
            children = listActive(folder);
        } catch (const std::exception& e) {
            QV_TRACE("Sync reconciliation: {} could not be listed: {}", folder.getLocalPath().string(), e.what());
            complete = false;
            continue;
        }
        for (auto& child : children) {
            if (!seen.insert(child.getId()).second || !inside(child.getLocalPath()))
                continue;
            if (cloud.size() >= RECONCILE_OBJECT_LIMIT) {
                complete = false;
                return;
            }
            order.push_back(child.getId());
            cloud.emplace(child.getId(), child);
            if (child.isFile())
                continue;
            if (depth + 1 >= RECONCILE_DEPTH_LIMIT) {
                complete = false;
                continue;
            }
            folders.emplace_back(child, depth + 1);
        }
    }
    complete = complete && !stopped();
}

std::vector<QFSObject> Reconciler::Impl::listActive(const QFSObject& folder)
{
    ForEachFilesParams params;
    params.include = 1;
    std::map<std::string, std::vector<QFSObject>> byName;
    std::size_t count = 0;
    for (auto child : rest::getFiles<QFSObject>(folder, params)) {
        if (++count > RECONCILE_CHILDREN_LIMIT) {
            complete = false;
            break;
        }
        if (child.isActual() && child.getParentId() == folder.getId())
            byName[child.getLocalPath().filename().string()].push_back(child);
    }
    std::vector<QFSObject> active;
    for (auto& [name, objects] : byName) {
        if (objects.size() > 1)
            resolveTwins(objects);
        active.push_back(objects.front());
    }
    return active;
}

// Two active objects of one name in one folder: the one that keeps the name stays, a file that
// loses is archived (restorable from the deleted items), a folder that loses gives its content to
// the one that stays first. A file never wins against a folder, so a folder never loses to one. Any device may act first; the others find the same.
void Reconciler::Impl::resolveTwins(std::vector<QFSObject>& twins)
{
    std::sort(twins.begin(), twins.end(), keepsName);
    const auto& kept = twins.front();
    for (std::size_t i = 1; i < twins.size() && !stopped(); ++i) {
        const auto& loser = twins[i];
        if (loser.isFile() != kept.isFile()) {
            QV_INFO("Sync reconciliation: file {} and folder {} share the name {}: the folder keeps it, the file "
                    "goes to the deleted items",
                    loser.getId(), kept.getId(), kept.getLocalPath().string());
            archive(loser);
            continue;
        }
        QV_INFO("Sync reconciliation: two active objects named {} (ids {} and {}): {} keeps the name",
                kept.getLocalPath().string(), kept.getId(), loser.getId(), kept.getId());
        if (loser.isFile() || mergeFolder(loser, kept))
            archive(loser);
    }
    twins.resize(1);
}

bool Reconciler::Impl::mergeFolder(const QFSObject& loser, const QFSObject& winner)
{
    ForEachFilesParams params;
    params.include = 1;
    std::size_t count = 0;
    bool emptied = true;
    for (auto child : rest::getFiles<QFSObject>(loser, params)) {
        if (++count > RECONCILE_CHILDREN_LIMIT || stopped())
            return false;
        if (!child.isActual() || child.getParentId() != loser.getId())
            continue;
        // A name both hold becomes two active objects in the folder that stays: the next pass
        // resolves them as any others.
        child.setParentId(winner.getId());
        try {
            rest::putFileMetadataParent(child);
        } catch (const std::exception& e) {
            QV_WARNING("Sync reconciliation: {} could not join {}: {}", child.getLocalPath().string(),
                       winner.getLocalPath().string(), e.what());
            emptied = false;
        }
    }
    return emptied;
}

void Reconciler::Impl::archive(const QFSObject& object)
{
    QFSObject archived = object;
    archived.setState(QFSObject::LOCAL_DELETED);
    rest::putFileMetadataState(archived);
}

// ---- Cloud against mirror against local

void Reconciler::Impl::compare(QFSObject object)
{
    auto& mirror = *svc<db::QFSDAO>();
    const auto row = mirror.getQFSDataByObjID(object.getId());
    if (!row || row->isWaitForDownload()) {
        bringDown(std::move(object));
        return;
    }
    if (!row->isSync()) {
        comeBack(*row, std::move(object));
        return;
    }
    if (!util::pathEquals(row->getLocalPath(), object.getLocalPath())) {
        follow(*row, std::move(object));
        return;
    }
    if (!util::existsPath(row->getLocalPath())) {
        deletedHere.push_back(*row);
        return;
    }
    if (object.isFile())
        compareFile(*row, std::move(object));
}

// The device does not hold the object yet, or waits for it at a place the cloud may have changed
// since: it comes down where the cloud holds it now, unless the place is taken by a copy the sync
// job is to send up.
void Reconciler::Impl::bringDown(QFSObject object)
{
    auto& mirror = *svc<db::QFSDAO>();
    const Path& local = object.getLocalPath();
    const auto row = mirror.getQFSDataByObjID(object.getId());
    if (util::existsPath(local)) {
        if (object.isFile() ? holdsCopy(local, object)
                            : util::existsDirectory(local) && !placedByAnother(local, object.getId())) {
            object.setWaitForDownload(false);
            mirror.place(object);
            if (object.isFile())
                agreeOn(object);
            return;
        }
        // The copy of an object the cloud no longer holds active here (the loser of two of one
        // name), unchanged since: the active object replaces it.
        const auto other = mirror.getByLocalPath(local, SelectionTypes::FILE_ONLY, true);
        if (!object.isFile() || !other || other->getId() == object.getId() || cloud.count(other->getId()) != 0 ||
            !holdsCopy(local, *other)) {
            // Not waited for there any more: the local copy goes up as the newest of the name.
            leaveToLocalCopy(object);
            return;
        }
        // Its row stays until the active object is in place: the restorer's download writes over
        // the local copy only while that row knows it.
        QV_INFO("Sync reconciliation: {} is the copy of object {} that left the cloud, object {} replaces it",
                local.string(), other->getId(), object.getId());
    }
    const auto parent = mirror.getQFSDataByObjID(object.getParentId());
    if (!parent || !(util::existsDirectory(local.parent_path()) || parent->isWaitForDownload()))
        return;
    waiting = true;
    if (row && row->isWaitForDownload() && util::pathEquals(row->getLocalPath(), local))
        return;
    QV_INFO("Sync reconciliation: {} (id {}) comes down", local.string(), object.getId());
    object.setWaitForDownload(true);
    // A row keeps its parent unless moved: one the cloud holds in another folder now moves there.
    if (row && row->getParentId() != object.getParentId())
        mirror.move(*row, object);
    mirror.store(object);
}

// Deleted here, or a copy the gate kept from it: the cloud holds the object active all the same. A
// device deleted it and another brought it back (an edit wins over a delete), and the event that
// carried that was missed: it comes down, unless something stands at its place (that goes up).
void Reconciler::Impl::comeBack(const QFSObject& row, QFSObject object)
{
    if (util::existsPath(object.getLocalPath()) || !inside(object.getLocalPath()))
        return;
    // Asked again by id: a delete of this device's that landed after the walk is no bringing back.
    const auto now = lookUp(row);
    if (!now || !*now || !(*now)->isActual())
        return;
    QV_INFO("Sync reconciliation: {} is back in the cloud since it went here", object.getLocalPath().string());
    bringDown(std::move(object));
}

// The cloud moved or renamed an object this device holds elsewhere: the local copy follows it.
void Reconciler::Impl::follow(const QFSObject& row, QFSObject object)
{
    auto& mirror = *svc<db::QFSDAO>();
    const Path from = row.getLocalPath();
    const Path to = object.getLocalPath();
    if (!inside(from) || !util::existsPath(from)) {
        // Already where the cloud has it, the mirror still naming the old place (and no other
        // object there).
        if ((object.isFile() ? holdsCopy(to, object) : util::existsDirectory(to)) && !placedByAnother(to, row.getId())) {
            mirror.move(row, object);
            mirror.store(object);
        } else if (inside(from) && !util::existsPath(to)) {
            // Gone from here: a delete made here, which wins over the move.
            deletedHere.push_back(row);
        }
        return;
    }
    // The walk may be older than a move the sync job sent since: the local copy follows only a
    // place the cloud still gives.
    if (!stillThere(object))
        return;
    const auto target = claimEmpty(to, "move", row.getId());
    if (!target || !util::existsDirectory(to.parent_path()))
        return;
    const auto source = row.isFile() ? claimFile(from, "move", row) : std::nullopt;
    if (row.isFile() && !source) {
        // Changed here since: the copy stays where it is and goes up there as a new file; the
        // object comes down at its new place.
        QV_INFO("Sync reconciliation: {} changed here, stays; object {} comes down as {}", from.string(),
                object.getId(), to.string());
        mirror.deleteTreeLocal(from, true);
        object.setWaitForDownload(true);
        mirror.store(object);
        waiting = true;
        return;
    }
    QV_INFO("Sync reconciliation: {} moves to {}, where the cloud has it", from.string(), to.string());
    AtomicCounterLock blocked(writing);
    // The mirror knows the new place before it appears: the change monitor finds it known, and no
    // scan takes the moment between the two for a delete.
    const MirrorAheadOfDisk ahead;
    mirror.move(row, object);
    mirror.store(object);
    boost::system::error_code error;
    if ((source && !source->unchanged()) || !target->unchanged()) {
        error = boost::system::errc::make_error_code(boost::system::errc::operation_canceled);
    } else {
        const util::FsIdentityScope asUser(jobFileIdentity());
        fs::rename(from, to, error);
    }
    if (!error) {
        // The rename gave the file another change time: it is still the copy the mirror knows.
        if (row.isFile())
            followKnownCopy(object, localStamp(to));
        return;
    }
    QV_WARNING("Sync reconciliation: {} could not move to {}: {}", from.string(), to.string(), error.message());
    mirror.move(object, row);
    mirror.store(row);
}

void Reconciler::Impl::compareFile(const QFSObject& row, QFSObject object)
{
    auto& mirror = *svc<db::QFSDAO>();
    const Path& local = object.getLocalPath();
    if (sameContent(row, object) || !util::existsRegularFile(local))
        return;
    if (holdsCopy(local, object)) {
        mirror.store(object);
        return;
    }
    // Changed here since: the sync job sends it up.
    if (!holdsCopy(local, row))
        return;
    // Unchanged here, changed in the cloud: the cloud's copy comes down, whatever its time.
    QV_INFO("Sync reconciliation: {} changed in the cloud, comes down", local.string());
    object.setWaitForDownload(true);
    mirror.store(object);
    waiting = true;
}

std::optional<std::optional<QFSObject>> Reconciler::Impl::lookUp(const QFSObject& row)
{
    if (++asked > RECONCILE_LOOKUP_LIMIT)
        return std::nullopt;
    try {
        return rest::findFileMetadata(row.getId(), row.getXShareToken(), root);
    } catch (const std::exception& e) {
        QV_TRACE("Sync reconciliation: object {} could not be looked up: {}", row.getId(), e.what());
        return std::nullopt;
    }
}

bool Reconciler::Impl::stillThere(const QFSObject& object)
{
    const auto now = lookUp(object);
    return now && *now && (*now)->isActual() && (*now)->getParentId() == object.getParentId() &&
           (*now)->getTrunkPath().filename() == object.getTrunkPath().filename();
}

// ---- Mirror rows the cloud no longer holds

void Reconciler::Impl::removeGone()
{
    auto& mirror = *svc<db::QFSDAO>();
    std::vector<QFSObject> gone;
    std::deque<QFSObject> folders{root};
    std::size_t visited = 0;
    while (!folders.empty() && visited < RECONCILE_OBJECT_LIMIT) {
        const auto folder = folders.front();
        folders.pop_front();
        mirror.forEachDirectChildren(folder, [&](const QFSObject& row) {
            if (++visited > RECONCILE_OBJECT_LIMIT || row.getId() == folder.getId() || !row.isSync())
                return;
            if (cloud.count(row.getId()) == 0)
                gone.push_back(row);
            else if (!row.isFile())
                folders.push_back(row);
        });
    }
    if (gone.empty())
        return;
    std::set<std::string> placesHeld;
    for (const auto& [id, object] : cloud)
        placesHeld.insert(util::normalizedPathText(object.getLocalPath()));
    for (const auto& row : gone) {
        if (stopped() || asked >= RECONCILE_LOOKUP_LIMIT)
            return;
        if (!inside(row.getLocalPath()) || !isDeletedInTheCloud(row, placesHeld))
            continue;
        if (util::existsPath(row.getLocalPath())) {
            removeLocal(row);
            continue;
        }
        // Nothing of it here, nothing in the cloud: a row waiting for what can never come down,
        // or of a copy deleted on both sides. It goes.
        QV_INFO("Sync reconciliation: {} (id {}) is neither here nor in the cloud, forgotten",
                row.getLocalPath().string(), row.getId());
        mirror.deleteTreeLocal(row.getLocalPath(), true);
    }
}

bool Reconciler::Impl::isDeletedInTheCloud(const QFSObject& row, const std::set<std::string>& placesHeld)
{
    const auto now = lookUp(row);
    if (!now)
        return false;
    const auto state = cloudStateOf(*now);
    // A newer copy of its name superseded it: that copy replaces it at its place, as the walk's own
    // comparison finds, and one waiting to come down waits for that copy instead. When nothing
    // active holds the place any more, that copy was moved or deleted since, and took this one
    // with it.
    return state == CloudState::Deleted ||
           (state == CloudState::Superseded &&
            (row.isWaitForDownload() || placesHeld.count(util::normalizedPathText(row.getLocalPath())) == 0));
}

// Deleted in the cloud and the event missed or misapplied here: the local copy goes when it is the
// one the mirror knows. A file changed here since stays and goes up as new.
void Reconciler::Impl::removeLocal(const QFSObject& row)
{
    auto& mirror = *svc<db::QFSDAO>();
    const Path& local = row.getLocalPath();
    FolderClaim claim;
    bool unchanged = true;
    if (row.isFile()) {
        auto file = claimFile(local, "removal", row);
        unchanged = file.has_value();
        if (file && !file->isEmpty())
            claim.files.push_back(std::move(*file));
    } else {
        claim = claimFolder(local, "removal");
        unchanged = !claim.kept;
    }
    if (!unchanged && row.isFile()) {
        QV_INFO("Sync reconciliation: {} left the cloud and was changed here since, kept", local.string());
        // Unless the sync job has sent it up meanwhile, as an object of its own.
        const auto current = mirror.getByLocalPath(local, SelectionTypes::FILE_ONLY, true);
        if (current && current->getId() == row.getId())
            mirror.deleteTreeLocal(local, true);
        return;
    }
    // A folder's unchanged copies go either way, the delete covered them. What was changed in it
    // here stays and, the folder's rows gone, goes up into a folder of its own, never into the
    // deleted one.
    if (unchanged)
        QV_INFO("Sync reconciliation: {} left the cloud, removed here", local.string());
    else
        QV_INFO("Sync reconciliation: {} left the cloud; what was changed in it here is kept", local.string());
    AtomicCounterLock blocked(writing);
    mirror.deleteTreeLocal(local, true);
    removeThroughGate(claim.files, claim.folders);
}

// ---- Reconciler

Reconciler::Reconciler() = default;
Reconciler::~Reconciler() = default;

void Reconciler::eventsSeen()
{
    m_impl->eventsSeen = true;
}

bool Reconciler::isDue() const
{
    return m_impl->eventsSeen || std::time(nullptr) >= m_impl->lastPass + RECONCILE_IDLE_SECONDS;
}

bool Reconciler::isWriting() const
{
    return m_impl->writing != 0;
}

bool Reconciler::run(const QFSObject& root, const DeviceSet::Ptr& job, const BackupSet::Ptr& syncJob)
{
    auto& impl = *m_impl;
    impl.eventsSeen = false;
    impl.lastPass = std::time(nullptr);
    impl.root = root;
    impl.job = job;
    impl.cloud.clear();
    impl.order.clear();
    impl.complete = true;
    impl.waiting = false;
    impl.asked = 0;
    impl.deletedHere.clear();
    if (root.getLocalPath().empty() || !util::existsDirectory(root.getLocalPath()))
        return false;
    impl.walkCloud();
    // What left the cloud goes first: its place may be where an object the cloud holds belongs.
    if (impl.complete)
        impl.removeGone();
    // Outer before inner: a folder follows its move before what it holds is compared.
    for (const auto id : impl.order) {
        if (impl.stopped())
            break;
        impl.compare(impl.cloud.at(id));
    }
    if (!syncJob || impl.stopped())
        return impl.waiting;
    // What changed here goes up, after the cloud's side: a copy the pass kept without its row
    // goes as new, never into the place its object left. An empty sync folder (a drive not
    // mounted at its place) deletes nothing: a start brings it all down again.
    if (!util::isEmpty(root.getLocalPath()))
        for (const auto& row : impl.deletedHere)
            sendDeletedHere(syncJob, row);
    if (impl.complete)
        sendLocalChanges(syncJob, root.getLocalPath(), [&impl] { return impl.stopped(); });
    return impl.waiting;
}

} // namespace qv::sync
