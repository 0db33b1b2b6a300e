/*
 * Writes and trims the history table and tells the log of changes which local paths may now answer
 * differently. The constructor creates the tables and registers for database resets, but only if
 * the local server is there at that moment. The methods that write to the database test
 * serverRuns() again on each call. noteChanged() and noteRemovedDirectory() skip that test because
 * they touch the log alone. In the writers the log entry follows the database step, so a client
 * told of a change can already read the new row.
 */
#include "localrest/FileAccessHistoryDAO.h"

#include <fmt/format.h>

#include "core/DAOService.h"
#include "core/QFSDAO.h"
#include "localrest/FileAccessHistoryDAOImpl.h"
#include "localrest/HttpServer.h"
#include "localrest/JobFacts.h"
#include "utils/PathUtil.h"
#include "utils/SQLiteHelper.h"
#include "utils/Time.h"

namespace qv::db {

bool FileAccessHistoryDAO::Impl::serverRuns()
{
    // Looked up anew on each call, so the answer follows the server's coming and going.
    return !!svc<http::server3::server>();
}

SQLConnection& FileAccessHistoryDAO::Impl::connection() const
{
    return *svc<DAOService>()->getConnection();
}

void FileAccessHistoryDAO::Impl::init()
{
    // The status and menu queries join QFSDATA, which is not created here, so the DAO of the
    // mirror is brought up first.
    svc<QFSDAO>().instantiate();
    auto& db = connection();
    db.exec(tableName,
            "create table if not exists {} (time BIGINT NOT NULL, job NVARCHAR(512) NOT NULL, jobType "
            "NVARCHAR(512) NOT NULL, localPath NVARCHAR(512) NOT NULL COLLATE PATH, cloudPath NVARCHAR(512) NOT "
            "NULL COLLATE PATH, event INTEGER NOT NULL DEFAULT 0, details NVARCHAR(512))");
    db.exec(tableName, "CREATE INDEX if not exists idx_{0}_time ON {0} (time)");
    // The status queries compare localPath with COLLATE BINARY. SQLite uses an index only for its
    // own collation, so the unique index, which follows the column's PATH collation, would not
    // serve them.
    db.exec(tableName, "CREATE INDEX if not exists idx_{0}_localPath1 ON {0} (localPath COLLATE BINARY)");
    // This index is what makes store() replace a row: INSERT OR REPLACE removes the row that
    // clashes on both paths. The same local path with another cloud path stays a second row.
    db.exec(tableName, "CREATE UNIQUE INDEX if not exists idx_{0}_unique ON {0} (localPath, cloudPath)");
    // A temporary table, kept out of the database file; storePaths() fills it with the paths of
    // one request.
    db.exec(pathsTableName, "create temp table if not exists {} (path NVARCHAR(512) NOT NULL UNIQUE)");
    db.exec(pathsTableName, "CREATE INDEX if not exists temp.idx_{0}_path ON {0} (path)");
}

void FileAccessHistoryDAO::Impl::store(const std::string& jobName, const std::string& jobType,
                                       const QFSObject& object, QFSObject::Event event, const std::string& details)
{
    if (!serverRuns())
        return;
    auto statement = connection().getStatement(
        "store", tableName,
        "INSERT OR REPLACE INTO {} (time, job, jobType, localPath, cloudPath, event, details) VALUES (?, ?, ?, ?, ?, ?, ?)");
    statement->bind_int64(1, static_cast<std::int64_t>(util::nowUTC()));
    statement->bind_string(2, jobName);
    statement->bind_string(3, jobType);
    statement->bind_path(4, object.getLocalPath());
    statement->bind_path(5, object.getTrunkPath());
    statement->bind_int(6, static_cast<int>(event));
    statement->bind_string(7, details);
    statement->step();
    changes.changed(object.getLocalPath().string());
}

void FileAccessHistoryDAO::Impl::recordDeletedRows(const SQLStatementPtr& statement)
{
    // SQLite deletes all the rows during the first step and then hands out their paths one by one;
    // stopping early would leave paths unlogged.
    while (statement->step() == SQLITE_ROW)
        changes.changed(statement->column_string(0));
}

FileAccessHistoryDAO::FileAccessHistoryDAO()
{
    if (!Impl::serverRuns())
        return;
    m_impl->init();
    // A reset re-creates the database empty: the tables come back and the cached sync root, which
    // may name an object that is gone, is looked up again.
    m_impl->afterReset = svc<DAOService>()->addAfterResetListener([impl = &*m_impl] {
        // Run before factsMutex is taken, since that mutex is not to be held across database
        // calls.
        impl->init();
        {
            std::lock_guard lock(impl->factsMutex);
            impl->syncRoot.reset();
        }
        // A reset can alter the state of any path, so single entries would not do.
        impl->changes.changedAll();
    });
}

FileAccessHistoryDAO::~FileAccessHistoryDAO() = default;

void FileAccessHistoryDAO::store(const JobSetPtr& job, const QFSObject& object, QFSObject::Event event,
                                 const std::string& details)
{
    // Reduced to name and type here, so the inner store() needs no job object.
    const auto description = http::describeJob(job);
    m_impl->store(description.name, description.type, object, event, details);
}

void FileAccessHistoryDAO::removeDirectory(const JobSetPtr&, const QFSObject& directory, bool purged)
{
    if (!Impl::serverRuns())
        return;
    // Changes existing rows and adds none. The parameters are numbered, so they are bound by
    // number and not by their place in the text: ?4 is the time although it comes first.
    auto statement = m_impl->connection().getStatement(
        "removeDirectory", m_impl->tableName,
        "UPDATE {} SET time = ?4, event = ?1, details = ?2 where ischild(localPath, ?3)");
    statement->bind_int(1, static_cast<int>(purged ? QFSObject::deletedPurged : QFSObject::deleted));
    statement->bind_string(2, fmt::format("Deleted along with {}", directory.getLocalPath()));
    statement->bind_path(3, directory.getLocalPath());
    statement->bind_int64(4, static_cast<std::int64_t>(util::nowUTC()));
    statement->step();
    // Covers the whole subtree, including paths that have no history row and so were not reached
    // by the update.
    noteRemovedDirectory(directory);
}

void FileAccessHistoryDAO::clearOld()
{
    if (!Impl::serverRuns())
        return;
    const auto& table = m_impl->tableName;
    // With 130 rows and keptRows at 100, the 30 oldest go. The table name is needed twice and the
    // limit once, so the text is formatted here.
    auto statement = m_impl->connection().getStatement(
        table + ".clearOld",
        fmt::format("DELETE FROM {0} WHERE ROWID not IN (SELECT ROWID FROM {0} ORDER BY time desc LIMIT {1}) "
                    "RETURNING localPath;",
                    table, keptRows));
    // A path whose row goes takes the state of the mirror's row, or none.
    m_impl->recordDeletedRows(statement);
}

void FileAccessHistoryDAO::noteChanged(const QFSObject& object)
{
    m_impl->changes.changed(object.getLocalPath().string());
}

void FileAccessHistoryDAO::noteRemovedDirectory(const QFSObject& directory)
{
    m_impl->changes.changedBelow(directory.getLocalPath().string());
}

void FileAccessHistoryDAO::cleanUnfinished()
{
    if (!Impl::serverRuns())
        return;
    // The folder roll-up groups the same codes, with 2 and 11 counted as 1, and 6 and 12 as 5; a
    // new code for an unfinished transfer belongs in both places.
    auto statement = m_impl->connection().getStatement("cleanUnfinished", m_impl->tableName,
                                                       "DELETE FROM {0} WHERE event IN (1, 2, 5, 6, 11, 12) "
                                                       "RETURNING localPath;");
    m_impl->recordDeletedRows(statement);
}

} // namespace qv::db
