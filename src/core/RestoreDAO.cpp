/*
 * Keeps, in a SQLite table, the objects each restore job has still to fetch or has fetched, and
 * picks the next one. Rows come in by store or storeAll, and the download column drives the rest:
 * 1 is pending, 2 is set aside for a retry, 0 is restored. markTempUnavailabale moves a row to 2,
 * clearAllTempUnavailabaleFlag moves a job's rows back to 1, and the getNext methods read only
 * rows at 1. restoreComplete drops a job's rows. The table is made at construction and again after
 * each reset the DAO service reports.
 */
#include "core/RestoreDAO.h"

#include <stdexcept>

#include <boost/signals2/connection.hpp>
#include <fmt/format.h>

#include "core/DAOService.h"
#include "core/QFSDAO.h"
#include "utils/Constants.h"
#include "utils/Error.h"
#include "utils/SQLiteHelper.h"

namespace qv::db {

namespace {

constexpr std::int64_t RESTORE_DEFAULT_RETRY_MINUTES = 5;

// Every right-hand side sees the row as it was before the update, so the CASE tests the old
// attempt. A new row has attempt 1, so its first two failures wait ?3 minutes. The third finds
// attempt 3 and waits 10, which with ?4 at 60 is now plus 600 seconds, and leaves attempt 4. The
// seventh finds attempt 7 and waits 30.
const std::string& restoreRetryStatement()
{
    static const std::string text = "UPDATE {} SET \n"
                                    "                download = 2 \n"
                                    "              , downloadTime = (strftime('%s') + (CASE \n"
                                    "                                                      WHEN attempt <= 2 THEN ?3\n"
                                    "                                                      WHEN attempt between 3 and 6 THEN 10\n"
                                    "                                                      ELSE 30\n"
                                    "                                                    END)*?4)\n"
                                    "              , attempt = attempt + 1\n"
                                    "              where jobId = ?1 and id = ?2";
    return text;
}

// Expects a statement that is bound but not yet stepped, and reads only its first row.
std::optional<QFSObject> restoreFirstRow(SQLStatementPtr& statement)
{
    if (statement->step() != SQLITE_ROW)
        return std::nullopt;
    return rowToQFSObject(statement);
}

} // namespace

struct RestoreDAO::Impl {
    std::shared_ptr<DAOService> service;
    // Held so that the mirror, whose Downloads table both getNext queries name, lives as long as
    // this store.
    std::shared_ptr<QFSDAO> mirror;
    std::string table = "RestoredObjects2";
    // Declared last, so it disconnects before the members init uses are destroyed: the listener
    // holds a bare pointer to this struct.
    boost::signals2::scoped_connection afterReset;

    SQLConnection& connection() { return *service->getConnection(); }
    SQLStatementPtr statement(const std::string& name, const std::string& text)
    {
        return connection().getStatement(name, table, text);
    }
    void init();
    int store(const std::string& jobId, const QFSObject& object);
};

void RestoreDAO::Impl::init()
{
    auto& db = connection();
    // The key pairs job and id, so two jobs can hold the same cloud object with separate progress.
    // SQLite does not enforce the length in VARCHAR(1), so longer job ids are kept in full.
    db.exec(table, "create table if not exists {} (" + CREATE_QFSDATA_FIELDS +
                       ", downloadTime BIGINT NOT NULL DEFAULT 0, jobId VARCHAR(1), attempt INT NOT NULL "
                       "DEFAULT 1, PRIMARY KEY (jobId, id))");
    // IF NOT EXISTS, here and on the table, lets init run again on a database that already has
    // them.
    for (const char* index : {"CREATE INDEX if not exists RestoredObjects_jobId_key ON {} (jobId)",
                              "CREATE INDEX if not exists RestoredObjects_download_key ON {} (download)",
                              "CREATE INDEX if not exists RestoredObjects_downloadTime_key ON {} (downloadTime)",
                              "CREATE INDEX if not exists RestoredObjects_parentId_key ON {} (parentId)",
                              "CREATE INDEX if not exists RestoredObjects_id_key ON {} (id)"})
        db.exec(table, index);
}

RestoreDAO::RestoreDAO() : RestoreDAO(svc<DAOService>().shared(), svc<QFSDAO>().shared()) {}

RestoreDAO::RestoreDAO(std::shared_ptr<DAOService> service, std::shared_ptr<QFSDAO> mirror)
{
    m_impl->service = std::move(service);
    m_impl->mirror = std::move(mirror);
    m_impl->init();
    m_impl->afterReset = m_impl->service->addAfterResetListener([impl = &*m_impl] { impl->init(); });
}

RestoreDAO::~RestoreDAO() = default;

// Returns the raw SQLite status, which storeAll compares with SQLITE_DONE, the result of an insert
// that succeeded.
int RestoreDAO::Impl::store(const std::string& jobId, const QFSObject& object)
{
    // Parameters 1 to 14 are the object's fields and 15 is the job, so a field added to the shared
    // lists shifts ?15 here and column 14 in getNext. downloadTime and attempt are not named, so a
    // replaced row that had attempt 5 falls back to the table's defaults, 0 and 1.
    auto statement = this->statement("store", "INSERT OR REPLACE INTO {} (" + INSERT_INTO_FIELDS +
                                                    ", jobId) VALUES (" + INSERT_INTO_PARAMS + ", ?15)");
    statement->bind_int64(1, object.getId());
    statement->bind_int64(2, object.getParentId());
    // The last parameter bound so far; bindQFSObject goes on from it.
    int index = 2;
    bindQFSObject(index, statement, object);
    statement->bind_string(15, jobId);
    return statement->step();
}

void RestoreDAO::store(const std::string& jobId, const QFSObject& object)
{
    m_impl->store(jobId, object);
}

void RestoreDAO::storeAll(const std::string& jobId, const std::vector<QFSObject>& objects)
{
    if (objects.empty())
        return;
    auto transaction = m_impl->connection().startTransaction();
    for (const auto& object : objects) {
        // A listing stored in part would be counted whole: one refused row fails the group.
        if (const int status = m_impl->store(jobId, object); status != SQLITE_DONE)
            QV_THROW(std::runtime_error(fmt::format("Can't store restore row {}: {}", object.toString(),
                                                    sqlite3_errstr(status))));
    }
    // Reached only when every row went in; the throw above leaves the transaction uncommitted.
    transaction.commit();
}

std::pair<std::optional<QFSObject>, RestoreDAO::TimePoint> RestoreDAO::getNext(const std::string& jobId)
{
    // Rows that never failed have downloadTime 0 and sort first. Rows put back by
    // clearAllTempUnavailabaleFlag keep their retry time, which may still lie ahead; the query
    // does not filter on it but returns it, so that the caller can see how long to wait.
    auto statement = m_impl->statement(
        "getNext", SELECT_QFSDATA_FIELDS + ", downloadTime FROM {} A where jobId = ?1 and download = 1 and id not "
                                           "in (select id from Downloads) order by downloadTime LIMIT 1");
    statement->bind_string(1, jobId);
    // The time is the epoch here, as it is for a row that never failed, so only the empty object
    // tells that nothing is pending.
    if (statement->step() != SQLITE_ROW)
        return {std::nullopt, TimePoint{}};
    QFSObject object = rowToQFSObject(statement);
    const TimePoint retry{std::chrono::seconds(statement->column_int64(14))};
    return {std::move(object), retry};
}

std::optional<QFSObject> RestoreDAO::getNextByParent(const std::string& jobId, const QFSObject& folder)
{
    // Looks at direct children only, in no set order. No retry time is returned, so a child whose
    // time is still ahead can come back without a sign of it.
    auto statement = m_impl->statement(
        "getNextByParent", SELECT_QFSDATA_FIELDS + " FROM {} A where jobId = ?1 and parentId = ?2 and download = 1 "
                                                   "and id not in (select id from Downloads) LIMIT 1");
    statement->bind_string(1, jobId);
    statement->bind_int64(2, folder.getId());
    return restoreFirstRow(statement);
}

std::optional<QFSObject> RestoreDAO::getById(const std::string& jobId, std::int64_t id)
{
    // Finds the row in any state, restored and set aside included.
    auto statement =
        m_impl->statement("getById", SELECT_QFSDATA_FIELDS + " FROM {} A where jobId = ?1 and id = ?2 LIMIT 1");
    statement->bind_string(1, jobId);
    statement->bind_int64(2, id);
    return restoreFirstRow(statement);
}

std::optional<RestoreDAO::TimePoint> RestoreDAO::findLocalFileLastModified(const std::string& jobId,
                                                                          const QFSObject& object)
{
    // Only a row at download 0 counts, so an object never listed and one not yet restored both
    // give nullopt.
    auto statement = m_impl->statement("findLocalFileLastModified",
                                       "SELECT lastModified FROM {} WHERE id = ?1 AND jobId = ?2 and download = 0");
    statement->bind_int64(1, object.getId());
    statement->bind_string(2, jobId);
    if (statement->step() != SQLITE_ROW)
        return std::nullopt;
    return TimePoint(statement->column(0));
}

std::int64_t RestoreDAO::getAttempts(const std::string& jobId, const QFSObject& object)
{
    auto statement = m_impl->statement("getAttempts", "SELECT attempt FROM {} A where jobId = ?1 and id = ?2");
    statement->bind_string(1, jobId);
    statement->bind_int64(2, object.getId());
    if (statement->step() != SQLITE_ROW)
        return 0;
    return statement->column_int64(0);
}

void RestoreDAO::markTempUnavailabale(const std::string& jobId, const QFSObject& object,
                                      std::optional<std::chrono::microseconds> delay, std::chrono::seconds minute)
{
    // The cast drops part minutes: 90 seconds count as 1. The result matters for the first two
    // failures only, since the statement fixes the later waits itself.
    const std::int64_t minutes =
        delay ? std::chrono::duration_cast<std::chrono::minutes>(*delay).count() : RESTORE_DEFAULT_RETRY_MINUTES;
    auto statement = m_impl->statement("markTempUnavailabale", restoreRetryStatement());
    statement->bind_string(1, jobId);
    statement->bind_int64(2, object.getId());
    statement->bind_int64(3, minutes);
    statement->bind_int64(4, minute.count());
    statement->step();
}

void RestoreDAO::clearAllTempUnavailabaleFlag(const std::string& jobId)
{
    // downloadTime and attempt stay as they were, so getNext still sorts these rows by retry time
    // and the next failure goes on along the schedule: a row at attempt 4 waits 10 minutes again.
    auto statement = m_impl->statement("clearAllTempUnavailabaleFlag",
                                       "UPDATE {} SET download = 1 where jobId = ?1 and download = 2");
    statement->bind_string(1, jobId);
    statement->step();
}

void RestoreDAO::restoreComplete(const std::string& jobId)
{
    // Rows of other jobs stay. Afterwards getAttempts gives 0 and findLocalFileLastModified
    // nothing for this job, so call it after the last use of either.
    auto statement = m_impl->statement("restoreComplete", "DELETE FROM {} where jobId = ?1");
    statement->bind_string(1, jobId);
    statement->step();
}

} // namespace qv::db
