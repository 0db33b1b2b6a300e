// The daemon's file logger: owns the log file, its xz archives, the net log and the in-memory ring
// of entries more detailed than the configured level. addLog is called from any thread, formats on
// the caller's thread and never blocks on the disk: all file work runs in order on one writer
// thread of the logger's own, which keeps the files open and writes the queued lines in batches.
// Routine entries (INFO and more detailed, net-log records) wait at most the gathering time, so
// that a busy daemon's lines go out in a few writes instead of one wake-up and one write each; a
// WARNING or worse, and every control request, wakes the writer at once.
// The queue is bounded: when the writer falls that far behind, new entries are dropped and counted,
// and a WARNING in the log says how many went. The destructor waits until the queued work is done.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/CoreModule.h"
#include "core/Log.h"
#include "core/LogRotation.h"

namespace qv::logs {

// The size of the in-memory ring: 2 MiB.
inline constexpr std::size_t IN_MEMORY_SIZE = 2097152;
// How much formatted text may wait for the writer thread: 8 MiB.
inline constexpr std::size_t QUEUE_LIMIT = 8388608;
// The longest a routine entry waits for others to join its write.
inline constexpr std::chrono::milliseconds GATHER_TIME{50};

struct LoggerConfig {
    LoggerConfig() = default;
    explicit LoggerConfig(std::string logPath) : path(std::move(logPath)) {}

    std::string path;
    LogLevel level = TRACE;
    bool console = false;
    // MiB in a configuration handed to the logger; bytes in the one it gives back.
    std::int64_t maxSize = 1;
    std::int64_t timeShift = 0;
    bool rotate = false;
};

// Sizes and the net-log mode source, fixed for a logger's life; tests shrink the sizes.
struct LoggerTuning {
    std::int64_t rotateSize = ROTATE_SIZE;
    std::size_t inMemorySize = IN_MEMORY_SIZE;
    std::size_t queueLimit = QUEUE_LIMIT;
    std::chrono::milliseconds gatherTime = GATHER_TIME;
    // The `NetLog` setting, read once at the first net-log write; empty means the settings'.
    std::function<std::string()> netLogMode;
};

class Logger {
public:
    explicit Logger(LoggerConfig config, LoggerTuning tuning = {});
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;
    virtual ~Logger();

    void addLog(const LogEntry& entry);
    // Queues writing the in-memory ring to the log file.
    void flushInMemories();
    // Queues deleting the log's archives.
    void removeOldLogs();
    LoggerConfig getLoggerConfig() const;
    // Applied on the writer thread between two writes; maxSize in MiB as in the constructor.
    void setLoggerConfig(LoggerConfig config);

    struct Impl;

private:
    PImpl<Impl> m_impl;
};

// The process logger: empty until initDefaultLogger, empty again after shutdown.
extern std::shared_ptr<Logger> defaultLogger;
// While either is set, every entry reaches the log file whatever its level.
extern std::atomic<bool> isClientTemporaryNetlog;
extern std::atomic<bool> isServiceTemporaryNetlog;

// Throws std::runtime_error when a process logger exists already.
void initDefaultLogger(const LoggerConfig& config);
void destroyDefaultLogger();
void writeLogHeader();

} // namespace qv::logs
