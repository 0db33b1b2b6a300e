// The database service: owns the one SQLite connection of the process and the misc table, picks
// the database file, prepares every new handle, checks the file's identity (device, product code,
// backend) and rebuilds it on request, and tells the table owners when to create their tables
// again. Callable from any thread; every operation blocks on the database file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/signals2/connection.hpp>

#include "core/CoreModule.h"

namespace qv::db {

class SQLConnection;
class MiscDAO;

// What the database service reads from the settings and the account, fetched at every
// initialisation.
struct DatabaseSettings {
    boost::filesystem::path varDir;
    boost::filesystem::path tmpDir;
    std::string userId;
    std::string userName;
    bool persistentCache = true;
    bool halted = false;
    bool exiting = false;
    std::int64_t deviceId = 0;
    std::string productCode;
    std::string serviceBackend;
    std::string logSqlite = "no";
    std::string journalMode = "DELETE";
};

class DAOService {
public:
    using SettingsProvider = std::function<DatabaseSettings()>;

    static constexpr const char* databaseVersion = "8.2";
    static constexpr const char* badDatabaseSuffix = ".baddatabase";

    DAOService();
    explicit DAOService(SettingsProvider settings);
    DAOService(const DAOService&) = delete;
    DAOService& operator=(const DAOService&) = delete;
    virtual ~DAOService();

    std::shared_ptr<SQLConnection> getConnection() const;
    std::shared_ptr<MiscDAO> getMiscDAO() const;
    // Listeners run in the order added, under the connection lock, after each internalReset.
    boost::signals2::connection addAfterResetListener(std::function<void()> listener);

    // Marks the database for rebuilding at the next start.
    void reset();
    // Empties the database now and lets every table owner create its tables again.
    void internalReset();
    // Empties the database and deletes its file.
    void logout();
    // Closes the database file at process end; the file stays as it is.
    void shutdown();

    // The provider used by the default constructor (that is, by svc<DAOService>()).
    static void setDefaultSettingsProvider(SettingsProvider settings);
    // Installs the SQLite error log; must run before anything else touches SQLite to take effect.
    static void installErrorLog();
    // The file name for a user: "/", NUL, "%" and a leading "." escaped so it stays in VarDir.
    static std::string databaseFileName(const std::string& user);

private:
    struct Impl;
    PImpl<Impl> m_impl;
};

} // namespace qv::db

namespace qv {
template <typename T>
std::shared_ptr<T> shadow();

template <>
std::shared_ptr<db::MiscDAO> shadow<db::MiscDAO>();
} // namespace qv
