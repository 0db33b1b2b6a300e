// Fault injection for the local database: the commit of a transaction (BEGIN .. COMMIT) that wrote
// into a chosen table is refused, as a full disk or a failing device would refuse it. A temporary trigger marks
// the transaction when it writes a row of the table; the connection's commit hook then refuses
// that transaction's commit, up to a given number of times. Other transactions commit as usual.
#pragma once

#include <atomic>
#include <string>

#include <sqlite3.h>

#include "utils/SQLiteHelper.h"

namespace qv::test {

class CommitRefusal {
public:
    CommitRefusal(db::SQLConnection& connection, const std::string& table, int times = 1)
        : m_connection(connection), m_table(table), m_left(times)
    {
        std::lock_guard lock(m_connection.mutex());
        m_connection.registerScalarUdf("qv_test_mark_commit", 0, 0, this, &CommitRefusal::mark);
        for (const char* event : {"INSERT", "UPDATE", "DELETE"})
            m_connection.exec(table, std::string("CREATE TEMP TRIGGER IF NOT EXISTS qv_test_refuse_") + event +
                                         "_{0} AFTER " + event + " ON {0} BEGIN SELECT qv_test_mark_commit(); END");
        sqlite3_commit_hook(m_connection.getDb(), &CommitRefusal::onCommit, this);
        sqlite3_rollback_hook(m_connection.getDb(), &CommitRefusal::onRollback, this);
    }
    CommitRefusal(const CommitRefusal&) = delete;
    CommitRefusal& operator=(const CommitRefusal&) = delete;
    ~CommitRefusal()
    {
        std::lock_guard lock(m_connection.mutex());
        sqlite3_commit_hook(m_connection.getDb(), nullptr, nullptr);
        sqlite3_rollback_hook(m_connection.getDb(), nullptr, nullptr);
        for (const char* event : {"INSERT", "UPDATE", "DELETE"})
            m_connection.exec(m_table, std::string("DROP TRIGGER IF EXISTS temp.qv_test_refuse_") + event + "_{0}");
    }

    // How many commits were refused so far.
    int refused() const { return m_refused; }

private:
    static void mark(sqlite3_context* context, int, sqlite3_value**)
    {
        // A single statement outside a transaction commits by itself: only transactions are marked.
        if (sqlite3_get_autocommit(sqlite3_context_db_handle(context)) == 0)
            static_cast<CommitRefusal*>(sqlite3_user_data(context))->m_marked = true;
        sqlite3_result_null(context);
    }
    static int onCommit(void* data)
    {
        auto& self = *static_cast<CommitRefusal*>(data);
        if (!self.m_marked.exchange(false) || self.m_left <= 0)
            return 0;
        --self.m_left;
        ++self.m_refused;
        return 1;
    }
    static void onRollback(void* data) { static_cast<CommitRefusal*>(data)->m_marked = false; }

    db::SQLConnection& m_connection;
    std::string m_table;
    std::atomic<bool> m_marked = false;
    std::atomic<int> m_left;
    std::atomic<int> m_refused = 0;
};

} // namespace qv::test
