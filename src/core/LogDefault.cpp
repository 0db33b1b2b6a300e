/*
 * Manages the process-wide logger. initDefaultLogger creates it, connects it to the log and
 * shutdown signals and then writes the opening lines; releaseDefaultLogger undoes this at shutdown
 * or on request. One mutex guards the pointer and both connections during these changes, and a new
 * logger can be set up only after the old one was released.
 */
#include <mutex>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>
#include <boost/signals2/connection.hpp>

#include "core/LogEnvironment.h"
#include "core/Logger.h"
#include "core/Processes.h"
#include "core/Signals.h"
#include "utils/Error.h"

#ifndef QV_GIT_COMMIT
#define QV_GIT_COMMIT "unknown"
#endif
#ifndef QV_BUILD_TAG
#define QV_BUILD_TAG "linux-x86_64"
#endif

namespace qv::logs {

std::shared_ptr<Logger> defaultLogger;
std::atomic<bool> isClientTemporaryNetlog{false};
std::atomic<bool> isServiceTemporaryNetlog{false};

namespace {

std::mutex defaultLoggerMutex;
boost::signals2::connection entryConnection;
boost::signals2::connection shutdownConnection;

// Takes the process logger out under the lock; the caller lets it go outside, where its
// destructor may wait for the writer thread.
std::shared_ptr<Logger> releaseDefaultLogger()
{
    std::lock_guard lock(defaultLoggerMutex);
    entryConnection.disconnect();
    shutdownConnection.disconnect();
    // Leaves null behind, so a second release finds no logger and initDefaultLogger may run again.
    return std::exchange(defaultLogger, nullptr);
}

void onApplicationShutdown(bool crashed)
{
    const std::shared_ptr<Logger> logger = releaseDefaultLogger();
    // Entries held in memory are written out only after a crash; an orderly end drops the logger
    // without this flush.
    if (logger && crashed)
        logger->flushInMemories();
}

} // namespace

void initDefaultLogger(const LoggerConfig& config)
{
    {
        std::lock_guard lock(defaultLoggerMutex);
        if (defaultLogger)
            QV_THROW(std::runtime_error("Trying initialize default Logger second time"));
        defaultLogger = std::make_shared<Logger>(config);
        // A shared pointer in the slot would keep the logger alive for as long as the connection;
        // the weak one lets the release destroy it.
        const std::weak_ptr<Logger> weak = defaultLogger;
        entryConnection = addDefaultLog.connect(LogSignal::slot_type([weak](LogEntry entry) {
                                                    if (const auto logger = weak.lock())
                                                        logger->addLog(entry);
                                                }).track_foreign(weak));
        shutdownConnection = applicationShutdown.connect(SHUTDOWN_GROUP_LOGGER, onApplicationShutdown);
    }
    // Comes after connecting, because these lines reach the new logger through addDefaultLog, and
    // after the lock is let go.
    writeLogHeader();
}

void destroyDefaultLogger()
{
    releaseDefaultLogger();
}

void writeLogHeader()
{
    std::string revision = QV_GIT_COMMIT;
    // Commit "abc" with package "42" gives "abc/42"; without a package the commit stands alone.
    if (const std::string package = env::gitPackage(); !package.empty())
        revision += "/" + package;
    QV_INFO("Starting {} {} GIT:{}...", env::applicationName(), env::versionExt(), revision);

    const auto exe = platform::getCurrentProcessExecutableName();
    boost::system::error_code ec;
    // The error code form does not throw for an unreadable file; the line then shows 0 bytes.
    const auto size = boost::filesystem::file_size(exe, ec);
    QV_INFO("Executable binary {} {}B. PID:{}. Build tag {}{}", exe.string(), ec ? 0 : size,
            platform::getpid(), QV_BUILD_TAG, "");
    std::string sha1;
    try {
        sha1 = platform::getCurrentProcessSha1();
    } catch (...) {
        return; // the line is left out when the executable cannot be read
    }
    if (!sha1.empty())
        QV_INFO("Executable file SHA1 {}", sha1);
}

} // namespace qv::logs
