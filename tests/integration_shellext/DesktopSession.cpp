/*
 * Starts programs in sessions of their own with fork and exec, and builds the other helpers on
 * that. The virtual screen and the system call count each hold such a process and judge its start
 * by what appears on disk while it still runs. Destroying the holder ends the program, and the
 * count depends on this, because strace's summary is read only after strace has gone. The session
 * id equals the started program's pid, which is how a descendant can be found in /proc by name.
 */
#include "integration_shellext/DesktopSession.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include "common/ClientTestSupport.h"
#include "common/shellext/StraceSummary.h"
#include "integration_daemon/DaemonProcess.h"

namespace qv::test {

namespace {

using namespace std::chrono_literals;

// The environment of a desktop program: the test's own, less proxies, with the given entries.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& entries)
{
    std::map<std::string, std::string> all;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        const auto name = text.substr(0, equals);
        if (name.find("proxy") == std::string::npos && name.find("PROXY") == std::string::npos &&
            name.rfind("ASAN", 0) != 0 && name.rfind("UBSAN", 0) != 0 && name != "LD_PRELOAD")
            all[name] = text.substr(equals + 1);
    }
    // Merged after the filter, so a given entry replaces an inherited one and may even set a name
    // dropped above.
    for (const auto& [name, value] : entries)
        all[name] = value;
    std::vector<std::string> result;
    for (const auto& [name, value] : all)
        result.push_back(name + "=" + value);
    return result;
}

} // namespace

SessionProcess::SessionProcess(const std::vector<std::string>& arguments,
                               const std::map<std::string, std::string>& environment,
                               const std::string& outputFile)
{
    // execvpe wants writable char pointers. They point into these copies, which must stay
    // unchanged until the fork.
    auto words = arguments;
    auto entries = environmentWith(environment);
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : entries)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    m_pid = ::fork();
    BOOST_REQUIRE(m_pid >= 0);
    // setsid makes the child leader of a new session and group, both numbered m_pid; the
    // destructor's kill(-m_pid) relies on it. A failed exec shows up only as an early exit with
    // 127.
    if (m_pid == 0) {
        ::setsid();
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::dup2(in, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
}

SessionProcess::~SessionProcess()
{
    ::kill(-m_pid, SIGTERM);
    // Waits for the leader alone; the SIGKILL after it takes whatever remains in the group.
    eventually([&] { return !running(); }, 5s);
    ::kill(-m_pid, SIGKILL);
    if (!m_reaped)
        ::waitpid(m_pid, nullptr, 0);
    // Children that left the group (a session bus started for the program) end with their group's
    // leader gone; give them a moment before the next program starts.
    std::this_thread::sleep_for(200ms);
}

bool SessionProcess::running()
{
    // waitpid yields the pid just once, when it reaps the child. Without the flag, later calls
    // would fail and the program would seem to run forever.
    if (!m_reaped && ::waitpid(m_pid, nullptr, WNOHANG) == m_pid)
        m_reaped = true;
    return !m_reaped;
}

VirtualScreen::VirtualScreen(const std::string& outputFile)
{
    // A display number no other X server holds, spread by process id so parallel suites differ.
    for (int attempt = 0; attempt < 50 && !m_ready; ++attempt) {
        // Stays within 200 to 899: pid 12345 gives 645, then 652. Fifty steps of 7 span less than
        // 700, so no number is tried twice.
        const int number = 200 + (static_cast<int>(::getpid()) + attempt * 7) % 700;
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
        const std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
        if (boost::filesystem::exists(socket) || boost::filesystem::exists(lock))
            continue;
        m_display = ":" + std::to_string(number);
        m_server = std::make_unique<SessionProcess>(
            std::vector<std::string>{"Xvfb", m_display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
            std::map<std::string, std::string>{}, outputFile);
        // A server that exits ends the wait early. The second running() is needed because the
        // socket may belong to another server that took the number meanwhile.
        m_ready =
            eventually([&] { return boost::filesystem::exists(socket) || !m_server->running(); }, 15s) &&
            m_server->running();
        if (!m_ready)
            m_server.reset();
    }
}

pid_t processInSession(pid_t session, const std::string& name)
{
    for (const auto& entry : boost::filesystem::directory_iterator("/proc")) {
        const std::string id = entry.path().filename().string();
        if (id.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = fileText(entry.path() / "stat");
        const auto open = stat.find('(');
        // The name may itself contain spaces or parentheses, so it ends at the last one. From
        // "4321 (sh) S 4300 4310 4290", the fields read after it are state S, parent 4300, group
        // 4310 and session 4290.
        const auto close = stat.rfind(')');
        // The kernel cuts this name to 15 characters, so a longer `name` finds nothing.
        if (open == std::string::npos || close == std::string::npos ||
            stat.substr(open + 1, close - open - 1) != name)
            continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        long parent = 0, group = 0, sessionOf = 0;
        rest >> state >> parent >> group >> sessionOf;
        if (sessionOf == session)
            return static_cast<pid_t>(std::stol(id));
    }
    return 0;
}

SystemCallCount::SystemCallCount(pid_t process, const std::string& workFolder)
    : m_summary(workFolder + "/strace-" + std::to_string(process) + ".summary"),
      m_output(workFolder + "/strace-" + std::to_string(process) + ".txt")
{
    // The counts go to m_summary through -o, while strace's own messages, which attached()
    // searches, land in m_output.
    m_strace = std::make_unique<SessionProcess>(
        std::vector<std::string>{"strace", "-c", "-f", "-o", m_summary, "-p", std::to_string(process)},
        std::map<std::string, std::string>{}, m_output);
}

bool SystemCallCount::attached(std::chrono::milliseconds limit)
{
    return eventually(
               [&] {
                   return fileText(m_output).find("attached") != std::string::npos || !m_strace->running();
               },
               limit) &&
           m_strace->running();
}

// The reset blocks until strace has ended, so the summary is read afterwards. attached() must not
// be called from then on, as m_strace is null.
std::map<std::string, long> SystemCallCount::callsByName()
{
    // strace detaches on SIGTERM and writes its summary.
    m_strace.reset();
    return systemCallsIn(fileText(m_summary));
}

bool VirtualScreen::screenshot(const std::string& pngFile) const
{
    // The quotes let the path contain spaces, but not a single quote.
    const std::string command =
        "import -display " + m_display + " -window root '" + pngFile + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

} // namespace qv::test
