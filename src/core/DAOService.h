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

#include "core/CoreModule.h"

// Callers that keep the connection include <boost/signals2/connection.hpp>.
namespace boost::signals2 {
class connection;
} // namespace boost::signals2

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
    std::string journalMode = "WAL";
};

// What the database needs to know of the account: who is signed in, the device and the product.
struct AccountFacts {
    std::string userName;
    std::int64_t deviceId = 0;
    std::string productCode;
};

class DAOService {
public:
    using SettingsProvider = std::function<DatabaseSettings()>;
    using AccountFactsProvider = std::function<AccountFacts()>;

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

    // The settings service's values with the account facts of the given provider; the default
    // constructor (that is, svc<DAOService>()) uses it.
    static DatabaseSettings settingsFromService();
    // Until the account information is wired in, the user name comes from the "UserName" setting
    // and there is neither device id nor product code.
    static void setAccountFactsProvider(AccountFactsProvider facts);
    // The provider's facts; empty ones when none is set.
    static AccountFacts currentAccountFacts();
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
