// The statement wrapper over a connection of its own in memory: bound text and numbers come back
// from the columns unchanged, a cached statement is reused with new bindings, and the change count
// follows the last statement.
#include <cstdint>
#include <string>

#include <sqlite3.h>

#include <boost/test/unit_test.hpp>

#include "utils/SQLiteHelper.h"

BOOST_AUTO_TEST_CASE(SQLiteHelperTest)
{
    qv::db::SQLConnection connection(":memory:");
    connection.exec("scratch", "CREATE TABLE {} (name TEXT NOT NULL, big INTEGER NOT NULL)");
    const std::int64_t big = 0x7123456789abcdefLL;
    for (const char* name : {"first", "\xD0\x90\xD0\x91\xD0\x92"}) {
        auto insert = connection.getStatement("insert", "scratch", "INSERT INTO {} (name, big) VALUES (?1, ?2)");
        insert->bind_string(1, name);
        insert->bind_int64(2, big);
        BOOST_CHECK_EQUAL(insert->step(), SQLITE_DONE);
        BOOST_CHECK_EQUAL(connection.getChanges(), 1);
    }
    auto select = connection.getStatement("select", "scratch", "SELECT name, big FROM {} ORDER BY rowid");
    BOOST_REQUIRE_EQUAL(select->step(), SQLITE_ROW);
    BOOST_CHECK_EQUAL(select->column_string(0), "first");
    BOOST_CHECK_EQUAL(select->column_int64(1), big);
    BOOST_REQUIRE_EQUAL(select->step(), SQLITE_ROW);
    BOOST_CHECK_EQUAL(select->column_string(0), "\xD0\x90\xD0\x91\xD0\x92");
    BOOST_CHECK_EQUAL(select->step(), SQLITE_DONE);
}
