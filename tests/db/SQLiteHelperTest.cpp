/*
 * Runs the SQLite connection wrapper against real databases, in memory or in a temporary
 * directory, and checks results, error texts, log lines and transaction state. A statement comes
 * from the connection by name, is stepped, and is reset when its handle leaves scope, so several
 * cases use inner braces to force that reset before the next check. The transaction cases nest
 * guards that share one database transaction and then ask SQLite itself whether it is back in
 * autocommit mode. Log captures are created ahead of the steps whose lines they must see.
 */
#include <algorithm>
#include <atomic>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <thread>

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include "DbTestSupport.h"
#include "utils/SQLiteHelper.h"

using namespace qv;
using namespace qv::db;
using qv::test::LogCapture;
using qv::test::TempDir;

BOOST_AUTO_TEST_SUITE(sqlite_helper)

BOOST_AUTO_TEST_CASE(memory_connection_is_not_persistent_and_logs_nothing)
{
    // The capture sits outside the inner block so that it is still listening when the connection
    // is destroyed and could log a close.
    LogCapture log;
    {
        SQLConnection connection(":memory:");
        BOOST_TEST(!connection.isPersistent());
        connection.exec("create table t (a)");
    }
    BOOST_TEST(log.lines().empty());
}

BOOST_AUTO_TEST_CASE(file_connection_logs_open_and_close)
{
    TempDir dir;
    const auto file = (dir.path() / "a.db").string();
    LogCapture log;
    {
        // The inner block ends the connection's life before the log is read, because the "closed"
        // line is expected from its destruction.
        SQLConnection connection(file);
        BOOST_TEST(connection.isPersistent());
        BOOST_TEST(connection.getDatabaseLocation() == file);
        connection.exec("create table t (a)");
    }
    BOOST_TEST(log.count("Local database " + file + " opened") == 1);
    BOOST_TEST(log.count("Local database " + file + " closed") == 1);
}

BOOST_AUTO_TEST_CASE(open_failure_names_location)
{
    // Construction stands outside the exception check, so a bad location must not throw here. The
    // error has to surface at the first use, with the location in its text.
    SQLConnection connection("/nonexistent-dir/x/y.db");
    BOOST_CHECK_EXCEPTION(connection.exec("select 1"), std::runtime_error, [](const std::runtime_error& e) {
        return std::string(e.what()).starts_with("Can't open database: /nonexistent-dir/x/y.db. The reason: ");
    });
}

BOOST_AUTO_TEST_CASE(cached_statement_is_prepared_once_per_name)
{
    SQLConnection connection(":memory:");
    connection.exec("create table t (a)");
    connection.exec("insert into t values (1)");
    {
        // This handle has to go before the name is asked for again. Leaving the block resets the
        // statement, so the next user starts from the first row rather than after it.
        auto s = connection.getStatement("q", "select a from t");
        BOOST_TEST(s->step() == SQLITE_ROW);
        BOOST_TEST(s->getLastStepStatus() == SQLITE_ROW);
    }
    // The name alone is the cache key. The second SQL text is ignored and the statement prepared
    // first comes back, which is why the column reads 1 and not 99. The last step status is also
    // back to 0 after the SQLITE_ROW of the earlier use.
    auto again = connection.getStatement("q", "select 99");
    BOOST_TEST(again->getLastStepStatus() == 0);
    BOOST_REQUIRE(again->step() == SQLITE_ROW);
    BOOST_TEST(again->column_int(0) == 1);
}

BOOST_AUTO_TEST_CASE(table_form_is_keyed_by_table_and_carries_key_in_errors)
{
    SQLConnection connection(":memory:");
    // The table name replaces {} in the query and prefixes the statement name in the error, giving
    // "MiscTable.setValue". Preparation fails because the new database has no such table.
    BOOST_CHECK_EXCEPTION(connection.getStatement("setValue", "MiscTable", "select * from {}"),
                          std::runtime_error, [](const std::runtime_error& e) {
                              const std::string text = e.what();
                              return text.starts_with("MiscTable.setValue: Could not prepare statement. "
                                                      "'select * from MiscTable': ");
                          });
}

BOOST_AUTO_TEST_CASE(binds_and_reads_columns)
{
    SQLConnection connection(":memory:");
    connection.exec("create table t (i, j, s, p, n, tm)");
    {
        // Bind positions count from 1 and columns from 0. The literal NULL takes column 4 without
        // using a placeholder, so bind 4 is read back as column 3, but bind 5 as column 5.
        auto s = connection.getStatement("ins", "insert into t values (?, ?, ?, ?, NULL, ?)");
        s->bind_int(1, -7);
        // 2 to the power of 40 does not fit in 32 bits, so a narrowing on the way in or out would
        // change the value.
        s->bind_int64(2, std::int64_t(1) << 40);
        std::string text = "hello";
        s->bind_string(3, text);
        // Changing the source between bind and step shows that the statement does not depend on
        // the caller's string staying as it was.
        text = "changed after bind";
        s->bind_path(4, boost::filesystem::path("/a/b"));
        // Times are stored as whole seconds with the fraction dropped, not rounded: 1900 ms
        // becomes 1. Read back as a time it counts 1,000,000, since the ticks are microseconds.
        s->bind(5, SqlTime(std::chrono::milliseconds(1900)));
        BOOST_TEST(s->step() == SQLITE_DONE);
    }
    auto s = connection.getStatement("sel", "select i, j, s, p, n, tm from t");
    BOOST_REQUIRE(s->step() == SQLITE_ROW);
    BOOST_TEST(s->column_int(0) == -7);
    BOOST_TEST(s->column_int64(1) == std::int64_t(1) << 40);
    BOOST_TEST(s->column_string(2) == "hello");
    BOOST_TEST(s->column_string(3) == "/a/b");
    // A NULL reads as an empty string, so the column type is needed to tell it from real empty
    // text.
    BOOST_TEST(s->column_string(4) == "");
    BOOST_TEST(s->column_type(4) == SQLITE_NULL);
    BOOST_TEST(s->column_int64(5) == 1);
    BOOST_TEST(s->column(5).time_since_epoch().count() == 1'000'000);
}

BOOST_AUTO_TEST_CASE(bind_out_of_range_throws_with_value)
{
    SQLConnection connection(":memory:");
    auto s = connection.getStatement("one", "select ?");
    // The query has a single parameter, so position 5 is out of range. The message carries the
    // statement's name and the rejected value 77, not the position.
    BOOST_CHECK_EXCEPTION(s->bind_int(5, 77), std::runtime_error, [](const std::runtime_error& e) {
        return std::string(e.what()).starts_with("one: Could not bind 77. The reason: ");
    });
}

BOOST_AUTO_TEST_CASE(reset_guard_logs_errors_but_not_constraint_failures)
{
    SQLConnection connection(":memory:");
    connection.exec("create table t (a primary key)");
    connection.exec("insert into t values (1)");
    LogCapture log;
    {
        auto s = connection.getStatement("dup", "insert into t values (1)");
        // The mask keeps the primary result code, as SQLite may report an extended one. For
        // example, 1555 for a primary key violation is 6 * 256 + 19, and 19 is SQLITE_CONSTRAINT.
        BOOST_TEST((s->step() & 0xff) == SQLITE_CONSTRAINT);
    }
    BOOST_TEST(log.count("Reset") == 0);
    {
        // The expression is the smallest 64-bit integer, which has no positive counterpart, so
        // abs() overflows. The query prepares without trouble and fails when stepped, which leaves
        // an error for the reset to report.
        auto s = connection.getStatement("boom", "select abs(-9223372036854775807 - 1)");
        BOOST_TEST(s->step() == SQLITE_ERROR);
    }
    BOOST_TEST(log.count("Reset boom statement error (Status 1): SQL logic error") == 1);
}

BOOST_AUTO_TEST_CASE(reset_to_other_location_invalidates_held_statements)
{
    TempDir dir;
    SQLConnection connection((dir.path() / "one.db").string());
    connection.exec("create table t (a)");
    connection.exec("insert into t values (1)");
    // This handle stays alive across the switch below, while the statement behind it belongs to
    // one.db.
    auto held = connection.getStatement("held", "select a from t");
    connection.reset((dir.path() / "two.db").string());
    // The table in one.db holds a row, yet the old handle reports the end of the results instead
    // of reading from the database that was left.
    BOOST_TEST(held->step() == SQLITE_DONE);
    // The second file has no table t, so preparing fails. The same name works below once the table
    // exists, so a failed preparation must not stay in the cache.
    BOOST_CHECK_THROW(connection.getStatement("q", "select a from t"), std::runtime_error);
    connection.exec("create table t (a)");
    auto fresh = connection.getStatement("q", "select count(*) from t");
    BOOST_REQUIRE(fresh->step() == SQLITE_ROW);
    BOOST_TEST(fresh->column_int(0) == 0);
}

// The daemon walks the mirror with fresh statements while a logout or a database reset switches
// the connection on another thread.
BOOST_AUTO_TEST_CASE(unlocked_users_survive_a_reset_on_another_thread)
{
    SQLConnection connection(":memory:");
    // Atomic because this thread writes the flag while the other one polls it.
    std::atomic<bool> stop{false};
    std::thread resetter([&] {
        while (!stop)
            connection.reset(":memory:");
    });
    int rows = 0;
    constexpr int rounds = 2000;
    for (int round = 0; round < rounds; ++round) {
        auto statement = connection.getNewStatement("fresh", "select 1");
        // Adds 1 for a row and 0 otherwise. The sum has to reach 2000, so no round may lose its
        // row, even if a reset lands between getting the statement and stepping it.
        rows += statement->step() == SQLITE_ROW;
        connection.exec("select 1");
        connection.getChanges();
    }
    stop = true;
    // The thread uses the connection by reference and must end before the connection does.
    // Destroying a thread that is still joinable would also terminate the program.
    resetter.join();
    BOOST_TEST(rows == rounds);
}

BOOST_AUTO_TEST_CASE(nested_guards_begin_and_commit_once)
{
    SQLConnection connection(":memory:");
    // The tracer captures nothing and can still reach this list because it is static. It is
    // cleared so that a repeated run starts from zero.
    static std::vector<std::string> traced;
    traced.clear();
    connection.registerTracer([](unsigned, void*, void* statement, void*) {
        // For SQLite's statement events the third callback argument is the prepared statement, and
        // its SQL text is what gets recorded.
        traced.push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(statement)));
        return 0;
    });
    connection.exec("create table t (a)");
    {
        auto outer = connection.startTransaction();
        connection.exec("insert into t values (1)");
        auto inner = connection.startTransaction();
        connection.exec("insert into t values (2)");
        inner.commit();
        // Zero means that a transaction is still open: the inner commit must not end it, as that
        // is left to the outer guard.
        BOOST_TEST(sqlite3_get_autocommit(connection.getDb()) == 0);
        outer.commit();
    }
    BOOST_TEST(std::count(traced.begin(), traced.end(), "BEGIN TRANSACTION") == 1);
    BOOST_TEST(std::count(traced.begin(), traced.end(), "COMMIT") == 1);
    BOOST_TEST(std::count(traced.begin(), traced.end(), "ROLLBACK") == 0);
    auto s = connection.getStatement("n", "select count(*) from t");
    BOOST_REQUIRE(s->step() == SQLITE_ROW);
    BOOST_TEST(s->column_int(0) == 2);
}

// How a transaction ends: only a commit keeps its rows, and a commit that fails throws (naming
// the database's reason) with everything rolled back. The connection is usable afterwards.
struct GuardCase {
    const char* name;
    // Runs on a connection where the test has already created the empty tables t, p and c.
    std::function<void(SQLConnection&)> body;
    // Empty when the body must not throw; else a part of the TransactionError's text.
    std::string error;
    // Rows expected in t once the body has ended, whether it returned or threw.
    int rowsKept;
};

// Boost prints the failing sample through this operator, so the short name identifies the case.
std::ostream& operator<<(std::ostream& out, const GuardCase& c)
{
    return out << c.name;
}

const std::vector<GuardCase> guardCases{
    {"committed",
     [](SQLConnection& c) {
         auto t = c.startTransaction();
         c.exec("insert into t values (1)");
         t.commit();
     },
     "", 1},
    {"left_uncommitted",
     [](SQLConnection& c) {
         auto t = c.startTransaction();
         c.exec("insert into t values (1)");
     },
     "", 0},
    {"left_by_an_exception",
     [](SQLConnection& c) {
         try {
             auto outer = c.startTransaction();
             c.exec("insert into t values (1)");
             auto inner = c.startTransaction();
             c.exec("insert into t values (2)");
             // Unwinding destroys the inner guard before the outer one, both uncommitted. An
             // exception leaving either destructor at that point would terminate the program.
             throw std::invalid_argument("inside");
         } catch (const std::invalid_argument&) {
         }
     },
     "", 0},
    {"inner_left_uncommitted",
     [](SQLConnection& c) {
         auto outer = c.startTransaction();
         c.exec("insert into t values (1)");
         {
             // Dropping the inner guard without a commit dooms the whole transaction. The outer
             // commit then throws, and row 1 is lost along with row 2.
             auto inner = c.startTransaction();
             c.exec("insert into t values (2)");
         }
         outer.commit();
     },
     "a part of it failed", 0},
    {"deferred_constraint_at_commit",
     [](SQLConnection& c) {
         auto t = c.startTransaction();
         c.exec("insert into t values (1)");
         // Table p is empty, so 5 refers to nothing. The insert still succeeds because the foreign
         // key is deferred, and the violation appears at the commit.
         c.exec("insert into c values (5)");
         t.commit();
     },
     "FOREIGN KEY constraint failed", 0},
    {"refused_by_the_commit_hook",
     [](SQLConnection& c) {
         // A commit hook that returns nonzero makes SQLite turn the commit into a rollback.
         sqlite3_commit_hook(c.getDb(), [](void*) { return 1; }, nullptr);
         auto t = c.startTransaction();
         c.exec("insert into t values (1)");
         try {
             t.commit();
         } catch (...) {
             // The hook is removed before rethrowing, as the test commits once more on this
             // connection and that commit would be refused too.
             sqlite3_commit_hook(c.getDb(), nullptr, nullptr);
             throw;
         }
     },
     "constraint failed", 0},
};

BOOST_DATA_TEST_CASE(a_guard_keeps_rows_only_when_its_commit_succeeds, boost::unit_test::data::make(guardCases), guard)
{
    SQLConnection connection(":memory:");
    // SQLite normally leaves foreign keys unenforced until a connection asks for them. Without
    // this the deferred case would commit its orphan row.
    connection.exec("PRAGMA foreign_keys = 1");
    connection.exec("create table t (a)");
    connection.exec("create table p (id primary key)");
    connection.exec("create table c (id references p(id) deferrable initially deferred)");
    LogCapture log;
    if (guard.error.empty()) {
        BOOST_CHECK_NO_THROW(guard.body(connection));
    } else {
        BOOST_CHECK_EXCEPTION(guard.body(connection), TransactionError, [&](const TransactionError& e) {
            BOOST_TEST_MESSAGE(e.what());
            return std::string(e.what()).find(guard.error) != std::string::npos;
        });
    }
    BOOST_TEST(sqlite3_get_autocommit(connection.getDb()) != 0);
    const auto count = [&](const std::string& table) {
        // A fresh statement is needed because the name stays "n" while the table changes. A cached
        // one would go on counting the first table.
        auto s = connection.getNewStatement("n", "select count(*) from " + table);
        BOOST_REQUIRE(s->step() == SQLITE_ROW);
        return s->column_int(0);
    };
    BOOST_TEST(count("t") == guard.rowsKept);
    BOOST_TEST(count("c") == 0);
    const auto lines = log.lines();
    BOOST_TEST(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.level == logs::FATAL; }) == 0);
    // A new guard must begin and commit normally after a failure too: the count goes from 1 to 2
    // in the committed case and from 0 to 1 in the others.
    auto again = connection.startTransaction();
    connection.exec("insert into t values (9)");
    again.commit();
    BOOST_TEST(count("t") == guard.rowsKept + 1);
}

BOOST_AUTO_TEST_CASE(exec_error_names_query)
{
    SQLConnection connection(":memory:");
    BOOST_CHECK_EXCEPTION(connection.exec("select * from missing"), std::runtime_error,
                          [](const std::runtime_error& e) {
                              return std::string(e.what()) ==
                                     "Exec error: no such table: missing, In the query: 'select * from missing'";
                          });
}

BOOST_AUTO_TEST_CASE(connection_waits_for_a_locked_file)
{
    TempDir dir;
    const auto file = (dir.path() / "busy.db").string();
    SQLConnection first(file);
    first.exec("create table t (a)");
    SQLConnection second(file);
    // Uses the second connection before the lock is taken, so that the insert below is what meets
    // the lock and not the opening of the file.
    second.exec("select 1");
    first.exec("BEGIN EXCLUSIVE");
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        first.exec("COMMIT");
    });
    // The lock is held for about 200 ms, so the insert passes only if the connection waits instead
    // of failing at once with SQLITE_BUSY. The check does not abort the test on failure, so the
    // join is still reached.
    BOOST_CHECK_NO_THROW(second.exec("insert into t values (1)"));
    releaser.join();
}

BOOST_AUTO_TEST_SUITE_END()
