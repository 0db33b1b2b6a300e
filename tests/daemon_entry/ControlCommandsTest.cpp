// Stop and status commands against PID files that name nothing, a foreign process or this program.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include "daemon/ControlCommands.h"
#include "daemon_entry/EntryFixture.h"

namespace qv::test {

namespace {

using namespace std::chrono_literals;
namespace fs = boost::filesystem;

// Only ends a hung test: an exec takes milliseconds even on a loaded machine.
constexpr auto EXEC_WAIT = 60s;

// A child process for the length of a scope: a fork of this program, or another executable.
class ChildProcess {
public:
    explicit ChildProcess(bool ofThisProgram)
    {
        std::fflush(nullptr);
        // Closed on exec: the end of the pipe tells that the child runs the other program.
        int execDone[2] = {-1, -1};
        BOOST_TEST_REQUIRE(::pipe2(execDone, O_CLOEXEC) == 0);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(execDone[0]);
            if (!ofThisProgram) {
                ::execl("/bin/sleep", "sleep", "30", nullptr);
                const char failed = 1;
                (void)!::write(execDone[1], &failed, 1);
                ::_exit(127);
            }
            ::close(execDone[1]);
            ::pause();
            ::_exit(0);
        }
        ::close(execDone[1]);
        BOOST_TEST_REQUIRE(m_pid > 0);
        const bool replaced = ofThisProgram || execEnded(execDone[0]);
        ::close(execDone[0]);
        if (!replaced)
            end();
        BOOST_TEST_REQUIRE(replaced, "the child did not start /bin/sleep");
    }
    ~ChildProcess() { end(); }

    pid_t pid() const { return m_pid; }

    // True when it ended on the signal within a few seconds.
    bool endedBy(int sig, int checks = 250)
    {
        int status = 0;
        for (int i = 0; i < checks; ++i) {
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid)
                return WIFSIGNALED(status) && WTERMSIG(status) == sig;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

private:
    // Until exec has replaced the image, the child still runs this program: the pipe ends without
    // a byte once it has.
    static bool execEnded(int fd)
    {
        const auto end = std::chrono::steady_clock::now() + EXEC_WAIT;
        pollfd ready{fd, POLLIN, 0};
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            const int answered = ::poll(&ready, 1, int(left.count()));
            if (answered == 1) {
                char failed = 0;
                return ::read(fd, &failed, 1) == 0;
            }
            if (answered == 0 || errno != EINTR)
                return false;
        }
    }

    void end()
    {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }

    pid_t m_pid = -1;
};

fs::path pidFileWith(const std::string& text)
{
    const auto file = freshFolder("control") / "qv.pid";
    writeFile(file, text);
    return file;
}

} // namespace

BOOST_AUTO_TEST_SUITE(control_commands)

BOOST_AUTO_TEST_CASE(status_without_pid_file_is_stopped)
{
    BOOST_TEST(control::statusCommand(testRoot() / "none.pid", true) == control::STATUS_NO_PID_FILE);
}

BOOST_AUTO_TEST_CASE(status_of_bad_or_foreign_pid_is_dead_with_file)
{
    ChildProcess sleeper(false);
    for (const auto& text :
         {std::string("0"), std::string("text"), std::string("-4"), std::to_string(sleeper.pid())})
        BOOST_TEST(control::statusCommand(pidFileWith(text), false) == control::STATUS_DEAD_WITH_PID_FILE,
                   text);
}

BOOST_AUTO_TEST_CASE(status_of_this_program_is_running)
{
    ChildProcess instance(true);
    BOOST_TEST(control::statusCommand(pidFileWith(std::to_string(instance.pid())), true) ==
               control::STATUS_RUNNING);
}

BOOST_AUTO_TEST_CASE(stop_with_bad_pid_keeps_the_file)
{
    const auto file = pidFileWith("0");
    BOOST_TEST(control::stopCommand(file) == 1);
    BOOST_TEST(fs::exists(file));
    BOOST_TEST(control::stopCommand(testRoot() / "none.pid") == 1);
}

BOOST_AUTO_TEST_CASE(stop_never_signals_a_process_of_another_program)
{
    ChildProcess sleeper(false);
    const auto file = pidFileWith(std::to_string(sleeper.pid()));
    BOOST_TEST(control::stopCommand(file) == 1);
    BOOST_TEST(!sleeper.endedBy(SIGTERM, 15));
    BOOST_TEST(fs::exists(file));
}

BOOST_AUTO_TEST_CASE(stop_terminates_this_program_and_removes_the_file)
{
    ChildProcess instance(true);
    const auto file = pidFileWith(std::to_string(instance.pid()));
    BOOST_TEST(control::stopCommand(file) == 0);
    BOOST_TEST(instance.endedBy(SIGTERM));
    BOOST_TEST(!fs::exists(file));
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
