// The object source: finds the cloud object of a cloud path, a local path or an id, answering from
// the local mirror when it can and from the cloud otherwise, writes what the cloud said back into
// the mirror, changes the cloud tree (folders, moves, copies) and object states on behalf of jobs.
// Service (svc<QFSObjectSource>) without state of its own. Called from the job threads, the worker
// queues, the local server's handlers and the command line; every operation may block on the
// database and on the network.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/CoreModule.h"
#include "core/QFSDAO.h"
#include "core/QFSObject.h"
#include "core/QFSObjectSourceJob.h"

namespace qv {

struct FindObjectParams {
    std::optional<std::int64_t> lastModified;
    std::int32_t actualOnly = 0;
    SelectionTypes::SelectionType selection = SelectionTypes::PREFER_DIR;
};

// Held by whoever records a local item's new place in the mirror before the item is there (the
// sync restorer's moves). While one is held, and when one was held meanwhile, no object is judged
// deleted here: its row and its file disagree only for that moment, and the next look judges it.
class MirrorAheadOfDisk {
public:
    MirrorAheadOfDisk();
    ~MirrorAheadOfDisk();
    MirrorAheadOfDisk(const MirrorAheadOfDisk&) = delete;
    MirrorAheadOfDisk& operator=(const MirrorAheadOfDisk&) = delete;
};

// A move whose old path the mirror does not know: the item never reached the cloud (a new file
// renamed before its change settled), so what stands at the new path goes up as new.
class MoveSourceUnknown : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A move onto a name an active object holds in the cloud: not sent, so that one name keeps one
// active object; what stands at the new path goes up there, as versions of that object.
class MoveTargetTaken : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A move of a sync item the service could not take where the item is now (a folder moved into one
// that another device moved into it meanwhile): the cloud's place stands, the mirror knows the item
// at its new local place, and the reconciliation brings it back where the cloud holds it. Nothing
// of it goes up as new.
class MoveRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class QFSObjectSource {
public:
    using Path = QFSObject::Path;
    using Callback = std::function<void(const QFSObject&)>;
    // Creates one cloud folder from its prepared record and fills in what the cloud assigned;
    // false when the creation failed.
    using FolderCreator = std::function<bool(const BackupSetPtr& job, QFSObject& folder)>;

    QFSObjectSource();
    QFSObjectSource(const QFSObjectSource&) = delete;
    QFSObjectSource& operator=(const QFSObjectSource&) = delete;
    virtual ~QFSObjectSource();

    // ---- Lookups and cache population
    std::optional<QFSObject> getObject(std::int64_t id, const std::string& xShareToken,
                                       const QFSObject& known);
    std::optional<QFSObject> findInCloud(const Path& cloudPath, const FindObjectParams& params = {},
                                         bool listOnly = false);
    bool forEachDirectChildren(QFSObject& folder, bool actualOnly, const Callback& visitor);
    // The backup scan's visit of a folder's children. A run that follows an unclean stop cannot
    // trust the mirror to hold every upload the service committed: there the first such visit of
    // each folder outside the sync tree lists the cloud whatever the mirror holds, and a committed
    // file that still matches its local file is recorded as uploaded, so that it is not sent again.
    // Otherwise the same as forEachDirectChildren with every state.
    bool forEachDirectChildrenRecovering(QFSObject& folder, const Callback& visitor);
    bool forEachAllChildren(QFSObject& folder, bool actualOnly, const Callback& visitor);
    void rePopulateLocalCacheIfNeedDevice(const std::optional<QFSObject>& object);
    void rePopulateLocalCacheIfNeedSync(const std::optional<QFSObject>& object);
    // Refuses (runtime error) a local path outside the sync folder of a sync job.
    Path getTrunkPathByLocalPath(const Path& localPath, const BackupSetPtr& job);
    std::optional<QFSObject> findTwin(const QFSObject& object);

    // ---- Cloud changes
    std::optional<QFSObject> createDirectoryAndParents(const Path& path, bool isTrunkPath,
                                                       const BackupSetPtr& job);
    std::optional<QFSObject> createDirectoryAndParents(const Path& path, bool isTrunkPath,
                                                       const BackupSetPtr& job, bool& created);
    QFSObject createQfsObject(const BackupSetPtr& job, const Path& localPath, const QFSObject& parent,
                              const std::optional<std::string>& name = std::nullopt);
    // Moves and renames the object the mirror knows at the old path in the cloud: false when the
    // mirror knows it at the new path already (nothing to send). Throws MoveSourceUnknown when the
    // object is unknown; throws when another active object holds the new name there, or when the
    // service refused. A sync folder the move goes into that left the cloud meanwhile comes back
    // for it; a sync move the service refuses at the object's current place throws MoveRefused.
    bool move(const Path& oldLocalPath, const Path& newLocalPath, const QFSObject& newParent);
    QFSObject copy(const Path& sourceCloudPath, const Path& targetCloudPath);
    QFSObject copy(const QFSObject& source, const QFSObject& folder,
                   const std::optional<std::string>& name = std::nullopt);

    // ---- State changes and version limits
    std::error_code changeObjectState(const BackupSetPtr& job, QFSObject& object, QFSObject::State state);
    std::error_code changeObjectState(const BackupSetPtr& job, const QFSObject& object,
                                      QFSObject::State state);
    std::error_code changeObjectStateToActual(const BackupSetPtr& job, QFSObject& object);
    std::error_code handleDeletedChild(const BackupSetPtr& job, QFSObject& object);
    void handleDeletedChildren(const BackupSetPtr& job, const QFSObject& folder);
    // As above, leaving alone the children `pending` names (a change still to come accounts for them).
    void handleDeletedChildren(const BackupSetPtr& job, const QFSObject& folder,
                               const std::function<bool(const QFSObject&)>& pending);
    void handleChildrenVersionsNumber(const BackupSetPtr& job, const QFSObject& folder);
    void handleChildVersionsNumber(const BackupSetPtr& job, const Path& localPath);

    // ---- Local names
    // The object's local path when nothing stands there, else the first free numbered variant:
    // "name(1).ext" for files (".tar.gz" and the like stay whole), "name(1)" for folders.
    Path createLocalVersionFileName(const QFSObject& object) const;

    // The transfer engine installs its folder creation here; until then folders are announced
    // with POST /files directly.
    static void setFolderCreator(FolderCreator creator);

    struct Impl;

private:
    PImpl<Impl> m_impl;
};

} // namespace qv
