#include "core/Logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/LogEnvironment.h"
#include "core/LogFile.h"
#include "utils/Error.h"

namespace qv::logs {

namespace {

constexpr std::int64_t MIB = 1048576;
constexpr const char* FLUSH_HEADER = "\n\nFlushing in memory log messages:\n\n";
// Lines collected for one write(2); a batch larger than this is written in several.
constexpr std::size_t WRITE_CHUNK = 262144;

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

// Local wall-clock time with milliseconds, always 23 characters. The text of the whole second is
// kept per thread, so that most lines cost no calendar conversion.
std::string timeText(std::chrono::system_clock::time_point now)
{
    using namespace std::chrono;
    const std::int64_t millis = duration_cast<milliseconds>(now.time_since_epoch()).count();
    const std::int64_t second = millis >= 0 ? millis / 1000 : (millis - 999) / 1000;
    thread_local std::int64_t cachedSecond = -1;
    thread_local char cached[32] = {};
    thread_local std::size_t cachedSize = 0;
    if (second != cachedSecond || cachedSize == 0) {
        const std::time_t seconds = std::time_t(second);
        std::tm parts{};
        localtime_r(&seconds, &parts);
        cachedSize = std::strftime(cached, sizeof cached, "%Y-%m-%d %H:%M:%S", &parts);
        cachedSecond = second;
    }
    return fmt::format("{}.{:03}", std::string_view(cached, cachedSize), millis - second * 1000);
}

// The source file's name without folder and extension.
std::string_view sourceBaseName(const char* file)
{
    if (!file)
        return {};
    std::string_view name(file);
    if (const auto slash = name.find_last_of("/\\"); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    if (const auto dot = name.rfind('.'); dot != std::string_view::npos)
        name = name.substr(0, dot);
    return name;
}

std::string errorText(int error)
{
    return std::error_code(error, std::system_category()).message();
}

void printLine(std::FILE* stream, std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

// One entry is one line, whatever its text holds: a control character (a line break in a path a
// local user chose, a terminal's escape) is written as an escape, so that no text can add lines of
// its own or hide any from a reader.
std::string escapeControls(std::string_view text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            escaped += c;
            continue;
        }
        switch (c) {
        case '\n': escaped += "\\n"; break;
        case '\r': escaped += "\\r"; break;
        case '\t': escaped += "\\t"; break;
        default: escaped += fmt::format("\\x{:02x}", byte); break;
        }
    }
    return escaped;
}

// The last line of text that ends in '\n'.
std::string_view lastLine(std::string_view text)
{
    if (text.ends_with('\n'))
        text.remove_suffix(1);
    const auto newline = text.rfind('\n');
    return newline == std::string_view::npos ? text : text.substr(newline + 1);
}

} // namespace

// The entries more detailed than the configured level, kept in memory until a crash writes them
// out. Oldest characters give way to new ones once the buffer is full.
class InMemoryLogger {
public:
    explicit InMemoryLogger(std::size_t capacity) : m_buffer(std::max<std::size_t>(capacity, 1)) {}

    void append(std::string_view text)
    {
        const std::size_t capacity = m_buffer.size();
        if (text.size() >= capacity) {
            text = text.substr(text.size() - capacity);
            m_wrapped = true;
        }
        const std::size_t first = std::min(text.size(), capacity - m_end);
        std::memcpy(m_buffer.data() + m_end, text.data(), first);
        std::memcpy(m_buffer.data(), text.data() + first, text.size() - first);
        m_end = (m_end + text.size()) % capacity;
        m_used += text.size();
        if (m_used > capacity) {
            m_used = capacity;
            m_wrapped = true;
        }
    }

    // Whole lines only: once older text has been overwritten, the first line is a fragment.
    std::string wholeLines() const
    {
        const std::size_t capacity = m_buffer.size();
        const std::size_t start = (m_end + capacity - m_used) % capacity;
        std::string text;
        text.reserve(m_used);
        const std::size_t first = std::min(m_used, capacity - start);
        text.append(m_buffer.data() + start, first);
        text.append(m_buffer.data(), m_used - first);
        if (!m_wrapped)
            return text;
        const auto newline = text.find('\n');
        return newline == std::string::npos ? std::string() : text.substr(newline + 1);
    }

private:
    std::vector<char> m_buffer;
    std::size_t m_end = 0;
    std::size_t m_used = 0;
    bool m_wrapped = false;
};

struct Logger::Impl {
    // One piece of work for the writer thread. A log line is formatted and masked there, off the
    // caller's thread; its time is taken when it is logged.
    struct Job {
        enum Kind { LINE, RING, NET, CONTROL };
        Kind kind = LINE;
        LogLevel level = LogLevel(0);
        bool longForm = false;
        std::chrono::system_clock::time_point time;
        source_location location;
        std::string text;
        std::function<void()> control;

        std::size_t cost() const { return text.size() + sizeof(Job); }
        // A WARNING or worse, or a request such as a flush, is written without gathering.
        bool isUrgent() const { return kind == CONTROL || (kind == LINE && level >= FATAL && level <= WARNING); }
    };

    Impl(LoggerConfig c, LoggerTuning t)
        : config(std::move(c)), tuning(std::move(t)), logFile(config.path, 0600),
          netFile(netLogPath(config.path), 0600)
    {
        config.maxSize *= MIB;
        level = config.level;
        timeShift = config.timeShift;
        if (!tuning.netLogMode)
            tuning.netLogMode = env::netLogMode;
    }

    // ---- Caller side (any thread)

    // False when the queue was full and the job was dropped. The writer's own lines and the
    // control jobs pass always: dropping them would lose a flush, and the writer cannot wait for
    // itself.
    bool push(Job job, bool always = false)
    {
        const std::size_t cost = job.cost();
        bool notify = false;
        {
            std::lock_guard lock(queueMutex);
            if (!always && (overflowing || (!queue.empty() && queuedBytes + cost > tuning.queueLimit))) {
                overflowing = true;
                ++dropped;
                return false;
            }
            urgentQueued = urgentQueued || job.isUrgent();
            queue.push_back(std::move(job));
            queuedBytes += cost;
            // A gathering writer is woken only by what cannot wait; a busy one comes back by itself.
            notify = writerIdle || (writerGathering && readyToWrite());
            if (notify)
                writerIdle = writerGathering = false;
        }
        if (notify)
            wake.notify_one();
        return true;
    }

    // Under queueMutex: the queued jobs are written now, without gathering more. A full write's
    // worth is not held back either, so a flood of lines keeps the writer busy beside the callers.
    bool readyToWrite() const
    {
        return stopping || urgentQueued || queuedBytes >= std::min(WRITE_CHUNK, tuning.queueLimit / 2);
    }

    void post(std::function<void()> control)
    {
        Job job;
        job.kind = Job::CONTROL;
        job.control = std::move(control);
        push(std::move(job), true);
    }

    std::chrono::system_clock::time_point shiftedNow() const
    {
        return std::chrono::system_clock::now() + std::chrono::seconds(timeShift.load(std::memory_order_relaxed));
    }

    static std::string formatLine(LogLevel entryLevel, std::chrono::system_clock::time_point when,
                                  std::string_view message, const source_location& location, bool longForm)
    {
        const std::string time = timeText(when);
        const std::string_view name = levelName(entryLevel);
        if (!longForm)
            return fmt::format("{} | {:7} | {}", time, name, message);
        return fmt::format("{} | {:7} | {}[{}:{}] | {}", time, name,
                           env::shortFunctionName(location.function_name()),
                           sourceBaseName(location.file_name()), location.line(), message);
    }

    // Only the form that is kept is built: the short one for the file below TRACE, the long one
    // for the file at TRACE and for the ring.
    void queueLine(LogLevel entryLevel, std::string message, const source_location& location,
                   bool always = false)
    {
        const int configured = level.load(std::memory_order_relaxed);
        const bool written = isClientTemporaryNetlog || isServiceTemporaryNetlog || entryLevel <= configured;
        Job job;
        job.kind = written ? Job::LINE : Job::RING;
        job.level = entryLevel;
        job.longForm = !written || configured >= TRACE;
        job.time = shiftedNow();
        job.location = location;
        job.text = std::move(message);
        push(std::move(job), always);
    }

    static std::string formatJob(const Job& job)
    {
        return formatLine(job.level, job.time, escapeControls(env::redact(job.text)), job.location, job.longForm);
    }

    // Lines of the logger itself, made on its writer thread: they join the queue directly,
    // because going through the process signal could end this logger's life on its own thread.
    // The writer runs until its queue is empty, so they are written even while the logger closes.
    void selfLog(LogLevel entryLevel, const std::string& message)
    {
        queueLine(entryLevel, message, QV_SOURCE_LOCATION, true);
    }

    // ---- Writer thread

    void run()
    {
        std::vector<Job> batch;
        for (;;) {
            std::uint64_t droppedNow = 0;
            {
                std::unique_lock lock(queueMutex);
                writerIdle = true;
                wake.wait(lock, [this] { return !queue.empty() || stopping; });
                writerIdle = false;
                if (queue.empty())
                    return;
                if (!readyToWrite()) {
                    writerGathering = true;
                    wake.wait_until(lock, std::chrono::steady_clock::now() + tuning.gatherTime,
                                    [this] { return readyToWrite(); });
                    writerGathering = false;
                }
                batch.swap(queue);
                queuedBytes = 0;
                urgentQueued = false;
                overflowing = false;
                droppedNow = std::exchange(dropped, 0);
            }
            writeBatch(batch, droppedNow);
            batch.clear();
        }
    }

    // Everything dropped was queued after the last job of this batch, so its count follows it.
    void writeBatch(std::vector<Job>& batch, std::uint64_t droppedNow)
    {
        logFile.sync();
        netFile.sync();
        for (Job& job : batch) {
            try {
                runJob(job);
            } catch (...) {
                std::fprintf(stderr, "Logger error: %s\n", currentExceptionWhat().c_str());
            }
        }
        if (droppedNow > 0)
            addLine(formatLine(WARNING, shiftedNow(),
                               fmt::format("{} log entries dropped: the log writer fell behind", droppedNow),
                               QV_SOURCE_LOCATION, config.level >= TRACE));
        writePending();
    }

    void runJob(Job& job)
    {
        switch (job.kind) {
        case Job::LINE:
            addLine(formatJob(job));
            return;
        case Job::RING:
            if (!ring)
                ring = std::make_unique<InMemoryLogger>(tuning.inMemorySize);
            ring->append(formatJob(job));
            ring->append("\n");
            return;
        case Job::NET:
            writeNetLog(job.text, job.level);
            return;
        case Job::CONTROL:
            writePending();
            job.control();
            return;
        }
    }

    // Adds one line to the pending write. Rotation and truncation are decided per line, on the
    // size the file will have when the lines before this one are written.
    void addLine(const std::string& line)
    {
        if (!logFile.isOpen() && !logFile.open(false)) {
            reportWriteFailure(errno, line);
            if (config.console)
                printLine(stdout, line);
            return;
        }
        const std::int64_t size = logFile.size() + std::int64_t(pending.size());
        if (config.rotate && size > tuning.rotateSize) {
            writePending();
            if (rotateLogFile(config.path, tuning.rotateSize))
                logFile.emptied();
        } else if (!config.rotate && size > config.maxSize) {
            writePending();
            if (!logFile.truncate()) {
                reportWriteFailure(errno, line);
                return;
            }
        }
        pending += line;
        pending += '\n';
        if (pending.size() >= WRITE_CHUNK)
            writePending();
    }

    void writePending()
    {
        if (pending.empty())
            return;
        if ((logFile.isOpen() || logFile.open(false)) && logFile.append(pending))
            writeFailed = false;
        else
            reportWriteFailure(errno, std::string(lastLine(pending)));
        if (config.console) {
            std::fwrite(pending.data(), 1, pending.size(), stdout);
            std::fflush(stdout);
        }
        pending.clear();
    }

    // Reported once per run of failures; the next successful write ends the run.
    void reportWriteFailure(int error, const std::string& line)
    {
        if (writeFailed)
            return;
        printLine(stderr, "Can't open log file " + config.path + " : " + errorText(error));
        printLine(stdout, "Last message: " + line);
        writeFailed = true;
    }

    void writeNetLog(const std::string& message, LogLevel entryLevel)
    {
        netFile.setPath(netLogPath(config.path));
        if (!netLogFull)
            netLogFull = boost::iequals(tuning.netLogMode(), "Full");
        bool rotated = false;
        if (netFile.size() > tuning.rotateSize) {
            std::error_code ec;
            if (!*netLogFull && !isServiceTemporaryNetlog &&
                std::filesystem::exists(archivePath(netFile.path(), 1), ec)) {
                netFile.close();
                rotated = std::filesystem::remove(netFile.path(), ec);
            } else if (rotateLogFile(netFile.path(), tuning.rotateSize)) {
                netFile.emptied();
                rotated = true;
            }
        }
        if (rotated)
            selfLog(TRACE, "Netlog rotated");

        bool created = false;
        if (!netFile.isOpen() && !netFile.open(false, &created)) {
            selfLog(TRACE, fmt::format("Netlog error: {}", errorText(errno)));
            return;
        }
        std::string block;
        if (created && !pidWritten) {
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
        if (!netFile.append(block))
            selfLog(TRACE, fmt::format("Netlog error: {}", errorText(errno)));
    }

    void flushRing()
    {
        if (!ring)
            return;
        if ((!logFile.isOpen() && !logFile.open(false)) ||
            !logFile.append(std::string(FLUSH_HEADER) + ring->wholeLines()))
            printLine(stderr, "Can't open log file " + config.path + " : " + errorText(errno));
    }

    void removeArchives()
    {
        std::error_code ec;
        for (int n = 1;
             std::filesystem::remove(replaceExtension(config.path, fmt::format("{:03}.log.xz", n)), ec); ++n)
            ;
        selfLog(INFO, "Old logs have been removed");
    }

    void applyConfig(const LoggerConfig& next)
    {
        {
            std::lock_guard lock(configMutex);
            config = next;
        }
        level = next.level;
        timeShift = next.timeShift;
        logFile.setPath(next.path);
    }

    // Net logs of the previous run go, unless the service asked for a net log that spans runs.
    void removePreviousNetLogs() const
    {
        std::error_code ec;
        const auto net = netLogPath(config.path);
        std::filesystem::remove(net, ec);
        std::filesystem::remove(net + ".xz", ec);
        for (int n = 1; std::filesystem::remove(replaceExtension(net, fmt::format("{}.netlog.xz", n)), ec); ++n)
            ;
        for (int n = 1; std::filesystem::remove(replaceExtension(net, fmt::format("{:03}.netlog.xz", n)), ec); ++n)
            ;
    }

    // Written by the writer thread only; configMutex guards it against getLoggerConfig.
    mutable std::mutex configMutex;
    LoggerConfig config;
    // What the callers read of the configuration.
    std::atomic<int> level;
    std::atomic<std::int64_t> timeShift;
    LoggerTuning tuning;
    std::atomic<bool> closed{false};

    std::mutex queueMutex;
    std::condition_variable wake;
    std::vector<Job> queue;
    std::size_t queuedBytes = 0;
    // Set by the first drop; everything is dropped until the writer takes the queue, so that the
    // count of dropped entries marks one gap in the log.
    bool overflowing = false;
    std::uint64_t dropped = 0;
    bool stopping = false;
    // What the writer is doing, so that a push wakes it only when it has to.
    bool writerIdle = false;
    bool writerGathering = false;
    bool urgentQueued = false;

    // Writer thread only.
    LogFile logFile;
    LogFile netFile;
    std::string pending;
    bool writeFailed = false;
    std::optional<bool> netLogFull;
    bool pidWritten = false;
    std::unique_ptr<InMemoryLogger> ring;
    std::thread thread;
};

Logger::Logger(LoggerConfig config, LoggerTuning tuning) : m_impl(std::move(config), std::move(tuning))
{
    if (!isServiceTemporaryNetlog)
        m_impl->removePreviousNetLogs();
    m_impl->thread = std::thread([impl = &*m_impl] { impl->run(); });
}

Logger::~Logger()
{
    m_impl->closed = true;
    {
        std::lock_guard lock(m_impl->queueMutex);
        m_impl->stopping = true;
    }
    m_impl->wake.notify_one();
    m_impl->thread.join();
}

void Logger::addLog(const LogEntry& entry)
{
    if (m_impl->closed)
        return;
    const LogLevel entryLevel = entry.logLevel();
    if (entryLevel == NETLOG_CLIENT || entryLevel == NETLOG_SERVER) {
        Impl::Job job;
        job.kind = Impl::Job::NET;
        job.level = entryLevel;
        job.text = env::redactNetLog(entry.message());
        m_impl->push(std::move(job));
        return;
    }
    m_impl->queueLine(entryLevel, entry.message(), entry.sourceLocation());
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
    std::lock_guard lock(m_impl->configMutex);
    return m_impl->config;
}

void Logger::setLoggerConfig(LoggerConfig config)
{
    config.maxSize *= MIB;
    m_impl->post([impl = &*m_impl, config = std::move(config)] { impl->applyConfig(config); });
}

} // namespace qv::logs
