/*
 * Stores sync events as rows of one SQLite table and tracks their progress in the finished column.
 * insertEvent adds a pending row, peekEventAfter picks and holds one, and deleteEvent or
 * releaseEvent ends the hold. Each call asks the service for its connection again instead of
 * keeping one. The table is prepared at construction and again after each reset the service
 * announces.
 */
#include "core/SyncDAO.h"

#include <boost/signals2/connection.hpp>

#include "core/DAOService.h"
#include "core/QFSDAO.h"
#include "utils/SQLiteHelper.h"

namespace qv::sync {

struct DAO::Impl {
    std::shared_ptr<db::DAOService> service;
    std::string table = "SyncEvents";
    // Declared last and so destroyed first: the listener, which captures the DAO, is disconnected
    // before the service pointer goes.
    boost::signals2::scoped_connection afterReset;

    db::SQLConnection& connection() { return *service->getConnection(); }
    db::SQLStatementPtr statement(const std::string& name, const std::string& text)
    {
        return connection().getStatement(name, table, text);
    }
    void init(DAO& self)
    {
        // Must stay repeatable, as init runs again after a reset. The key is the pair, so one id
        // may occur with several objects. SQLite does not enforce the length in VARCHAR(1), so
        // longer tokens are kept whole.
        connection().exec(table, "create table if not exists {} (id BIGINT NOT NULL, objId BIGINT NOT NULL, "
                                 "parentId BIGINT NOT NULL, type INTEGER NOT NULL, xShareToken VARCHAR(1), "
                                 "finished INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (id, objId))");
        self.unHoldAll();
    }
    // The text must hold two placeholders, id first and objId second. A pair that matches no row
    // changes nothing and is not reported.
    void setFinished(const char* name, const char* text, const SyncEvent& event)
    {
        auto update = statement(name, text);
        update->bind_int64(1, event.id);
        update->bind_int64(2, event.objectId);
        update->step();
    }
};

DAO::DAO() : DAO(svc<db::DAOService>().shared())
{
    // The event store lives beside the cloud mirror and is reset with it.
    svc<db::QFSDAO>().instantiate();
}

DAO::DAO(std::shared_ptr<db::DAOService> service)
{
    // The service must be set before init, which reaches the connection through it.
    m_impl->service = std::move(service);
    m_impl->init(*this);
    m_impl->afterReset = m_impl->service->addAfterResetListener([this] { m_impl->init(*this); });
}

DAO::~DAO() = default;

bool DAO::insertEvent(const SyncEvent& event)
{
    auto& db = m_impl->connection();
    // Held until getChanges is read, so that the count belongs to this insert and not to another
    // thread's statement.
    std::lock_guard lock(db.mutex());
    auto insert = m_impl->statement(
        "insertEvent", "INSERT OR IGNORE INTO {} (id, objId, parentId, type, xShareToken) VALUES (?, ?, ?, ?, ?)");
    insert->bind_int64(1, event.id);
    insert->bind_int64(2, event.objectId);
    insert->bind_int64(3, event.parentId);
    // The number is stored, so renumbering the enumeration would change the meaning of existing
    // rows.
    insert->bind_int(4, static_cast<int>(event.type));
    insert->bind_string(5, event.xShareToken);
    insert->step();
    return db.getChanges() > 0;
}

// Ids are compared strictly: with rows (7, 1) and (7, 2) pending, a call with 6 returns one of
// them, a following call with 7 skips the other, and a new call with 6 finds it.
std::optional<SyncEvent> DAO::peekEventAfter(std::int64_t id)
{
    std::optional<SyncEvent> event;
    {
        auto select = m_impl->statement("peekEventAfter", "SELECT id, objId, parentId, type, xShareToken FROM {} "
                                                          "where finished = 0 and id > ? order by id LIMIT 1");
        select->bind_int64(1, id);
        if (select->step() != SQLITE_ROW)
            return std::nullopt;
        event.emplace();
        event->id = select->column_int64(0);
        event->objectId = select->column_int64(1);
        event->parentId = select->column_int64(2);
        event->type = static_cast<SyncEvent::Type>(select->column_int(3));
        event->xShareToken = select->column_string(4);
    }
    m_impl->setFinished("holdEvent", "UPDATE {0} SET finished = 2 where id = ? and objId = ?", *event);
    return event;
}

void DAO::deleteEvent(const SyncEvent& event)
{
    m_impl->setFinished("deleteEvent", "UPDATE {0} SET finished = 1 where id = ? and objId = ?", event);
}

bool DAO::empty()
{
    auto count = m_impl->statement("empty", "SELECT count(*) FROM {} where finished = 0");
    // Held rows are not counted, so this can be true while an event is still being applied.
    return count->step() != SQLITE_ROW || count->column_int64(0) == 0;
}

std::int64_t DAO::getLastEventID()
{
    std::int64_t last = 0;
    {
        auto select = m_impl->statement("getLastEventID", "SELECT ifnull(max(id), 0) FROM {}");
        if (select->step() == SQLITE_ROW)
            last = select->column_int64(0);
    }
    // With 5 and 7 finished and 9 pending or finished, 9 is returned and only 5 and 7 go.
    m_impl->statement("cleanDeletedEvents0",
                      "DELETE FROM {0} where finished = 1 and id not in (select max(id) from {0})")
        ->step();
    return last;
}

void DAO::deleteAllEvents()
{
    // Drops the highest id too, so getLastEventID then starts again from 0.
    m_impl->statement("deleteAllEvents", "DELETE FROM {0}")->step();
}

void DAO::releaseEvent(const SyncEvent& event)
{
    // The last condition keeps a late release from reviving an event already finished.
    m_impl->setFinished("releaseEvent",
                        "UPDATE {0} SET finished = 0 where id = ? and objId = ? and finished = 2", event);
}

void DAO::unHoldAll()
{
    // Takes every held row, so a call while an event is being applied lets peekEventAfter offer it
    // again.
    m_impl->statement("unHoldAll", "UPDATE {0} SET finished = 0 where finished = 2")->step();
}

} // namespace qv::sync
