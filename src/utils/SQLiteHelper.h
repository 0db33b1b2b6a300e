// Thin layer over SQLite: one connection per database file, a cache of prepared statements by
// name and a nestable transaction guard. The connection lock (a recursive mutex) is held by every
// cached statement handle while any copy of it lives and by every transaction guard; statements
// from getNewStatement and bare exec calls are not locked. Everything blocks on the caller's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <boost/filesystem/path.hpp>
#include <sqlite3.h>

namespace qv::db {

using SqlTime = std::chrono::sys_time<std::chrono::microseconds>;

class SQLConnection;
class SQLStatementPtr;

// Closes a handle; deferred by SQLite while statements of it are still alive.
void sqlite3Close(sqlite3* db);

class SQLStatement {
public:
    struct Impl;

    SQLStatement();
    virtual ~SQLStatement();

    void bind_int(int index, int value);
    void bind_int(int index, std::uint64_t value) { bind_int(index, static_cast<int>(value)); }
    void bind_int(int index, std::int64_t value) { bind_int(index, static_cast<int>(value)); }
    template <typename E>
        requires std::is_enum_v<E>
    void bind_int(int index, E value)
    {
        bind_int(index, static_cast<int>(value));
    }
    void bind_int64(int index, std::int64_t value);
    void bind_int64(int index, std::uint64_t value) { bind_int64(index, static_cast<std::int64_t>(value)); }
    void bind_int64(int index, int value) { bind_int64(index, static_cast<std::int64_t>(value)); }
    void bind(int index, SqlTime value);
    void bind_string(int index, const std::string& value);
    void bind_pchar(int index, const char* value);
    void bind_path(int index, const boost::filesystem::path& value);

    int column_int(int index) const;
    std::int64_t column_int64(int index) const;
    std::string column_string(int index) const;
    int column_type(int index) const;
    SqlTime column(int index) const;

    int step();
    int reset();
    int getLastStepStatus() const;
    void reset_and_check(bool log);
    void invalidate();

private:
    friend class SQLConnection;
    std::shared_ptr<Impl> m_impl;
};

// The handle callers get. Member order matters: the reset guard goes first, then the lock, then
// the statement, so the statement is reset while the connection is still locked.
class SQLStatementPtr {
public:
    SQLStatementPtr() = default;
    SQLStatementPtr(std::shared_ptr<SQLStatement> statement,
                    std::shared_ptr<std::unique_lock<std::recursive_mutex>> lock);
    virtual ~SQLStatementPtr() = default;

    SQLStatement* operator->() const { return m_statement.get(); }
    SQLStatement& operator*() const { return *m_statement; }
    explicit operator bool() const { return static_cast<bool>(m_statement); }

private:
    std::shared_ptr<SQLStatement> m_statement;
    std::shared_ptr<std::unique_lock<std::recursive_mutex>> m_lock;
    std::shared_ptr<void> m_resetGuard;
};

// A commit the database refused, or a transaction an inner guard gave up: nothing of it is kept.
class TransactionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How deep the guards of one connection are nested, and whether an inner one ended uncommitted.
struct TransactionState {
    std::uint64_t depth = 0;
    bool abandoned = false;
};

// Holds the connection from BEGIN until the guard ends. Only `commit` commits: the outermost guard
// writes the transaction then, an inner guard hands its part to the outer one. A guard that ends
// without commit (an early return, an exception) rolls the whole transaction back, so a caller
// never reports as stored what a failed commit threw away.
class SQLTransaction {
public:
    SQLTransaction(SQLConnection& connection, TransactionState* state);
    SQLTransaction(const SQLTransaction&) = delete;
    SQLTransaction& operator=(const SQLTransaction&) = delete;
    ~SQLTransaction();

    // Throws TransactionError, with the transaction rolled back, when the commit fails or an inner
    // guard ended without commit.
    void commit();
    std::chrono::steady_clock::duration getLasted() const;

private:
    void end();
    void rollback();

    SQLConnection& m_connection;
    std::unique_lock<std::recursive_mutex> m_lock;
    TransactionState* m_state;
    bool m_ended = false;
    std::chrono::steady_clock::time_point m_start;
};

class SQLConnection {
public:
    struct Impl;
    using ScalarFunction = void (*)(sqlite3_context*, int, sqlite3_value**);
    using CompareFunction = int (*)(void*, int, const void*, int, const void*);
    using Tracer = int (*)(unsigned, void*, void*, void*);

    // Waits this long for a database that another process holds locked.
    static constexpr int busyTimeoutMs = 5000;

    explicit SQLConnection(const std::string& location);
    SQLConnection(const SQLConnection&) = delete;
    SQLConnection& operator=(const SQLConnection&) = delete;
    virtual ~SQLConnection();

    bool isPersistent() const;
    std::string getDatabaseLocation() const;
    void reset(const std::string& location);
    int getChanges();
    sqlite3* getDb();
    std::recursive_mutex& mutex() const { return m_mutex; }

    SQLStatementPtr getStatement(const std::string& name, const std::string& sql);
    SQLStatementPtr getStatement(const std::string& name, const std::string& table, const std::string& sqlFormat);
    SQLStatementPtr getNewStatement(const std::string& name, const std::string& table,
                                    const std::string& sqlFormat);
    SQLStatementPtr getNewStatement(const std::string& name, const std::string& sql);

    void exec(const std::string& sql);
    void exec(const std::string& table, const std::string& sqlFormat);

    void registerScalarUdf(const std::string& name, int argumentCount, int flags, void* userData,
                           ScalarFunction function);
    void registerCollation(const std::string& name, void* userData, CompareFunction compare);
    void registerTracer(Tracer callback);

    SQLTransaction startTransaction();

private:
    std::shared_ptr<Impl> m_impl;
    mutable std::recursive_mutex m_mutex;
};

} // namespace qv::db
