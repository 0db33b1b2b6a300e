// The supervisor and its working daemon as processes: sign-in, the files of a run, heartbeats,
// stop by signal and by -K, background mode, and the restart of a killed child.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "integration_daemon/DaemonProcess.h"

namespace qv::test {

namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

// The one child of a supervisor, once it runs.
pid_t childOf(pid_t supervisor)
{
    // Stays 0 while the supervisor has no child or more than one, and 0 is also what the caller
    // gets when the wait runs out.
    pid_t child = 0;
    eventually([&] {
        const auto children = childrenOf(supervisor);
        child = children.size() == 1 ? children.front() : 0;
        return child != 0;
    }, PROCESS_WAIT);
    return child;
}

std::string commandLineOf(pid_t pid)
{
    // The kernel separates the arguments with NUL bytes. Turned into spaces they let a test search
    // for " -b " as a whole word; the last argument is followed by a space too.
    auto line = fileText(fmt::format("/proc/{}/cmdline", pid));
    std::replace(line.begin(), line.end(), '\0', ' ');
    return line;
}

pid_t pidIn(const Path& file)
{
    // The file may still be missing or empty when the first look is taken. stol then throws, which
    // counts as not there yet, and the next round reads again; 0 is returned if no id turns up in
    // time.
    pid_t pid = 0;
    eventually([&] {
        try {
            pid = pid_t(std::stol(fileText(file)));
        } catch (const std::exception&) {
            pid = 0;
        }
        return pid > 0;
    }, PROCESS_WAIT);
    return pid;
}

} // namespace

BOOST_AUTO_TEST_SUITE(supervised_daemon)

BOOST_AUTO_TEST_CASE(supervised_daemon_signs_in_loads_its_jobs_and_stops_on_sigterm)
{
    DaemonHome home("supervised");
    Process supervisor(home, {"-l", "-c", home.configDir().string(), "-P", home.pidFile().string()}, true);
    BOOST_TEST_REQUIRE(home.waitForLog("Dispatcher started"), home.log());
    BOOST_TEST(fileText(home.statusFile()) == "login successful\n\n\n");
    // The file exists while the daemon runs and must be gone after the orderly stop, which is
    // checked again below.
    BOOST_TEST(fs::exists(home.varDir() / "halted"));
    BOOST_TEST(fileText(home.varDir() / "lastversion").starts_with("8.4"));
    for (const char* line :
         {"Authenticated", "Probe backup initConfiguration", "Probe restore initConfiguration",
          "Probe sync initConfiguration", "Probe backup startNeededTasks", "Probe sync startNeededTasks",
          "Probe restore startStopNeededTasks"})
        BOOST_TEST(home.waitForLog(line), line);
    const auto settings = fileText(home.settingsFile());
    BOOST_TEST(settings.find("HashedPassword ") != std::string::npos);
    // "HashedPassword " ends in "Password ", so this search would also find the plain password if
    // it were stored under the hashed name.
    BOOST_TEST(settings.find("Password " + std::string(DAEMON_PASSWORD)) == std::string::npos);
    // A supervisor started with -l leaves no file at the -P path, whereas the -D start further
    // below is found through it.
    BOOST_TEST(!fs::exists(home.pidFile()));

    // Taken before the signal: once the supervisor has ended, its child can no longer be found
    // through it.
    const pid_t child = childOf(supervisor.pid());
    const auto childLine = commandLineOf(child);
    BOOST_TEST(childLine.find(" -b ") != std::string::npos);
    BOOST_TEST(childLine.find(fmt::format("ParentPid={}", supervisor.pid())) != std::string::npos);

    ::kill(supervisor.pid(), SIGTERM);
    BOOST_TEST(supervisor.waitForExit(5s) == 0);
    // The child is waited for separately, since it may outlive the supervisor for a moment.
    BOOST_TEST(eventually([&] { return !processAlive(child); }, 20s));
    BOOST_TEST(!fs::exists(home.varDir() / "halted"));
    const auto errors = fileText(home.errorLog());
    BOOST_TEST(errors.find("heartbeat") == std::string::npos, errors);
}

BOOST_AUTO_TEST_CASE(working_daemon_prints_heartbeats_for_its_parent)
{
    DaemonHome home("heartbeat");
    // The test process names itself as the parent, so the working daemon runs without a supervisor
    // and its heartbeats land in the home's output file.
    Process daemon(home, {"-b", "-c", home.configDir().string(), fmt::format("ParentPid={}", ::getpid())});
    BOOST_TEST(
        eventually([&] { return fileText(home.outputFile()).find("heartbeat\n") != std::string::npos; }, PROCESS_WAIT),
        fileText(home.outputFile()));
    ::kill(daemon.pid(), SIGTERM);
    // On SIGTERM, which is 15, the working daemon ends with 143, while the supervisor above ends
    // with 0 on the same signal.
    BOOST_TEST(daemon.waitForExit() == 128 + SIGTERM);
}

BOOST_AUTO_TEST_CASE(background_supervisor_answers_status_and_stops_on_request)
{
    DaemonHome home("background");
    const auto config = home.configDir().string();
    const auto pidFile = home.pidFile().string();
    // The command returns while the supervisor runs on, so there is no Process object for it and
    // its id has to come from the pid file.
    BOOST_TEST(runToEnd(home, {"-D", "-c", config, "-P", pidFile}).first == 0);
    const pid_t supervisor = pidIn(home.pidFile());
    BOOST_TEST_REQUIRE(supervisor > 0);
    BOOST_TEST(home.waitForLog("Dispatcher started"));
    const pid_t child = childOf(supervisor);

    const auto status = runToEnd(home, {"-S", "-v", "-P", pidFile});
    BOOST_TEST(status.first == 0);
    BOOST_TEST(status.second == fmt::format("Process working on PID={} ...\n", supervisor));
    // Uses the same pid file as the running supervisor and is therefore turned away with code 1.
    const auto second = runToEnd(home, {"-l", "-c", config, "-P", pidFile});
    BOOST_TEST(second.first == 1);
    BOOST_TEST(second.second == "Process already present\n");

    BOOST_TEST(runToEnd(home, {"-K", "-P", pidFile}).first == 0);
    // Both ids were noted before the stop, because neither the pid file nor the parent can supply
    // them afterwards.
    BOOST_TEST(eventually([&] { return !processAlive(supervisor) && !processAlive(child); }, 20s));
    BOOST_TEST(!fs::exists(home.pidFile()));
    const auto stopped = runToEnd(home, {"-S", "-v", "-P", pidFile});
    BOOST_TEST(stopped.first == 2);
    BOOST_TEST(stopped.second == "Process stopped\n");
    // If the stop failed, the supervisor would outlive the test, as no Process object owns it.
    if (processAlive(supervisor))
        ::kill(supervisor, SIGKILL);
}

BOOST_AUTO_TEST_CASE(a_background_start_whose_daemon_ends_at_once_fails_and_says_why)
{
    // The local server's port is taken: the working daemon ends at once with code 11.
    const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one at bind and getsockname reads it back. The
    // socket must stay open until the daemon has tried that port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    BOOST_TEST_REQUIRE(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    BOOST_TEST_REQUIRE(::listen(taken, 1) == 0);
    socklen_t length = sizeof address;
    ::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);

    // The port is held in network byte order and has to be turned round before it is written as a
    // number.
    DaemonHome home("backgroundfails", {{"WebUIPort", std::to_string(ntohs(address.sin_port))}});
    const auto [code, output] =
        runToEnd(home, {"-D", "-c", home.configDir().string(), "-P", home.pidFile().string()});
    ::close(taken);
    BOOST_TEST(code == 1, output);
    // Two codes are in play: the starting command itself ends with 1, and the 11 of the working
    // daemon appears only in its message.
    BOOST_TEST(output.find("The daemon ended at start with exit status 11 (see " + home.errorLog().string() + ")") !=
                   std::string::npos,
               output);
    // The background supervisor gave up with it: nothing is left running.
    BOOST_TEST(eventually([&] { return !fs::exists(home.pidFile()); }, 20s));
    // The settings folder was passed with -c, so its path in a command line marks a process that
    // belongs to this home.
    BOOST_TEST(eventually([&] {
        for (const auto& line : programCommandLines())
            if (line.find(home.configDir().string()) != std::string::npos)
                return false;
        return true;
    }, 20s));
}

BOOST_AUTO_TEST_CASE(a_killed_child_is_restarted_and_reports_the_interruption)
{
    DaemonHome home("killed");
    Process supervisor(home, {"-l", "-c", home.configDir().string()});
    // The kill waits for this line, so it hits a daemon that is fully up and the first occurrence
    // is already in the log.
    BOOST_TEST_REQUIRE(home.waitForLog("Dispatcher started"));
    const pid_t first = childOf(supervisor.pid());
    ::kill(first, SIGKILL);
    BOOST_TEST(home.waitForLog("The previous run was unexpectedly interrupted", 1, 40s));
    // The killed child left one such line, so only the second shows that its successor came up.
    BOOST_TEST(home.waitForLog("Dispatcher started", 2));
    const pid_t second = childOf(supervisor.pid());
    BOOST_TEST(second != first);
    BOOST_TEST(fileText(home.errorLog()).find("Child finished with exit status") == std::string::npos);
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
