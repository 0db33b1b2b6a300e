// The supervisor's child loop, output handling and stuck watch, driven with small shell children
// and short waits in a forked process (the supervisor takes over standard output and error).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include "cli/StartArgsHolder.h"
#include "core/SettingsManager.h"
#include "daemon/Supervisor.h"
#include "daemon_entry/EntryFixture.h"

namespace qv::test {

namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

// Starts from the default timing and shortens the waits so that a whole restart sequence fits into
// a test. With restartLimit 3, the fourth failure in a row ends the loop.
Supervisor::Timing shortTiming()
{
    Supervisor::Timing timing;
    timing.normalRestart = 20ms;
    timing.failureStep = 10ms;
    timing.stuckPeriod = 400ms;
    timing.killGrace = 400ms;
    timing.forkRetryFirst = 10ms;
    timing.restartLimit = 3;
    return timing;
}

std::shared_ptr<StartArgsHolder> holderOf(std::vector<std::string> words)
{
    // The holder gets bare pointers, so words and pointer arrays are static and outlive this call.
    // When kept grows, its inner vectors are moved and their strings stay at the same address, so
    // earlier pointers remain valid.
    static std::vector<std::vector<std::string>> kept;
    kept.push_back(std::move(words));
    static std::vector<std::vector<const char*>> pointers;
    pointers.emplace_back();
    for (const auto& word : kept.back())
        pointers.back().push_back(word.c_str());
    // The closing null follows argv convention and is not part of the count, which comes from the
    // words.
    pointers.back().push_back(nullptr);
    // Empties the shared settings, so a test that calls this in its own process must restore them
    // afterwards.
    svc<SettingsManager>()->clear();
    return std::make_shared<StartArgsHolder>(int(kept.back().size()), pointers.back().data());
}

// An exitCode of -1 means that the supervisor did not exit by itself, for example because it was
// killed after the wait.
struct SupervisedRun {
    int exitCode = -1;
    std::string errorLog;
    int runs = 0;
};

// One supervisor in a forked process, whose child runs `script` with sh; the script can count
// its runs in $COUNTER.
SupervisedRun supervise(const std::string& script)
{
    // Emptied for each run, so the counter and the error log hold this run only.
    const auto folder = freshFolder("supervised");
    const auto counter = folder / "counter";
    // Without the flush, the child would inherit a copy of buffered output that could then be
    // printed twice.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    // The branch leaves through _exit, so the child never returns into the test runner or runs the
    // global fixture's destructor, which would delete the root under the parent. The settings
    // changed by holderOf are the child's own copy.
    if (pid == 0) {
        ::setenv("COUNTER", counter.c_str(), 1);
        const auto args = holderOf({"qv", "-l", "LogDir=" + folder.string()});
        auto state = std::make_shared<SupervisorState>();
        state->childWords = {"/bin/sh", "-c", script};
        // The argv entries point into childWords, so the words must not change once these pointers
        // are taken.
        for (auto& word : state->childWords)
            state->childArgv.push_back(word.data());
        state->childArgv.push_back(nullptr);
        Supervisor supervisor(state, args, shortTiming());
        supervisor.setUpErrorLog();
        ::_exit(supervisor.runChildLoop());
    }
    SupervisedRun run;
    int status = 0;
    // Waits up to 1000 times 20 ms, about 20 seconds, before the run counts as hung.
    for (int i = 0; i < 1000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(20ms);
    // Zero means still running. If the loop has already reaped the process, waitpid returns -1
    // here and status keeps the value it got there.
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.errorLog = readFile(folder / (svc<SettingsManager>()->getApplicationName() + ".errlog"));
    const auto counted = readFile(counter);
    // The scripts append one line to the counter at each start, so line ends equal runs.
    run.runs = int(std::count(counted.begin(), counted.end(), '\n'));
    return run;
}

// Matches a whole line after its "] " prefix, so "heartbeat" does not match a logged "heartbeat "
// and an empty text finds an empty line.
bool logHas(const SupervisedRun& run, const std::string& text)
{
    return run.errorLog.find("] " + text + "\n") != std::string::npos;
}

} // namespace

BOOST_AUTO_TEST_SUITE(supervisor)

BOOST_AUTO_TEST_CASE(child_lines_go_to_the_error_log_except_heartbeats_and_ports)
{
    // Only the exact word heartbeat is dropped; the variant with a trailing space is ordinary
    // output. Exit status 10 ends the loop after a single run.
    const auto run = supervise("echo x >> $COUNTER; echo PORT=4242; echo heartbeat; echo 'heartbeat '; "
                               "echo hello; echo oops >&2; echo; exit 10");
    BOOST_TEST(run.exitCode == Supervisor::EXIT_CHILD_STOPPED_FOR_GOOD);
    BOOST_TEST(run.runs == 1);
    BOOST_TEST(logHas(run, "hello"));
    BOOST_TEST(logHas(run, "oops"));
    BOOST_TEST(logHas(run, "heartbeat "));
    BOOST_TEST(logHas(run, ""));
    BOOST_TEST(logHas(run, "Child finished with exit status 10"));
    BOOST_TEST(!logHas(run, "heartbeat"));
    BOOST_TEST(run.errorLog.find("PORT=") == std::string::npos);
}

BOOST_AUTO_TEST_CASE(failed_runs_are_restarted_up_to_the_limit)
{
    const auto run = supervise("echo x >> $COUNTER; exit 3");
    BOOST_TEST(run.exitCode == Supervisor::EXIT_RESTART_LIMIT);
    // The first run plus three restarts: the fourth failure exceeds the limit of 3.
    BOOST_TEST(run.runs == 4);
    BOOST_TEST(logHas(run, "Child failed 4 times in a row. Giving up"));
}

BOOST_AUTO_TEST_CASE(a_normal_end_restarts_without_limit_and_resets_the_count)
{
    // Two failures, three normal ends, two failures: the normal ends keep the limit away.
    const auto run = supervise("echo x >> $COUNTER; n=$(wc -l < $COUNTER); "
                               "case $n in 1|2|6|7) exit 3;; 3|4|5) exit 0;; *) exit 10;; esac");
    // Runs 1 and 2 fail, 3 to 5 end normally, 6 and 7 fail and 8 exits with 10. Without the reset,
    // run 7 would be the fourth failure and end the loop with EXIT_RESTART_LIMIT.
    BOOST_TEST(run.exitCode == Supervisor::EXIT_CHILD_STOPPED_FOR_GOOD);
    BOOST_TEST(run.runs == 8);
    BOOST_TEST(run.errorLog.find("exit status 0") == std::string::npos);
}

BOOST_AUTO_TEST_CASE(a_child_ended_by_a_signal_is_restarted_without_an_exit_line)
{
    // The first run sends SIGTERM to its own shell; the second exits with 10 so that the loop
    // ends.
    const auto run = supervise("echo x >> $COUNTER; n=$(wc -l < $COUNTER); "
                               "[ $n -ge 2 ] && exit 10; kill -TERM $$");
    BOOST_TEST(run.exitCode == Supervisor::EXIT_CHILD_STOPPED_FOR_GOOD);
    BOOST_TEST(run.runs == 2);
    // 143 is 128 + 15, the shell's notation for death by SIGTERM; it must not be logged as an exit
    // status.
    BOOST_TEST(!logHas(run, "Child finished with exit status 143"));
}

BOOST_AUTO_TEST_CASE(a_silent_child_gets_sigabrt_and_then_sigkill)
{
    // The ignored SIGABRT is inherited by sleep, so neither shell nor sleep ends on it. The 30
    // seconds far exceed the 400 ms stuck period plus 400 ms grace, which leaves SIGKILL to end
    // the run.
    const auto run = supervise("echo x >> $COUNTER; n=$(wc -l < $COUNTER); [ $n -ge 2 ] && exit 10; "
                               "trap '' ABRT; echo heartbeat; sleep 30");
    BOOST_TEST(run.exitCode == Supervisor::EXIT_CHILD_STOPPED_FOR_GOOD);
    BOOST_TEST(run.runs == 2);
    BOOST_TEST(logHas(run, "Child is stuck. Sending SIGABRT..."));
    BOOST_TEST(logHas(run, "Child still alive. Sending SIGKILL..."));
}

BOOST_AUTO_TEST_CASE(a_child_that_ends_on_sigabrt_gets_no_sigkill)
{
    // With exec, sleep takes over the shell's process and receives SIGABRT itself. Its default
    // action ends it within the grace time, so the second signal is not needed.
    const auto run = supervise("echo x >> $COUNTER; n=$(wc -l < $COUNTER); [ $n -ge 2 ] && exit 10; "
                               "echo heartbeat; exec sleep 30");
    BOOST_TEST(run.exitCode == Supervisor::EXIT_CHILD_STOPPED_FOR_GOOD);
    BOOST_TEST(logHas(run, "Child is stuck. Sending SIGABRT..."));
    BOOST_TEST(!logHas(run, "Child still alive. Sending SIGKILL..."));
}

BOOST_AUTO_TEST_CASE(child_command_line_keeps_secrets_off_the_process_list)
{
    // The words cover each treatment: options kept, -l replaced by -b, settings passed on, two
    // sensitive settings moved to standard input, and "plain" and -D dropped. The space in the
    // password checks that quoting survives.
    const auto args = holderOf({"qv", "-l", "-v", "-c", "/etc/qv-cfg", "LogLevel=TRACE", "Password=pw one",
                                "HttpProxy=http://u:p@proxy:3128", "--NetLog=yes", "plain", "-D"});
    auto state = std::make_shared<SupervisorState>();
    Supervisor supervisor(state, args);
    // Only builds the words and the input line; no child is started, so the default timing does no
    // harm.
    supervisor.buildChildCommandLine();
    const std::vector<std::string> expected{svc<SettingsManager>()->getApplicationFileName().string(),
                                            "-b",
                                            "-v",
                                            "-c",
                                            "/etc/qv-cfg",
                                            "LogLevel=TRACE",
                                            "--NetLog=yes",
                                            "-s"};
    BOOST_TEST(state->childWords == expected, boost::test_tools::per_element());
    // The array handed to exec has to end with a null pointer.
    BOOST_TEST(state->childArgv.back() == nullptr);
    // The input line carries no program name, so one is put in front for the parser and skipped
    // again below.
    Args line("qv " + state->childStdinLine);
    std::vector<std::string> words(line.argv() + 1, line.argv() + line.size());
    BOOST_TEST(words == (std::vector<std::string>{"Password=pw one", "HttpProxy=http://u:p@proxy:3128"}),
               boost::test_tools::per_element());
    // Needed because holderOf ran in the test process itself here, not in a fork.
    restoreEntrySettings();
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
