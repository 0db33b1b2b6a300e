/*
 * Wraps one lazily opened SQLite handle, its cached prepared statements and its nested
 * transactions. Calls that need the database go through Impl::getDb, which opens the file on first
 * use; getStatement then prepares or reuses a statement, and the caller binds, steps and reads
 * columns through the returned handle. Dropping the last copy of that handle resets the statement
 * and then gives up the connection lock. Transaction guards share one TransactionState in the
 * connection, and only the guard that brings the depth back to zero ends the transaction.
 * Statements own a share of the database handle, so it outlives them.
 */
#include "utils/SQLiteHelper.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <list>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>

#include "core/Log.h"
#include "utils/Error.h"
#include "utils/FileDescriptor.h"

namespace qv::db {

namespace {
constexpr const char* memoryLocation = ":memory:";
}

void sqlite3Close(sqlite3* db)
{
    if (sqlite3_close_v2(db) == SQLITE_BUSY)
        QV_WARNING("Can't close busy database");
}

struct SQLConnection::Impl {
    std::shared_ptr<sqlite3> db;
    std::unordered_map<std::string, std::shared_ptr<SQLStatement>> cache;
    std::string location;
    SQLConnection* owner = nullptr;
    // Shared by all guards of this connection; it is guarded by the connection lock, which each
    // guard holds for its whole life.
    TransactionState transactions;

    // The handle, opened when needed; the copy keeps it open while the caller uses it, whatever
    // `reset` does meanwhile on another thread.
    std::shared_ptr<sqlite3> getDb();
    void prepare(SQLStatement& statement, const std::string& name, const std::string& sql);
};

struct SQLStatement::Impl {
    SQLConnection::Impl* connection = nullptr;
    std::shared_ptr<sqlite3_stmt> handle;
    std::string name;
    // Result of the latest step or reset. reset_and_check judges the statement by it after the
    // caller is done.
    int lastStatus = 0;
    // Set when the connection moves to another database. From then on step reports no rows, even
    // though the old handle may still be alive.
    bool invalidated = false;
    // Texts that SQLite points into without copying. It has to be a list: adding an element never
    // moves the earlier ones, so pointers already bound stay valid.
    std::list<std::string> keptTexts;

    std::string errorMessage() const
    {
        sqlite3* db = handle ? sqlite3_db_handle(handle.get()) : nullptr;
        return db ? sqlite3_errmsg(db) : "unknown";
    }

    // Turns a refused bind into an exception that names the statement. SQLite refuses an index
    // outside the statement's parameters, which count from 1, and a bind on a statement that has
    // been stepped but not reset.
    void checkBind(int result, const std::string& value) const
    {
        if (result != SQLITE_OK)
            QV_THROW(std::runtime_error(
                fmt::format("{}: Could not bind {}. The reason: {}", name, value, errorMessage())));
    }
};

// ---- SQLStatement ------------------------------------------------------------------------------

SQLStatement::SQLStatement() : m_impl(std::make_shared<Impl>()) {}

SQLStatement::~SQLStatement() = default;

void SQLStatement::bind_int(int index, int value)
{
    m_impl->checkBind(sqlite3_bind_int(m_impl->handle.get(), index, value), std::to_string(value));
}

void SQLStatement::bind_int64(int index, std::int64_t value)
{
    m_impl->checkBind(sqlite3_bind_int64(m_impl->handle.get(), index, value), std::to_string(value));
}

// Stores whole seconds since the epoch and drops the fraction, so 1.9 s is stored as 1 and
// `column` gives back exactly 1 s.
void SQLStatement::bind(int index, SqlTime value)
{
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(value.time_since_epoch()).count();
    m_impl->checkBind(sqlite3_bind_int64(m_impl->handle.get(), index, seconds), std::to_string(seconds));
}

void SQLStatement::bind_string(int index, const std::string& value)
{
    // The statement binds into our own copy, so the caller's text may go away at once.
    const std::string& kept = m_impl->keptTexts.emplace_back(value);
    // SQLITE_STATIC tells SQLite not to copy, which is why `kept` must stay until the binding is
    // gone. The length -1 makes the text end at its first NUL character.
    m_impl->checkBind(sqlite3_bind_text(m_impl->handle.get(), index, kept.c_str(), -1, SQLITE_STATIC), kept);
}

// A null pointer is bound as an empty text, not as SQL NULL.
void SQLStatement::bind_pchar(int index, const char* value)
{
    bind_string(index, value ? std::string(value) : std::string());
}

void SQLStatement::bind_path(int index, const boost::filesystem::path& value)
{
    bind_string(index, value.native());
}

int SQLStatement::column_int(int index) const
{
    return sqlite3_column_int(m_impl->handle.get(), index);
}

std::int64_t SQLStatement::column_int64(int index) const
{
    return sqlite3_column_int64(m_impl->handle.get(), index);
}

// SQL NULL and an empty text both come back as ""; column_type tells them apart. Column indexes
// count from 0, unlike bind indexes.
std::string SQLStatement::column_string(int index) const
{
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_impl->handle.get(), index));
    return text ? std::string(text) : std::string();
}

// Ask for the type before reading the column in another type: SQLite leaves the type undefined
// once a conversion has taken place.
int SQLStatement::column_type(int index) const
{
    return sqlite3_column_type(m_impl->handle.get(), index);
}

SqlTime SQLStatement::column(int index) const
{
    return SqlTime(std::chrono::seconds(column_int64(index)));
}

int SQLStatement::step()
{
    // An invalidated or unprepared statement answers like a finished query, so a loop that runs
    // while step returns SQLITE_ROW simply ends.
    m_impl->lastStatus = SQLITE_DONE;
    if (m_impl->invalidated || !m_impl->handle)
        return m_impl->lastStatus;
    m_impl->lastStatus = sqlite3_step(m_impl->handle.get());
    return m_impl->lastStatus;
}

int SQLStatement::reset()
{
    m_impl->lastStatus = m_impl->handle ? sqlite3_reset(m_impl->handle.get()) : SQLITE_OK;
    return m_impl->lastStatus;
}

int SQLStatement::getLastStepStatus() const
{
    return m_impl->lastStatus;
}

// Runs when the last copy of a SQLStatementPtr goes away, and leaves the statement ready for its
// next user.
void SQLStatement::reset_and_check(bool log)
{
    if (!m_impl->handle)
        return;
    // sqlite3_reset alone keeps the bindings. Clearing them makes SQLite let go of the pointers
    // into keptTexts, which the next prepare empties.
    sqlite3_clear_bindings(m_impl->handle.get());
    sqlite3_reset(m_impl->handle.get());
    // The status comes from the caller's last step or reset, not from the sqlite3_reset above. A
    // constraint violation is not logged here; the caller already has it as the return value of
    // step.
    const int status = m_impl->lastStatus;
    if (!log || m_impl->invalidated)
        return;
    if (status == SQLITE_OK || status == SQLITE_ROW || status == SQLITE_DONE || status == SQLITE_CONSTRAINT)
        return;
    QV_ERROR("Reset {} statement error (Status {}): {}", m_impl->name, status, sqlite3_errstr(status));
}

void SQLStatement::invalidate()
{
    m_impl->invalidated = true;
}

// ---- SQLStatementPtr ---------------------------------------------------------------------------

SQLStatementPtr::SQLStatementPtr(std::shared_ptr<SQLStatement> statement,
                                 std::shared_ptr<std::unique_lock<std::recursive_mutex>> lock)
    : m_statement(std::move(statement)), m_lock(std::move(lock))
{
    auto* raw = m_statement.get();
    // The guard owns nothing: its deleter is used only as a hook that fires once, when the last
    // copy of this handle is destroyed. The raw pointer is still valid then, because m_statement
    // is destroyed after the guard.
    m_resetGuard = std::shared_ptr<void>(static_cast<void*>(raw), [raw](void*) { raw->reset_and_check(true); });
}

// ---- SQLTransaction ----------------------------------------------------------------------------

SQLTransaction::SQLTransaction(SQLConnection& connection, TransactionState* state)
    : m_connection(connection), m_lock(connection.mutex()), m_state(state), m_start(std::chrono::steady_clock::now())
{
    // Only the outermost guard sends BEGIN, as SQLite does not nest it. The depth grows after
    // BEGIN has succeeded, so a throw here leaves it at 0 and the next guard starts afresh.
    if (m_state->depth == 0) {
        m_connection.exec("BEGIN TRANSACTION");
        m_state->abandoned = false;
    }
    ++m_state->depth;
}

SQLTransaction::~SQLTransaction()
{
    if (m_ended)
        return;
    // The mark must be set before the depth drops: an inner guard cannot roll back by itself, and
    // the outermost commit finds the failure only through this flag.
    m_state->abandoned = true;
    end();
    if (m_state->depth == 0)
        rollback();
}

void SQLTransaction::commit()
{
    if (m_ended)
        QV_THROW(std::logic_error("Local database transaction committed twice"));
    // Ending the guard first means that whatever is thrown below, the destructor finds m_ended set
    // and does not lower the depth a second time.
    end();
    if (m_state->depth != 0)
        return;
    if (m_state->abandoned) {
        rollback();
        QV_THROW(TransactionError("Local database transaction rolled back: a part of it failed"));
    }
    try {
        m_connection.exec("COMMIT");
    } catch (const std::exception& e) {
        // SQLite ends the transaction itself for some refusals (a commit hook) and keeps it open
        // for others (a deferred constraint, a busy file).
        rollback();
        QV_THROW(TransactionError(fmt::format("Can't commit local database transaction: {}", e.what())));
    }
}

void SQLTransaction::end()
{
    m_ended = true;
    --m_state->depth;
}

void SQLTransaction::rollback()
{
    try {
        // Autocommit is 0 only while a transaction is open. When SQLite has already ended it, a
        // ROLLBACK would itself fail, so it is skipped.
        if (sqlite3_get_autocommit(m_connection.getDb()) == 0)
            m_connection.exec("ROLLBACK");
    } catch (...) {
        // A transaction left open would swallow every later write of the process.
        QV_FATAL("Can't roll back local database transaction: {}", currentExceptionWhat());
    }
}

std::chrono::steady_clock::duration SQLTransaction::getLasted() const
{
    return std::chrono::steady_clock::now() - m_start;
}

// ---- SQLConnection -----------------------------------------------------------------------------

std::shared_ptr<sqlite3> SQLConnection::Impl::getDb()
{
    // The mutex is recursive, so this also works for a caller that already holds it through a
    // statement handle or a transaction guard.
    std::lock_guard lock(owner->m_mutex);
    if (db)
        return db;
    sqlite3* handle = nullptr;
    // The database holds every backed-up path and the storage credentials of interrupted
    // uploads: private to the user. SQLite gives its journal files the database file's mode.
    if (location != memoryLocation) {
        // Creates the file with its mode before SQLite can create it with a wider one, and narrows
        // the mode of an existing file. A failed open is not reported here; sqlite3_open below
        // decides whether the database is usable.
        if (const util::FileDescriptor file(::open(location.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)); file)
            ::fchmod(file.get(), 0600);
    }
    if (sqlite3_open(location.c_str(), &handle) != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails. Its message lives in that
        // handle, so it is copied before the close.
        const std::string message = handle ? sqlite3_errmsg(handle) : "unknown";
        sqlite3_close_v2(handle);
        QV_THROW(std::runtime_error(fmt::format("Can't open database: {}. The reason: {}", location, message)));
    }
    sqlite3_busy_timeout(handle, busyTimeoutMs);
    if (location == memoryLocation) {
        db = std::shared_ptr<sqlite3>(handle, sqlite3Close);
        return db;
    }
    // The deleter keeps its own copy of the location, because reset may have stored a new one by
    // the time the last statement lets this handle go.
    db = std::shared_ptr<sqlite3>(handle, [where = location](sqlite3* h) {
        sqlite3Close(h);
        QV_TRACE("Local database {} closed", where);
    });
    QV_TRACE("Local database {} opened", location);
    return db;
}

void SQLConnection::Impl::prepare(SQLStatement& statement, const std::string& name, const std::string& sql)
{
    auto& s = *statement.m_impl;
    s.connection = this;
    s.name = name;
    // A statement that is already prepared keeps its first SQL and `sql` is not looked at. One
    // cache name must therefore stand for one SQL text.
    if (!s.handle) {
        const auto handle = getDb();
        sqlite3_stmt* prepared = nullptr;
        if (sqlite3_prepare_v2(handle.get(), sql.c_str(), -1, &prepared, nullptr) != SQLITE_OK) {
            sqlite3_finalize(prepared);
            QV_THROW(std::runtime_error(fmt::format("{}: Could not prepare statement. '{}': {}", name, sql,
                                                    sqlite3_errmsg(handle.get()))));
        }
        // The statement keeps the handle alive, so a deferred close ends with the last statement.
        s.handle = std::shared_ptr<sqlite3_stmt>(prepared,
                                                 [keep = handle](sqlite3_stmt* p) { sqlite3_finalize(p); });
    }
    sqlite3_reset(s.handle.get());
    s.keptTexts.clear();
    s.lastStatus = 0;
}

// Opens nothing; an unusable location shows up as an exception from the first call that needs the
// handle.
SQLConnection::SQLConnection(const std::string& location) : m_impl(std::make_shared<Impl>())
{
    m_impl->location = location;
    m_impl->owner = this;
}

SQLConnection::~SQLConnection() = default;

bool SQLConnection::isPersistent() const
{
    return m_impl->location != memoryLocation;
}

std::string SQLConnection::getDatabaseLocation() const
{
    std::lock_guard lock(m_mutex);
    return m_impl->location;
}

// Moves the connection to another database, which the next use opens. Functions, collations and
// tracers belong to the old SQLite handle and must be registered again. Statements from
// getNewStatement are not in the cache, so they are not invalidated and keep the old handle open
// while they live.
void SQLConnection::reset(const std::string& location)
{
    std::lock_guard lock(m_mutex);
    for (auto& [name, statement] : m_impl->cache)
        statement->invalidate();
    m_impl->cache.clear();
    m_impl->db.reset();
    m_impl->location = location;
}

// Counts the rows of the latest INSERT, UPDATE or DELETE on this handle. Hold mutex() from that
// write to this call, or a write on another thread may be counted instead.
int SQLConnection::getChanges()
{
    return sqlite3_changes(m_impl->getDb().get());
}

// The raw pointer carries no ownership and is good only until reset drops the handle, so hold
// mutex() while using it.
sqlite3* SQLConnection::getDb()
{
    return m_impl->getDb().get();
}

// Takes the lock before touching the cache and passes it on to the returned handle. The same
// thread gets past the lock again, so asking for a name whose handle is still in use resets that
// very statement and restarts its rows.
SQLStatementPtr SQLConnection::getStatement(const std::string& name, const std::string& sql)
{
    auto lock = std::make_shared<std::unique_lock<std::recursive_mutex>>(m_mutex);
    auto& entry = m_impl->cache[name];
    if (!entry)
        entry = std::make_shared<SQLStatement>();
    // If this throws, the entry stays in the cache without a prepared handle, and the next call
    // with the name tries again.
    m_impl->prepare(*entry, name, sql);
    return SQLStatementPtr(entry, std::move(lock));
}

// The table is part of the cache key, so one name can serve several tables. The table replaces
// "{}" in the format; a literal brace in the SQL has to be doubled.
SQLStatementPtr SQLConnection::getStatement(const std::string& name, const std::string& table,
                                            const std::string& sqlFormat)
{
    return getStatement(table + "." + name, fmt::format(fmt::runtime(sqlFormat), table));
}

SQLStatementPtr SQLConnection::getNewStatement(const std::string& name, const std::string& table,
                                               const std::string& sqlFormat)
{
    return getNewStatement(name, fmt::format(fmt::runtime(sqlFormat), table));
}

// Each call prepares a separate statement, so several can be stepped side by side. The name serves
// only for messages.
SQLStatementPtr SQLConnection::getNewStatement(const std::string& name, const std::string& sql)
{
    auto statement = std::make_shared<SQLStatement>();
    m_impl->prepare(*statement, name, sql);
    return SQLStatementPtr(statement, nullptr);
}

void SQLConnection::exec(const std::string& sql)
{
    const auto handle = m_impl->getDb();
    char* error = nullptr;
    if (sqlite3_exec(handle.get(), sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK)
        return;
    // The message is allocated by SQLite and has to go back through sqlite3_free, so it is copied
    // before the throw.
    const std::string message = error ? error : "unknown";
    sqlite3_free(error);
    QV_THROW(std::runtime_error(fmt::format("Exec error: {}, In the query: '{}'", message, sql)));
}

void SQLConnection::exec(const std::string& table, const std::string& sqlFormat)
{
    exec(fmt::format(fmt::runtime(sqlFormat), table));
}

// `flags` can add options such as SQLITE_DETERMINISTIC to the text encoding. The function belongs
// to the current handle, and userData is passed as a bare pointer that must stay valid as long as
// that handle.
void SQLConnection::registerScalarUdf(const std::string& name, int argumentCount, int flags, void* userData,
                                      ScalarFunction function)
{
    const int result = sqlite3_create_function(m_impl->getDb().get(), name.c_str(), argumentCount,
                                               flags | SQLITE_UTF8, userData, function, nullptr, nullptr);
    if (result != SQLITE_OK)
        QV_THROW(std::runtime_error(fmt::format("registerScalarUdf error: {}", result)));
}

void SQLConnection::registerCollation(const std::string& name, void* userData, CompareFunction compare)
{
    const int result =
        sqlite3_create_collation(m_impl->getDb().get(), name.c_str(), SQLITE_UTF8, userData, compare);
    if (result != SQLITE_OK)
        QV_THROW(std::runtime_error(fmt::format("registerCollation error: {}", result)));
}

void SQLConnection::registerTracer(Tracer callback)
{
    // The context is null, so the callback gets a null second argument and has to find its state
    // elsewhere.
    const int result = sqlite3_trace_v2(m_impl->getDb().get(), SQLITE_TRACE_STMT, callback, nullptr);
    if (result != SQLITE_OK)
        QV_THROW(std::runtime_error(fmt::format("registerTracer error: {}", result)));
}

SQLTransaction SQLConnection::startTransaction()
{
    return SQLTransaction(*this, &m_impl->transactions);
}

} // namespace qv::db
