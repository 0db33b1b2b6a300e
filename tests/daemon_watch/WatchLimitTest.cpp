/*
 * Checks how FSMonitor::initOSWatcher treats the limit on directory watches, with an ordinary
 * temporary file in place of the system's setting. Each case puts something at the path, calls
 * initOSWatcher with or without the root flag, then looks at the captured log lines and, where a
 * value was written, at the file's content. The fixture is built anew for each case, so neither
 * file nor log carries over.
 */
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/test/unit_test.hpp>

#include "core/Log.h"
#include "core/Signals.h"
#include "daemon/FSMonitor.h"

namespace fs = boost::filesystem;

namespace qv::test {

namespace {

struct LimitFile {
    LimitFile()
        : path(fs::temp_directory_path() / fs::unique_path("qv-limit-%%%%-%%%%")),
          connection(logs::addDefaultLog.connect([this](const LogEntry& entry) {
              std::lock_guard guard(lock);
              lines.push_back(entry.message());
          }))
    {
    }
    ~LimitFile()
    {
        boost::system::error_code ignored;
        fs::remove(path, ignored);
    }

    // The temporary stream closes at the end of this statement, so the text is in the file before
    // initOSWatcher reads it.
    void holds(const std::string& text) { std::ofstream(path.string()) << text; }

    std::string content() const
    {
        std::ifstream in(path.string());
        std::string text;
        in >> text;
        return text;
    }

    bool logged(const std::string& text)
    {
        std::lock_guard guard(lock);
        for (const auto& line : lines)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

    fs::path path;
    std::mutex lock;
    std::vector<std::string> lines;
    // Declared last so that it connects after lock and lines exist and disconnects before they are
    // destroyed; the slot uses both.
    boost::signals2::scoped_connection connection;
};

} // namespace

BOOST_FIXTURE_TEST_SUITE(watch_limit, LimitFile)

BOOST_AUTO_TEST_CASE(a_low_limit_is_raised_as_root_and_the_change_logged)
{
    holds("8192");
    FSMonitor::initOSWatcher(path, true);
    BOOST_TEST(content() == "3000000");
    BOOST_TEST(logged("Too less maximum number of directory watches: 8192. Trying to increase " + path.string() +
                      " value up to 3000000"));
    BOOST_TEST(logged("Successful change " + path.string()));
}

BOOST_AUTO_TEST_CASE(without_root_the_limit_stays_and_the_command_is_recommended)
{
    holds("8192");
    FSMonitor::initOSWatcher(path, false);
    BOOST_TEST(content() == "8192");
    BOOST_TEST(logged("Too less maximum number of directory watches: 8192"));
    BOOST_TEST(logged("sysctl -w fs.inotify.max_user_watches=3000000"));
}

BOOST_AUTO_TEST_CASE(a_high_enough_limit_is_only_reported)
{
    holds("3000000");
    FSMonitor::initOSWatcher(path, true);
    BOOST_TEST(content() == "3000000");
    BOOST_TEST(logged("Maximum number of directory watches: 3000000"));
    BOOST_TEST(!logged("Too less"));
}

BOOST_AUTO_TEST_CASE(an_unreadable_limit_counts_as_zero_and_a_failed_raise_is_logged)
{
    // A directory at this path yields no number and can't be opened for writing, even by root, so
    // both the read and the raise fail.
    fs::create_directories(path);
    FSMonitor::initOSWatcher(path, true);
    BOOST_TEST(logged("Too less maximum number of directory watches: 0"));
    BOOST_TEST(logged("Unsuccessful change " + path.string()));
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
