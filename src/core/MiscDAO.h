// The misc table: small named values of the daemon, stored as JSON texts in the local database.
// Made anew by the database service at every initialisation; callable from any thread (each call
// holds the connection lock while its statement lives); blocks on the database.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/CoreModule.h"
#include "utils/Constants.h"

namespace qv::db {

class SQLConnection;

class MiscDAO {
public:
    explicit MiscDAO(std::shared_ptr<SQLConnection> connection);
    virtual ~MiscDAO();

    // Throws when the value holds text that is not valid UTF-8; nothing is written then.
    void setValue(const std::string& key, const nlohmann::json& value);
    // JSON null for a missing or empty value; the discarded value for text that is not JSON.
    nlohmann::json getValue(const std::string& key);

private:
    struct Impl;
    PImpl<Impl> m_impl;
};

} // namespace qv::db
