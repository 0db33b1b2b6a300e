/*
 * Keeps small JSON values as text rows under a string key in one SQLite table, which the
 * constructor creates if it is absent. Writing serialises and replaces, reading fetches and
 * parses, and both go through the connection's prepared statements.
 */
#include "core/MiscDAO.h"

#include <nlohmann/json.hpp>

#include "utils/SQLiteHelper.h"

namespace qv::db {

struct MiscDAO::Impl {
    std::shared_ptr<SQLConnection> connection;
    std::string table = "MiscTable";
};

MiscDAO::MiscDAO(std::shared_ptr<SQLConnection> connection)
{
    m_impl->connection = std::move(connection);
    m_impl->connection->exec(m_impl->table, "create table if not exists {} (strKey VARCHAR(512) NOT NULL, "
                                            "strValue VARCHAR(512) NOT NULL, PRIMARY KEY (strKey))");
}

MiscDAO::~MiscDAO() = default;

void MiscDAO::setValue(const std::string& key, const nlohmann::json& value)
{
    const std::string text = value.dump();
    auto statement = m_impl->connection->getStatement(
        "setValue", m_impl->table, "INSERT OR REPLACE INTO {} (strKey, strValue) VALUES (?, ?)");
    statement->bind_string(1, key);
    statement->bind_string(2, text);
    statement->step();
}

nlohmann::json MiscDAO::getValue(const std::string& key)
{
    auto statement = m_impl->connection->getStatement(
        "getValue", m_impl->table, "SELECT strValue FROM {} WHERE strkey = ?");
    statement->bind_string(1, key);
    std::string text;
    // The key is the primary key, so at most one row comes back; with none, text stays empty and
    // the result is null. A stored JSON null reads the same.
    while (statement->step() == SQLITE_ROW)
        text = statement->column_string(0);
    if (text.empty())
        return nullptr;
    return nlohmann::json::parse(text, nullptr, false);
}

} // namespace qv::db
