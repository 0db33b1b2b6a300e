// The daemon's file watcher (native backend, one watch per directory) as the file-system monitor
// uses it: many watchers made and dropped while a file changes, many watched folders in one
// watcher, a watched folder without permissions (root only), a burst of files from ten threads,
// and names of 255 bytes. Every file and folder lies in the work folder; files are made new
// (O_EXCL|O_NOFOLLOW). The kernel's watch limit is only read, never raised.
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <list>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "core/DaemonSettings.h"
#include "core/SettingsManager.h"
#include "daemon/FSMonitor.h"
#include "daemon/FileWatcher.h"
#include "test/common/SelfTestSupport.h"
#include "test/common/ThreadFailures.h"
#include "utils/FileUtil.h"

namespace qv::selftest::watcher {

using Path = boost::filesystem::path;

// Checks that file changes reach the listeners hung on a qv::FileWatcher, and that watchers can
// come and go meanwhile. Where events are judged, a case adds its folders with addWatch, starts
// the watcher, and notes each path it expects before making the file through writeNewFile. It then
// lets the events run out, by quietWait or a fixed sleep, drops the watcher, and compares the
// recorder's container with its own list. The containers have no lock, so the watcher must be gone
// before they are read. Each listener is declared before its watcher and so outlives it.
inline constexpr const char* NAME_PATTERN = "this_string_has_MAX_PATH_lenght_255";
// The longest wait for the events to stop coming; a watcher that never stops ends the wait here.
inline constexpr std::time_t QUIET_WAIT_LIMIT_SECONDS = 120;
// A lower limit makes the daemon warn: large folders cannot be watched whole.
inline constexpr std::uint64_t WATCH_LIMIT_WARNING = 8192;

// Builds names of exactly 255 bytes. The pattern has 35 bytes and seven more copies add 36 each
// with their underscore, 287 in all, so the cut at 255 always has enough to take. The prefix
// stands in front, where the cut cannot reach it, so different number prefixes still give
// different names.
inline std::string longName(const std::string& prefix)
{
    std::string pattern = NAME_PATTERN;
    for (int i = 1; i < 8; ++i)
        pattern += std::string("_") + NAME_PATTERN;
    return (prefix + pattern).substr(0, 255);
}

inline Path joined(const std::string& directory, const std::string& name)
{
    // The slash operator adds a separator only where one is missing: "/w/d" and "/w/d/" with "f0"
    // both give "/w/d/f0". The recorded paths therefore match the expected ones however the
    // watcher spells the directory's end.
    return Path(directory) / name;
}

// Reads the kernel's limit through the monitor (which only logs when it may not raise it) and
// warns when it is low; the limit is never written. The settings hold their defaults afterwards.
inline void checkWatchLimit()
{
    // Laid out like argv: the count of 1 passed below leaves out the closing null.
    static const char* const words[] = {"/binname", nullptr};
    auto settings = qv::svc<qv::SettingsManager>();
    settings->clear();
    settings->fillRunArgs(1, words);
    const Path limitFile = qv::confFSWatchLimitFile.get();
    qv::FSMonitor::initOSWatcher(limitFile, false);
    // Read as a stream: the file's size on /proc is 0 whatever it holds.
    std::uint64_t limit = 0;
    // If the file cannot be opened, limit keeps its 0 and the warning below appears.
    std::ifstream(limitFile.string()) >> limit;
    BOOST_WARN_MESSAGE(limit >= WATCH_LIMIT_WARNING,
                       "the inotify watch limit " << limit << " in " << limitFile << " is low");
}

inline bool onRemoteFileSystem(const Path& directory)
{
    struct statfs facts {};
    // A failed statfs counts as local, so the case goes on; on a remote file system the callers
    // return without checking any events.
    return ::statfs(directory.c_str(), &facts) == 0 && qv::isRemoteFileSystem(long(facts.f_type));
}

inline void writeNewFile(const Path& path, const std::string& content = "x")
{
    const int fd = qv::selftest::createPrivateFile(path.string());
    // A short write counts as a failure and is not retried. The result is kept until the
    // descriptor is closed, so the throw below leaks nothing.
    const bool written = ::write(fd, content.data(), content.size()) == ssize_t(content.size());
    ::close(fd);
    if (!written)
        throw std::runtime_error("cannot write " + path.string());
}

inline void addWatch(qv::FileWatcher& watcher, const Path& directory, qv::FileWatchListener* listener)
{
    const auto id = watcher.addWatch(directory.string(), listener);
    // Ids start at 1; anything lower is an error code. The throw ends the case early, because a
    // folder without a watch would only show up later as missing events.
    if (id < 1)
        throw std::runtime_error(
            fmt::format("Error trying to watch directory {} due: code {} {}", directory.string(), id, watcher.lastError()));
}

inline std::time_t nowSeconds()
{
    return std::time(nullptr);
}

class ListenerBase : public qv::FileWatchListener {
public:
    void handleOverflow() override { ++overflows; }
    void handleWatchLost(const std::string&) override {}
    std::atomic<int> overflows{0};
    // Atomic because quietWait reads and resets it while the handlers may still be storing new
    // times.
    std::atomic<std::time_t> lastEvent{nowSeconds()};
};

// For the case that only checks that watchers can be created and destroyed under load; the events
// themselves do not matter there.
class SilentListener : public ListenerBase {
public:
    void handleFileAction(qv::WatchID, const std::string&, const std::string&, qv::FileAction, std::string) override {}
};

// Keeps each path once, leaving out paths that are existing directories when the event comes.
class OrderedRecorder : public ListenerBase {
public:
    void handleFileAction(qv::WatchID, const std::string& directory, const std::string& filename, qv::FileAction,
                          std::string) override
    {
        const Path path = joined(directory, filename);
        if (!boost::filesystem::is_directory(path))
            actualEvents.insert(path);
        lastEvent = nowSeconds();
    }
    std::set<Path> actualEvents;
};

// Unlike the other two recorders, it does not stamp lastEvent, so quietWait would return after
// about three seconds even while events still came. Its case uses a fixed sleep instead.
class UnorderedRecorder : public ListenerBase {
public:
    void handleFileAction(qv::WatchID, const std::string& directory, const std::string& filename, qv::FileAction,
                          std::string) override
    {
        actualEvents.insert(joined(directory, filename).string());
    }
    std::unordered_set<std::string> actualEvents;
};

// Keeps repeated events for one path, which the set-based recorders fold into one. It also records
// directories.
class ListRecorder : public ListenerBase {
public:
    void handleFileAction(qv::WatchID, const std::string& directory, const std::string& filename, qv::FileAction,
                          std::string) override
    {
        actualEvents.push_back(joined(directory, filename));
        lastEvent = nowSeconds();
    }
    std::list<Path> actualEvents;
};

// Waits until more than 2 seconds have passed since the last event, looking once a second.
inline void quietWait(ListenerBase& listener)
{
    // Starts the quiet period now. Without this, a stamp left from the listener's construction
    // could end the wait at the first look, before any event had arrived.
    listener.lastEvent = nowSeconds();
    const std::time_t start = nowSeconds();
    while (nowSeconds() - start < QUIET_WAIT_LIMIT_SECONDS) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // Times are whole seconds, so the difference must reach 3: with the last event at 100, the
        // looks at 101 and 102 go on and the one at 103 returns.
        if (nowSeconds() - listener.lastEvent > 2)
            return;
    }
    BOOST_ERROR("events still came after " << QUIET_WAIT_LIMIT_SECONDS << " seconds");
}

inline void efswCreateAndFreeWathesTestWorker()
{
    checkWatchLimit();
    const Path folder = boost::filesystem::current_path();
    if (onRemoteFileSystem(folder))
        return;
    const Path testfile = folder / "testfile";
    SilentListener listener;
    std::atomic<bool> stop{false};
    qv::selftest::ThreadFailures failures;
    std::thread writer([&] {
        // An exception that left a thread function would end the whole process, so the loop runs
        // inside failures.run and is judged after the join.
        failures.run([&] {
            while (!stop) {
                try {
                    writeNewFile(testfile);
                } catch (const std::exception&) {
                    // A write that fails only means one change less while the watchers come and go.
                }
                boost::system::error_code ignored;
                boost::filesystem::remove(testfile, ignored);
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
    });
    // Covers the way out by exception, such as a throwing addWatch: destroying a thread that is
    // still joinable calls std::terminate. Being declared after writer and stop, it is destroyed
    // before them. On the normal path the thread is already joined and nothing is left to do.
    struct Stopper {
        std::atomic<bool>& stop;
        std::thread& writer;
        ~Stopper()
        {
            stop = true;
            if (writer.joinable())
                writer.join();
        }
    } stopper{stop, writer};
    for (int i = 0; i < 100; ++i) {
        // Each watcher is dropped at the end of its round while the writer is still changing the
        // folder. It lives for at least 2000 microseconds, and the writer's pause of 500 fits into
        // that four times.
        auto fileWatcher = std::make_shared<qv::FileWatcher>();
        addWatch(*fileWatcher, folder, &listener);
        fileWatcher->watch();
        std::this_thread::sleep_for(std::chrono::microseconds(2000));
    }
    stop = true;
    // The join comes before the failures are checked, so the writer can add no more, and before
    // the last removal, so it cannot make the file again.
    writer.join();
    QV_CHECK_NO_THREAD_FAILURES(failures);
    boost::system::error_code ignored;
    boost::filesystem::remove(testfile, ignored);
}

} // namespace qv::selftest::watcher

BOOST_AUTO_TEST_CASE(efswCreateAndFreeWathesTest)
{
    using namespace qv::selftest::watcher;
    BOOST_CHECK_NO_THROW(efswCreateAndFreeWathesTestWorker());
}

BOOST_AUTO_TEST_CASE(efswCreateManyWathesTest)
{
    using namespace qv::selftest::watcher;
    checkWatchLimit();
    std::set<Path> expectedEvents;
    const Path cwd = boost::filesystem::current_path();
    if (onRemoteFileSystem(cwd))
        return;
    const Path d = cwd / "d";
    // Clears what an interrupted run may have left; writeNewFile refuses a file that already
    // exists.
    boost::filesystem::remove_all(d);
    boost::filesystem::create_directory(d);
    for (int i = 0; i < 10; ++i)
        boost::filesystem::create_directory(d / fmt::format("d{}", i));
    OrderedRecorder ul;
    auto fileWatcher = std::make_shared<qv::FileWatcher>();
    for (int i = 0; i < 10; ++i) {
        addWatch(*fileWatcher, d / fmt::format("d{}", i), &ul);
        // Called again after every added folder, so from the second round on, folders are added to
        // a watcher that has already been started.
        fileWatcher->watch();
    }
    for (int i = 0; i < 10; ++i)
        for (int j = 0; j < 50; ++j) {
            const Path file = d / fmt::format("d{}", i) / fmt::format("f{}", j);
            expectedEvents.insert(file);
            writeNewFile(file);
        }
    quietWait(ul);
    fileWatcher.reset();
    // 10 folders with 50 files each give 500 paths. Several events for one file count once, since
    // the recorder holds a set. The contents are compared only when the counts agree, so a lost
    // event is reported once.
    BOOST_CHECK_EQUAL(expectedEvents.size(), ul.actualEvents.size());
    if (expectedEvents.size() == ul.actualEvents.size())
        BOOST_CHECK(expectedEvents == ul.actualEvents);
    boost::filesystem::remove_all(d);
}

BOOST_AUTO_TEST_CASE(efswWatchDirWithNoPerrmissionsTest)
{
    using namespace qv::selftest::watcher;
    // The super-user passes over permission bits, so it can still watch and fill a folder of mode
    // 0; for another user the setup itself would fail.
    if (::getuid() != 0) {
        qv::println("{}: skipped, needs the super-user",
                    boost::unit_test::framework::current_test_case().full_name());
        return;
    }
    checkWatchLimit();
    std::unordered_set<std::string> expectedEvents;
    const Path dir = boost::filesystem::current_path() / "dir";
    boost::filesystem::create_directory(dir);
    ::chmod(dir.c_str(), 0);
    UnorderedRecorder ul;
    auto fileWatcher = std::make_shared<qv::FileWatcher>();
    addWatch(*fileWatcher, dir, &ul);
    fileWatcher->watch();
    for (int i = 0; i < 5; ++i) {
        const Path file = dir / fmt::format("f{}", i);
        expectedEvents.insert(file.string());
        writeNewFile(file);
    }
    // The recorder keeps no event times, so the five files get a fixed second to be reported.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    BOOST_CHECK_NO_THROW(fileWatcher.reset());
    BOOST_CHECK(expectedEvents == ul.actualEvents);
    ::chmod(dir.c_str(), 0700);
    boost::filesystem::remove_all(dir);
}

BOOST_AUTO_TEST_CASE(efswCreateManyFilesSimultaneoulslyTest)
{
    using namespace qv::selftest::watcher;
    checkWatchLimit();
    // One set for each task: a task touches only its own element and the vector is never resized,
    // so no lock is needed.
    std::vector<std::set<Path>> expectedEvents(10);
    const Path cwd = boost::filesystem::current_path();
    if (onRemoteFileSystem(cwd))
        return;
    const Path base = cwd / longName("");
    boost::system::error_code ignored;
    boost::filesystem::remove_all(base, ignored);
    boost::filesystem::create_directory(base, ignored);
    for (int j = 0; j < 10; ++j)
        boost::filesystem::create_directory(base / longName(std::to_string(j)), ignored);
    OrderedRecorder ul;
    auto fileWatcher = std::make_shared<qv::FileWatcher>();
    // The watcher watches single folders: the base and each folder in it.
    addWatch(*fileWatcher, base, &ul);
    for (int j = 0; j < 10; ++j)
        addWatch(*fileWatcher, base / longName(std::to_string(j)), &ul);
    fileWatcher->watch();
    qv::selftest::ThreadFailures failures;
    std::vector<std::future<void>> tasks;
    for (int j = 0; j < 10; ++j)
        tasks.push_back(std::async(std::launch::async, [&, j] {
            failures.run([&] {
                for (int i = 0; i < 100; ++i) {
                    const Path file = base / longName(std::to_string(j)) / longName(std::to_string(i));
                    // Noted before the write, so the event cannot arrive for a path that is not
                    // yet expected.
                    expectedEvents[std::size_t(j)].insert(file);
                    writeNewFile(file);
                }
            });
        }));
    for (auto& task : tasks)
        task.wait();
    QV_CHECK_NO_THREAD_FAILURES(failures);
    quietWait(ul);
    fileWatcher.reset();
    std::set<Path> expectedEventsFlat;
    for (const auto& set : expectedEvents)
        expectedEventsFlat.insert(set.begin(), set.end());
    BOOST_CHECK_EQUAL(expectedEventsFlat.size(), 1000u);
    // Losing events in the burst is tolerated down to a floor: 950 of the 1000 paths only warn,
    // 399 fail the case, and with all 1000 the paths themselves are compared too.
    BOOST_WARN_EQUAL(expectedEventsFlat.size(), ul.actualEvents.size());
    BOOST_CHECK_MESSAGE(ul.actualEvents.size() >= 400,
                        fmt::format("Received {} events is less than expected cap {}", ul.actualEvents.size(), 400));
    if (expectedEventsFlat.size() == ul.actualEvents.size())
        BOOST_CHECK(expectedEventsFlat == ul.actualEvents);
    boost::filesystem::remove_all(base);
}

BOOST_AUTO_TEST_CASE(efswLongFileNameWatcherTest)
{
    using namespace qv::selftest::watcher;
    const Path cwd = boost::filesystem::current_path();
    if (onRemoteFileSystem(cwd))
        return;
    BOOST_CHECK_EQUAL(longName("").size(), 255u);
    // Each repeat takes 36 bytes, so offset 251 is 6 x 36 + 35, the underscore that closes the
    // seventh repeat; the last three bytes open the eighth.
    BOOST_CHECK_EQUAL(longName("").substr(251), "_thi");
    const Path base = cwd / longName("");
    boost::system::error_code ignored;
    boost::filesystem::remove_all(base, ignored);
    boost::filesystem::create_directory(base, ignored);
    const Path target = base / longName("l1");
    boost::filesystem::create_directory(target);
    ListRecorder ul;
    auto fileWatcher = std::make_shared<qv::FileWatcher>();
    addWatch(*fileWatcher, target, &ul);
    fileWatcher->watch();
    writeNewFile(target / longName("f"), "string str");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    fileWatcher.reset();
    // One new file with content should bring more than one event, for instance its creation and
    // its change, hence the recorder that keeps repeats.
    BOOST_TEST(ul.actualEvents.size() > 1u);
    boost::filesystem::remove_all(base);
}
