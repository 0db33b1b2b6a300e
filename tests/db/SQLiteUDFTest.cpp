/*
 * Tests SQL functions and a collation written in C++ by calling them through real queries on an
 * in-memory database. A helper opens a connection with them registered, and the cases then bind
 * inputs or fill a small table and read the answer back. Several cases also check the column type,
 * since reading a NULL as a number or a string would look like 0 or empty text.
 */
#include <string>
#include <vector>

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include "utils/SQLiteHelper.h"
#include "utils/SQLiteUDF.h"

using namespace qv::db;
namespace data = boost::unit_test::data;

namespace {

// SQLite keeps functions and collations per connection, so a new connection has to register them
// before a query can use them. The numbers are the argument counts, and the deterministic flag
// promises equal results for equal inputs.
std::unique_ptr<SQLConnection> connectionWithFunctions()
{
    auto connection = std::make_unique<SQLConnection>(":memory:");
    connection->registerScalarUdf("ischild", 2, SQLITE_DETERMINISTIC, nullptr, udf::isChild);
    connection->registerScalarUdf("basename", 1, SQLITE_DETERMINISTIC, nullptr, udf::pathBasename);
    connection->registerCollation("PATH", nullptr, collation::path);
    return connection;
}

struct ChildCase {
    const char* path;
    const char* ancestor;
    int expected;
};

std::ostream& operator<<(std::ostream& out, const ChildCase& c)
{
    return out << c.path << " under " << c.ancestor;
}

// The relation is strict and follows whole path components. "/p10" starts with "/p1" but is no
// child of it, and no path is its own child, "/" included. Case matters, an ancestor with a
// trailing slash matches nothing here, and an empty side gives 0.
const std::vector<ChildCase> childCases = {
    {"/p1/2", "/p1", 1},   {"/p1/2/3", "/p1", 1}, {"/p10", "/p1", 0},  {"/p1", "/p1", 0},
    {"/p1", "/", 1},       {"/", "/", 0},         {"/p1/2", "/p1/", 0}, {"/P1/2", "/p1", 0},
    {"", "/p1", 0},        {"/p1/2", "", 0},      {"/q1/2", "/p1", 0}, {"/p", "/p1", 0},
};

// Returns the first column of the first row, and aborts the test if there is none. The statement
// is fresh because callers pass different queries under one name.
int scalar(SQLConnection& connection, const std::string& sql)
{
    auto s = connection.getNewStatement("scalar", sql);
    BOOST_REQUIRE(s->step() == SQLITE_ROW);
    return s->column_int(0);
}

} // namespace

BOOST_AUTO_TEST_SUITE(sqlite_udf)

BOOST_DATA_TEST_CASE(ischild_cases, data::make(childCases), c)
{
    auto connection = connectionWithFunctions();
    auto s = connection->getNewStatement("q", "select ischild(?1, ?2)");
    s->bind_pchar(1, c.path);
    s->bind_pchar(2, c.ancestor);
    BOOST_REQUIRE(s->step() == SQLITE_ROW);
    // Without the type check a NULL result would pass as 0 in the next line.
    BOOST_TEST(s->column_type(0) == SQLITE_INTEGER);
    BOOST_TEST(s->column_int(0) == c.expected);
}

BOOST_AUTO_TEST_CASE(ischild_with_null_is_zero_not_null)
{
    auto connection = connectionWithFunctions();
    auto s = connection->getNewStatement("q", "select ischild(NULL, '/'), ischild('/a', NULL)");
    BOOST_REQUIRE(s->step() == SQLITE_ROW);
    BOOST_TEST(s->column_type(0) == SQLITE_INTEGER);
    BOOST_TEST(s->column_int(0) == 0);
    BOOST_TEST(s->column_int(1) == 0);
}

BOOST_AUTO_TEST_CASE(ischild_deletes_subtrees)
{
    auto connection = connectionWithFunctions();
    connection->exec("create table t (path text)");
    connection->exec("insert into t values ('/'), ('/p1'), ('/p1/2'), ('/p1/2/3'), ('/p1/4')");
    // The order matters, as both rounds work on one table. "/p1" removes its three descendants but
    // not itself, so "/" then finds just "/p1" to remove and stays behind.
    for (const auto& [ancestor, removed] : std::vector<std::pair<std::string, int>>{{"/p1", 3}, {"/", 1}}) {
        // The second round gets the same statement by name and binds a new ancestor. This relies
        // on the handle being released at the end of the first round.
        auto s = connection->getStatement("del", "t", "DELETE FROM {} WHERE ischild(path, ?1) ");
        s->bind_string(1, ancestor);
        BOOST_TEST(s->step() == SQLITE_DONE);
        BOOST_TEST(connection->getChanges() == removed);
    }
    BOOST_TEST(scalar(*connection, "select count(*) from t where path = '/'") == 1);
}

// The ^ operator pairs the two lists item by item instead of combining every input with every
// result. A path ending in a slash comes back unchanged.
BOOST_DATA_TEST_CASE(basename_cases,
                     data::make(std::vector<std::string>{"/a/b.txt", "b.txt", "/a/", "/", ""}) ^
                         data::make(std::vector<std::string>{"b.txt", "b.txt", "/a/", "/", ""}),
                     input, expected)
{
    auto connection = connectionWithFunctions();
    auto s = connection->getNewStatement("q", "select basename(?1)");
    s->bind_string(1, input);
    BOOST_REQUIRE(s->step() == SQLITE_ROW);
    // An empty input must give empty text and not NULL, which column_string alone could not show.
    BOOST_TEST(s->column_type(0) == SQLITE_TEXT);
    BOOST_TEST(s->column_string(0) == expected);
}

BOOST_AUTO_TEST_CASE(basename_of_null_is_null)
{
    auto connection = connectionWithFunctions();
    auto s = connection->getNewStatement("q", "select basename(NULL)");
    BOOST_REQUIRE(s->step() == SQLITE_ROW);
    BOOST_TEST(s->column_type(0) == SQLITE_NULL);
}

BOOST_AUTO_TEST_CASE(path_collation_is_byte_order)
{
    auto connection = connectionWithFunctions();
    connection->exec("create table t (path text COLLATE PATH)");
    connection->exec("insert into t values ('a'), ('B'), ('/x'), (' x'), ('ab'), ('абв'), ('Абв'), ('Яя')");
    std::vector<std::string> sorted;
    auto s = connection->getNewStatement("q", "select path from t ORDER BY path");
    while (s->step() == SQLITE_ROW)
        sorted.push_back(s->column_string(0));
    // Bytes decide the order: space is 0x20, slash 0x2F, "B" 0x42 and "a" 0x61. Cyrillic letters
    // start with 0xD0 in UTF-8 and so follow ASCII, with capitals ahead of small letters.
    const std::vector<std::string> expected = {" x", "/x", "B", "a", "ab", "Абв", "Яя", "абв"};
    BOOST_TEST(sorted == expected, boost::test_tools::per_element());
}

BOOST_AUTO_TEST_CASE(path_collation_equality_is_case_sensitive)
{
    auto connection = connectionWithFunctions();
    connection->exec("create table t (path text COLLATE PATH)");
    connection->exec("insert into t values ('/A'), ('/a')");
    // The comparison uses the column's collation, so "/A" is not counted and the result is 1, not
    // 2.
    BOOST_TEST(scalar(*connection, "select count(*) from t where path = '/a'") == 1);
}

BOOST_AUTO_TEST_SUITE_END()
