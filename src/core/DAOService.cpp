/*
 * Opens the process's local SQLite database, decides whether the file on disk may be kept, and
 * replaces it when it may not. The constructor, internalReset, logout and shutdown all go through
 * initialize, which reads fresh settings, chooses a file or memory, prepares the handle and
 * compares the stored identity with the current one. An empty marker file beside the database
 * carries the order to rebuild over to a later start; reset writes it, and so does the SQLite
 * error log on corruption. The path to mark is shared state behind its own mutex, because the log
 * callback has no service object to ask.
 */
#include "core/DAOService.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/signals2/signal.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/Lifecycle.h"
#include "core/Log.h"
#include "core/MiscDAO.h"
#include "core/Redact.h"
#include "utils/FileUtil.h"
#include "utils/Error.h"
#include "utils/SQLiteHelper.h"
#include "utils/SQLiteUDF.h"
#include "utils/Version.h"


namespace qv::db {

namespace fs = boost::filesystem;

namespace {

constexpr const char* memoryLocation = ":memory:";

// The mutex and the provider live in function-local statics, so they are built on first use and
// are ready even for a call made during static initialisation.
std::mutex& providerMutex()
{
    static std::mutex mutex;
    return mutex;
}

DAOService::AccountFactsProvider& accountFactsProvider()
{
    static DAOService::AccountFactsProvider provider;
    return provider;
}

// Where the error log writes the bad-database marker: the file of the live persistent database.
struct MarkerTarget {
    std::mutex mutex;
    std::string path;
};

MarkerTarget& markerTarget()
{
    static MarkerTarget target;
    return target;
}

std::string markerPathOf(const std::string& location)
{
    return location + DAOService::badDatabaseSuffix;
}

// Only the existence of the marker counts: initialize tests for the file and does not read it, so
// nothing is written into it.
void writeMarker(const std::string& location)
{
    util::stringTofile("", markerPathOf(location));
}

// SQLite keeps a database's uncommitted or not yet checkpointed pages beside it: a rollback
// journal, or a write-ahead log with its index. Left behind when the file goes, they would hold
// old rows in VarDir and meet the next database of the same name.
constexpr const char* companionSuffixes[] = {"-wal", "-shm", "-journal"};

void removeCompanions(const std::string& location)
{
    boost::system::error_code error;
    for (const char* suffix : companionSuffixes)
        fs::remove(location + suffix, error);
}

// A memory database leaves the path empty, which tells errorLogCallback that there is no file to
// mark.
void setMarkerTarget(const std::string& location)
{
    std::lock_guard lock(markerTarget().mutex);
    markerTarget().path = location == memoryLocation ? std::string() : location;
}

// Extended result codes keep the primary code in their low byte, so the mask catches whole
// families: 266 & 0xff = 10, which is SQLITE_IOERR.
bool isCorruptionClass(int code)
{
    const int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || primary == SQLITE_IOERR;
}

// Full codes are compared, without the mask. 283 and 539 both reduce to 27, yet another extended
// code of that family would not count as a notice and would be logged as an error.
bool isNotice(int code)
{
    return code == 27 || code == 28 || code == 283 || code == 284 || code == 539;
}

std::string escapeQuotes(const std::string& text)
{
    return boost::replace_all_copy(text, "'", "''");
}

} // namespace

// SQLite calls this on the thread that met the problem, possibly in the middle of a statement, and
// a log callback must not call back into SQLite. It therefore only logs and writes the marker; the
// rebuild waits for initialize.
void errorLogCallback(void*, int code, const char* message)
{
    if (code == SQLITE_SCHEMA)
        return;
    if (isNotice(code)) {
        QV_TRACE("SQLite: statusCode={} message=\"{}\"", code, message);
        return;
    }
    if (!isCorruptionClass(code)) {
        // Constraint failures and busy files are the caller's business; they never cost the cache.
        QV_ERROR("SQLite: statusCode={} message=\"{}\"", code, message);
        return;
    }
    QV_FATAL("SQLite: statusCode={} message=\"{}\"\n{}", code, message, stacktrace());
    // The lock keeps setMarkerTarget and the destructor from changing the path between the test
    // and the write.
    std::lock_guard lock(markerTarget().mutex);
    if (!markerTarget().path.empty())
        writeMarker(markerTarget().path);
}

namespace {
// Whether the tracer logs SELECT statements too (LogSqlite "All"); set when a handle is prepared,
// read on every thread that runs statements.
std::atomic<bool>& tracerLogsSelects()
{
    static std::atomic<bool> logsSelects{false};
    return logsSelects;
}
} // namespace

// Columns whose values are credentials: a multipart record's creation message carries the storage
// access key, secret and session token of its upload.
constexpr const char* secretColumns[] = {"createMessage"};

int tracer(unsigned, void*, void* statement, void*)
{
    // This text still has its placeholders, so a statement that names a secret column can be
    // logged without the values bound to it.
    const char* unexpanded = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    const std::string text(unexpanded ? unexpanded : "");
    if (std::any_of(std::begin(secretColumns), std::end(secretColumns),
                    [&](const char* column) { return boost::icontains(text, column); })) {
        if (tracerLogsSelects() || !boost::istarts_with(text, "SELECT"))
            QV_TRACE("SQLite: {} (values not shown)", text);
        return 0;
    }
    char* expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
    // SQLite returns null when memory runs out or the expanded text would exceed its length limit;
    // the statement then goes unlogged.
    if (!expanded)
        return 0;
    // The expanded text comes from SQLite's allocator, so it is copied and released with
    // sqlite3_free before the next return.
    const std::string values(expanded);
    sqlite3_free(expanded);
    if (!tracerLogsSelects() && boost::istarts_with(values, "SELECT"))
        return 0;
    // Other values may still hold secrets in key=value or JSON form.
    QV_TRACE("SQLite: {}", redact::text(values));
    return 0;
}

struct DAOService::Impl {
    SettingsProvider settingsProvider;
    DatabaseSettings settings;
    std::shared_ptr<SQLConnection> connection;
    std::shared_ptr<MiscDAO> misc;
    boost::signals2::signal<void()> afterReset;

    std::string getDbLocation();
    void initialize(bool forceMemory);
    void removeDb(const std::string& location);
    void onInitConn();
    bool integrityCheck();
    bool isForeign(const std::string& deviceId);
    void writeIdentity(const std::string& deviceId);
};

// Refreshes settings as a side effect, so it must run before anything else in initialize reads
// them. A user id takes precedence over the user name for the file name, but an empty user name
// throws even when an id is present.
std::string DAOService::Impl::getDbLocation()
{
    settings = settingsProvider();
    if (!settings.varDir.empty())
        fs::create_directories(settings.varDir);
    if (settings.userName.empty())
        QV_THROW(std::runtime_error("Request database before login"));
    const std::string name = settings.userId.empty() ? settings.userName : settings.userId;
    if (settings.persistentCache && !settings.exiting)
        return (settings.varDir / (databaseFileName(name) + ".db")).string();
    return memoryLocation;
}

void DAOService::Impl::removeDb(const std::string& location)
{
    if (connection)
        connection->reset(location);
    if (location != memoryLocation) {
        boost::system::error_code error;
        if (fs::exists(location, error)) {
            fs::remove(location, error);
            if (error)
                QV_THROW(std::runtime_error(fmt::format("Can't delete localDB file: {}", error.message())));
            // Opening a new database must not meet the old file, so this waits, checking every 100
            // ms, until the path no longer exists.
            while (fs::exists(location, error))
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        removeCompanions(location);
        // The marker goes last: if deleting the database throws above, the marker stays and the
        // next start tries again.
        fs::remove(markerPathOf(location), error);
    }
    // On a first start with a marker there is no connection yet; initialize opens and prepares it
    // afterwards.
    if (!connection)
        return;
    onInitConn();
    if (connection->isPersistent())
        QV_INFO("Local database {} cleared", location);
}

// SQLite keeps foreign key enforcement, functions and collations per connection, not in the file,
// so this must run again for each new handle, before statements that depend on them.
void DAOService::Impl::onInitConn()
{
    if (!boost::iequals(settings.logSqlite, "No")) {
        tracerLogsSelects() = boost::iequals(settings.logSqlite, "All");
        connection->registerTracer(tracer);
    }
    connection->exec("PRAGMA foreign_keys = 1");
    connection->exec(fmt::format("PRAGMA journal_mode = '{}'", escapeQuotes(settings.journalMode)));
    // A commit is on disk when it returns, in every journal mode: a row never claims a step that a
    // power cut could take back.
    connection->exec("PRAGMA synchronous = FULL");
    if (!settings.tmpDir.empty()) {
        fs::create_directories(settings.tmpDir);
        connection->exec(fmt::format("PRAGMA temp_store_directory = '{}'", escapeQuotes(settings.tmpDir.string())));
    }
    constexpr int deterministic = SQLITE_DETERMINISTIC;
    connection->registerScalarUdf("ischild", 2, deterministic, nullptr, udf::isChild);
    connection->registerScalarUdf("basename", 1, deterministic, nullptr, udf::pathBasename);
    connection->registerCollation("PATH", nullptr, collation::path);
}

// Runs only when the settings say halted. REINDEX comes first, so indexes are rebuilt from their
// tables before the check; a false result makes initialize delete the database.
bool DAOService::Impl::integrityCheck()
{
    if (!settings.halted)
        return true;
    bool result = true;
    try {
        connection->exec("REINDEX");
        auto statement = connection->getStatement("integrityCheck", "pragma integrity_check");
        while (statement->step() == SQLITE_ROW) {
            const std::string row = statement->column_string(0);
            // A sound database yields the single row "ok"; other rows each describe a problem.
            if (row == "ok")
                continue;
            QV_WARNING("DB integrity {}", row);
            result = false;
        }
        const int status = statement->getLastStepStatus();
        if (status != SQLITE_DONE && status != SQLITE_ROW)
            return false;
    } catch (...) {
        return result;
    }
    return result;
}

// One difference among the four values is enough. The JSON comparison is strict about type, which
// fits writeIdentity storing the device id as text; only the backend ignores case, and a stored
// backend that is not a string counts as empty.
bool DAOService::Impl::isForeign(const std::string& deviceId)
{
    const auto version = misc->getValue(MISC_DATABASE_VERSION);
    const auto hostId = misc->getValue(MISC_HOST_ID);
    const auto apiKey = misc->getValue(MISC_API_KEY);
    const auto backend = misc->getValue(MISC_SERVICE_BACKEND);
    const std::string storedBackend = backend.is_string() ? backend.get<std::string>() : std::string();
    return version != nlohmann::json(databaseVersion) || hostId != nlohmann::json(deviceId) ||
           apiKey != nlohmann::json(settings.productCode) ||
           !boost::iequals(settings.serviceBackend, storedBackend);
}

// Writes the four values that isForeign compares, so the two must change together. The
// initialisation time is extra and is not compared.
void DAOService::Impl::writeIdentity(const std::string& deviceId)
{
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    misc->setValue(MISC_DATABASE_VERSION, databaseVersion);
    misc->setValue(MISC_HOST_ID, deviceId);
    misc->setValue(MISC_SERVICE_BACKEND, settings.serviceBackend);
    misc->setValue(MISC_API_KEY, settings.productCode);
    misc->setValue("DatabaseInitTime", std::to_string(now.count()));
}

// The first call opens the connection; later calls keep the same connection object and empty it
// through removeDb, so holders of the pointer stay valid. With forceMemory the settings are still
// read, and a missing user name still throws.
void DAOService::Impl::initialize(bool forceMemory)
{
    std::string location = getDbLocation();
    if (forceMemory)
        location = memoryLocation;
    const bool first = !connection;
    // Set before the database is opened, so corruption reported during opening marks the right
    // file.
    setMarkerTarget(location);
    if (!first || (location != memoryLocation && fs::exists(markerPathOf(location))))
        removeDb(location);
    // Tested after removeDb, so a file just deleted counts as new and is not deleted again as
    // foreign.
    bool fileExisted = location != memoryLocation && fs::is_regular_file(location);
    if (settings.persistentCache && settings.deviceId == 0)
        QV_THROW(std::runtime_error("Request database before define deviceId"));
    const std::string deviceId = std::to_string(settings.deviceId);
    if (first) {
        connection = std::make_shared<SQLConnection>(location);
        onInitConn();
        if (integrityCheck()) {
            connection->exec(fmt::format("VACUUM{}", ""));
        } else {
            removeDb(location);
            QV_INFO("DB invalidated");
            fileExisted = false;
        }
    }
    misc = std::make_shared<MiscDAO>(connection);
    if (isForeign(deviceId)) {
        if (fileExisted) {
            removeDb(location);
            // The object above was built before the database was emptied, so the identity is
            // written through a new one.
            misc = std::make_shared<MiscDAO>(connection);
        }
        writeIdentity(deviceId);
        if (connection->isPersistent())
            QV_INFO("Local database {} initialized", location);
    }
    // Stored on each initialisation but not part of the identity: a new client version with an
    // unchanged databaseVersion keeps the data.
    misc->setValue("ClientVersion", QV_VERSION);
}

DAOService::DAOService() : DAOService(settingsFromService) {}

DAOService::DAOService(SettingsProvider settings)
{
    // Must precede initialize, because SQLite accepts a log configuration only before its first
    // use.
    installErrorLog();
    m_impl->settingsProvider = std::move(settings);
    m_impl->initialize(false);
}

DAOService::~DAOService()
{
    if (!m_impl->connection)
        return;
    const std::string location = m_impl->connection->getDatabaseLocation();
    std::lock_guard lock(markerTarget().mutex);
    // Another service may have set its own file since, so the path is cleared only if it is still
    // this one.
    if (markerTarget().path == location)
        markerTarget().path.clear();
}

std::shared_ptr<SQLConnection> DAOService::getConnection() const
{
    return m_impl->connection;
}

std::shared_ptr<MiscDAO> DAOService::getMiscDAO() const
{
    // A reset replaces the object under the connection lock.
    std::lock_guard lock(m_impl->connection->mutex());
    return m_impl->misc;
}

// The constructor's initialisation is over before anyone can register, so a listener is not called
// for it and its owner must create its tables for the first time itself.
boost::signals2::connection DAOService::addAfterResetListener(std::function<void()> listener)
{
    return m_impl->afterReset.connect(std::move(listener));
}

// The current database stays in use. The marker makes the next first initialize delete the file;
// for a memory database nothing happens.
void DAOService::reset()
{
    if (m_impl->connection && m_impl->connection->isPersistent())
        writeMarker(m_impl->connection->getDatabaseLocation());
}

void DAOService::internalReset()
{
    std::lock_guard lock(m_impl->connection->mutex());
    m_impl->initialize(false);
    m_impl->afterReset();
}

void DAOService::logout()
{
    if (!m_impl->connection->isPersistent())
        return;
    std::lock_guard lock(m_impl->connection->mutex());
    // Read before initialize moves the connection to memory, after which the old file's name would
    // be lost. That move deletes no file, so the removal follows here.
    const std::string location = m_impl->connection->getDatabaseLocation();
    // The file must be closed before it goes, whether or not the caller flagged the exit.
    m_impl->initialize(true);
    m_impl->afterReset();
    boost::system::error_code error;
    fs::remove(location, error);
    removeCompanions(location);
    fs::remove(markerPathOf(location), error);
    QV_INFO("Local database {} cleared", location);
}

void DAOService::shutdown()
{
    // Moving to a memory database closes the file untouched; late callers still find their tables.
    std::lock_guard lock(m_impl->connection->mutex());
    try {
        m_impl->initialize(true);
        m_impl->afterReset();
    } catch (...) {
        // initialize throws, for example, when the user name is already empty. The connection is
        // still moved to memory, so the file is closed either way.
        QV_WARNING("Local database closed without tables: {}", currentExceptionWhat());
        m_impl->connection->reset(memoryLocation);
    }
}

void DAOService::setAccountFactsProvider(AccountFactsProvider facts)
{
    std::lock_guard lock(providerMutex());
    accountFactsProvider() = std::move(facts);
}

// The provider runs while the mutex is held, so it must not call this method or
// setAccountFactsProvider.
AccountFacts DAOService::currentAccountFacts()
{
    std::lock_guard lock(providerMutex());
    return accountFactsProvider() ? accountFactsProvider()() : AccountFacts{};
}

void DAOService::installErrorLog()
{
    static std::once_flag once;
    std::call_once(once, [] {
        constexpr int isInitialised = 23;
        // SQLITE_ERROR is the answer that lets the configuration go ahead. On another answer
        // sqlite3_config is not tried, and the service runs on without the error log.
        if (sqlite3_test_control(isInitialised) != SQLITE_ERROR ||
            sqlite3_config(SQLITE_CONFIG_LOG, errorLogCallback, nullptr) != SQLITE_OK)
            QV_INFO("Unable to enable debug log of sqlite");
    });
}

// Escaping "%" itself keeps different users apart: "a/b" becomes "a%2Fb", while "a%2Fb" becomes
// "a%252Fb". Only a first dot is escaped, so ".a.b" gives "%2Ea.b". A changed rule would no longer
// find existing files.
std::string DAOService::databaseFileName(const std::string& user)
{
    std::string name;
    for (std::size_t i = 0; i < user.size(); ++i) {
        const char c = user[i];
        if (c == '/' || c == '\0' || c == '%' || (i == 0 && c == '.'))
            name += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        else
            name += c;
    }
    return name;
}

} // namespace qv::db

namespace qv {
// Asks the service on each call, so callers get the object that belongs to the database after a
// reset.
template <>
std::shared_ptr<db::MiscDAO> shadow<db::MiscDAO>()
{
    return svc<db::DAOService>()->getMiscDAO();
}
} // namespace qv
