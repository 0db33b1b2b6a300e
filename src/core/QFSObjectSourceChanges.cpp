#include <chrono>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/LocalCopy.h"
#include "core/QFSObjectSource.h"
#include "core/QFSObjectSourceImpl.h"
#include "core/QFSObjectSourceSync.h"
#include "core/QvRestClientAccount.h"
#include "core/RestShared.h"
#include "http/Message.h"
#include "utils/Error.h"
#include "utils/FileUtil.h"
#include "utils/Time.h"

namespace qv {

namespace {

// A cloud file that keeps coming back where a folder must go is given up after this many tries.
constexpr int MAX_FILE_REPLACE_ROUNDS = 3;
// Folders deeper than this below a folder brought back are not walked.
constexpr int MAX_REVIVED_DEPTH = 64;

std::recursive_mutex& folderCreationMutex()
{
    static std::recursive_mutex mutex;
    return mutex;
}

std::mutex& creatorMutex()
{
    static std::mutex mutex;
    return mutex;
}

QFSObjectSource::FolderCreator& installedCreator()
{
    static QFSObjectSource::FolderCreator creator;
    return creator;
}

QFSObjectSource::Path withoutTrailingSeparators(const QFSObjectSource::Path& path)
{
    std::string text = path.string();
    while (text.size() >= 2 && (text.back() == '/' || text.back() == '\\'))
        text.pop_back();
    return text;
}

std::optional<QFSObject> lookupFolder(const QFSObjectSource::Path& path, bool isTrunkPath)
{
    const auto& mirror = QFSObjectSource::Impl::mirror();
    if (isTrunkPath)
        return mirror->getByTrunkPath(path, SelectionTypes::PREFER_DIR);
    return mirror->getByLocalPath(path, SelectionTypes::PREFER_DIR, false);
}

std::optional<QFSObject> lookupNonFile(const QFSObjectSource::Path& path, bool isTrunkPath)
{
    auto found = lookupFolder(path, isTrunkPath);
    if (found && found->isFile())
        return std::nullopt;
    return found;
}

QFSObject trunkFolderRecord(const QFSObjectSource::Path& path, const QFSObject& parent)
{
    QFSObject record;
    record.setParentId(parent.getId());
    record.setType(QFSObject::DIR);
    record.setTrunkPath(path);
    record.setLastModified(util::now());
    record.setLocalPath("/");
    record.setState(parent.getState() == QFSObject::SYNC ? QFSObject::SYNC : QFSObject::SUPER_COMPLETE);
    return record;
}

// A sync folder deleted on another device is brought back for what this device kept in it: what
// it held that is not here any more stays deleted, also below the folders that are still here.
void archiveCoveredChildren(QFSObjectSource& source, const BackupSetPtr& job, const QFSObject& folder,
                            const QFSObjectSource::Path& local, int depth)
{
    for (auto& child : activeCloudChildren(folder)) {
        child.setLocalPath(local / child.getTrunkPath().filename());
        if (!util::existsPath(child.getLocalPath())) {
            source.changeObjectState(job, child, QFSObject::LOCAL_DELETED);
            continue;
        }
        if (!child.isFile() && util::existsDirectory(child.getLocalPath()) && depth < MAX_REVIVED_DEPTH)
            archiveCoveredChildren(source, job, child, child.getLocalPath(), depth + 1);
    }
}

// The mirror's row holds what stands at the path: the same kind, and for a file the same size and
// no later write (the service keeps whole seconds).
bool describesLocal(const QFSObject& row, const QFSObjectSource::Path& path)
{
    if (!row.isFile())
        return util::existsDirectory(path);
    const auto seconds = [](QFSObject::TimePoint time) {
        return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
    };
    return util::existsRegularFile(path) && util::fileSize(path) == row.getSize() &&
           seconds(util::lastWriteTime(path)) <= seconds(row.getLastModified());
}

// Another active object that holds the name in the cloud folder (given by its id and its cloud
// path); none when the name is free for the object.
std::optional<QFSObject> holderOf(const QFSObject& object, std::int64_t folderId, const QFSObject::Path& folderPath,
                                  const std::string& name)
{
    const auto along = rest::getFileMetadata(folderPath / name);
    if (along.empty())
        return std::nullopt;
    const auto& found = along.back();
    if (found.getId() != object.getId() && found.getParentId() == folderId && found.isActual() &&
        found.getTrunkPath().filename().string() == name)
        return found;
    return std::nullopt;
}

// A move or rename onto a name another active object holds in the cloud folder would leave two
// objects of one name there: refused, so that the caller sends the content by name instead.
void refuseTakenName(const QFSObject& object, const QFSObject& folder, const std::string& name)
{
    if (const auto holder = holderOf(object, folder.getId(), folder.getTrunkPath(), name))
        QV_THROW(MoveTargetTaken(fmt::format("{} is taken in the cloud by object {}", name, holder->getId())));
}

// The service moves an object to another folder under the name it has, and renames it apart. The
// two requests go in the order whose passing place no other active object holds (another device
// lists the folder between them, and its reconciliation would take two objects of one name for
// twins): first the move when the old name is free in the new folder, else first the rename when
// the new name is free in the old one, else through a name of the object's own.
void sendMove(const QFSObject& from, const QFSObject& to)
{
    const auto oldFolder = from.getTrunkPath().parent_path();
    const auto newFolder = to.getTrunkPath().parent_path();
    const std::string oldName = from.getTrunkPath().filename().string();
    const std::string newName = to.getTrunkPath().filename().string();
    QFSObject current = from;
    const auto rename = [&](const std::string& name) {
        current.setTrunkPath(current.getTrunkPath().parent_path() / name);
        rest::putFileMetadataName(current);
    };
    if (from.getParentId() == to.getParentId()) {
        if (oldName != newName)
            rename(newName);
        return;
    }
    if (oldName != newName && holderOf(from, to.getParentId(), newFolder, oldName))
        rename(holderOf(from, from.getParentId(), oldFolder, newName) ? fmt::format("{}.moving-{}", oldName, from.getId())
                                                                      : newName);
    current.setParentId(to.getParentId());
    current.setTrunkPath(newFolder / current.getTrunkPath().filename());
    rest::putFileMetadataParent(current);
    if (current.getTrunkPath().filename().string() != newName)
        rename(newName);
}

// A sync move the service refuses is asked again where its objects are now. A folder it goes into
// that was deleted on another device meanwhile comes back for the moved item alone: the delete
// covered everything else the folder held (the devices that still have those copies remove them as
// the archive's events come), and the move is sent again. False when the move cannot be made there
// (the folder it goes into was moved into the moved one meanwhile): the move that landed stands.
bool sendSyncMove(const QFSObject& from, const QFSObject& to, const QFSObject& newParent)
{
    try {
        sendMove(from, to);
        return true;
    } catch (const http::HttpError& refusal) {
        QV_INFO("Sync move of {} to {} refused: {}", from.getLocalPath().string(), to.getLocalPath().string(),
                refusal.what());
    }
    const auto folder = rest::findFileMetadata(newParent.getId(), newParent.getXShareToken(), newParent);
    if (!folder || folder->isActual() || !folder->isActualizable())
        return false;
    QFSObject revived = newParent;
    revived.setState(folder->getState());
    if (svc<QFSObjectSource>()->changeObjectState(nullptr, revived, QFSObject::SYNC))
        return false;
    for (auto covered : activeCloudChildren(revived)) {
        covered.setState(QFSObject::LOCAL_DELETED);
        rest::putFileMetadataState(covered);
    }
    QV_INFO("Sync folder {} is back in the cloud for {} moved into it", to.getLocalPath().parent_path().string(),
            to.getLocalPath().filename().string());
    sendMove(from, to);
    return true;
}

// A sync file that another device's copy superseded while its move was on the way was moved as a
// version: the active copy of its name, left at the old place, follows it, so the move carries
// the edit instead of leaving it behind under the old name.
void carrySuccessor(const QFSObject& before, const QFSObject& after, const QFSObject& oldParent)
{
    if (!before.isFile() || !before.isSync())
        return;
    if (cloudStateOf(rest::findFileMetadata(after.getId(), after.getXShareToken(), oldParent)) !=
        CloudState::Superseded)
        return;
    const auto name = before.getTrunkPath().filename().string();
    for (auto successor : activeCloudChildren(oldParent)) {
        if (!successor.isFile() || successor.getTrunkPath().filename().string() != name)
            continue;
        QV_INFO("Sync move of {}: another device's copy landed meanwhile, it moves along",
                after.getLocalPath().string());
        if (successor.getParentId() != after.getParentId()) {
            successor.setParentId(after.getParentId());
            rest::putFileMetadataParent(successor);
        }
        if (successor.getTrunkPath().filename() != after.getTrunkPath().filename()) {
            successor.setTrunkPath(successor.getTrunkPath().parent_path() / after.getTrunkPath().filename());
            rest::putFileMetadataName(successor);
        }
        return;
    }
}


// A deleted sync folder that another device renamed before the delete landed is no longer the
// folder of this path: the mirror learns its last name, and a folder made here again is a new one,
// not that folder brought back under the other name.
bool renamedAway(const QFSObject& row, const QFSObject::Path& local)
{
    const auto& mirror = QFSObjectSource::Impl::mirror();
    const auto parent = mirror->getQFSDataByObjID(row.getParentId());
    if (!parent)
        return false;
    const auto cloud = rest::findFileMetadata(row.getId(), row.getXShareToken(), *parent);
    if (!cloud || cloud->getParentId() != row.getParentId())
        return false;
    const auto name = cloud->getTrunkPath().filename();
    if (name.empty() || name == local.filename())
        return false;
    QFSObject moved = row;
    moved.setLocalPath(local.parent_path() / name);
    moved.setTrunkPath(parent->getTrunkPathBased(name.string()));
    mirror->move(row, moved);
    return true;
}

} // namespace

void QFSObjectSource::setFolderCreator(FolderCreator creator)
{
    std::lock_guard lock(creatorMutex());
    installedCreator() = std::move(creator);
}

bool QFSObjectSource::Impl::createFolder(const BackupSetPtr& job, QFSObject& folder)
{
    FolderCreator creator;
    {
        std::lock_guard lock(creatorMutex());
        creator = installedCreator();
    }
    if (creator)
        return creator(job, folder);

    QV_INFO("Creating cloud directory {} ...", folder.getTrunkPath());
    try {
        const rest::CreateResponse response = rest::postFile(rest::CreateInfo(folder));
        if (response.objectId == 0) {
            QV_ERROR("Create directory failed {} due '{}'", folder.getTrunkPath(),
                     response.overLimit ? "Overlimit" : "no object id");
            return false;
        }
        folder.setId(response.objectId);
        if (response.commit) {
            folder.setUploaded(response.commit->uploaded);
            folder.setLastChanged(response.commit->uploaded);
        }
        folder.setXShareToken(response.xShareToken);
        if (job)
            mirror()->store(folder);
        return true;
    } catch (const std::exception& e) {
        QV_ERROR("Create directory failed {} due '{}'", folder.getTrunkPath(), e.what());
    }
    return false;
}

std::optional<QFSObject> QFSObjectSource::createDirectoryAndParents(const Path& path, bool isTrunkPath,
                                                                    const BackupSetPtr& job)
{
    bool created = false;
    return createDirectoryAndParents(path, isTrunkPath, job, created);
}

std::optional<QFSObject> QFSObjectSource::createDirectoryAndParents(const Path& rawPath, bool isTrunkPath,
                                                                    const BackupSetPtr& job, bool& created)
{
    const auto logEx = Impl::mkLogEx(job);
    const Path path = withoutTrailingSeparators(rawPath);

    auto found = lookupFolder(path, isTrunkPath);
    if (found && job && job->isSync() && !isTrunkPath && !found->isFile() && !found->isActual() &&
        renamedAway(*found, path))
        found.reset();
    for (int round = 0; found && found->isFile(); ++round) {
        if (!found->isActual()) {
            found.reset();
            break;
        }
        if (round == MAX_FILE_REPLACE_ROUNDS)
            QV_THROW(std::runtime_error(fmt::format(
                "Cloud file {} could not be replaced by a folder after {} attempts", path, round)));
        QFSObject replaced = *found;
        handleDeletedChild(job, replaced);
        found = lookupFolder(path, isTrunkPath);
    }

    if (!found) {
        if (path == path.root_path() && !path.empty())
            return Impl::getRootParent(isTrunkPath);
        const auto parent = path.has_parent_path()
                                ? createDirectoryAndParents(path.parent_path(), isTrunkPath, job, created)
                                : Impl::getRootParent(isTrunkPath);
        if (!parent)
            return std::nullopt;

        if (!created) {
            const bool batchMode = rest::batchMode();
            auto search = findInCloud(parent->getTrunkPathBased(path.filename().string()), {}, !batchMode);
            if (search && !search->isFile()) {
                Impl::mirror()->store(*search);
                found = search;
            }
        }
        if (!found) {
            std::lock_guard lock(folderCreationMutex());
            found = lookupNonFile(path, isTrunkPath);
            if (!found) {
                QFSObject record;
                if (isTrunkPath) {
                    record = trunkFolderRecord(path, *parent);
                } else {
                    QV_JOB_LOG(logEx, logs::TRACE, "Need create cloud mirrored directory for {} ...", path);
                    try {
                        record = createQfsObject(job, path, *parent);
                    } catch (const std::exception& e) {
                        QV_ERROR("Create directory failed {} due '{}'", path, e.what());
                        return std::nullopt;
                    }
                }
                if (!Impl::createFolder(job, record))
                    return std::nullopt;
                found = record;
            }
            created = true;
        }
    }
    if (job && job->isSync() && !isTrunkPath && !found->isActual() && found->isActualizable())
        reviveSyncFolder(job, *found, path);
    else
        changeObjectStateToActual(job, *found);
    return found;
}

std::vector<QFSObject> activeCloudChildren(const QFSObject& folder)
{
    ForEachFilesParams params;
    params.include = 1;
    std::vector<QFSObject> children;
    for (auto child : rest::getFiles<QFSObject>(folder, params))
        if (child.isActual())
            children.push_back(std::move(child));
    return children;
}

std::error_code reviveSyncFolder(const BackupSetPtr& job, QFSObject& folder, const QFSObject::Path& local)
{
    if (folder.isActual() || folder.isFile() || !folder.isActualizable())
        return {};
    auto& source = *svc<QFSObjectSource>();
    if (const auto error = source.changeObjectState(job, folder, QFSObject::SYNC))
        return error;
    QV_INFO("Sync folder {} is back in the cloud for what is kept in it", local.string());
    try {
        archiveCoveredChildren(source, job, folder, local, 0);
    } catch (const std::exception& e) {
        QV_ERROR("Sync folder {}: what its delete covered could not be listed: {}", local.string(), e.what());
        return custom_error_code(e.what(), 1);
    }
    return {};
}

QFSObject QFSObjectSource::createQfsObject(const BackupSetPtr& job, const Path& localPath,
                                           const QFSObject& parent, const std::optional<std::string>& name)
{
    QFSObject record;
    record.setLocalPath(localPath);
    if (!util::existsPath(localPath))
        QV_THROW(std::runtime_error("File is lost"));
    record.setParentId(parent.getId());
    if (util::existsDirectory(localPath)) {
        record.setType(QFSObject::DIR);
    } else {
        const bool personalKey = job && job->getEncryptionKeyType() == EncryptionKeyTypes::PERSONAL_KEY &&
                                 parent.getState() != QFSObject::SYNC;
        record.setType(personalKey ? QFSObject::ENC_FILE : QFSObject::FILE);
    }
    record.setState(parent.getState() == QFSObject::SYNC ? QFSObject::SYNC : QFSObject::SUPER_COMPLETE);
    record.setSize(util::fileSize(localPath));
    if (parent.getTrunkPath().empty())
        QV_THROW(std::runtime_error("Parent trunk path is empty"));
    record.setTrunkPath(parent.getTrunkPathBased(name ? *name : localPath.filename().string()));
    record.setLastModified(util::lastWriteTime(localPath));
    return record;
}

bool QFSObjectSource::move(const Path& oldLocalPath, const Path& newLocalPath, const QFSObject& newParent)
{
    auto& mirror = *Impl::mirror();
    const auto cached = mirror.getByLocalPath(oldLocalPath, SelectionTypes::PREFER_DIR, true);
    if (!cached) {
        // The sync restorer tells the mirror of its own renames before it makes them: what the
        // watcher reports of one afterwards is no move of the user's.
        if (const auto known = mirror.getByLocalPath(newLocalPath, SelectionTypes::PREFER_DIR, true);
            known && describesLocal(*known, newLocalPath))
            return false;
        QV_THROW(MoveSourceUnknown("old object not found"));
    }
    const std::string name = newLocalPath.filename().string();
    refuseTakenName(*cached, newParent, name);
    const auto oldParent = mirror.getQFSDataByObjID(cached->getParentId());
    QFSObject moved = *cached;
    moved.setParentId(newParent.getId());
    moved.setLocalPath(newLocalPath);
    moved.setTrunkPath(newParent.getTrunkPathBased(name));
    const bool sent = moved.isSync() ? sendSyncMove(*cached, moved, newParent) : (sendMove(*cached, moved), true);
    // The mirror learns the move once the cloud holds it, in one step; a move the service refused
    // leaves the cloud's place in the row and the item's local place beside it. The item stands at
    // its new place now: what the mirror still placed there (a change of the item that stood
    // there, left by the cloud since, still to settle here) describes nothing that is here any more.
    QFSObject known = moved;
    if (!sent) {
        known = *cached;
        known.setLocalPath(newLocalPath);
    }
    if (moved.isSync())
        mirror.dropOtherSyncTree(newLocalPath, moved.getId());
    mirror.move(*cached, known);
    if (!sent)
        QV_THROW(MoveRefused(fmt::format("the cloud holds {} where another device moved it meanwhile",
                                         oldLocalPath.string())));
    if (oldParent)
        carrySuccessor(*cached, moved, *oldParent);
    return true;
}

QFSObject QFSObjectSource::copy(const Path& sourceCloudPath, const Path& targetCloudPath)
{
    FindObjectParams params;
    params.selection = SelectionTypes::PREFER_FILE;
    const auto source = findInCloud(sourceCloudPath, params, false);
    if (!source)
        QV_THROW(std::runtime_error("Source object not found"));
    if (!source->isFile())
        QV_THROW(std::runtime_error("Cloud to cloud copy is allowed only for files"));

    if (const auto target = findInCloud(targetCloudPath, params, false)) {
        if (!target->isActual())
            QV_THROW(std::runtime_error("Target object is not actual"));
        if (target->isFile())
            QV_THROW(std::runtime_error("An object with same name already exists"));
        return copy(*source, *target, source->getTrunkPath().filename().string());
    }
    const auto parent = findInCloud(targetCloudPath.parent_path(), params, false);
    if (!parent)
        QV_THROW(std::runtime_error("Target object parent not found"));
    if (!parent->isActual())
        QV_THROW(std::runtime_error("Target object is not actual"));
    if (parent->isFile())
        QV_THROW(std::runtime_error("Parent object is a file"));
    return copy(*source, *parent, targetCloudPath.filename().string());
}

QFSObject QFSObjectSource::copy(const QFSObject& source, const QFSObject& folder,
                                const std::optional<std::string>& name)
{
    try {
        rest::CopyInfo info;
        info.objectId = source.getId();
        info.xShareToken = source.getXShareToken();
        info.parentId = folder.getId();
        info.name = name ? *name : source.getTrunkPath().filename().string();
        info.parentShareToken = folder.getXShareToken();
        const rest::CreateResponse response = rest::postFilesCopy(info);
        if (response.overLimit)
            QV_THROW(std::runtime_error("Overlimit"));
        QFSObject result = source;
        result.setId(response.objectId);
        if (response.commit) {
            result.setUploaded(response.commit->uploaded);
            result.setLastChanged(response.commit->uploaded);
        }
        result.setParentId(folder.getId());
        result.setXShareToken(response.xShareToken);
        result.setLocalPath({});
        return result;
    } catch (const std::exception& e) {
        QV_THROW(std::runtime_error(fmt::format("copy file error {}", e.what())));
    }
}

} // namespace qv
