// Log entries and the log macros. An entry goes out on the process-wide signal addDefaultLog
// (core/Signals.h); emitting never filters: each receiver (the file logger, the online log
// collection) decides what to keep. Callable from any thread; receivers run on the emitting thread.
// This header is in almost every file, so it keeps the signal library out: log calls go through
// one out-of-line function.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include <boost/current_function.hpp>
#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

namespace qv {

namespace logs {
// Larger means more detail. 1 and 2 mark net-log records of what the HTTP client sent and got.
enum LogLevel : int {
    NETLOG_CLIENT = 1,
    NETLOG_SERVER = 2,
    FATAL = 100,
    ERROR = 200,
    WARNING = 300,
    INFO = 400,
    TRACE = 500,
};
} // namespace logs

class source_location {
public:
    source_location&& file_name(const char* value) &&
    {
        m_fileName = value;
        return std::move(*this);
    }
    source_location&& line(std::uint32_t value) &&
    {
        m_line = value;
        return std::move(*this);
    }
    source_location&& function_name(const char* value) &&
    {
        m_functionName = value;
        return std::move(*this);
    }

    const char* const& file_name() const& { return m_fileName; }
    const std::uint32_t& line() const& { return m_line; }
    const char* const& function_name() const& { return m_functionName; }

private:
    const char* m_fileName = nullptr;
    std::uint32_t m_line = 0;
    const char* m_functionName = nullptr;
};

class LogEntry {
public:
    using ExtraFiller = std::function<void(nlohmann::json&)>;

    LogEntry() = default;
    LogEntry(const LogEntry&) = default;
    LogEntry& operator=(const LogEntry&) = default;
    LogEntry(LogEntry&& other) noexcept { *this = std::move(other); }
    LogEntry& operator=(LogEntry&& other) noexcept
    {
        m_logLevel = other.m_logLevel;
        m_message = std::exchange(other.m_message, {});
        m_extraFiller = std::exchange(other.m_extraFiller, {});
        m_sourceLocation = other.m_sourceLocation;
        return *this;
    }

    LogEntry&& logLevel(logs::LogLevel value) &&
    {
        m_logLevel = value;
        return std::move(*this);
    }
    LogEntry&& message(std::string value) &&
    {
        m_message = std::move(value);
        return std::move(*this);
    }
    LogEntry&& sourceLocation(source_location value) &&
    {
        m_sourceLocation = value;
        return std::move(*this);
    }
    LogEntry&& extraFiller(ExtraFiller value) &&
    {
        m_extraFiller = std::move(value);
        return std::move(*this);
    }

    const logs::LogLevel& logLevel() const& { return m_logLevel; }
    const std::string& message() const& { return m_message; }
    const source_location& sourceLocation() const& { return m_sourceLocation; }
    const ExtraFiller& extraFiller() const& { return m_extraFiller; }

private:
    logs::LogLevel m_logLevel = logs::LogLevel(0);
    std::string m_message;
    ExtraFiller m_extraFiller;
    source_location m_sourceLocation;
};

namespace logs {
// Moves the entry into the process-wide signal addDefaultLog.
void emitDefaultLog(LogEntry entry);
} // namespace logs

} // namespace qv

#define QV_SOURCE_LOCATION                                                                         \
    ::qv::source_location().file_name(__FILE__).line(__LINE__).function_name(BOOST_CURRENT_FUNCTION)

// QV_LOG(level, "format {}", args...): format first, then emit one entry.
#define QV_LOG(level, ...)                                                                         \
    ::qv::logs::emitDefaultLog(::qv::LogEntry()                                                    \
                                   .logLevel(level)                                                \
                                   .message(::fmt::format(__VA_ARGS__))                            \
                                   .sourceLocation(QV_SOURCE_LOCATION))

#define QV_FATAL(...) QV_LOG(::qv::logs::FATAL, __VA_ARGS__)
#define QV_ERROR(...) QV_LOG(::qv::logs::ERROR, __VA_ARGS__)
#define QV_WARNING(...) QV_LOG(::qv::logs::WARNING, __VA_ARGS__)
#define QV_INFO(...) QV_LOG(::qv::logs::INFO, __VA_ARGS__)
#define QV_TRACE(...) QV_LOG(::qv::logs::TRACE, __VA_ARGS__)
