// The files that hold the device's paths or storage credentials are the user's alone: the log
// (also one an older run left readable), the batch log of a command and the local database.
#include <sys/stat.h>

#include <fstream>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include "integration_daemon/DaemonProcess.h"

namespace qv::test {

namespace {

namespace fs = boost::filesystem;

unsigned modeOf(const Path& file)
{
    struct stat info {};
    ::stat(file.c_str(), &info);
    return info.st_mode & 0777;
}

} // namespace

BOOST_AUTO_TEST_SUITE(private_files)

BOOST_AUTO_TEST_CASE(logs_and_the_database_are_private_to_the_user)
{
    DaemonHome home("private", {{"LogSqlite", "All"}, {"NetLog", "yes"}});
    fs::create_directories(home.logDir());
    std::ofstream(home.logFile().string()) << "an older run\n";
    fs::permissions(home.logFile(), fs::perms(0644));
    Process supervisor(home, {"-l", "-c", home.configDir().string()});
    BOOST_TEST_REQUIRE(home.waitForLog("Dispatcher started"), home.log());
    BOOST_TEST(modeOf(home.logFile()) == 0600u);
    int databases = 0;
    for (const auto& entry : fs::directory_iterator(home.varDir())) {
        if (entry.path().filename().string().find(DAEMON_USER) == std::string::npos)
            continue;
        ++databases;
        BOOST_TEST(modeOf(entry.path()) == 0600u, entry.path());
    }
    BOOST_TEST(databases >= 1);

    const auto netLog = home.logDir() / "quovane.netlog";
    BOOST_TEST_REQUIRE(fs::exists(netLog));
    const auto daemonNetLog = fileText(netLog);
    const auto [code, output] = runToEnd(home, {"-c", home.configDir().string(), "cli", "ls", "qvfs:///"});
    BOOST_TEST(code == 0, output);
    const auto batchLog = home.logDir() / "quovane.batchlog";
    BOOST_TEST_REQUIRE(fs::exists(batchLog));
    BOOST_TEST(modeOf(batchLog) == 0600u);
    // The command neither empties the daemon's log nor its own earlier batch log.
    const auto firstBatch = fileText(batchLog);
    runToEnd(home, {"-c", home.configDir().string(), "cli", "ls", "qvfs:///"});
    BOOST_TEST(fileText(batchLog).substr(0, firstBatch.size()) == firstBatch);
    BOOST_TEST(home.logCount("an older run") == 1);
    BOOST_TEST(fileText(netLog).substr(0, daemonNetLog.size()) == daemonNetLog);
    BOOST_TEST(fs::exists(home.logDir() / "quovane.batchlog.netlog"));
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
