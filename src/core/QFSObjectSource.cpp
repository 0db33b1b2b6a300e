#include "core/QFSObjectSource.h"

#include <chrono>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/AccountInfo.h"
#include "core/CoreSettings.h"
#include "core/DAOService.h"
#include "core/QFSObjectSourceImpl.h"
#include "core/QvRestClientAccount.h"
#include "core/SettingsManager.h"
#include "core/UploadRules.h"
#include "core/WatchDog.h"
#include "utils/Error.h"
#include "utils/FileUtil.h"
#include "utils/PathUtil.h"
#include "utils/SQLiteHelper.h"

namespace qv {

namespace {

constexpr auto TRANSACTION_SPAN = std::chrono::seconds(3);
constexpr std::time_t TWIN_UPLOADED_BEFORE = 1514764800; // 2018-01-01T00:00:00Z
// No local path holds more levels (PATH_MAX is 4096 bytes, each level takes at least two).
constexpr std::size_t MAX_PARENT_CHAIN = 2048;

const char* const DIRECT_CHILDREN_LABEL =
    "bool qv::QFSObjectSource::forEachDirectChildren(qv::QFSObject &, bool, QFSObject::Callback)";
const char* const ALL_CHILDREN_LABEL =
    "bool qv::QFSObjectSource::forEachAllChildren(qv::QFSObject &, bool, QFSObject::Callback)";

// A transaction that can be ended and begun again while a long listing is stored. Ending it
// commits, and throws when the commit fails; one dropped by an exception keeps nothing.
class BatchTransaction {
public:
    void refresh()
    {
        if (m_holder && m_holder->transaction.getLasted() <= TRANSACTION_SPAN)
            return;
        end();
        m_holder.emplace(*svc<db::DAOService>()->getConnection());
    }
    void end()
    {
        if (!m_holder)
            return;
        try {
            m_holder->transaction.commit();
        } catch (...) {
            m_holder.reset();
            throw;
        }
        m_holder.reset();
    }

private:
    struct Holder {
        explicit Holder(db::SQLConnection& connection) : transaction(connection.startTransaction()) {}
        db::SQLTransaction transaction;
    };
    std::optional<Holder> m_holder;
};

bool matchesSelection(const QFSObject& child, SelectionTypes::SelectionType selection)
{
    if (selection == SelectionTypes::DIR_ONLY)
        return !child.isFile();
    if (selection == SelectionTypes::FILE_ONLY)
        return child.isFile();
    return true;
}

bool endsSearch(const QFSObject& child, SelectionTypes::SelectionType selection)
{
    switch (selection) {
    case SelectionTypes::FILE_ONLY:
    case SelectionTypes::DIR_ONLY:
        return true;
    case SelectionTypes::PREFER_FILE:
        return child.isFile();
    case SelectionTypes::PREFER_DIR:
        return !child.isFile();
    }
    return false;
}

bool hasParentStep(const QFSObject::Path& path)
{
    for (const auto& part : path) {
        if (part == "..")
            return true;
    }
    return false;
}

// The text of a path below a folder, relative to it ("" for the folder itself).
std::string textBelow(const QFSObject::Path& path, const QFSObject::Path& folder)
{
    const std::string text = util::normalizedPathText(path);
    const std::string folderText = util::normalizedPathText(folder);
    if (text.size() <= folderText.size())
        return {};
    return text.substr(folderText == "/" ? 1 : folderText.size() + 1);
}

// The folders listed from the cloud in this run after an unclean stop; process-wide.
class RelistedFolders {
public:
    bool contains(std::int64_t id)
    {
        std::lock_guard lock(m_lock);
        return m_ids.contains(id);
    }
    void add(std::int64_t id)
    {
        std::lock_guard lock(m_lock);
        m_ids.insert(id);
    }

private:
    std::mutex m_lock;
    std::unordered_set<std::int64_t> m_ids;
};

RelistedFolders& relistedFolders()
{
    static RelistedFolders folders;
    return folders;
}

// What the client records of its own uploads and folders (SUPER_COMPLETE) the service reports as
// COMPLETE. A run that ended between the service's commit of an upload and the mirror's record of
// it left a committed file the mirror does not know; when the local file still matches it, it is
// recorded as its commit would have recorded it, instead of being sent again as a new version.
// Folders the same, when the local folder is there.
void adoptCommitted(QFSObject& child)
{
    if (child.getState() != QFSObject::COMPLETE)
        return;
    if (child.isFile()) {
        if (!UploadRules::matchesLocalFile(child))
            return;
        if (!QFSObjectSource::Impl::mirror()->getQFSDataByObjID(child.getId()))
            QV_INFO("Committed upload {} -> {} adopted after an unclean stop", child.getLocalPath(),
                    child.getTrunkPath());
    } else if (child.getType() != QFSObject::DIR || !util::existsDirectory(child.getLocalPath())) {
        return;
    }
    child.setState(QFSObject::SUPER_COMPLETE);
}

bool isPlacedLocally(const QFSObject& object)
{
    return object.isFile() ? util::existsRegularFile(object.getLocalPath())
                           : util::existsDirectory(object.getLocalPath());
}

// The mirror places the object at another path, where this device holds its copy.
bool heldElsewhere(const QFSObject& object)
{
    const auto known = QFSObjectSource::Impl::mirror()->getQFSDataByObjID(object.getId());
    return known && known->isSync() && !known->isWaitForDownload() &&
           !util::pathEquals(known->getLocalPath(), object.getLocalPath()) && isPlacedLocally(*known);
}

// Another object's sync row places an item at the object's local path.
bool placedByAnother(const QFSObject& object)
{
    const auto row = QFSObjectSource::Impl::mirror()->getPlacedSyncRow(object.getLocalPath());
    return row && row->getId() != object.getId();
}

// The cloud pass of the direct children: lists the folder, stores and visits what it lists.
void listDirectChildren(QFSObject& folder, bool actualOnly, bool adopt, const QFSObjectSource::Callback& visitor)
{
    const auto& mirror = QFSObjectSource::Impl::mirror();
    const auto syncRoot = mirror->getSyncRoot();
    // The batch holds the database lock: it is committed before each visit and each page fetch,
    // so that no other thread waits for the network or for the caller's visitor.
    BatchTransaction transaction;
    std::vector<QFSObject> collected;
    const auto flush = [&] {
        transaction.end();
        for (const auto& child : collected)
            visitor(child);
        collected.clear();
    };
    auto pages = rest::filesGenerator<QFSObject>(folder, ForEachFilesParams{});
    const GenRange<QFSObject> children([&pages, &flush](const GenRange<QFSObject>::Sink& sink) {
        flush();
        pages(sink);
    });

    bool cloudChildExists = false;
    std::set<std::string> placedName;
    for (const QFSObject& child : children) {
        svc<WatchDog>()->updateThread(DIRECT_CHILDREN_LABEL);
        cloudChildExists = true;
        if (actualOnly && !child.isActual())
            continue;
        transaction.refresh();
        QFSObject stored = child;
        if (child.getType() == QFSObject::SYNC_ROOT && syncRoot) {
            stored.setLocalPath(syncRoot->getLocalPath());
        } else if (syncRoot && !syncRoot->getLocalPath().empty() &&
                   child.getLocalPath() == syncRoot->getLocalPath()) {
            continue;
        } else if (child.isSync() && !isPlacedLocally(child)) {
            // Moved in the cloud from where this device holds it: the sync restorer takes the copy
            // along. A row placed here instead would leave that copy without one.
            if (heldElsewhere(child))
                continue;
            // Not come down yet, which is no local delete: the sync restorer brings it.
            stored.setWaitForDownload(true);
        } else if (child.isSync() && !placedName.insert(child.getTrunkPath().filename().string()).second) {
            // Of two active objects of one name the first listed has the place here; the other is
            // no item of this device until the reconciliation pass leaves one of them.
            continue;
        }
        if (adopt)
            adoptCommitted(stored);
        if (!stored.isSync() || stored.isWaitForDownload()) {
            mirror->store(stored);
        } else if (stored.isFile() && UploadRules::matchesLocalFile(stored)) {
            // The file here is this copy (as after a stop between an upload's commit and its
            // record): the row of the copy it replaced does not stay beside it.
            mirror->place(stored);
        } else if (placedByAnother(stored)) {
            // The item here is another object's copy, which this newer one replaces: it comes down
            // over it through the restorer, unless it changed here.
            stored.setWaitForDownload(true);
            mirror->store(stored);
        } else {
            mirror->store(stored);
        }
        collected.push_back(stored);
    }
    flush();
    if (!cloudChildExists && folder.getId() != 0) {
        folder.setLeaf(true);
        mirror->store(folder);
    }
}

} // namespace

LogEntry::ExtraFiller QFSObjectSource::Impl::mkLogEx(const BackupSetPtr& job)
{
    if (!job)
        return [](nlohmann::json&) {};
    return [id = job->getId(), name = job->getName()](nlohmann::json& json) {
        json["jobId"] = id;
        json["jobName"] = name;
    };
}

std::optional<QFSObject> QFSObjectSource::Impl::getRootParent(bool trunk)
{
    if (!trunk)
        return svc<AccountInfo>()->getDeviceRoot();
    const QFSObject& devicesRoot = svc<AccountInfo>()->getDevicesRoot();
    if (devicesRoot.getId() == 0)
        return std::nullopt;
    QFSObject root;
    root.setTrunkPath("/");
    root.setId(devicesRoot.getParentId());
    return root;
}

QFSObjectSource::QFSObjectSource() = default;
QFSObjectSource::~QFSObjectSource() = default;

std::optional<QFSObject> QFSObjectSource::getObject(std::int64_t id, const std::string& xShareToken,
                                                    const QFSObject& known)
{
    // Walks up until a known, cached or root object; the objects fetched on the way (nearest
    // first) then take their paths from it, top down. A chain from the service that circles or
    // never ends is refused.
    std::vector<QFSObject> fetched;
    std::unordered_set<std::int64_t> asked;
    std::string token = xShareToken;
    std::optional<QFSObject> ancestor;
    for (std::int64_t next = id;;) {
        if (next == known.getId()) {
            ancestor = known;
            break;
        }
        if ((ancestor = Impl::mirror()->getQFSDataByObjID(next)))
            break;
        if (!asked.insert(next).second || asked.size() > MAX_PARENT_CHAIN)
            QV_THROW(std::runtime_error(
                fmt::format("The parent chain of cloud object {} circles or runs too deep at {}", id, next)));
        auto object = rest::getFileMetadata(next, token, QFSObject());
        if (!object)
            return std::nullopt;
        if (object->getType() == QFSObject::TRUNK_ROOT) {
            Impl::mirror()->store(*object);
            ancestor = std::move(object);
            break;
        }
        next = object->getParentId();
        token = known.getXShareToken();
        fetched.push_back(std::move(*object));
    }
    for (auto object = fetched.rbegin(); object != fetched.rend(); ++object) {
        const std::string name = object->getTrunkPath().filename().string();
        object->setTrunkPath(ancestor->getTrunkPathBased(name));
        object->setLocalPath(ancestor->getLocalPathBased(name));
        Impl::mirror()->store(*object);
        ancestor = *object;
    }
    return ancestor;
}

std::optional<QFSObject> QFSObjectSource::findInCloud(const Path& cloudPath, const FindObjectParams& params,
                                                      bool listOnly)
{
    const bool actualOnly = params.actualOnly == 1;
    const auto acceptable = [&](const std::optional<QFSObject>& object) {
        return object && (!actualOnly || object->isActual());
    };

    std::optional<QFSObject> found;
    if (!params.lastModified)
        found = Impl::mirror()->getByTrunkPath(cloudPath, params.selection);
    if (!acceptable(found))
        found.reset();
    if (!found && !listOnly) {
        const auto along = rest::getFileMetadata(cloudPath, params.lastModified);
        if (!along.empty() && acceptable(along.back()))
            found = along.back();
        if (!found && util::pathEquals(cloudPath, "/"))
            found = QFSObject();
    }
    if (found)
        return found;

    if (listOnly) {
        const QFSObject& deviceRoot = svc<AccountInfo>()->getDeviceRoot();
        if (util::pathEquals(cloudPath, deviceRoot.getTrunkPath()))
            return deviceRoot;
    }

    const Path parentPath = cloudPath.parent_path();
    std::optional<QFSObject> parent;
    std::optional<QFSObject> result;
    if (parentPath.empty()) {
        result = Impl::getRootParent(true);
    } else {
        parent = util::pathEquals(parentPath, "/") ? QFSObject() : findInCloud(parentPath, params, listOnly);
        if (!parent || parent->isFile())
            return std::nullopt;
        ForEachFilesParams listing{};
        listing.lastModified = params.lastModified.value_or(0);
        const Path name = cloudPath.filename();
        for (const QFSObject& child : rest::getFiles<QFSObject>(*parent, listing)) {
            if (!util::pathEquals(child.getTrunkPath().filename(), name) ||
                child.getState() == QFSObject::VERSION)
                continue;
            if (!acceptable(child) || !matchesSelection(child, params.selection))
                continue;
            result = child;
            if (endsSearch(child, params.selection))
                break;
        }
    }
    if (result && result->getId() != 0 && !params.lastModified)
        Impl::mirror()->store(*result);
    return result;
}

bool QFSObjectSource::forEachDirectChildren(QFSObject& folder, bool actualOnly, const Callback& visitor)
{
    if (folder.isLeaf() && folder.getState() != QFSObject::SYNC)
        return false;

    bool cachedChildExists = false;
    bool relistRoot = false;
    Impl::mirror()->forEachDirectChildren(folder, [&](const QFSObject& child) {
        cachedChildExists = true;
        if (folder.getType() == QFSObject::TRUNK_ROOT && child.getState() == QFSObject::SYNC)
            relistRoot = true;
        if (actualOnly && !child.isActual())
            return;
        visitor(child);
    });
    if (cachedChildExists && !relistRoot)
        return false;
    listDirectChildren(folder, actualOnly, false, visitor);
    return true;
}

bool QFSObjectSource::forEachDirectChildrenRecovering(QFSObject& folder, const Callback& visitor)
{
    // A sync folder's mirror rows stand for what this device last had: a newer cloud copy listed
    // into them would read as a local change and be overwritten by the older local file.
    if (folder.isSync() || !svc<SettingsManager>()->getBool("Halted", false) ||
        relistedFolders().contains(folder.getId()))
        return forEachDirectChildren(folder, false, visitor);
    // A leaf flag written before the stop may hide the committed first child too.
    listDirectChildren(folder, false, true, visitor);
    relistedFolders().add(folder.getId());
    return true;
}

bool QFSObjectSource::forEachAllChildren(QFSObject& folder, bool actualOnly, const Callback& visitor)
{
    std::deque<QFSObject> queue;
    const Callback enqueue = [&](const QFSObject& child) {
        if (!child.isFile() && (!actualOnly || child.isActual()))
            queue.push_back(child);
        visitor(child);
    };
    bool listed = forEachDirectChildren(folder, actualOnly, enqueue);
    while (!queue.empty()) {
        listed = forEachDirectChildren(queue.front(), actualOnly, enqueue) || listed;
        svc<WatchDog>()->updateThread(ALL_CHILDREN_LABEL);
        queue.pop_front();
    }
    return listed;
}

void QFSObjectSource::rePopulateLocalCacheIfNeedDevice(const std::optional<QFSObject>& object)
{
    if (!object)
        return;
    try {
        QFSObject deviceRoot = svc<AccountInfo>()->getDeviceRoot();
        forEachAllChildren(deviceRoot, false, [](const QFSObject&) {});
    } catch (const std::exception& e) {
        QV_ERROR("Local device cache re-population failed: {}", e.what());
    }
}

void QFSObjectSource::rePopulateLocalCacheIfNeedSync(const std::optional<QFSObject>& object)
{
    if (!object)
        return;
    try {
        QFSObject root = *object;
        forEachAllChildren(root, false, [](const QFSObject&) {});
    } catch (const std::exception& e) {
        QV_ERROR("Local sync cache re-population failed: {}", e.what());
    }
}

QFSObjectSource::Path QFSObjectSource::getTrunkPathByLocalPath(const Path& localPath, const BackupSetPtr& job)
{
    if (hasParentStep(localPath))
        QV_THROW(std::runtime_error(fmt::format("Local path {} climbs out of its folder", localPath)));
    if (job && job->isSync()) {
        const auto syncRoot = svc<AccountInfo>()->getSyncRoot();
        if (syncRoot && !syncRoot->getLocalPath().empty() && !syncRoot->getTrunkPath().empty()) {
            if (!util::hasParentOrEquals(localPath, syncRoot->getLocalPath()))
                QV_THROW(std::runtime_error(fmt::format("Local path {} is outside the sync folder {}",
                                                        localPath, syncRoot->getLocalPath())));
            const std::string below = textBelow(localPath, syncRoot->getLocalPath());
            return below.empty() ? syncRoot->getTrunkPath() : syncRoot->getTrunkPathBased(below);
        }
    }
    std::string text = localPath.generic_string();
    text.erase(0, text.find_first_not_of('/'));
    const QFSObject& deviceRoot = svc<AccountInfo>()->getDeviceRoot();
    return text.empty() ? deviceRoot.getTrunkPath() : deviceRoot.getTrunkPathBased(text);
}

std::optional<QFSObject> QFSObjectSource::findTwin(const QFSObject& object)
{
    if (object.getSize() == 0 || !confQuickSearchDuplicates.getBool())
        return std::nullopt;
    return Impl::mirror()->findTwin(object, QFSObject::TimePoint(std::chrono::seconds(TWIN_UPLOADED_BEFORE)));
}

} // namespace qv
