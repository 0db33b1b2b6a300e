/*
 * Keeps the local SQLite mirror of cloud objects, one QFSDATA row per id, and answers lookups by
 * local path, cloud path, id, type and waiting transfer. Writes enter through store(), which
 * queues the row; the caller that gets the connection commits a group of queued rows, while a
 * caller already inside a transaction writes directly. Impl::storeRow then chooses between update,
 * insert and removal. Reads of whole objects share one column order, decoded by rowToQFSObject.
 * The constructor runs init() to create tables and indexes, and a listener runs it again after the
 * service resets. LocalStamps keeps file stamps under the same ids.
 */
#include "core/QFSDAO.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <boost/signals2/connection.hpp>
#include <fmt/format.h>

#include "core/DAOService.h"
#include "core/Log.h"
#include "utils/Error.h"
#include "utils/SQLiteHelper.h"
#include "utils/Time.h"

namespace qv::db {

namespace {

// The number of rows visitInBatches holds in memory at a time, and the most that one call of the
// generator in getOverlimitedVersions hands out.
constexpr int batchSize = 100;
// requireOnePlacedRowPerPath takes an index of this name as proof that the rule already holds. If
// the condition in placedSyncRow changes, the name must change too, or existing databases keep the
// index with the old condition.
constexpr const char* PLACED_PATH_INDEX = "id_placedSyncPath_QFSDATA";
// The ids of the object ?2 and of every row below it by parent, as table "tree".
constexpr const char* TREE_OF_ID_2 =
    "WITH RECURSIVE tree(id) AS (VALUES (?2) UNION SELECT Q.id FROM QFSDATA Q JOIN tree T ON Q.parentId = T.id)";

// The rows that tell which object stands at a place of the sync folder: not one waiting to come
// down, nor an upload's record beside the row of the copy it replaces, nor a folder known by its
// cloud path alone. `row` qualifies the columns ("B." or nothing).
std::string placedSyncRow(const std::string& row)
{
    // The values are literals rather than parameters because the same text is the WHERE of a
    // partial index, which cannot hold parameters, and SQLite uses such an index only for queries
    // whose own terms imply its condition.
    return fmt::format("{0}state = 125 and {0}upload = 0 and {0}download = 0 and {0}localPath not in ('', '/')", row);
}

// A write the database refused (a broken invariant, a full disk) fails its caller at once.
void stepWrite(SQLStatementPtr& statement, SQLConnection& db)
{
    // The message is read right after the failed step, since the next call on the connection would
    // replace it.
    if (const int status = statement->step(); status != SQLITE_DONE)
        QV_THROW(std::runtime_error(fmt::format("Local database refused a mirror write: {}", sqlite3_errmsg(db.getDb()))));
}

// Types 200 to 399 are files and all others count as folders. The PREFER kinds add no filter: they
// need both sorts of row, and chooseRow picks between them.
std::string selectionFilter(SelectionTypes::SelectionType selection)
{
    switch (selection) {
    case SelectionTypes::FILE_ONLY: return "and (A.type >= 200 and A.type < 400)";
    case SelectionTypes::DIR_ONLY: return "and not (A.type >= 200 and A.type < 400)";
    default: return {};
    }
}

// The owner flag travels as the first character of the token column: token "abc" is stored as
// "+abc" for the share's owner and "-abc" for others. No token is stored as an empty text without
// a sign, so rowToQFSObject can tell it apart.
std::string storedToken(const QFSObject& object)
{
    const std::string& token = object.getXShareToken();
    if (token.empty())
        return {};
    return (object.isShareOwner() ? "+" : "-") + token;
}

// The first row wins; a later row of the preferred kind replaces it.
std::optional<QFSObject> chooseRow(SQLStatementPtr& statement, SelectionTypes::SelectionType selection)
{
    std::optional<QFSObject> chosen;
    while (statement->step() == SQLITE_ROW) {
        QFSObject row = rowToQFSObject(statement);
        if (!chosen) {
            chosen = std::move(row);
            continue;
        }
        if ((selection == SelectionTypes::PREFER_FILE && row.isFile()) ||
            (selection == SelectionTypes::PREFER_DIR && !row.isFile()))
            chosen = std::move(row);
    }
    return chosen;
}

// Of several rows the last one wins. Stepping to the end also finishes the SELECT, so a statement
// taken from the cache is not left in the middle of a read.
std::optional<QFSObject> lastRow(SQLStatementPtr& statement)
{
    std::optional<QFSObject> result;
    while (statement->step() == SQLITE_ROW)
        result = rowToQFSObject(statement);
    return result;
}

// The statement is still open while the visitor runs, and no rows are collected first, unlike in
// visitInBatches.
void visitRows(SQLStatementPtr& statement, const QFSDAO::Visitor& visitor)
{
    while (statement->step() == SQLITE_ROW)
        visitor(rowToQFSObject(statement));
}

} // namespace

// Binds twelve values after the last used parameter and leaves `index` at the final one. The
// caller passes the number already bound: storeRow starts at 0 for the update (1 to 12, then the
// id as 13) and at 2 for the insert (id and parent first, then 3 to 14). The order here must match
// the column lists of both statements.
void bindQFSObject(int& index, SQLStatementPtr& statement, const QFSObject& object)
{
    statement->bind_path(++index, object.getLocalPath());
    statement->bind_int(++index, object.getState());
    statement->bind_int(++index, object.getType());
    statement->bind(++index, object.getUploaded());
    statement->bind(++index, object.getLastModified());
    statement->bind(++index, object.getLastChanged());
    statement->bind_int64(++index, object.getSize());
    statement->bind_path(++index, object.getTrunkPath());
    statement->bind_string(++index, storedToken(object));
    statement->bind_int(++index, object.isLeaf() ? 1 : 0);
    statement->bind_int(++index, object.isWaitForUpload() ? 1 : 0);
    statement->bind_int(++index, object.isWaitForDownload() ? 1 : 0);
}

// Reads columns 0 to 13 by position, so each query decoded here must select them in the order of
// SELECT_FROM_QFSDATA. A column added in the middle of that list shifts every number below it.
QFSObject rowToQFSObject(const SQLStatementPtr& statement)
{
    QFSObject object;
    object.setLocalPath(statement->column_string(0));
    object.setId(statement->column_int64(1));
    object.setParentId(statement->column_int64(2));
    object.setState(static_cast<QFSObject::State>(statement->column_int(3)));
    object.setType(static_cast<QFSObject::Type>(statement->column_int(4)));
    object.setUploaded(statement->column(5));
    object.setLastModified(statement->column(6));
    object.setLastChanged(statement->column(7));
    object.setSize(static_cast<std::uint64_t>(statement->column_int64(8)));
    object.setTrunkPath(statement->column_string(9));
    // Undoes storedToken: the first character gives the owner flag and the rest is the token. With
    // an empty text both setters are skipped and the object keeps its initial values.
    const std::string token = statement->column_string(10);
    if (!token.empty()) {
        object.setShareOwner(token.front() == '+');
        object.setXShareToken(token.substr(1));
    }
    object.setLeaf(statement->column_int(11) != 0);
    object.setWaitForUpload(statement->column_int(12) != 0);
    object.setWaitForDownload(statement->column_int(13) != 0);
    return object;
}

struct QFSDAO::Impl {
    std::shared_ptr<DAOService> service;
    std::string table = "QFSDATA";
    // Declared after `service`, so it is destroyed first: the listener, which holds a plain
    // pointer to this Impl, is disconnected before the service is let go.
    boost::signals2::scoped_connection afterReset;

    SQLConnection& connection() const { return *service->getConnection(); }
    // The "{}" or "{0}" in the text stands for the table name. Callers whose text varies put the
    // varying part into the name too, as getByLocalPath does with its selection.
    SQLStatementPtr cached(const std::string& name, const std::string& sql) const
    {
        return connection().getStatement(name, table, sql);
    }
    // Takes a new statement instead of the one kept under the name. The scans that use it hand out
    // rows while their statement is still in the middle of a read.
    SQLStatementPtr fresh(const std::string& name, const std::string& sql) const
    {
        return connection().getNewStatement(name, table, sql);
    }
    // `bind` fills the parameters of the clause before the first step. A clause without LIMIT may
    // match several rows, and then the last one is returned.
    std::optional<QFSObject> selectOne(const std::string& name, const std::string& clause,
                                       const std::function<void(SQLStatementPtr&)>& bind) const
    {
        auto statement = cached(name, SELECT_FROM_QFSDATA + clause);
        bind(statement);
        return lastRow(statement);
    }
    // The rows of a clause in batches by rising id, each batch read and its statement let go before
    // the visitor sees it: the visitor may call the network or this service again, and the memory
    // held is one batch. The clause binds ?1; ?2 is the id the next batch starts after.
    void visitInBatches(const std::string& name, const std::string& clause,
                        const std::function<void(SQLStatementPtr&)>& bind, const Visitor& visitor) const;
    // A row waiting in store() for the commit that holds it; set under pendingMutex.
    struct PendingRow {
        // Keeps only the address of the object. That holds because groupStore, which owns the
        // PendingRow on its stack, does not return while the row is queued or being written by
        // another thread.
        explicit PendingRow(const QFSObject& row) : object(&row) {}
        const QFSObject* object;
        std::exception_ptr error;
        bool done = false;
    };
    // At most one row per thread in store(); bounded besides, like the rows of one commit.
    static constexpr std::size_t maxPendingRows = 1024;
    // Counts the committing caller's own row as well, so it takes at most 255 rows of others; the
    // remaining ones wait for the next caller that gets the connection.
    static constexpr std::size_t maxRowsPerCommit = 256;
    // Guards the queue and the `done` flags. Where both locks are needed, the connection's mutex
    // is taken first and this one inside it; enqueue takes this one alone and lets it go before
    // groupStore waits for the connection. Reversing the order could deadlock two storing threads.
    std::mutex pendingMutex;
    std::deque<PendingRow*> pending;

    void init();
    void storeRow(const QFSObject& object);
    void deleteTreeLocal(const Path& localPath, bool purge);
    void groupStore(const QFSObject& object);
    bool enqueue(PendingRow& row);
    void writeRows(SQLConnection& db, const std::vector<PendingRow*>& rows);
    void writeRow(SQLConnection& db, PendingRow& row);
    void requireOnePlacedRowPerPath();
    void recomputeParentLeaf(std::int64_t parentId);
    void rewriteTree(std::int64_t id, const std::string& column, const std::string& oldPrefix,
                     const std::string& newPrefix);
};

// Pages by id rather than by offset, so a visitor may delete or change the rows it has seen
// without making the next batch skip any. The clause must contain a WHERE, because the id
// condition is appended with "and".
void QFSDAO::Impl::visitInBatches(const std::string& name, const std::string& clause,
                                  const std::function<void(SQLStatementPtr&)>& bind, const Visitor& visitor) const
{
    std::int64_t after = std::numeric_limits<std::int64_t>::min();
    for (;;) {
        std::vector<QFSObject> batch;
        {
            auto statement = cached(name, fmt::format("{}{} and A.id > ?2 order by A.id limit {}", SELECT_FROM_QFSDATA,
                                                      clause, batchSize));
            bind(statement);
            statement->bind_int64(2, after);
            while (statement->step() == SQLITE_ROW)
                batch.push_back(rowToQFSObject(statement));
        }
        for (const auto& object : batch)
            visitor(object);
        // A short batch means the end: 250 rows come as 100, 100 and 50. With exactly 200 a third,
        // empty read ends the loop, so back() below is reached only with a full batch.
        if (batch.size() < std::size_t(batchSize))
            return;
        after = batch.back().getId();
    }
}

// Runs at construction and again after each reset of the service, so every step must do no harm
// when its table, index or trigger already exists.
void QFSDAO::Impl::init()
{
    auto& db = connection();
    db.exec(table, "create table if not exists {} ( " + CREATE_QFSDATA_FIELDS + ", PRIMARY KEY (id))");
    // SQLite has no basename function of its own, so the connection must provide it before the
    // index on it can be created, and also whenever a row is written later.
    for (const char* index : {
             "CREATE INDEX if not exists id_key_file_path_1x ON {} (parentId)",
             "CREATE INDEX if not exists id_date_uploaded_1x ON {} (uploaded desc)",
             "CREATE INDEX if not exists id_download_QFSDATA ON {} (download)",
             "CREATE INDEX if not exists id_localPath_1x ON {} (localPath)",
             "CREATE INDEX if not exists id_size_QFSDATA ON {} (size)",
             "CREATE INDEX if not exists id_lastModified_QFSDATA ON {} (lastModified)",
             "CREATE INDEX if not exists id_basename_cloudpath_QFSDATA ON {} (basename(cloudpath))",
             "CREATE INDEX if not exists getByLocalPath_QFSDATA ON {} (localPath, state, type)",
             // Lookups by cloud path would otherwise scan the whole mirror.
             "CREATE INDEX if not exists id_cloudPath_QFSDATA ON {} (cloudPath)",
             // The file managers' state queries look the sync root up each time; most mirrors hold
             // none, and learning that would otherwise scan the whole table.
             "CREATE INDEX if not exists id_syncRoot_QFSDATA ON {} (type) WHERE type = 125",
         })
        db.exec(table, index);
    db.exec("create table if not exists LocalStamps (id BIGINT NOT NULL, device BIGINT NOT NULL, inode BIGINT NOT "
            "NULL, size BIGINT NOT NULL, modifiedNs BIGINT NOT NULL, changedNs BIGINT NOT NULL, PRIMARY KEY (id))");
    // Ties a stamp's life to its mirror row: whichever statement deletes a row from QFSDATA, its
    // stamp goes too, and a later row with the same id does not inherit an old stamp.
    db.exec(table, "CREATE TRIGGER if not exists LocalStamps_rowGone AFTER DELETE ON {} BEGIN DELETE FROM LocalStamps "
                   "WHERE id = old.id; END");
    // A temp table belongs to the connection and disappears with it, so marks set by
    // insertDownload do not outlast the session.
    db.exec("create temp table if not exists Downloads (id BIGINT NOT NULL, PRIMARY KEY (id))");
    db.exec("CREATE INDEX if not exists temp.idx_Downloads_is ON Downloads (id)");
    // Comes last because it needs the mirror table, and because the rows it deletes should already
    // fire the trigger that removes their stamps.
    requireOnePlacedRowPerPath();
}

// One place in the sync folder holds one item, which is one cloud object: a second row there would
// describe content the local item does not hold. A database written before the index kept that
// rule may hold such rows: of each place's rows the one the lookups by local path give (the latest
// upload, then the larger id) stays, and the others go. Only what this device knew of them goes:
// the objects stay in the cloud and the files here, and a listing or the reconciliation pass
// learns them again where they stand.
void QFSDAO::Impl::requireOnePlacedRowPerPath()
{
    auto& db = connection();
    {
        // The inner block lets this statement go before the transaction below changes the schema.
        auto existing = db.getNewStatement(
            "placeIndexExists", fmt::format("SELECT 1 FROM sqlite_master WHERE type = 'index' and name = '{}'",
                                            PLACED_PATH_INDEX));
        if (existing->step() == SQLITE_ROW)
            return;
    }
    auto transaction = db.startTransaction();
    // The pair compares by upload time first and by id on a tie. Of the rows (10, 5), (10, 7) and
    // (8, 9) at one path only (10, 7) stays, as no greater pair exists for it. That greatest row
    // is never deleted itself, so the order in which SQLite visits the others does not matter.
    db.exec(fmt::format("DELETE FROM QFSDATA WHERE {} and EXISTS (SELECT 1 FROM QFSDATA B WHERE {} and B.localPath = "
                        "QFSDATA.localPath and (B.uploaded, B.id) > (QFSDATA.uploaded, QFSDATA.id))",
                        placedSyncRow("QFSDATA."), placedSyncRow("B.")));
    if (const int dropped = db.getChanges(); dropped > 0)
        QV_WARNING("Local database: {} sync rows that shared a local path with another row were dropped", dropped);
    // Must follow the DELETE in the same transaction: creating a unique index fails while two rows
    // still share a path.
    db.exec(fmt::format("CREATE UNIQUE INDEX {} ON QFSDATA (localPath) WHERE {}", PLACED_PATH_INDEX, placedSyncRow("")));
    transaction.commit();
}

// Derives the flag from the rows themselves instead of counting: the parent is a leaf when no row
// names it as parent. A row that is its own parent, as the root is, therefore never becomes a
// leaf. When the parent has no row, nothing changes.
void QFSDAO::Impl::recomputeParentLeaf(std::int64_t parentId)
{
    auto statement =
        cached("updateParentLeaf", "Update {} set leaf = id not in (select parentId from QFSDATA) WHERE id = ?");
    statement->bind_int64(1, parentId);
    statement->step();
}

void QFSDAO::Impl::rewriteTree(std::int64_t id, const std::string& column, const std::string& oldPrefix,
                               const std::string& newPrefix)
{
    // An empty old prefix would match each absolute path in the tree, because only the following
    // "/" would be left to compare.
    if (oldPrefix.empty() || oldPrefix == newPrefix)
        return;
    // The object's row and the rows below it by parent: another object's rows at the same path (a
    // file and a folder of one name, an older version, a row waiting to come down) stay where they
    // are. SQLite counts the prefix itself: a name that is not valid UTF-8 has a character count
    // of SQLite's own making, which substr must agree with.
    const std::string sql = fmt::format("{1} Update QFSDATA set {0} = (?3 || substr({0}, length(?1) + 1)) where id in "
                                        "tree and ({0} = ?1 or substr({0}, 1, length(?1) + 1) = (?1 || ?4))",
                                        column, TREE_OF_ID_2);
    // Moving "/a/b" to "/a/c" turns "/a/b/x.txt" into "/a/c" plus the text from character 5,
    // "/x.txt". The row "/a/b" itself has nothing left after the prefix and becomes "/a/c". A path
    // "/a/bc" stays, as its first five characters are not "/a/b/".
    auto statement = connection().getNewStatement("moveTree", sql);
    statement->bind_string(1, oldPrefix);
    statement->bind_int64(2, id);
    statement->bind_string(3, newPrefix);
    statement->bind_string(4, "/");
    stepWrite(statement, connection());
}

// Writes one object without opening a transaction; groupStore and writeRow supply that. States
// above 799 mean the object is gone, so its row is deleted; otherwise the row is updated, and
// inserted only when no row had the id.
void QFSDAO::Impl::storeRow(const QFSObject& object)
{
    auto& db = connection();
    const bool removed = object.getState() > 799;
    bool updated = false;
    if (removed) {
        // Only a folder takes rows below its cloud path along: a file may share its name with a
        // folder (made on two devices at once), whose rows are no part of the file.
        auto statement = cached("storeDelete", "DELETE FROM {} where id = ?1 or (?3 and ischild(cloudPath, ?2))");
        statement->bind_int64(1, object.getId());
        statement->bind_path(2, object.getTrunkPath());
        statement->bind_int(3, object.isFile() ? 0 : 1);
        statement->step();
    } else {
        // Updating in place keeps the stamp in LocalStamps, which a delete and a new insert would
        // lose through the trigger. The parent is not among the columns: an existing row keeps its
        // parentId here, and move() is what changes it.
        auto statement = cached(
            "storeUpdate", "Update {} set localPath = ?1, state = ?2, type = ?3, uploaded = ?4, lastModified = ?5, "
                           "lastChanged = ?6, size = ?7, cloudPath = ?8, xShareToken = ?9, leaf = ?10, upload = "
                           "?11, download = ?12 WHERE id= ?13");
        int index = 0;
        bindQFSObject(index, statement, object);
        statement->bind_int64(13, object.getId());
        stepWrite(statement, db);
        // Read at once, because the deleteTreeLocal calls below run statements of their own, after
        // which the change count would no longer be that of this update.
        updated = db.getChanges() > 0;
    }
    if (!object.isFile() && object.getState() == QFSObject::LOCAL_DELETED)
        deleteTreeLocal(object.getLocalPath(), false);
    if (!object.isFile() && object.getState() == QFSObject::LOCAL_DELETED_PURGED)
        deleteTreeLocal(object.getLocalPath(), true);
    if (removed) {
        recomputeParentLeaf(object.getParentId());
        return;
    }
    if (updated)
        return;
    auto statement =
        cached("storeInsert", "INSERT INTO {} (" + INSERT_INTO_FIELDS + ") VALUES (" + INSERT_INTO_PARAMS + ")");
    statement->bind_int64(1, object.getId());
    statement->bind_int64(2, object.getParentId());
    int index = 2;
    bindQFSObject(index, statement, object);
    stepWrite(statement, db);
    // A new child can end its parent's time as a leaf. For rows in state SYNC the parent's flag is
    // left as it stands.
    if (object.getState() != QFSObject::SYNC)
        recomputeParentLeaf(object.getParentId());
}

// With `purge` the rows at and below the path are deleted; without it they stay in the mirror,
// marked LOCAL_DELETED, with the present time as their modification time.
void QFSDAO::Impl::deleteTreeLocal(const Path& localPath, bool purge)
{
    // Rows without a place on this device carry an empty local path, so an empty argument would
    // match all of them as equals.
    if (localPath.empty())
        return;
    if (purge) {
        auto statement = cached("deleteTreeLocalPurge", "DELETE FROM {} where ischild(localPath, ?1) or localPath = ?1");
        statement->bind_path(1, localPath);
        statement->step();
        return;
    }
    auto statement = cached("deleteTreeLocal", "Update {0} set state = ?3, lastModified=?1 where "
                                               "ischild(localPath, ?2) or localPath = ?2 and state != 300");
    statement->bind(1, util::toTimePoint(util::nowUTC()));
    statement->bind_path(2, localPath);
    statement->bind_int(3, QFSObject::LOCAL_DELETED);
    statement->step();
}

// Group commit: every caller queues its row, then waits for the connection. Whoever gets it first
// writes all queued rows in one transaction, so the threads that queued while a commit was syncing
// share the next sync instead of taking one each. A caller returns only once a commit holding its
// row is on disk, or with the error that kept its row out; a failed row is rolled back alone.
void QFSDAO::Impl::groupStore(const QFSObject& object)
{
    PendingRow mine(object);
    const bool queued = enqueue(mine);
    SQLConnection& db = connection();
    // Callers gather here while another thread commits. By the time the lock is granted, that
    // thread may already have written this row.
    std::unique_lock connectionLock(db.mutex());
    std::vector<PendingRow*> rows;
    // A caller inside its own transaction (it holds the connection, so no other can be open) gets
    // its row written now and committed by that transaction, as before.
    const bool nested = sqlite3_get_autocommit(db.getDb()) == 0;
    {
        std::lock_guard lock(pendingMutex);
        // The earlier holder wrote this row in its group. It sets `error` before `done` and keeps
        // the connection until both are set, so the result is complete here.
        if (mine.done) {
            if (mine.error)
                std::rethrow_exception(mine.error);
            return;
        }
        // A queued row that is not done must still be in the queue, because rows are taken out and
        // marked done within one hold of the connection. It has to be removed before this function
        // returns, since the queue points into this stack frame.
        if (queued)
            std::erase(pending, &mine);
        rows.push_back(&mine);
        // Inside a caller's own transaction the rows of other threads stay queued: their commit
        // would otherwise depend on whether that transaction succeeds.
        while (!nested && rows.size() < maxRowsPerCommit && !pending.empty()) {
            rows.push_back(pending.front());
            pending.pop_front();
        }
    }
    if (nested) {
        storeRow(object);
        return;
    }
    // Failures are recorded in the rows instead of being thrown, so the loop below can mark all of
    // them done and each waiting caller gets its own result.
    writeRows(db, rows);
    {
        std::lock_guard lock(pendingMutex);
        for (PendingRow* row : rows)
            row->done = true;
    }
    if (mine.error)
        std::rethrow_exception(mine.error);
}

// The false return matters to groupStore: such a row was never in the queue, so it must not be
// looked for there, and no other thread will write it.
bool QFSDAO::Impl::enqueue(PendingRow& row)
{
    std::lock_guard lock(pendingMutex);
    // Every queued row is a caller waiting in store(); past the bound a caller commits alone.
    if (pending.size() >= maxPendingRows)
        return false;
    pending.push_back(&row);
    return true;
}

void QFSDAO::Impl::writeRows(SQLConnection& db, const std::vector<PendingRow*>& rows)
{
    try {
        db.exec("BEGIN TRANSACTION");
    } catch (...) {
        // No transaction was opened, so there is nothing to roll back and each caller gets the
        // same error.
        for (PendingRow* row : rows)
            row->error = std::current_exception();
        return;
    }
    try {
        for (PendingRow* row : rows)
            writeRow(db, *row);
        db.exec("COMMIT");
    } catch (...) {
        // The commit, or a rollback to a row's savepoint, failed: no row of this group is stored.
        const auto error = std::current_exception();
        for (PendingRow* row : rows)
            row->error = error;
        // Some errors, such as a full disk, make SQLite roll back the transaction by itself.
        // Autocommit is then on again, and a ROLLBACK would fail for want of a transaction.
        if (sqlite3_get_autocommit(db.getDb()) != 0)
            return;
        try {
            db.exec("ROLLBACK");
        } catch (...) {
            QV_FATAL("Can't roll back local database transaction: {}", currentExceptionWhat());
        }
    }
}

// The savepoint limits a refused row to itself: its partial work, such as a tree deletion done
// before a failed insert, is undone and the rest of the group goes on. An error from the savepoint
// commands is not caught here and fails the whole group in writeRows.
void QFSDAO::Impl::writeRow(SQLConnection& db, PendingRow& row)
{
    db.exec("SAVEPOINT storeRow");
    try {
        storeRow(*row.object);
    } catch (...) {
        row.error = std::current_exception();
        db.exec("ROLLBACK TO storeRow");
    }
    // Needed after a rollback too: ROLLBACK TO undoes the changes but leaves the savepoint open.
    db.exec("RELEASE storeRow");
}

QFSDAO::QFSDAO() : QFSDAO(svc<DAOService>().shared()) {}

QFSDAO::QFSDAO(std::shared_ptr<DAOService> service)
{
    m_impl->service = std::move(service);
    m_impl->init();
    // Captures the Impl rather than the QFSDAO, as init() needs nothing else, and relies on
    // `afterReset` to disconnect before the Impl is gone.
    m_impl->afterReset = m_impl->service->addAfterResetListener([impl = &*m_impl] { impl->init(); });
}

QFSDAO::~QFSDAO() = default;

// An empty cloud path is accepted, while a relative one such as "a/b" throws before the row is
// queued. Returns only when the row is committed, or, inside a caller's transaction, when it is
// written.
void QFSDAO::store(const QFSObject& object)
{
    const std::string trunk = object.getTrunkPath().string();
    if (!trunk.empty() && trunk.front() != '/')
        QV_THROW(std::runtime_error(fmt::format("Exact cloud path required (\"{}\")", trunk)));
    m_impl->groupStore(object);
}

// The other rows have to go first, because the unique index admits one placed row per path and
// would refuse the new one. As the transaction is already open, store() writes through the nested
// branch of groupStore and the commit here covers both steps.
void QFSDAO::place(const QFSObject& object)
{
    auto transaction = m_impl->connection().startTransaction();
    dropOtherSyncRows(object.getLocalPath(), object.getId());
    store(object);
    transaction.commit();
}

void QFSDAO::deleteTreeLocal(const Path& localPath, bool purge)
{
    m_impl->deleteTreeLocal(localPath, purge);
}

// Looks at the state alone, so SYNC rows waiting for an upload or download are deleted as well.
// Rows of other states at the path, such as older versions, stay.
void QFSDAO::dropOtherSyncRows(const Path& localPath, std::int64_t keptId)
{
    if (localPath.empty())
        return;
    auto statement = m_impl->cached("dropOtherSyncRows", "DELETE FROM {} where localPath = ?1 and id != ?2 and state = ?3");
    statement->bind_path(1, localPath);
    statement->bind_int64(2, keptId);
    statement->bind_int(3, QFSObject::SYNC);
    statement->step();
}

// Spares the kept object and its descendants by parent, wherever their paths lie. The tree query
// joins with UNION, which drops ids already seen, so it also ends at a row that is its own parent.
void QFSDAO::dropOtherSyncTree(const Path& localPath, std::int64_t keptId)
{
    if (localPath.empty())
        return;
    // The doubled braces survive this format call as a single pair, which is then filled with the
    // table name. The kept id must be parameter 2, the number the tree query uses.
    auto statement = m_impl->cached(
        "dropOtherSyncTree",
        fmt::format("{} DELETE FROM {{}} where (localPath = ?1 or ischild(localPath, ?1)) and state = ?3 and id not "
                    "in tree",
                    TREE_OF_ID_2));
    statement->bind_path(1, localPath);
    statement->bind_int64(2, keptId);
    statement->bind_int(3, QFSObject::SYNC);
    stepWrite(statement, m_impl->connection());
}

// Clears the token on the row and on those below it by local path. The empty text reads back as no
// token, and the owner flag goes with it, as both share the column.
void QFSDAO::revokeOwnSyncShare(const QFSObject& object)
{
    if (object.getLocalPath().empty())
        return;
    auto statement = m_impl->cached("revokeOwnSyncShare", "Update {0} set xShareToken = '' where "
                                                          "ischild(localPath, ?1) or localPath = ?1");
    statement->bind_path(1, object.getLocalPath());
    statement->step();
}

// Replaces the last component of the host's cloud path, so "/backups/old" becomes "/backups/new",
// and move() carries the rows below it along. The local path is unchanged, so that half of the
// move does nothing. Without a host row nothing happens.
void QFSDAO::renameDevice(const std::string& newName)
{
    const auto host = getFirstByObjType(QFSObject::HOST);
    if (!host)
        return;
    QFSObject renamed = *host;
    renamed.setTrunkPath(host->getTrunkPath().parent_path() / newName);
    move(*host, renamed);
}

// Rewrites one object's place and the paths of its descendants, in one transaction so that parent
// and paths change together. Both arguments must describe the same id, or the call does nothing.
// The other fields of `newObject` are not stored.
void QFSDAO::move(const QFSObject& oldObject, const QFSObject& newObject)
{
    if (oldObject.getId() != newObject.getId())
        return;
    auto transaction = m_impl->connection().startTransaction();
    if (oldObject.getParentId() != newObject.getParentId()) {
        // Has to run before the cloud path is rewritten, because it finds the row by the old one.
        // The descendants are unaffected: they name this object as parent by id, which stays the
        // same.
        auto statement = m_impl->connection().getNewStatement(
            "moveParent", "Update QFSDATA set parentId = ?2 where id=?1 and cloudPath=?3");
        statement->bind_int64(1, oldObject.getId());
        statement->bind_int64(2, newObject.getParentId());
        statement->bind_path(3, oldObject.getTrunkPath());
        statement->step();
    }
    const auto id = oldObject.getId();
    m_impl->rewriteTree(id, "localPath", oldObject.getLocalPath().string(), newObject.getLocalPath().string());
    if (newObject.getTrunkPath() != "/")
        m_impl->rewriteTree(id, "cloudPath", oldObject.getTrunkPath().string(), newObject.getTrunkPath().string());
    transaction.commit();
}

// Marks a row that getNextSyncDownload is to pass over until removeDownload is called. Marking it
// twice has no further effect, and its download flag in the mirror is untouched.
void QFSDAO::insertDownload(const QFSObject& object)
{
    auto statement = m_impl->connection().getStatement("insertDownload",
                                                       "INSERT OR IGNORE INTO Downloads (id) VALUES (?1)");
    statement->bind_int64(1, object.getId());
    statement->step();
}

void QFSDAO::removeDownload(const QFSObject& object)
{
    auto statement = m_impl->connection().getStatement("removeDownload", "DELETE FROM Downloads WHERE id=?1");
    statement->bind_int64(1, object.getId());
    statement->step();
}

// Rows waiting for upload are left out, since they may stand beside the row of the copy they
// replace. The newest upload comes first, which is the row chooseRow takes when no kind is
// preferred.
std::optional<QFSObject> QFSDAO::getByLocalPath(const Path& localPath, SelectionTypes::SelectionType selection,
                                                bool actualOnly)
{
    auto statement = m_impl->cached(
        fmt::format("getByLocalPath{}", static_cast<int>(selection)),
        SELECT_FROM_QFSDATA + "WHERE A.localPath = ? and A.state in (110, ?, 125) and A.upload = 0 " +
            selectionFilter(selection) + " order by A.uploaded desc");
    statement->bind_path(1, localPath);
    // With `actualOnly` -1 takes the place of LOCAL_DELETED, so one SQL text serves both cases and
    // the statement name need only carry the selection.
    statement->bind_int(2, actualOnly ? -1 : static_cast<int>(QFSObject::LOCAL_DELETED));
    return chooseRow(statement, selection);
}

// Stricter than getByLocalPath: rows marked LOCAL_DELETED and rows still waiting to come down do
// not count. The filter leaves files only, so the first row, the latest upload, is the answer.
std::optional<QFSObject> QFSDAO::getPlacedFileByLocalPath(const Path& localPath)
{
    auto statement = m_impl->cached("getPlacedFileByLocalPath",
                                    SELECT_FROM_QFSDATA + "WHERE A.localPath = ? and A.state in (110, 125) and A.upload = 0 "
                                                          "and A.download = 0 " +
                                        selectionFilter(SelectionTypes::FILE_ONLY) + " order by A.uploaded desc");
    statement->bind_path(1, localPath);
    return chooseRow(statement, SelectionTypes::FILE_ONLY);
}

std::optional<QFSObject> QFSDAO::getPlacedSyncRow(const Path& localPath)
{
    return m_impl->selectOne("getPlacedSyncRow", fmt::format("WHERE A.localPath = ?1 and {}", placedSyncRow("A.")),
                             [&](auto& s) { s->bind_path(1, localPath); });
}

// Accepts every state except 300, so unlike getByLocalPath it also finds objects that have no
// current copy on this device.
std::optional<QFSObject> QFSDAO::getByTrunkPath(const Path& cloudPath, SelectionTypes::SelectionType selection)
{
    auto statement = m_impl->cached(fmt::format("getByTrunkPath{}", static_cast<int>(selection)),
                                    SELECT_FROM_QFSDATA +
                                        "WHERE A.cloudPath = ? and A.state <> 300 and A.upload = 0 " +
                                        selectionFilter(selection) + " order by A.uploaded desc");
    statement->bind_path(1, cloudPath);
    return chooseRow(statement, selection);
}

// Visits the files directly in one folder, one per path, in byte order of their paths. When a row
// from a sub-folder turns up, the scan starts again behind that sub-folder, so the cost grows with
// the direct entries and not with the whole tree below.
void QFSDAO::forEachKnownFileIn(const std::string& prefix, const KnownFileVisitor& visitor)
{
    if (prefix.empty() || prefix.back() != '/')
        QV_THROW(std::invalid_argument(fmt::format("Folder prefix {} does not end in /", prefix)));
    // The paths that start with the prefix are those from it up to the prefix with its "/" raised
    // to the next byte, "0"; the same holds for each sub-folder's rows, which are skipped that way.
    std::string end = prefix;
    // For the prefix "/a/" the range runs from "/a/" up to but not including "/a0".
    end.back() = '0';
    std::string from = prefix;
    // Of one path's rows the latest upload wins, as getByLocalPath orders them.
    std::optional<KnownFile> pending;
    TimePoint pendingUploaded;
    for (bool restart = true; restart;) {
        restart = false;
        // Only the columns the comparison needs: no whole object per row.
        auto statement = m_impl->cached("knownFileFactsIn",
                                        "SELECT A.localPath, A.id, A.uploaded, A.lastModified, A.size FROM QFSDATA A "
                                        "WHERE A.localPath >= ?1 and A.localPath < ?2 and "
                                        "A.state in (110, -1, 125) and A.upload = 0 " +
                                            selectionFilter(SelectionTypes::FILE_ONLY) + " order by A.localPath");
        statement->bind_string(1, from);
        statement->bind_string(2, end);
        while (statement->step() == SQLITE_ROW) {
            std::string path = statement->column_string(0);
            // Searching from the end of the prefix finds a further "/" only in deeper rows. For
            // the prefix "/a/" the row "/a/b/c" is cut to "/a/b" and the scan goes on from
            // "/a/b0", past everything under "/a/b/". The start only ever grows, so the loop ends.
            if (const auto slash = path.find('/', prefix.size()); slash != std::string::npos) {
                path.resize(slash);
                from = std::move(path) + '0';
                restart = true;
                break;
            }
            const TimePoint uploaded = statement->column(2);
            // Rows of one path are adjacent but not ordered by upload, so the newest is picked
            // here; on a tie the first one read stays. The visitor gets a path only once a
            // different one follows or the scan ends, and `pending` therefore lives across
            // restarts.
            if (pending && pending->localPath == path) {
                if (uploaded > pendingUploaded) {
                    pending->id = statement->column_int64(1);
                    pending->lastModified = statement->column(3);
                    pending->size = static_cast<std::uint64_t>(statement->column_int64(4));
                    pendingUploaded = uploaded;
                }
                continue;
            }
            if (pending)
                visitor(*pending);
            pending = KnownFile{std::move(path), statement->column_int64(1), statement->column(3),
                                static_cast<std::uint64_t>(statement->column_int64(4))};
            pendingUploaded = uploaded;
        }
        // Leaving the loop early leaves the statement in the middle of its range, and SQLite
        // refuses new bindings until it is reset.
        statement->reset();
    }
    if (pending)
        visitor(*pending);
}

std::optional<QFSObject> QFSDAO::getQFSDataByObjID(std::int64_t id)
{
    return m_impl->selectOne("getQFSDataByObjID", "WHERE A.id = ?", [&](auto& s) { s->bind_int64(1, id); });
}

std::optional<QFSObject> QFSDAO::getUploadByLocalPath(const Path& localPath)
{
    return m_impl->selectOne("getUploadByLocalPath", "WHERE A.localPath = ? and A.upload = 1",
                             [&](auto& s) { s->bind_path(1, localPath); });
}

std::optional<QFSObject> QFSDAO::getFirstByObjType(QFSObject::Type type)
{
    return m_impl->selectOne("getFirstByObjType", "WHERE A.type = ? order by A.uploaded desc LIMIT 1",
                             [&](auto& s) { s->bind_int(1, type); });
}

std::optional<QFSObject> QFSDAO::getSyncRoot()
{
    // A literal, as in the partial index on sync roots, so that the planner can use it.
    static_assert(QFSObject::SYNC_ROOT == 125);
    return m_impl->selectOne("getSyncRoot", "WHERE type = 125 LIMIT 1", [](auto&) {});
}

// Looks for a file that seems to be the same one under another folder: equal modification time,
// equal name and equal parent folder name, so "/x/docs/a.txt" can match "/y/docs/a.txt". The size
// must be equal too, unless the candidate was uploaded before `uploadedBefore`. The candidate's
// parent must have a row of its own, because the join needs it.
std::optional<QFSObject> QFSDAO::findTwin(const QFSObject& object, TimePoint uploadedBefore)
{
    const Path& trunk = object.getTrunkPath();
    return m_impl->selectOne(
        "findTwin",
        " JOIN QFSDATA P ON P.id = A.parentId WHERE A.lastModified = ?1 and (A.type >= 200 and A.type < 400) and "
        "basename(A.cloudpath) = ?2 and basename(P.cloudpath) = ?3 and (A.size = ?4 or A.uploaded < ?5) and "
        "A.upload = 0 LIMIT 1",
        [&](auto& s) {
            s->bind(1, object.getLastModified());
            s->bind_string(2, trunk.filename().string());
            s->bind_string(3, trunk.parent_path().filename().string());
            s->bind_int64(4, object.getSize());
            s->bind(5, uploadedBefore);
        });
}

// Compares the stored leaf flag with the rows: finds one below the object's cloud path that is
// marked as having children although no row names it as parent.
std::optional<QFSObject> QFSDAO::getFirstEmptyNonLeaf(const QFSObject& object)
{
    return m_impl->selectOne("getFirstEmptyNonLeaf",
                             "WHERE ischild(A.cloudPath, ?1) and A.leaf=0 and A.id not in (select parentId from "
                             "QFSDATA) LIMIT 1",
                             [&](auto& s) { s->bind_path(1, object.getTrunkPath()); });
}

// Takes direct children only and skips the ids marked by insertDownload, so a caller that marks
// each result gets a different one next time, and nothing when all are marked.
std::optional<QFSObject> QFSDAO::getNextSyncDownload(const QFSObject& parent) const
{
    return m_impl->selectOne("getNextSyncDownload",
                             "WHERE download = 1 and parentId = ? and id not in (select id from Downloads) LIMIT 1",
                             [&](auto& s) { s->bind_int64(1, parent.getId()); });
}

bool QFSDAO::hasDownloads()
{
    auto statement = m_impl->cached("hasDownloads", "SELECT count(*) FROM {} WHERE download = 1");
    return statement->step() == SQLITE_ROW && statement->column_int64(0) > 0;
}

// The bound is exclusive: a row last changed exactly at `before` is not visited. Rows without a
// local path are left out. As the rows come in batches, the visitor may write to the mirror.
void QFSDAO::forEachArchives(TimePoint before, const Visitor& visitor)
{
    m_impl->visitInBatches("forEachArchives", "WHERE state = 175 and A.localPath <> '' and A.lastChanged < ?1",
                           [&](auto& s) { s->bind(1, before); }, visitor);
}

void QFSDAO::forEachVersions(TimePoint before, const Visitor& visitor)
{
    m_impl->visitInBatches("forEachVersions", "WHERE state = 300 and A.localPath <> '' and A.lastChanged < ?1",
                           [&](auto& s) { s->bind(1, before); }, visitor);
}

// Limited to rows below the sync root's cloud path; without a sync root there is nothing to visit.
void QFSDAO::forEachSyncArchives(const Visitor& visitor)
{
    const auto root = getSyncRoot();
    if (!root)
        return;
    auto statement =
        m_impl->cached("forEachSyncArchives", SELECT_FROM_QFSDATA + "WHERE state = 175 and ischild(cloudPath, ?1)");
    statement->bind_path(1, root->getTrunkPath());
    visitRows(statement, visitor);
}

// Sorting by path and then newest first lets one counter do the work: it starts again at each new
// path, and rows beyond the limit are visited. With limit 2 and five versions of a file, the three
// oldest are visited. Without a parent 0 is bound, which turns the parent condition off.
void QFSDAO::forEachVersionsNumber(std::int64_t limit, const std::optional<QFSObject>& parent,
                                   const Visitor& visitor)
{
    auto statement = m_impl->fresh("forEachVersionsNumber",
                                   SELECT_FROM_QFSDATA + "WHERE state = 300 and A.localPath <> '' and (A.parentId = "
                                                         "?1 or ?1 = 0) order by A.localPath asc, A.uploaded desc");
    statement->bind_int64(1, parent ? parent->getId() : std::int64_t(0));
    std::string previous;
    std::int64_t counter = 0;
    while (statement->step() == SQLITE_ROW) {
        QFSObject row = rowToQFSObject(statement);
        const std::string& path = row.getLocalPath().native();
        if (counter > 0 && path == previous) {
            ++counter;
        } else {
            counter = 1;
            previous = path;
        }
        if (counter > limit)
            visitor(row);
    }
}

// Gives the versions of one path beyond the newest `limit`, read lazily. The generator holds the
// statement, so it remains open as long as the range exists.
GenRange<QFSObject> QFSDAO::getOverlimitedVersions(std::int64_t limit, const Path& localPath)
{
    if (localPath.empty())
        return {};
    auto statement = m_impl->fresh("getOverlimitedVersions",
                                   SELECT_FROM_QFSDATA + "WHERE state = 300 and A.localPath = ?1 order by "
                                                         "A.uploaded desc");
    statement->bind_path(1, localPath);
    // Steps over the versions to keep and stops on the first one beyond them: with limit 2 the
    // statement rests on the third row. With fewer rows it has already finished, and the generator
    // delivers nothing.
    for (std::int64_t i = 0;;) {
        if (statement->step() != SQLITE_ROW)
            break;
        if (++i > limit)
            break;
    }
    // The statement stands on a row not yet delivered, so each round sinks the row before
    // stepping. The position stays in the statement between calls, and the next call goes on where
    // this one stopped.
    return GenRange<QFSObject>([statement](const GenRange<QFSObject>::Sink& sink) {
        for (int delivered = 0; delivered < batchSize && statement->getLastStepStatus() == SQLITE_ROW;
             ++delivered) {
            sink(rowToQFSObject(statement));
            statement->step();
        }
    });
}

void QFSDAO::forEachDirectChildren(const QFSObject& parent, const Visitor& visitor)
{
    forEachDirectChildrenOrdered(parent, boost::indeterminate, visitor);
}

// `order` has three cases: true sorts by oldest modification first, false by newest first, and
// indeterminate passes both tests below and leaves the order open. Children waiting for upload are
// left out.
void QFSDAO::forEachDirectChildrenOrdered(const QFSObject& parent, boost::tribool order, const Visitor& visitor)
{
    std::optional<std::int64_t> parentId = parent.getId();
    // For the root object the given id is not used. The mirror marks its root as the row that is
    // its own parent, and that row's id is looked up instead; when there is none, nothing is
    // visited.
    if (parent.getType() == QFSObject::TRUNK_ROOT) {
        parentId.reset();
        auto root = m_impl->connection().getNewStatement("cachedRoot", "SELECT id FROM QFSDATA WHERE parentId = id");
        while (root->step() == SQLITE_ROW)
            parentId = root->column_int64(0);
        if (!parentId)
            return;
    }
    std::string orderClause;
    if (order)
        orderClause = " ORDER BY A.lastModified";
    else if (!order)
        orderClause = " ORDER BY A.lastModified desc";
    auto statement = m_impl->fresh("forEachDirectChildrenOrdered",
                                   fmt::format("{} WHERE A.parentId = ? and A.upload = 0 {}", SELECT_FROM_QFSDATA,
                                               orderClause));
    statement->bind_int64(1, *parentId);
    try {
        visitRows(statement, visitor);
    } catch (...) {
        // A visitor that throws stops the scan in the middle. The reset ends the read before the
        // exception goes on.
        statement->reset();
        throw;
    }
}

// Smallest files first, and without regard to the marks in Downloads, which only
// getNextSyncDownload observes.
void QFSDAO::forEachDownload(const Visitor& visitor)
{
    auto statement = m_impl->cached("forEachDownload", SELECT_FROM_QFSDATA + "WHERE download = 1 order by size");
    visitRows(statement, visitor);
}

// One stamp per id, a later one replacing the earlier. SQLite integers are signed, so a device or
// inode number above the signed range is stored as a negative value, and the casts in localStamp
// turn it back into the same number.
void QFSDAO::storeLocalStamp(std::int64_t id, const util::FileStamp& stamp)
{
    auto statement = m_impl->cached("storeLocalStamp", "INSERT OR REPLACE INTO LocalStamps (id, device, inode, size, "
                                                       "modifiedNs, changedNs) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    statement->bind_int64(1, id);
    statement->bind_int64(2, std::uint64_t(stamp.device));
    statement->bind_int64(3, std::uint64_t(stamp.inode));
    statement->bind_int64(4, stamp.size);
    statement->bind_int64(5, stamp.modifiedNs);
    statement->bind_int64(6, stamp.changedNs);
    statement->step();
}

// No stored stamp gives nullopt, so callers can tell it from a stamp whose fields are zero.
std::optional<util::FileStamp> QFSDAO::localStamp(std::int64_t id)
{
    auto statement = m_impl->cached(
        "localStamp", "SELECT device, inode, size, modifiedNs, changedNs FROM LocalStamps WHERE id = ?1");
    statement->bind_int64(1, id);
    if (statement->step() != SQLITE_ROW)
        return std::nullopt;
    return util::FileStamp{dev_t(statement->column_int64(0)), ino_t(statement->column_int64(1)),
                           std::uint64_t(statement->column_int64(2)), statement->column_int64(3),
                           statement->column_int64(4)};
}

} // namespace qv::db
