/*
 * Checks a Logger built directly on a scratch file: the form of its lines, the in-memory ring, the
 * size limit, failed writes and the work of its writer thread. addLog hands entries over and
 * returns while that thread writes them, so a test has two ways to see the result. Most close the
 * Logger at the end of an inner block, which writes everything still waiting; those that need the
 * file while the Logger lives poll it with waitForText. LoggerTuning sets the ring size, gathering
 * time and queue limit, so that rare cases come up quickly and surely.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/test/unit_test.hpp>

#include "core/Log.h"
#include "core/Logger.h"
#include "core/SettingsManager.h"
#include "crypto/CryptoTestTools.h"

using qv::logs::Logger;
using qv::logs::LoggerConfig;
using qv::logs::LoggerTuning;
using qv::test::readFile;
using qv::test::ScratchDir;

namespace {

// The fixed source location shows up in the long form as "doWork[Some.Thing:42]": the directories
// and the last extension go, while the inner dot stays.
qv::LogEntry entry(qv::logs::LogLevel level, std::string message)
{
    return qv::LogEntry()
        .logLevel(level)
        .message(std::move(message))
        .sourceLocation(
            qv::source_location().file_name("/src/core/Some.Thing.cpp").line(42).function_name("doWork"));
}

// Leaves maxSize at its default, which the size tests below take to be 1 MiB.
LoggerConfig config(const ScratchDir& dir, qv::logs::LogLevel level)
{
    LoggerConfig c((dir / "app.log").string());
    c.level = level;
    return c;
}

// The newline that ends the text adds no empty last element, so the size of the result is the
// number of lines written.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

// "YYYY-MM-DD HH:MM:SS.mmm"
bool isTimeText(const std::string& text)
{
    const std::string shape = "dddd-dd-dd dd:dd:dd.ddd";
    if (text.size() != shape.size())
        return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        // A 'd' in the shape asks for a digit and everything else for itself. The cast matters
        // because isdigit is undefined for negative char values.
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i])
            return false;
    }
    return true;
}

// Waits (up to a minute) until the file holds `text`: the writer thread works on its own time.
bool waitForText(const std::filesystem::path& path, const std::string& text)
{
    for (int i = 0; i < 6000; ++i) {
        if (readFile(path).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace

BOOST_AUTO_TEST_SUITE(logger)

BOOST_AUTO_TEST_CASE(short_form_below_trace_long_form_at_trace)
{
    ScratchDir dir;
    {
        Logger logger(config(dir, qv::logs::INFO));
        logger.addLog(entry(qv::logs::INFO, "hello"));
        // Level 0 has no name, yet it passes the INFO filter and leaves the seven-character level
        // column blank.
        logger.addLog(entry(qv::logs::LogLevel(0), "no level"));
    }
    auto written = lines(readFile(dir / "app.log"));
    BOOST_REQUIRE_EQUAL(written.size(), 2u);
    BOOST_TEST(isTimeText(written[0].substr(0, 23)));
    BOOST_TEST(written[0].substr(23) == " | INFO    | hello");
    BOOST_TEST(written[1].substr(23) == " |         | no level");

    // Without this the second Logger would append to the two lines already there.
    std::filesystem::remove(dir / "app.log");
    {
        // The configured level picks the form, not the entry's own: at TRACE even a WARNING
        // carries its function and place.
        Logger logger(config(dir, qv::logs::TRACE));
        logger.addLog(entry(qv::logs::WARNING, "hello"));
    }
    written = lines(readFile(dir / "app.log"));
    BOOST_REQUIRE_EQUAL(written.size(), 1u);
    BOOST_TEST(isTimeText(written[0].substr(0, 23)));
    BOOST_TEST(written[0].substr(23) == " | WARNING | doWork[Some.Thing:42] | hello");
}


// A path a local user chose (given to a route of the root daemon) may hold line breaks and a
// terminal's escapes: each entry stays one line of the file and of the ring, its control
// characters written as escapes, the rest of its text as it was.
BOOST_AUTO_TEST_CASE(control_characters_of_an_entry_are_escaped_so_it_stays_one_line)
{
    ScratchDir dir;
    // After the line break comes text shaped like a genuine entry, then a return, a tab, an escape
    // sequence and DEL. The hex escapes end where they should because '[' and '.' are not hex
    // digits.
    const std::string path = "/home/u/a\n2026-12-18 05:00:00.000 | ERROR   | forged\r\t\x1b[2Kb\x7f.txt";
    {
        Logger logger(config(dir, qv::logs::INFO));
        logger.addLog(entry(qv::logs::INFO, "Started backup \"" + path + "\" by user's request"));
        logger.addLog(entry(qv::logs::TRACE, "in the ring: " + path));
        // Puts the TRACE entry into the file too, so that one read covers the escaping of both
        // paths.
        logger.flushInMemories();
    }
    const auto text = readFile(dir / "app.log");
    const std::string escaped =
        "/home/u/a\\n2026-12-18 05:00:00.000 | ERROR   | forged\\r\\t\\x1b[2Kb\\x7f.txt";
    const auto written = lines(text);
    BOOST_TEST(written[0].substr(23) == " | INFO    | Started backup \"" + escaped + "\" by user's request");
    BOOST_TEST(text.find("] | in the ring: " + escaped + "\n") != std::string::npos, text);
    for (const auto& line : written) {
        // An unescaped line break would make the forged time the start of a line of its own.
        BOOST_TEST(line.rfind("2026-12-18 05:00:00.000", 0) == std::string::npos, line);
        BOOST_TEST(line.find_first_of("\r\x1b\x7f") == std::string::npos, line);
    }
}

BOOST_AUTO_TEST_CASE(detailed_entries_wait_in_the_ring_until_flushed)
{
    ScratchDir dir;
    {
        Logger logger(config(dir, qv::logs::INFO));
        // This Logger closes without a flush, so its TRACE entry is dropped together with the
        // ring.
        logger.addLog(entry(qv::logs::INFO, "kept"));
        logger.addLog(entry(qv::logs::TRACE, "detail"));
    }
    BOOST_TEST(readFile(dir / "app.log").find("detail") == std::string::npos);
    {
        Logger logger(config(dir, qv::logs::INFO));
        logger.addLog(entry(qv::logs::TRACE, "detail"));
        logger.flushInMemories();
    }
    const std::string text = readFile(dir / "app.log");
    const std::string header = "\n\nFlushing in memory log messages:\n\n";
    const auto at = text.find(header);
    BOOST_REQUIRE(at != std::string::npos);
    const std::string flushed = text.substr(at + header.size());
    // A ring line has the long form although the Logger runs at INFO, where lines written directly
    // are short. As the comparison runs to the end of the text, nothing may follow it.
    BOOST_TEST(flushed.substr(23) == " | TRACE   | doWork[Some.Thing:42] | detail\n");
}

BOOST_AUTO_TEST_CASE(a_full_ring_keeps_whole_recent_lines)
{
    ScratchDir dir;
    LoggerTuning tuning;
    tuning.inMemorySize = 200;
    {
        // At ERROR the INFO lines go to the ring alone, so what follows the header comes only from
        // there.
        Logger logger(config(dir, qv::logs::ERROR), tuning);
        for (int i = 0; i < 20; ++i)
            logger.addLog(entry(qv::logs::INFO, "line " + std::to_string(i)));
        logger.flushInMemories();
    }
    const std::string text = readFile(dir / "app.log");
    const auto header = text.find("Flushing in memory log messages:\n\n");
    BOOST_REQUIRE(header != std::string::npos);
    // The header is 32 characters and two newlines, hence 34.
    const auto flushed = lines(text.substr(header + 34));
    BOOST_REQUIRE(!flushed.empty());
    BOOST_TEST(flushed.back().substr(23) == " | INFO    | doWork[Some.Thing:42] | line 19");
    BOOST_TEST(flushed.size() < 20u);
    // If the oldest line had been cut to make room, the rest of it would not begin with a time.
    for (const auto& line : flushed)
        BOOST_TEST(isTimeText(line.substr(0, 23)));
}

BOOST_AUTO_TEST_CASE(temporary_net_log_lets_every_entry_through)
{
    ScratchDir dir;
    // A process-wide switch, not part of the Logger. It goes back to false only after the Logger
    // has closed, so the entry is surely written under it and later tests do not inherit it.
    qv::logs::isClientTemporaryNetlog = true;
    {
        Logger logger(config(dir, qv::logs::INFO));
        logger.addLog(entry(qv::logs::TRACE, "retrying"));
    }
    qv::logs::isClientTemporaryNetlog = false;
    const auto written = lines(readFile(dir / "app.log"));
    BOOST_REQUIRE_EQUAL(written.size(), 1u);
    BOOST_TEST(written[0].substr(23) == " | TRACE   | retrying");
}

BOOST_AUTO_TEST_CASE(without_rotation_a_log_over_max_size_starts_again)
{
    ScratchDir dir;
    // One byte over 1 MiB, which is 1048576.
    qv::test::writeFile(dir / "app.log", std::string(1048577, 'x'));
    {
        Logger logger(config(dir, qv::logs::INFO));
        logger.addLog(entry(qv::logs::INFO, "fresh"));
        // Shows that the restart happens once: the second line joins the first instead of emptying
        // the file again.
        logger.addLog(entry(qv::logs::INFO, "second"));
    }
    auto written = lines(readFile(dir / "app.log"));
    BOOST_REQUIRE_EQUAL(written.size(), 2u);
    BOOST_TEST(written[0].substr(23) == " | INFO    | fresh");

    // A new configuration moves the limit to 2 MiB exactly as a constructed one would.
    qv::test::writeFile(dir / "app.log", std::string(1048577, 'x'));
    {
        Logger logger(config(dir, qv::logs::INFO));
        LoggerConfig wider = config(dir, qv::logs::INFO);
        // Given in MiB, so the limit becomes 2097152 bytes and the 1048577 already in the file are
        // within it.
        wider.maxSize = 2;
        logger.setLoggerConfig(wider);
        logger.addLog(entry(qv::logs::INFO, "kept"));
    }
    BOOST_TEST(readFile(dir / "app.log").size() > 1048577u);
    // One byte over the new limit, so the file must start again under the changed configuration as
    // well.
    qv::test::writeFile(dir / "app.log", std::string(2097153, 'x'));
    {
        Logger logger(config(dir, qv::logs::INFO));
        LoggerConfig wider = config(dir, qv::logs::INFO);
        wider.maxSize = 2;
        logger.setLoggerConfig(wider);
        logger.addLog(entry(qv::logs::INFO, "restart"));
        BOOST_TEST(logger.getLoggerConfig().path == wider.path);
    }
    written = lines(readFile(dir / "app.log"));
    BOOST_REQUIRE_EQUAL(written.size(), 1u);
    BOOST_TEST(written[0].substr(23) == " | INFO    | restart");
}

BOOST_AUTO_TEST_CASE(configuration_keeps_max_size_in_bytes)
{
    ScratchDir dir;
    LoggerConfig c = config(dir, qv::logs::INFO);
    c.maxSize = 3;
    Logger logger(c);
    // The unit differs by direction: 3 goes in as MiB and comes back as 3145728 bytes.
    BOOST_TEST(logger.getLoggerConfig().maxSize == 3 * 1048576);
    BOOST_TEST(logger.getLoggerConfig().level == qv::logs::INFO);
}

BOOST_AUTO_TEST_CASE(remove_old_logs_stops_at_the_first_gap)
{
    ScratchDir dir;
    // Number 004 is missing. Removal counts up from 001 and ends at the first number not found, so
    // 005 is left in place.
    for (const char* name : {"app.001.log.xz", "app.002.log.xz", "app.003.log.xz", "app.005.log.xz"})
        qv::test::writeFile(dir / name, "x");
    {
        Logger logger(config(dir, qv::logs::INFO));
        logger.removeOldLogs();
    }
    BOOST_TEST(!std::filesystem::exists(dir / "app.001.log.xz"));
    BOOST_TEST(!std::filesystem::exists(dir / "app.003.log.xz"));
    BOOST_TEST(std::filesystem::exists(dir / "app.005.log.xz"));
    // The report goes through the same Logger, so it lands in the live log, which the removal does
    // not touch.
    BOOST_TEST(readFile(dir / "app.log").find("| INFO    | Old logs have been removed") != std::string::npos);
}

BOOST_AUTO_TEST_CASE(a_failed_write_loses_the_line_and_the_next_success_resumes)
{
    ScratchDir dir;
    // The directory "later" does not exist yet and the Logger does not create it, so each write
    // here fails.
    LoggerConfig c((dir / "later" / "app.log").string());
    c.level = qv::logs::INFO;
    {
        Logger logger(c);
        logger.addLog(entry(qv::logs::INFO, "lost"));
        logger.addLog(entry(qv::logs::INFO, "lost too"));
    }
    BOOST_TEST(!std::filesystem::exists(dir / "later" / "app.log"));
    std::filesystem::create_directory(dir / "later");
    {
        Logger logger(c);
        logger.addLog(entry(qv::logs::INFO, "written"));
    }
    const auto written = lines(readFile(dir / "later" / "app.log"));
    // One line only: the two lost entries are not kept for the time when the directory exists.
    BOOST_REQUIRE_EQUAL(written.size(), 1u);
    BOOST_TEST(written[0].substr(23) == " | INFO    | written");
}

// While it lives, what the process writes to a standard stream goes into a file instead.
class CapturedStream {
public:
    // Points fd at the file and keeps a duplicate of the old target in m_saved for the way back.
    CapturedStream(int fd, std::filesystem::path file) : m_fd(fd), m_file(std::move(file))
    {
        // Empties the stdio buffers while fd still has its old target; otherwise text printed
        // earlier would turn up in the capture file.
        std::fflush(nullptr);
        m_saved = ::dup(fd);
        const int target = ::open(m_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(target, fd);
        ::close(target);
    }
    // A copy would hold the same saved descriptor, and both objects would restore and close it.
    CapturedStream(const CapturedStream&) = delete;
    CapturedStream& operator=(const CapturedStream&) = delete;
    ~CapturedStream() { release(); }

    // Ends the capture and returns what came.
    std::string text()
    {
        // The capture has to end first, because release flushes what stdio still buffers into the
        // file.
        release();
        return readFile(m_file);
    }

private:
    // Puts the old target back and may run twice, from text() and then from the destructor:
    // m_saved is -1 after the first run, which turns the second into a plain return.
    void release()
    {
        if (m_saved < 0)
            return;
        // Here the flush must come before the descriptor is switched back, so that captured text
        // does not slip out to the real stream.
        std::fflush(nullptr);
        ::dup2(m_saved, m_fd);
        ::close(std::exchange(m_saved, -1));
    }

    int m_fd;
    std::filesystem::path m_file;
    // The original target while a capture runs, owned by this object; -1 when there is nothing to
    // restore.
    int m_saved = -1;
};

BOOST_AUTO_TEST_CASE(a_log_that_cannot_be_written_names_the_file_and_the_last_message)
{
    ScratchDir dir;
    LoggerConfig c((dir / "missing" / "app.log").string());
    c.level = qv::logs::INFO;
    // Both captures are declared outside the Logger's block, so they are still in force while its
    // closing writes and reports the failure.
    CapturedStream out(STDOUT_FILENO, dir / "stdout.txt");
    CapturedStream err(STDERR_FILENO, dir / "stderr.txt");
    {
        Logger logger(c);
        logger.addLog(entry(qv::logs::INFO, "the line that was lost"));
    }
    // Both captures end before the first check, so that Boost's own reports go to the real streams
    // and not into the files.
    const auto printed = out.text();
    const auto errors = err.text();
    BOOST_TEST(errors.find("Can't open log file " + c.path + " : ") != std::string::npos, errors);
    // The failure itself goes to standard error, while the lost line goes to standard output.
    BOOST_TEST(printed.find("Last message: ") != std::string::npos, printed);
    BOOST_TEST(printed.find("| the line that was lost\n") != std::string::npos, printed);
}

BOOST_AUTO_TEST_CASE(net_log_works_before_the_settings_are_filled)
{
    ScratchDir dir;
    // With the settings empty and no netLogMode set by the test, the net log still has to find a
    // mode to work in.
    qv::svc<qv::SettingsManager>()->clear();
    {
        Logger logger(config(dir, qv::logs::INFO));
        logger.addLog(entry(qv::logs::NETLOG_SERVER, "HTTP/1.1 204 No Content"));
    }
    BOOST_TEST(readFile(dir / "app.netlog").find("] ----------\nHTTP/1.1 204 No Content\n") !=
               std::string::npos);
}

BOOST_AUTO_TEST_CASE(a_log_moved_away_is_created_anew_at_the_next_line)
{
    ScratchDir dir;
    {
        Logger logger(config(dir, qv::logs::INFO));
        logger.addLog(entry(qv::logs::INFO, "first"));
        // The first line must be in the file before the rename. If it were still waiting, both
        // lines would end up in the new file.
        BOOST_REQUIRE(waitForText(dir / "app.log", "first"));
        // A file that is open stays the same file when renamed, so a writer that only kept its
        // descriptor would go on in moved.log.
        std::filesystem::rename(dir / "app.log", dir / "moved.log");
        logger.addLog(entry(qv::logs::INFO, "second"));
    }
    const auto moved = lines(readFile(dir / "moved.log"));
    const auto fresh = lines(readFile(dir / "app.log"));
    BOOST_REQUIRE_EQUAL(moved.size(), 1u);
    BOOST_REQUIRE_EQUAL(fresh.size(), 1u);
    BOOST_TEST(moved[0].substr(23) == " | INFO    | first");
    BOOST_TEST(fresh[0].substr(23) == " | INFO    | second");
}

BOOST_AUTO_TEST_CASE(a_size_changed_from_outside_counts_for_truncation)
{
    ScratchDir dir;
    {
        Logger logger(config(dir, qv::logs::INFO));
        logger.addLog(entry(qv::logs::INFO, "first"));
        BOOST_REQUIRE(waitForText(dir / "app.log", "first"));
        // The temporary stream closes at the end of this statement, so the growth is on disk
        // before the next entry. A Logger that trusted only its own count of bytes would miss it
        // and append.
        std::ofstream(dir / "app.log", std::ios::app) << std::string(1048577, 'x');
        logger.addLog(entry(qv::logs::INFO, "after growth"));
    }
    const auto written = lines(readFile(dir / "app.log"));
    BOOST_REQUIRE_EQUAL(written.size(), 1u);
    BOOST_TEST(written[0].substr(23) == " | INFO    | after growth");
}

// Routine lines wait for others to join their write; a WARNING takes them along at once, in
// order, and closing the logger writes what still waits without waiting out the gathering time.
BOOST_AUTO_TEST_CASE(routine_lines_gather_until_a_warning_or_the_close_writes_them)
{
    ScratchDir dir;
    LoggerTuning tuning;
    // Far longer than the test may take, so a line that does appear was not written because the
    // time ran out.
    tuning.gatherTime = std::chrono::minutes(10);
    const auto start = std::chrono::steady_clock::now();
    {
        Logger logger(config(dir, qv::logs::INFO), tuning);
        logger.addLog(entry(qv::logs::INFO, "routine"));
        // Gives the writer a fair chance to write too early before the check that it has not.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        BOOST_TEST(readFile(dir / "app.log").find("routine") == std::string::npos);
        logger.addLog(entry(qv::logs::WARNING, "urgent"));
        // Once the warning is written, "last" can no longer join that write and is left for the
        // close.
        BOOST_REQUIRE(waitForText(dir / "app.log", "urgent"));
        logger.addLog(entry(qv::logs::INFO, "last"));
    }
    // Half the gathering time: a close that waited it out would need ten minutes and fail here.
    const bool closedWithoutWaiting = std::chrono::steady_clock::now() - start < std::chrono::minutes(5);
    BOOST_TEST(closedWithoutWaiting);
    const auto written = lines(readFile(dir / "app.log"));
    BOOST_REQUIRE_EQUAL(written.size(), 3u);
    BOOST_TEST(written[0].substr(23) == " | INFO    | routine");
    BOOST_TEST(written[1].substr(23) == " | WARNING | urgent");
    BOOST_TEST(written[2].substr(23) == " | INFO    | last");
}

// A flush of the ring is a request: it is done at once, after the lines logged before it.
BOOST_AUTO_TEST_CASE(a_ring_flush_does_not_wait_for_the_gathering_time)
{
    ScratchDir dir;
    LoggerTuning tuning;
    tuning.gatherTime = std::chrono::minutes(10);
    // Not in an inner block, unlike most tests here: the Logger is still open when the file is
    // read, so its closing cannot be what wrote the lines.
    Logger logger(config(dir, qv::logs::INFO), tuning);
    logger.addLog(entry(qv::logs::INFO, "before the flush"));
    logger.addLog(entry(qv::logs::TRACE, "detail"));
    logger.flushInMemories();
    // The detail line comes after the header, so once it is there the text read next holds the
    // header too.
    BOOST_REQUIRE(waitForText(dir / "app.log", "| detail"));
    const std::string text = readFile(dir / "app.log");
    BOOST_TEST(text.find("before the flush") < text.find("Flushing in memory log messages:"));
}

// Lines logged on many threads at once, gathered into shared writes: each arrives once, whole,
// in its thread's order.
BOOST_AUTO_TEST_CASE(lines_of_many_threads_each_arrive_once_and_in_order)
{
    ScratchDir dir;
    constexpr int threads = 8;
    constexpr int perThread = 400;
    {
        Logger logger(config(dir, qv::logs::INFO));
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&logger, t] {
                for (int i = 0; i < perThread; ++i) {
                    logger.addLog(entry(qv::logs::INFO, "thread " + std::to_string(t) + " line " + std::to_string(i)));
                    // Eight short pauses in each thread, at 0, 50 and so on to 350, spread the
                    // lines over more than one write.
                    if (i % 50 == 0)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
        // The workers hold a reference to the Logger, so they must be done before the block ends
        // and destroys it.
        for (auto& worker : workers)
            worker.join();
    }
    const auto written = lines(readFile(dir / "app.log"));
    BOOST_REQUIRE_EQUAL(written.size(), std::size_t(threads * perThread));
    // The line number expected next from each thread. A lost, doubled or swapped line breaks the
    // comparison, and the final count of 400 each catches lines missing at the end.
    std::vector<int> next(threads, 0);
    for (const auto& line : written) {
        BOOST_REQUIRE(isTimeText(line.substr(0, 23)));
        const std::string prefix = " | INFO    | thread ";
        BOOST_REQUIRE(line.substr(23, prefix.size()) == prefix);
        std::istringstream rest(line.substr(23 + prefix.size()));
        int t = -1;
        std::string word;
        int i = -1;
        rest >> t >> word >> i;
        BOOST_REQUIRE(t >= 0 && t < threads);
        BOOST_TEST(word == "line");
        BOOST_TEST(i == next[std::size_t(t)]);
        next[std::size_t(t)] = i + 1;
    }
    for (int t = 0; t < threads; ++t)
        BOOST_TEST(next[std::size_t(t)] == perThread);
}

// The writer is held inside its first net-log write while the queue fills: the entries that fit
// are written in order, the rest are counted in one WARNING right after them.
BOOST_AUTO_TEST_CASE(a_full_queue_drops_new_entries_and_counts_them)
{
    ScratchDir dir;
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    LoggerTuning tuning;
    // Only 200 lines are logged and some must be dropped, so this limit cannot be a count of
    // entries.
    tuning.queueLimit = 4096;
    // Runs on the writer thread: it reports its arrival and then blocks. A promise can be set only
    // once, so the test logs a single net-log entry; a second call would throw.
    tuning.netLogMode = [&entered, released] {
        entered.set_value();
        released.wait();
        return std::string("no");
    };
    constexpr int total = 200;
    {
        Logger logger(config(dir, qv::logs::INFO), tuning);
        logger.addLog(entry(qv::logs::NETLOG_CLIENT, "GET / HTTP/1.1"));
        // From here on the writer is known to be stuck, so nothing leaves the queue while the loop
        // fills it.
        entered.get_future().wait();
        for (int i = 0; i < total; ++i)
            logger.addLog(entry(qv::logs::INFO, "line " + std::to_string(i)));
        // Has to come before the block ends: closing the Logger waits for the writer, which would
        // otherwise stay blocked.
        release.set_value();
    }
    const auto written = lines(readFile(dir / "app.log"));
    BOOST_REQUIRE_GE(written.size(), 2u);
    // The last line is the warning, the others are the entries that fitted. If 60 were kept, it
    // has to say 140.
    const std::size_t kept = written.size() - 1;
    BOOST_TEST(kept < std::size_t(total));
    // The kept entries run from 0 without a gap, which shows that the newest were dropped and not
    // the oldest.
    for (std::size_t i = 0; i < kept; ++i)
        BOOST_TEST(written[i].substr(23) == " | INFO    | line " + std::to_string(i));
    BOOST_TEST(written.back().substr(23) == " | WARNING | " + std::to_string(total - int(kept)) +
                                                " log entries dropped: the log writer fell behind");
    BOOST_TEST(readFile(dir / "app.netlog").find("GET / HTTP/1.1\n") != std::string::npos);
}

BOOST_AUTO_TEST_SUITE_END()
