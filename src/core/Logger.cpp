#include "core/Logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/circular_buffer.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/LogEnvironment.h"
#include "utils/Error.h"

namespace qv::logs {

namespace {

constexpr std::int64_t MIB = 1048576;
constexpr const char* FLUSH_HEADER = "\n\nFlushing in memory log messages:\n\n";

std::string_view levelName(int level)
{
    switch (level) {
    case FATAL:
        return "FATAL";
    case ERROR:
        return "ERROR";
    case WARNING:
        return "WARNING";
    case INFO:
        return "INFO";
    case TRACE:
        return "TRACE";
    default:
        return "";
    }
}

// Local wall-clock time with milliseconds, always 23 characters.
std::string timeText(std::int64_t shiftSeconds)
{
    const auto now = std::chrono::system_clock::now() + std::chrono::seconds(shiftSeconds);
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm parts{};
    localtime_r(&seconds, &parts);
    char buffer[32];
    const std::size_t size = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &parts);
    return fmt::format("{}.{:03}", std::string_view(buffer, size), (millis + 1000) % 1000);
}

// The source file's name without folder and extension.
std::string sourceBaseName(const char* file)
{
    if (!file)
        return {};
    std::string_view name(file);
    if (const auto slash = name.find_last_of("/\\"); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    if (const auto dot = name.rfind('.'); dot != std::string_view::npos)
        name = name.substr(0, dot);
    return std::string(name);
}

std::string errorText(int error)
{
    return std::error_code(error, std::system_category()).message();
}

bool writeAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        data.remove_prefix(std::size_t(n));
    }
    return true;
}

void printLine(std::FILE* stream, const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

std::int64_t fileSize(const std::string& path)
{
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : std::int64_t(size);
}

} // namespace

// The entries more detailed than the configured level, kept in memory until a crash writes them
// out. Oldest characters give way to new ones once the buffer is full.
class InMemoryLogger {
public:
    explicit InMemoryLogger(std::size_t capacity) : m_buffer(capacity) {}

    void append(std::string_view text)
    {
        if (m_buffer.size() + text.size() > m_buffer.capacity())
            m_wrapped = true;
        for (char c : text)
            m_buffer.push_back(c);
    }

    // Whole lines only: once older text has been overwritten, the first line is a fragment.
    std::string wholeLines() const
    {
        std::string text(m_buffer.begin(), m_buffer.end());
        if (!m_wrapped)
            return text;
        const auto newline = text.find('\n');
        return newline == std::string::npos ? std::string() : text.substr(newline + 1);
    }

private:
    boost::circular_buffer<char> m_buffer;
    bool m_wrapped = false;
};

struct Logger::Impl {
    Impl(LoggerConfig c, LoggerTuning t) : config(std::move(c)), tuning(std::move(t))
    {
        config.maxSize *= MIB;
        level = config.level;
        if (!tuning.netLogMode)
            tuning.netLogMode = env::netLogMode;
    }

    template <typename F> void post(F&& job)
    {
        boost::asio::post(io, [this, job = std::forward<F>(job)]() mutable {
            try {
                job();
            } catch (...) {
                std::fprintf(stderr, "Logger error: %s\n", currentExceptionWhat().c_str());
            }
        });
    }

    void queueLine(LogLevel entryLevel, std::string message, const source_location& location)
    {
        const std::string time = timeText(timeShift());
        const std::string_view name = levelName(entryLevel);
        const std::string longLine = fmt::format(
            "{} | {:7} | {}[{}:{}] | {}", time, name, env::shortFunctionName(location.function_name()),
            sourceBaseName(location.file_name()), location.line(), message);
        const int configured = level.load();
        if (isClientTemporaryNetlog || isServiceTemporaryNetlog || entryLevel <= configured) {
            std::string line =
                configured < TRACE ? fmt::format("{} | {:7} | {}", time, name, message) : longLine;
            post([this, line = std::move(line)] { writeLogLine(line); });
            return;
        }
        post([this, line = longLine] {
            if (!ring)
                ring = std::make_unique<InMemoryLogger>(tuning.inMemorySize);
            ring->append(line);
            ring->append("\n");
        });
    }

    // Lines of the logger itself, written from its writer thread: they join the queue directly,
    // because going through the process signal could end this logger's life on its own thread.
    // The loop runs until its queue is empty, so they are written even while the logger closes.
    void selfLog(LogLevel entryLevel, std::string message)
    {
        queueLine(entryLevel, std::move(message), QV_SOURCE_LOCATION);
    }

    std::int64_t timeShift() const
    {
        std::lock_guard lock(configMutex);
        return config.timeShift;
    }

    LoggerConfig currentConfig() const
    {
        std::lock_guard lock(configMutex);
        return config;
    }

    void writeLogLine(const std::string& line)
    {
        const LoggerConfig cfg = currentConfig();
        bool truncate = false;
        if (cfg.rotate)
            rotateLogFile(cfg.path, tuning.rotateSize);
        else
            truncate = fileSize(cfg.path) > cfg.maxSize;

        const int fd = openLog(cfg.path, truncate);
        const int error = fd < 0 ? errno : 0;
        const bool written = fd >= 0 && writeAll(fd, line + "\n");
        const int writeError = errno;
        if (fd >= 0)
            ::close(fd);
        if (written) {
            writeFailed = false;
        } else if (!writeFailed) {
            printLine(stderr,
                      "Can't open log file " + cfg.path + " : " + errorText(fd < 0 ? error : writeError));
            printLine(stdout, "Last mesage: " + line);
            writeFailed = true;
        }
        if (cfg.console)
            printLine(stdout, line);
    }

    static int openLog(const std::string& path, bool truncate)
    {
        constexpr int createFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
        std::error_code ec;
        if (truncate || !std::filesystem::is_regular_file(path, ec))
            return ::open(path.c_str(), createFlags, 0644);
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd >= 0)
            return fd;
        printLine(stderr, "Can't append log file " + path + " : " + errorText(errno) + ". Truncating...");
        return ::open(path.c_str(), createFlags, 0644);
    }

    void writeNetLog(const std::string& message, LogLevel entryLevel)
    {
        const std::string path = replaceExtension(currentConfig().path, "netlog");
        if (!netLogFull)
            netLogFull = boost::iequals(tuning.netLogMode(), "Full");
        std::error_code ec;
        bool rotated = false;
        if (!*netLogFull && !isServiceTemporaryNetlog && std::filesystem::exists(archivePath(path, 1), ec)) {
            if (fileSize(path) > tuning.rotateSize)
                rotated = std::filesystem::remove(path, ec);
        } else {
            rotated = rotateLogFile(path, tuning.rotateSize);
        }
        if (rotated)
            selfLog(TRACE, "Netlog rotated");

        std::string block;
        const bool exists = std::filesystem::exists(path, ec);
        if (!exists && !pidWritten) {
            block = fmt::format("PID: {}\n", ::getpid());
            pidWritten = true;
        }
        const std::time_t now = std::time(nullptr);
        std::tm parts{};
        localtime_r(&now, &parts);
        block += fmt::format("---------- [{} at {:%Y-%m-%d %H:%M:%S}] ----------\n",
                             entryLevel == NETLOG_CLIENT ? "Client" : "Server", parts);
        block += message;
        if (message.empty() || message.back() != '\n')
            block += '\n';

        // Whole HTTP bodies land here, so only the owner may read it.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) {
            selfLog(TRACE, fmt::format("Netlog error: {}", errorText(errno)));
            return;
        }
        if (!writeAll(fd, block))
            selfLog(TRACE, fmt::format("Netlog error: {}", errorText(errno)));
        ::close(fd);
    }

    void flushRing()
    {
        if (!ring)
            return;
        const std::string path = currentConfig().path;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) {
            printLine(stderr, "Can't open log file " + path + " : " + errorText(errno));
            return;
        }
        writeAll(fd, std::string(FLUSH_HEADER) + ring->wholeLines());
        ::close(fd);
    }

    void removeArchives()
    {
        const std::string path = currentConfig().path;
        std::error_code ec;
        for (int n = 1; std::filesystem::remove(replaceExtension(path, fmt::format("{:03}.log.xz", n)), ec);
             ++n)
            ;
        selfLog(INFO, "Old logs have been removed");
    }

    // Net logs of the previous run go, unless the service asked for a net log that spans runs.
    void removePreviousNetLogs() const
    {
        std::error_code ec;
        std::filesystem::remove(replaceExtension(config.path, "netlog"), ec);
        std::filesystem::remove(replaceExtension(config.path, "netlog.xz"), ec);
        for (int n = 1;
             std::filesystem::remove(replaceExtension(config.path, fmt::format("{}.netlog.xz", n)), ec); ++n)
            ;
        for (int n = 1;
             std::filesystem::remove(replaceExtension(config.path, fmt::format("{:03}.netlog.xz", n)), ec);
             ++n)
            ;
    }

    mutable std::mutex configMutex;
    LoggerConfig config;
    std::atomic<int> level;
    LoggerTuning tuning;
    bool writeFailed = false;
    std::atomic<bool> closed{false};
    std::optional<bool> netLogFull;
    bool pidWritten = false;
    std::unique_ptr<InMemoryLogger> ring;
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread;
};

Logger::Logger(LoggerConfig config, LoggerTuning tuning) : m_impl(std::move(config), std::move(tuning))
{
    if (!isServiceTemporaryNetlog)
        m_impl->removePreviousNetLogs();
    m_impl->thread = std::thread([impl = &*m_impl] { impl->io.run(); });
}

Logger::~Logger()
{
    m_impl->closed = true;
    m_impl->guard.reset();
    m_impl->thread.join();
}

void Logger::addLog(const LogEntry& entry)
{
    if (m_impl->closed)
        return;
    const LogLevel entryLevel = entry.logLevel();
    if (entryLevel == NETLOG_CLIENT || entryLevel == NETLOG_SERVER) {
        std::string message = env::redactNetLog(entry.message());
        m_impl->post([impl = &*m_impl, message = std::move(message), entryLevel] {
            impl->writeNetLog(message, entryLevel);
        });
        return;
    }
    m_impl->queueLine(entryLevel, env::redact(entry.message()), entry.sourceLocation());
}

void Logger::flushInMemories()
{
    m_impl->post([impl = &*m_impl] { impl->flushRing(); });
}

void Logger::removeOldLogs()
{
    m_impl->post([impl = &*m_impl] { impl->removeArchives(); });
}

LoggerConfig Logger::getLoggerConfig() const
{
    return m_impl->currentConfig();
}

void Logger::setLoggerConfig(LoggerConfig config)
{
    config.maxSize *= MIB;
    m_impl->post([impl = &*m_impl, config = std::move(config)] {
        std::lock_guard lock(impl->configMutex);
        impl->config = config;
        impl->level = config.level;
    });
}

} // namespace qv::logs
