// The database's PATH collation sorts path texts byte by byte (capital Cyrillic letters before
// small ones, no case folding, no locale), and ischild(path, ancestor) selects exactly the rows
// below a path, never the path itself. Both cases work on scratch tables of the database service,
// whose file lies in the work folder, and discard the database at the end.
#include <array>
#include <string>
#include <vector>

#include <boost/test/unit_test.hpp>

#include "core/DAOService.h"
#include "test/common/SelfTestSupport.h"
#include "utils/SQLiteHelper.h"

namespace qv::selftest::collation {

inline const std::string collate_unique = "collate_unique";
inline const std::string collate_non_unique = "collate_non_unique";

inline constexpr std::array<const char*, 6> TEXTS = {
    "\xD0\x91\xD0\x92\xD0\x93", "\xD0\x92\xD0\x93\xD0\x94", "\xD0\x90\xD0\x91\xD0\x92",
    "\xD0\xB1\xD0\xB2\xD0\xB3", "\xD0\xB2\xD0\xB3\xD0\xB4", "\xD0\xB0\xD0\xB1\xD0\xB2",
};
// The texts in byte order: АБВ, БВГ, ВГД, абв, бвг, вгд.
inline constexpr std::array<const char*, 6> SORTED = {TEXTS[2], TEXTS[0], TEXTS[1], TEXTS[5], TEXTS[3], TEXTS[4]};

inline void createTable(const std::string& table, bool unique)
{
    qv::svc<qv::db::DAOService>()->getConnection()->exec(
        table, unique ? "create table if not exists {} (path NVARCHAR(512) NOT NULL UNIQUE COLLATE PATH)"
                      : "create table if not exists {} (path NVARCHAR(512) NOT NULL COLLATE PATH)");
}

inline void storePath(const std::string& path, const std::string& table)
{
    auto statement = qv::svc<qv::db::DAOService>()->getConnection()->getStatement(
        table + "store", table, "INSERT OR REPLACE INTO {} (path) VALUES (?1)");
    statement->bind_string(1, path);
    statement->step();
}

inline std::vector<std::string> selectPaths(const std::string& table)
{
    auto statement = qv::svc<qv::db::DAOService>()->getConnection()->getStatement(
        table + "getAll", table, "SELECT path FROM {} ORDER BY path");
    std::vector<std::string> paths;
    while (statement->step() == 100)
        paths.push_back(statement->column_string(0));
    return paths;
}

inline int removeChildren(const std::string& ancestor)
{
    auto connection = qv::svc<qv::db::DAOService>()->getConnection();
    auto statement =
        connection->getStatement(collate_unique + "removeChildren", collate_unique, "DELETE FROM {} WHERE ischild(path, ?1) ");
    statement->bind_string(1, ancestor);
    statement->step();
    return connection->getChanges();
}

} // namespace qv::selftest::collation

BOOST_AUTO_TEST_CASE(CollationTest)
{
    using namespace qv::selftest::collation;
    qv::selftest::prepareDatabaseSettings();
    if (!qv::selftest::databaseInsideWorkFolder())
        return;
    createTable(collate_unique, true);
    createTable(collate_non_unique, false);
    for (const char* text : TEXTS) {
        storePath(text, collate_unique);
        storePath(text, collate_non_unique);
    }
    for (const auto& table : {collate_unique, collate_non_unique}) {
        const auto sel = selectPaths(table);
        BOOST_CHECK_EQUAL(sel.size(), SORTED.size());
        if (sel.size() != SORTED.size())
            continue;
        for (std::size_t i = 0; i < sel.size(); ++i)
            BOOST_CHECK_EQUAL(sel[i], SORTED[i]);
    }
    qv::svc<qv::db::DAOService>()->internalReset();
}

BOOST_AUTO_TEST_CASE(IsChildTest)
{
    using namespace qv::selftest::collation;
    qv::selftest::prepareDatabaseSettings();
    if (!qv::selftest::databaseInsideWorkFolder())
        return;
    createTable(collate_unique, true);
    for (const char* path : {"/", "/p1", "/p1/2", "/p1/2/3", "/p1/4", "/p10", "/p1x/5"})
        storePath(path, collate_unique);
    BOOST_CHECK_EQUAL(removeChildren("/p1"), 3);
    BOOST_CHECK_EQUAL(removeChildren("/"), 3);
    BOOST_CHECK_EQUAL(selectPaths(collate_unique).size(), 1u);
    qv::svc<qv::db::DAOService>()->internalReset();
}
