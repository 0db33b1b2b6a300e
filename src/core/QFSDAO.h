// The local mirror of the cloud file tree: table QFSDATA (one row per known cloud object) and the
// temporary table Downloads (ids whose download is in progress). Called from any thread; each
// call blocks on the database and holds the connection lock while its statement lives, except the
// iterations that say they use a fresh statement or batches (their visitors may call this service
// again).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/logic/tribool.hpp>

#include "core/CoreModule.h"
#include "core/GenRange.h"
#include "core/QFSObject.h"
#include "utils/Constants.h"
#include "utils/FileStamp.h"

namespace qv {

namespace SelectionTypes {
enum SelectionType { PREFER_FILE = 0, PREFER_DIR = 1, FILE_ONLY = 2, DIR_ONLY = 3 };
} // namespace SelectionTypes

namespace db {

class DAOService;
class SQLStatementPtr;

// Binds the 12 columns after id and parentId to index+1 .. index+12, advancing index.
void bindQFSObject(int& index, SQLStatementPtr& statement, const QFSObject& object);
// Reads the 14 columns of SELECT_QFSDATA_FIELDS from the current row.
QFSObject rowToQFSObject(const SQLStatementPtr& statement);

class QFSDAO {
public:
    using Path = QFSObject::Path;
    using TimePoint = QFSObject::TimePoint;
    using Visitor = std::function<void(const QFSObject&)>;
    // What a rescan compares of a known file: the columns it needs, not the whole object.
    struct KnownFile {
        std::string localPath;
        std::int64_t id = 0;
        TimePoint lastModified;
        std::uint64_t size = 0;
    };
    using KnownFileVisitor = std::function<void(const KnownFile&)>;

    QFSDAO();
    explicit QFSDAO(std::shared_ptr<DAOService> service);
    QFSDAO(const QFSDAO&) = delete;
    QFSDAO& operator=(const QFSDAO&) = delete;
    virtual ~QFSDAO();

    // Throws "Exact cloud path required" for a non-empty trunk path that is not absolute, and when
    // the database refuses the row: a second row placing an item at a local path of the sync folder.
    void store(const QFSObject& object);
    // The object's copy is the item at its local path now (a download placed it, a look found it
    // there): stored, and the sync rows that placed another object there go, in one step.
    void place(const QFSObject& object);
    void deleteTreeLocal(const Path& localPath, bool purge);
    // The sync rows at the path other than the kept object's go: one object stands at one place.
    void dropOtherSyncRows(const Path& localPath, std::int64_t keptId);
    // The sync rows at the path and below it go, but for the kept object's and those below it: the
    // kept object stands there now, and what the mirror placed there before is there no more.
    void dropOtherSyncTree(const Path& localPath, std::int64_t keptId);
    void revokeOwnSyncShare(const QFSObject& object);
    void renameDevice(const std::string& newName);
    // Moves the rows of one object, its own and those below it by parent, to the new object's paths
    // and parent; the rows of other objects at the old paths stay. Throws when the new place holds
    // another object's row already.
    void move(const QFSObject& oldObject, const QFSObject& newObject);
    void insertDownload(const QFSObject& object);
    void removeDownload(const QFSObject& object);

    std::optional<QFSObject> getByLocalPath(const Path& localPath, SelectionTypes::SelectionType selection,
                                            bool actualOnly);
    // The active file row at the path whose copy is in place here (not one waiting to come down).
    std::optional<QFSObject> getPlacedFileByLocalPath(const Path& localPath);
    // The sync row that places an item at the path, file or folder (one at most).
    std::optional<QFSObject> getPlacedSyncRow(const Path& localPath);
    std::optional<QFSObject> getByTrunkPath(const Path& cloudPath, SelectionTypes::SelectionType selection);
    // For every direct entry of a folder that the mirror knows as a file, the row
    // getByLocalPath(entry, FILE_ONLY, true) would give, in one read ordered by local path (bytes):
    // `prefix` is the folder's path ending in "/". The rows below sub-folders are stepped over,
    // not read. The visitor runs while the read holds the connection.
    void forEachKnownFileIn(const std::string& prefix, const KnownFileVisitor& visitor);
    std::optional<QFSObject> getQFSDataByObjID(std::int64_t id);
    std::optional<QFSObject> getUploadByLocalPath(const Path& localPath);
    std::optional<QFSObject> getFirstByObjType(QFSObject::Type type);
    std::optional<QFSObject> getSyncRoot();
    std::optional<QFSObject> findTwin(const QFSObject& object, TimePoint uploadedBefore);
    std::optional<QFSObject> getFirstEmptyNonLeaf(const QFSObject& object);
    std::optional<QFSObject> getNextSyncDownload(const QFSObject& parent) const;
    bool hasDownloads();

    // Read in batches with the connection free while the visitor runs: the visitor may call this
    // service again or wait on the network.
    void forEachArchives(TimePoint before, const Visitor& visitor);
    void forEachVersions(TimePoint before, const Visitor& visitor);
    void forEachSyncArchives(const Visitor& visitor);
    // Fresh statements: the visitor may call this service again.
    void forEachVersionsNumber(std::int64_t limit, const std::optional<QFSObject>& parent,
                               const Visitor& visitor);
    GenRange<QFSObject> getOverlimitedVersions(std::int64_t limit, const Path& localPath);
    void forEachDirectChildren(const QFSObject& parent, const Visitor& visitor);
    void forEachDirectChildrenOrdered(const QFSObject& parent, boost::tribool order, const Visitor& visitor);
    void forEachDownload(const Visitor& visitor);

    // The local file as it stood when this device last agreed with the cloud on the object (table
    // LocalStamps): an object's content never changes under its id, so the stamp holds until the
    // row goes, and goes with it.
    void storeLocalStamp(std::int64_t id, const util::FileStamp& stamp);
    std::optional<util::FileStamp> localStamp(std::int64_t id);

private:
    struct Impl;
    PImpl<Impl> m_impl;
};

} // namespace db
} // namespace qv
