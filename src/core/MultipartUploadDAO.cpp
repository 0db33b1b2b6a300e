/*
 * Stores the state of unfinished multipart uploads, so that they can be found again by local path
 * and resumed. Each record shares its id with a row in QFSDATA, which is written first through the
 * mirror and marked as waiting for upload. Inserting and updating write both rows in one
 * transaction; looking up finds the object in the mirror and then its record. Removal and expiry
 * delete the QFSDATA row and leave the record to the foreign key's cascade. The table is set up at
 * construction and again after each reset of the database service.
 */
#include "core/MultipartUploadDAO.h"

#include <algorithm>
#include <stdexcept>

#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/signals2/connection.hpp>
#include <fmt/format.h>

#include "core/DAOService.h"
#include "core/QFSDAO.h"
#include "utils/Error.h"
#include "utils/IostreamsFilterCrypto.h"
#include "utils/SQLiteHelper.h"
#include "utils/Time.h"

namespace qv::db {

namespace {

// A stored method name must be one the object format knows.
template <typename Row>
std::string checkedName(const Row* row, const std::string& name, const char* error)
{
    // The row serves only as proof that the name is known; the caller gets the name back as it was
    // stored.
    if (!row)
        QV_THROW(std::runtime_error(error));
    return name;
}

} // namespace

struct MultipartUploadDAO::Impl {
    std::shared_ptr<DAOService> service;
    std::shared_ptr<QFSDAO> mirror;
    std::string table = "MultipartUpload";
    // Declared last and so destroyed first: the listener holds a plain pointer to this object and
    // must be disconnected before the other members go.
    boost::signals2::scoped_connection afterReset;

    SQLConnection& connection() const { return *service->getConnection(); }

    void init()
    {
        // Creates the table only if it is absent, since this runs again after every reset and must
        // leave existing records alone.
        connection().exec(table, "create table if not exists {0} (id BIGINT NOT NULL, uploadId VARCHAR(130) NOT "
                                 "NULL, tokenMethod VARCHAR(20) NOT NULL, cryptoMethod VARCHAR(20) NOT NULL, size "
                                 "BIGINT NOT NULL, createMessage VARCHAR(1000) NOT NULL, uploadedSize BIGINT NOT "
                                 "NULL, eTags VARCHAR(1000), streamMd5 VARCHAR(32) NOT NULL DEFAULT '', "
                                 "modifiedNs BIGINT NOT NULL DEFAULT 0, PRIMARY KEY (id), FOREIGN KEY(id) "
                                 "REFERENCES QFSDATA(id) ON DELETE CASCADE)");
        // A database of an older version holds the table without these: its records get an empty
        // digest, which no resume trusts.
        addMissingColumn("streamMd5", "VARCHAR(32) NOT NULL DEFAULT ''");
        addMissingColumn("modifiedNs", "BIGINT NOT NULL DEFAULT 0");
    }

    // The count gives one row even when nothing matches, so the value decides and not the presence
    // of a row.
    bool hasColumn(const std::string& column) const
    {
        auto statement = connection().getNewStatement(
            "hasColumn", "SELECT count(*) FROM pragma_table_info('" + table + "') WHERE name = ?");
        statement->bind_string(1, column);
        return statement->step() == SQLITE_ROW && statement->column_int64(0) > 0;
    }

    // SQLite has no "if not exists" for adding a column, hence the check before the change and the
    // second one after a failure. An error is passed on only if the column is still absent.
    void addMissingColumn(const std::string& column, const std::string& type) const
    {
        if (hasColumn(column))
            return;
        try {
            connection().exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, type));
        } catch (const std::exception&) {
            // Another process of this user may have added it in the meantime.
            if (!hasColumn(column))
                throw;
        }
    }

    // Insert and update share these positions: both statements must list the nine values in this
    // order and take the id as the tenth. A new column has to be added here and in both texts.
    static void bindTask(SQLStatementPtr& statement, const MultipartTask& task)
    {
        statement->bind_string(1, task.uploadId);
        statement->bind_string(2, task.tokenMethod);
        statement->bind_string(3, task.cryptoMethod);
        statement->bind_int64(4, task.size);
        statement->bind_string(5, task.createMessage);
        statement->bind_int64(6, task.uploadedSize);
        // Two ETags "a" and "b" are stored as "a;b", and an empty list as an empty text. An ETag
        // must not contain a semicolon itself, or reading would split it in two.
        statement->bind_string(7, boost::algorithm::join(task.eTags, ";"));
        statement->bind_string(8, task.streamMd5);
        statement->bind_int64(9, task.modifiedNs);
        statement->bind_int64(10, task.object.getId());
    }

    void storeWaiting(const MultipartTask& task)
    {
        // Works on a copy, so the caller's task keeps its own flag and upload time.
        QFSObject object = task.object;
        object.setWaitForUpload(true);
        // The row's upload time is the record's last change: the expiry counts from it, so a
        // record kept for a resume after a crash outlives the next start.
        object.setUploaded(util::toTimePoint(util::nowUTC()));
        mirror->store(object);
    }
};

MultipartUploadDAO::MultipartUploadDAO()
    : MultipartUploadDAO(svc<DAOService>().shared(), svc<QFSDAO>().shared())
{
}

MultipartUploadDAO::MultipartUploadDAO(std::shared_ptr<DAOService> service, std::shared_ptr<QFSDAO> mirror)
{
    m_impl->service = std::move(service);
    m_impl->mirror = std::move(mirror);
    m_impl->init();
    // Connected only after the members and the table are set, because the listener uses the
    // service through them.
    m_impl->afterReset = m_impl->service->addAfterResetListener([impl = &*m_impl] { impl->init(); });
}

MultipartUploadDAO::~MultipartUploadDAO() = default;

void MultipartUploadDAO::insert(const MultipartTask& task)
{
    auto transaction = m_impl->connection().startTransaction();
    // The object's row has to come first: the record's id refers to it by foreign key.
    m_impl->storeWaiting(task);
    // A record left from an earlier attempt must not survive: its upload id and ETags are stale.
    auto statement = m_impl->connection().getStatement(
        "insert", m_impl->table,
        "Insert or replace into {} (uploadId, tokenMethod, cryptoMethod, size, createMessage, uploadedSize, eTags, "
        "streamMd5, modifiedNs, id) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    Impl::bindTask(statement, task);
    // A statement that returns no rows ends with SQLITE_DONE; another status is an error, and
    // throwing here skips the commit, so the object's row is not committed without its record.
    const int status = statement->step();
    if (status != SQLITE_DONE)
        QV_THROW(std::runtime_error(fmt::format("Can't store multipart upload of {}: {}", task.object.toString(),
                                                sqlite3_errstr(status))));
    transaction.commit();
}

void MultipartUploadDAO::update(const MultipartTask& task)
{
    auto transaction = m_impl->connection().startTransaction();
    m_impl->storeWaiting(task);
    auto statement = m_impl->connection().getStatement(
        "update", m_impl->table,
        "Update {} set uploadId = ?, tokenMethod = ?, cryptoMethod = ?, size = ?, createMessage = ?, uploadedSize "
        "= ?, eTags = ?, streamMd5 = ?, modifiedNs = ? where id = ?");
    Impl::bindTask(statement, task);
    // Progress that finds no record to go into is lost as surely as a refused write.
    const int status = statement->step();
    // An update that matches no id also ends with SQLITE_DONE, so the change count must be checked
    // too. It refers to the latest completed statement and has to be read before another write.
    if (status != SQLITE_DONE || m_impl->connection().getChanges() != 1)
        QV_THROW(std::runtime_error(fmt::format("Can't store multipart upload progress of {}: {}",
                                                task.object.toString(),
                                                status != SQLITE_DONE ? sqlite3_errstr(status) : "no record")));
    transaction.commit();
}

std::optional<MultipartUploadDAO::MultipartTask>
MultipartUploadDAO::getUploadByLocalPath(const QFSObject::Path& localPath)
{
    // One transaction covers both reads, so the object and its record come from the same state of
    // the database.
    auto transaction = m_impl->connection().startTransaction();
    const auto object = m_impl->mirror->getUploadByLocalPath(localPath);
    if (!object) {
        transaction.commit();
        return std::nullopt;
    }
    auto statement = m_impl->connection().getStatement(
        "getUploadByLocalPath", m_impl->table,
        std::string("SELECT uploadId, tokenMethod, cryptoMethod, size                     , createMessage, "
                    "uploadedSize, eTags                     , streamMd5, modifiedNs FROM MultipartUpload ") +
            " WHERE id = ?");
    statement->bind_int64(1, object->getId());
    std::optional<MultipartTask> result;
    // The id is the primary key, so there is at most one row. Stepping on to the end finishes the
    // statement before the commit; without a row the result stays empty.
    while (statement->step() == SQLITE_ROW) {
        MultipartTask task;
        task.uploadId = statement->column_string(0);
        const std::string tokenMethod = statement->column_string(1);
        const std::string cryptoMethod = statement->column_string(2);
        // An unknown method name makes the whole lookup throw, so a caller does not get a task it
        // could not encrypt for.
        task.tokenMethod = checkedName(crypto::findTokenMethod(tokenMethod), tokenMethod, "Unknown TokenMethod");
        task.cryptoMethod = checkedName(crypto::findCryptoMethod(cryptoMethod), cryptoMethod, "Unknown CryptoMethod");
        task.size = static_cast<std::uint64_t>(statement->column_int64(3));
        task.createMessage = statement->column_string(4);
        task.uploadedSize = static_cast<std::uint64_t>(statement->column_int64(5));
        const std::string eTags = statement->column_string(6);
        // A record stored before its first part has no ETag: the empty column is no part.
        if (!eTags.empty())
            boost::algorithm::split(task.eTags, eTags, [](char c) { return c == ';'; });
        // Drops the empty pieces that doubled or trailing separators leave: "a;;b;" splits into
        // "a", "", "b" and "", and two ETags remain.
        std::erase(task.eTags, std::string());
        task.streamMd5 = statement->column_string(7);
        task.modifiedNs = statement->column_int64(8);
        // The table holds only the id, so the object itself comes from the mirror lookup above.
        task.object = *object;
        result = std::move(task);
    }
    transaction.commit();
    return result;
}

// Deletes the object's row only while it is still marked as an upload; a row without that mark
// stays, and so does its record. SQLite follows the cascade to the record only while foreign keys
// are enforced on the connection.
void MultipartUploadDAO::remove(const QFSObject& object)
{
    auto statement =
        m_impl->connection().getStatement("remove", "QFSDATA", "DELETE FROM {} where id = ? and upload = 1");
    statement->bind_int64(1, object.getId());
    statement->step();
}

void MultipartUploadDAO::removeExpired()
{
    // The limit is 29 days, or 2505600 seconds. A row with upload time 1000000 is still kept at
    // 3505600, where the difference is 0, and goes from 3505601 on. Each stored progress renews
    // the upload time, so only uploads without progress for that long expire.
    auto statement = m_impl->connection().getStatement(
        "removeExpired", "QFSDATA", "DELETE FROM {} where upload = 1 and ((uploaded + 60 * 60 * 24 * 29) - ?1) < 0");
    statement->bind(1, util::toTimePoint(util::nowUTC()));
    statement->step();
}

} // namespace qv::db
