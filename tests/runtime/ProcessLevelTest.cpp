// Process-level behaviour of the runtime, seen from outside a small program built on it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>
#include <boost/test/unit_test.hpp>

// POSIX leaves it to the program to declare this; it hands the test's own environment on to the
// spawned programs.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// One run of the helper program with its standard output and error on pipes.
class Helper {
public:
    explicit Helper(std::vector<std::string> words)
    {
        // The helper's path becomes argv[0] and is used as given, since posix_spawn does not
        // search PATH. The behaviour word follows as argv[1].
        words.insert(words.begin(), QV_RUNTIME_PROC_HELPER);
        int out[2], err[2];
        // Close-on-exec keeps these descriptors out of every spawned program, while the copies
        // made by adddup2 stay open in the helper. Without it, a second helper running at the same
        // time would inherit the first one's write ends, and the end of that output would never be
        // seen.
        BOOST_REQUIRE(::pipe2(out, O_CLOEXEC) == 0 && ::pipe2(err, O_CLOEXEC) == 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        std::vector<char*> argv;
        // The pointers refer into `words`, which must not change from here until the spawn.
        for (auto& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        BOOST_REQUIRE(::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) == 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        // With the write ends closed on this side, a read returns 0 once the helper's own copies
        // are gone; that is how `pump` learns of the end.
        m_out = out[0];
        m_err = err[0];
    }

    ~Helper()
    {
        // Zero means the helper is already reaped. The check matters because kill(0, ...) would
        // signal the test's whole process group.
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_out);
        ::close(m_err);
    }

    pid_t pid() const { return m_pid; }

    // Reads until standard output holds `text`; false when the program ends first.
    bool waitForOutput(const std::string& text)
    {
        // The search covers all text gathered so far, so a word split over two reads is still
        // found. The 30 s limit applies to each wait for data, not to the whole call.
        while (m_stdout.find(text) == std::string::npos) {
            if (!pump(30s))
                return false;
        }
        return true;
    }

    // Waits for the end; the exit code, or 128 plus the signal that ended it. A sanitizer report
    // of the helper fails the test, whatever the code.
    int finish()
    {
        // Both pipes are drained before waitpid, because a helper blocked on a full pipe would
        // never exit.
        while (pump(60s)) {
        }
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        // The system may reuse a reaped pid, so the destructor must no longer signal it.
        m_pid = 0;
        BOOST_CHECK_MESSAGE(!hasSanitizerReport(m_stderr), "the helper reported:\n" << m_stderr);
        // An exit code of 143 and a death by SIGTERM (15) both give 143; cases that care about the
        // difference also look at the log.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Holds only what `pump` has read so far, so the full text is there after `finish`.
    const std::string& out() const { return m_stdout; }
    const std::string& err() const { return m_stderr; }

private:
    static bool hasSanitizerReport(const std::string& text)
    {
        return text.find("ERROR: AddressSanitizer") != std::string::npos ||
               text.find("ERROR: LeakSanitizer") != std::string::npos ||
               text.find(": runtime error: ") != std::string::npos;
    }

    // One read from whichever pipe has data; false when both are closed or time ran out.
    bool pump(std::chrono::seconds limit)
    {
        // A closed side has handle -1, which poll skips with revents 0, so `readFrom` leaves it
        // alone.
        pollfd fds[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
        int open = 0;
        for (auto& fd : fds)
            open += fd.fd >= 0;
        if (open == 0 || ::poll(fds, 2, int(std::chrono::milliseconds(limit).count())) <= 0)
            return false;
        readFrom(fds[0], m_out, m_stdout);
        readFrom(fds[1], m_err, m_stderr);
        return true;
    }

    static void readFrom(const pollfd& fd, int& handle, std::string& text)
    {
        // A pipe whose writers are gone and which holds no data may report POLLHUP without POLLIN;
        // it must still be read to reach the end. Output beyond 4096 bytes stays in the pipe for
        // the next poll.
        if (!(fd.revents & (POLLIN | POLLHUP)))
            return;
        char buffer[4096];
        auto got = ::read(handle, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, std::size_t(got));
            return;
        }
        ::close(handle);
        // `handle` refers to the member, so this also takes the pipe out of later polls and stops
        // the destructor from closing a reused descriptor.
        handle = -1;
    }

    pid_t m_pid = 0;
    int m_out = -1;
    int m_err = -1;
    std::string m_stdout;
    std::string m_stderr;
};

// Counts whole lines only: in "heartbeat\nxheartbeat\n" the match at 0 counts, while the one at 11
// follows an 'x' and does not. A last line without a newline is not counted.
std::size_t countLines(const std::string& text, const std::string& line)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(line + "\n"); at != std::string::npos;
         at = text.find(line + "\n", at + 1))
        count += at == 0 || text[at - 1] == '\n';
    return count;
}

std::string parentPid()
{
    return "ParentPid=" + std::to_string(::getpid());
}

} // namespace

BOOST_AUTO_TEST_SUITE(process_level)

BOOST_AUTO_TEST_CASE(heartbeat_line_at_most_once_a_minute_with_parent)
{
    // The helper reports 60 times, every 50 ms for three seconds, yet one line is expected.
    Helper withParent({"heartbeat", parentPid()});
    BOOST_TEST(withParent.finish() == 0);
    BOOST_TEST(countLines(withParent.out(), "heartbeat") == 1u);

    Helper withoutParent({"heartbeat"});
    BOOST_TEST(withoutParent.finish() == 0);
    BOOST_TEST(countLines(withoutParent.out(), "heartbeat") == 0u);
}

BOOST_AUTO_TEST_CASE(heartbeat_test_mode_prints_three_lines)
{
    // The line period is one second here and the helper runs for nine, so time alone would allow
    // more than three lines.
    Helper helper({"heartbeat-test", parentPid(), "HeartbeatTest=true"});
    BOOST_TEST(helper.finish() == 0);
    BOOST_TEST(countLines(helper.out(), "heartbeat") == 3u);
}

BOOST_AUTO_TEST_CASE(heartbeat_line_goes_on_across_a_backward_clock_step)
{
    // One line a second for four seconds, the program's clock set back an hour after the first.
    Helper helper({"heartbeat-clock-step", parentPid()});
    BOOST_TEST(helper.finish() == 0);
    // The clock goes back after one second and three more follow. A period measured on the shifted
    // clock would hold the next line back for an hour, so three lines show that it does not.
    BOOST_TEST(countLines(helper.out(), "heartbeat") >= 3u, helper.out());
}

BOOST_AUTO_TEST_CASE(batch_mode_prints_no_heartbeat)
{
    Helper helper({"heartbeat", parentPid(), "BatchMode=yes"});
    BOOST_TEST(helper.finish() == 0);
    BOOST_TEST(countLines(helper.out(), "heartbeat") == 0u);
}

BOOST_AUTO_TEST_CASE(exits_after_parent_dies)
{
    // The parent outlives the helper's start even on a loaded machine, so that the watch is set up
    // on a live parent before it dies.
    pid_t parent = 0;
    char sleepWord[] = "sleep", second[] = "5";
    char* argv[] = {sleepWord, second, nullptr};
    BOOST_REQUIRE(::posix_spawnp(&parent, "sleep", nullptr, nullptr, argv, environ) == 0);
    // The watched process is the `sleep` above, not the test program that really started the
    // helper.
    Helper helper({"parent", "ParentPid=" + std::to_string(parent)});
    ::waitpid(parent, nullptr, 0);
    // The waitpid above also reaps the `sleep`, so its pid no longer names even a zombie, which
    // would still count as existing.
    auto died = std::chrono::steady_clock::now();
    BOOST_TEST(helper.finish() == 0);
    // Generous bound: the check runs every 5 s, the bound only catches a watch that never fires.
    BOOST_TEST((std::chrono::steady_clock::now() - died < 20s));
    BOOST_TEST(helper.err().find("Parent alive watcher established. Parent Id: " + std::to_string(parent)) !=
               std::string::npos);
    BOOST_TEST(helper.err().find("Parent process die. Shutting down ...") != std::string::npos);
    // The slot prints its crash flag, so 0 stands for an orderly end and 1 for a crash.
    BOOST_TEST(helper.err().find("shutdown slot 0") != std::string::npos);
}

BOOST_AUTO_TEST_CASE(sigterm_logs_and_exits_with_143)
{
    Helper helper({"wait"});
    // The helper sets up its signal handlers before it prints READY, so the signal cannot arrive
    // too early.
    BOOST_REQUIRE(helper.waitForOutput("READY"));
    ::kill(helper.pid(), SIGTERM);
    BOOST_TEST(helper.finish() == 143);
    BOOST_TEST(helper.err().find("400 SIGTERM received\n") != std::string::npos);
    BOOST_TEST(helper.err().find("shutdown slot 0") != std::string::npos);
}

BOOST_AUTO_TEST_CASE(sighup_and_sigint_end_with_their_codes)
{
    // The expected codes are 128 + 1 = 129 for SIGHUP and 128 + 2 = 130 for SIGINT.
    for (auto [sig, name] : {std::pair{SIGHUP, "SIGHUP"}, std::pair{SIGINT, "SIGINT"}}) {
        Helper helper({"wait"});
        BOOST_REQUIRE(helper.waitForOutput("READY"));
        ::kill(helper.pid(), sig);
        BOOST_TEST(helper.finish() == 128 + sig);
        BOOST_TEST(helper.err().find(std::string("400 ") + name + " received\n") != std::string::npos);
    }
}

BOOST_AUTO_TEST_CASE(sigsegv_writes_fatal_report_and_exits_with_139)
{
    Helper helper({"sigsegv"});
    BOOST_TEST(helper.finish() == 139);
    const auto& err = helper.err();
    BOOST_TEST(err.find("100 SIGSEGV received. \nSignal received in a thread ID 0x") != std::string::npos);
    BOOST_TEST(err.find("[stacktrace]") != std::string::npos);
    // The signal is raised in a second thread started by this function, so the name shows that the
    // trace is of the failing thread, not of main.
    BOOST_TEST(err.find("crashInThread") != std::string::npos);
    BOOST_TEST(err.find("[thread start stacktrace]") != std::string::npos);
    BOOST_TEST(err.find("shutdown slot 1") != std::string::npos);
}

BOOST_AUTO_TEST_CASE(watchdog_warns_then_terminates_silent_thread)
{
    Helper helper({"watchdog"});
    BOOST_TEST(helper.finish() == 138);
    const auto& err = helper.err();
    BOOST_TEST(err.find("300 Long thread idle. Thread ID 0x") != std::string::npos);
    // The last message equals the thread's name because the worker registers and then never
    // reports.
    BOOST_TEST(err.find("Thread started in 'stuck worker'. Last call message: 'stuck worker'") !=
               std::string::npos);
    BOOST_TEST(err.find("100 Too long thread idle. Thread ID") != std::string::npos);
    BOOST_TEST(err.find("100 Watchdog terminate received. \nSignal received in a thread ID") !=
               std::string::npos);
    BOOST_TEST(err.find("stuckThread") != std::string::npos);
    BOOST_TEST(err.find("[thread start stacktrace]") != std::string::npos);
}

BOOST_AUTO_TEST_CASE(exit_runs_slots_and_keeps_code_when_a_slot_throws)
{
    Helper helper({"exit"});
    // One slot throws during the shutdown; the exception is logged and the exit code stays that of
    // `stopForGood`.
    BOOST_TEST(helper.finish() == 10);
    BOOST_TEST(helper.err().find("Exception when application shutdown: ") != std::string::npos);
    BOOST_TEST(helper.err().find("slot failed") != std::string::npos);
}

BOOST_AUTO_TEST_CASE(sigpipe_does_not_end_the_process)
{
    Helper helper({"sigpipe"});
    BOOST_TEST(helper.finish() == 0);
    // ALIVE is printed after the signal is raised, whose default action would have ended the
    // process.
    BOOST_TEST(helper.out().find("ALIVE") != std::string::npos);
}

BOOST_AUTO_TEST_CASE(kill_orphans_ends_same_program_but_not_own_children)
{
    Helper stubborn({"ignoreterm"});
    Helper polite({"wait"});
    // Until READY the stubborn helper may not yet ignore SIGTERM and could end with the wrong
    // code.
    BOOST_REQUIRE(stubborn.waitForOutput("READY"));
    BOOST_REQUIRE(polite.waitForOutput("READY"));
    Helper killer({"killorphans"});
    BOOST_TEST(killer.finish() == 0);
    BOOST_TEST(killer.out().find("DONE") != std::string::npos);
    // SIGTERM is ignored here, so only SIGKILL ends it, giving 128 + 9 = 137.
    BOOST_TEST(stubborn.finish() == 128 + SIGKILL);
    BOOST_TEST(polite.finish() == 128 + SIGTERM);
}

BOOST_AUTO_TEST_CASE(disable_host_in_nas_edition_runs_commands_without_shell)
{
    auto dir = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("qv-disable-%%%%%%");
    boost::filesystem::create_directories(dir);
    Helper helper({"disable", "EnvTag=nas-peltrane-x86", "VarDir=" + dir.string()});
    BOOST_TEST(helper.finish() == 10);
    BOOST_TEST(helper.out() == "RUN /bin/sed -i s/STOWBOXKESSOM=1/STOWBOXKESSOM=0/g /etc/default/services\n"
                               "RUN /sbin/start-stop-daemon --stop --pidfile /var/run/STOWBOXKESSOM.pid "
                               "--signal TERM --quiet\n");
    // The runner reports failure for start-stop-daemon alone, which brings up this message.
    BOOST_TEST(helper.err().find("200 Could not run start-stop-daemon to stop stowboxKessomDaemon") !=
               std::string::npos);
    BOOST_TEST(helper.err().find("400 Host Disabled ! Stopping service") != std::string::npos);
    BOOST_TEST(boost::filesystem::exists(dir / "disabled"));
    boost::filesystem::remove_all(dir);
}

BOOST_AUTO_TEST_CASE(disable_host_elsewhere_runs_nothing)
{
    auto dir = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("qv-disable-%%%%%%");
    boost::filesystem::create_directories(dir);
    Helper helper({"disable", "EnvTag=server-quovane-linux", "VarDir=" + dir.string()});
    BOOST_TEST(helper.finish() == 10);
    // The runner would print a line for each command, so empty output means that none was asked
    // for; the marker file is still written.
    BOOST_TEST(helper.out().empty());
    BOOST_TEST(boost::filesystem::exists(dir / "disabled"));
    boost::filesystem::remove_all(dir);
}

BOOST_AUTO_TEST_CASE(connection_pool_sweep_stops_before_the_pool_goes)
{
    Helper helper({"poolexit"});
    // This mode ends through static teardown, held up for 200 ms while the sweep is set to 1 ms. A
    // sweep that touched a destroyed pool could show as a bad exit code or as a sanitizer report,
    // which `finish` checks.
    BOOST_TEST(helper.finish() == 0);
    BOOST_TEST(helper.out() == "EXITING\n");
}

BOOST_AUTO_TEST_SUITE_END()
