/*
 * Starts the daemon program as a child process in a throwaway home and watches it from outside,
 * through its log, its exit status, /proc and the emulator. The global fixture creates one
 * emulator for the whole run, and each home gets a subfolder of one shared root. A DaemonHome has
 * to exist before its Process, because its constructor writes the settings file and makes the
 * folder that receives the child's output. Process then owns the child: waitForExit, running and
 * the destructor share one reaped flag, so that the child is waited for successfully only once.
 */
#include "integration_daemon/DaemonProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

extern char** environ;

namespace qv::test {

namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

// A function-local static exists from the first call on, whatever the initialization order of
// other files. Holding a pointer lets the fixture end the emulator at a chosen moment instead of
// at static destruction.
std::unique_ptr<Emulator>& emulatorInstance()
{
    static std::unique_ptr<Emulator> instance;
    return instance;
}

struct SuiteSetup {
    SuiteSetup()
    {
        emulatorInstance() = std::make_unique<Emulator>();
        // The account has to exist before a daemon starts, since the default settings log in with
        // this user and password.
        emulator().control("POST", "/accounts", {{"email", DAEMON_USER}, {"password", DAEMON_PASSWORD}});
    }
    ~SuiteSetup()
    {
        emulatorInstance().reset();
        // QV_KEEP_TEST_DATA keeps the homes for a look after a failure.
        boost::system::error_code ignored;
        // Only the presence of the variable counts: even an empty value or 0 keeps the folders.
        if (!std::getenv("QV_KEEP_TEST_DATA"))
            fs::remove_all(suiteRoot(), ignored);
    }
};

BOOST_TEST_GLOBAL_FIXTURE(SuiteSetup);

// The environment without proxy variables: nothing the tests start may leave the machine.
std::vector<char*> childEnvironment()
{
    std::vector<char*> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const auto name = text.substr(0, text.find('='));
        // The comparison ignores case, so both http_proxy and HTTPS_PROXY are dropped. The kept
        // pointers still refer to this process's own environment strings, not to copies.
        if (!boost::iends_with(name, "_proxy"))
            environment.push_back(*entry);
    }
    environment.push_back(nullptr);
    return environment;
}

// Reads the home's root and host name, so both must be set before the call. ForceHostname is the
// name deviceId later looks for in the emulator's device list.
std::map<std::string, std::string> defaultSettings(const DaemonHome& home)
{
    return {{"ServiceRestUrl", emulator().baseUrl()},
            {"ServiceWebUrl", emulator().baseUrl()},
            {"S3Endpoint", emulator().baseUrl()},
            {"SslCaFile", emulator().caFile()},
            {"UserName", DAEMON_USER},
            {"Password", DAEMON_PASSWORD},
            {"TmpDir", (home.root() / "tmp").string()},
            {"LogDir", home.logDir().string()},
            {"VarDir", home.varDir().string()},
            {"StatusFile", home.statusFile().string()},
            {"ForceHostname", home.hostName()},
            {"CreateLogSymlink", "no"},
            {"Singleton", "no"},
            {"FallbackDns", "no"},
            {"FallbackDnsServers", "127.0.0.1"},
            {"Autoupgrade", "no"},
            {"DeviceActionsCheckInterval", "1"}};
}

// QV_TEST_PROGRAM runs another build of the program (an earlier one, to see a new test fail).
Path programPath(bool probe)
{
    // An empty variable counts as unset, and the probe build is never replaced.
    if (const char* other = std::getenv("QV_TEST_PROGRAM"); other && *other && !probe)
        return other;
    return probe ? QV_PROBE_PROGRAM : QV_PROGRAM;
}

std::string processState(pid_t pid)
{
    const auto stat = fileText(fmt::format("/proc/{}/stat", pid));
    // The program name stands in parentheses and may itself hold spaces or parentheses, so the
    // last one is the anchor: "42 (a b) S 1" has it at index 7 and the state S at index 9. A
    // process that is gone gives an empty text.
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? std::string() : stat.substr(close + 2, 1);
}

} // namespace

Emulator& emulator()
{
    return *emulatorInstance();
}

const Path& suiteRoot()
{
    static const Path root = [] {
        const auto folder = fs::temp_directory_path() / fs::unique_path("qv-daemon-%%%%-%%%%");
        fs::create_directories(folder);
        return folder;
    }();
    return root;
}

// A file that cannot be opened gives an empty text, so a log that does not exist yet simply counts
// zero matches. Reading to the end also suits /proc files, which report no size.
std::string fileText(const Path& file)
{
    std::ifstream in(file.string(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

DaemonHome::DaemonHome(const std::string& name, const std::map<std::string, std::string>& settings)
    : m_root(suiteRoot() / name), m_hostName("qvtest-" + name)
{
    // A home made earlier under the same name is wiped, so names must differ between homes in use
    // at the same time.
    fs::remove_all(m_root);
    fs::create_directories(configDir());
    m_settings = defaultSettings(*this);
    for (const auto& [key, value] : settings)
        m_settings[key] = value;
    writeSettings({});
}

void DaemonHome::writeSettings(const std::map<std::string, std::string>& settings) const
{
    // Overrides go into a copy and last for this one write; the next call starts again from the
    // constructor's settings. An empty value drops a key here too.
    auto all = m_settings;
    for (const auto& [key, value] : settings)
        all[key] = value;
    std::ofstream out(settingsFile().string());
    for (const auto& [key, value] : all) {
        if (!value.empty())
            out << key << " " << value << "\n";
    }
    out.close();
    // The file holds the password in plain text; from here on only its owner can read or write it.
    fs::permissions(settingsFile(), fs::owner_read | fs::owner_write);
}

int DaemonHome::logCount(const std::string& text) const
{
    const auto log = this->log();
    int count = 0;
    // Matches do not overlap: "aa" occurs twice in "aaaa". The text must not be empty, or the
    // search would not advance.
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size()))
        ++count;
    return count;
}

bool DaemonHome::waitForLog(const std::string& text, int count, std::chrono::milliseconds limit) const
{
    // Counts from the start of the log, including matches from before the call, so waiting for a
    // second start takes a count of 2.
    return eventually([&] { return logCount(text) >= count; }, limit);
}

// Polls the emulator until a device with this home's host name appears; 0 means none did within
// PROCESS_WAIT.
std::int64_t DaemonHome::deviceId() const
{
    std::int64_t id = 0;
    eventually([&] {
        for (const auto& device :
             emulator().control("GET", fmt::format("/accounts/{}/devices", DAEMON_USER))) {
            if (device.value("deviceName", "") == m_hostName)
                id = device.at("deviceId").get<std::int64_t>();
        }
        return id != 0;
    }, PROCESS_WAIT);
    return id;
}

void DaemonHome::queueAction(int type, const nlohmann::json& message) const
{
    emulator().control("POST", fmt::format("/devices/{}/actions", deviceId()),
                            {{"actionType", type}, {"message", message}});
}

Process::Process(const DaemonHome& home, std::vector<std::string> arguments, bool probe)
{
    arguments.insert(arguments.begin(), programPath(probe).string());
    std::vector<char*> argv;
    // The pointers lead into the strings of arguments, which must stay unchanged until the spawn.
    for (auto& word : arguments)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, home.outputFile().c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    // File actions run in the order they were added, so standard output already leads to the file
    // when standard error is copied from it.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    auto environment = childEnvironment();
    const int failed = ::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environment.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number instead of setting errno. A failure throws out of the
    // constructor, so the destructor never runs with a pid of -1.
    BOOST_REQUIRE_MESSAGE(failed == 0, "cannot start " << argv[0] << ": " << std::strerror(failed));
}

Process::~Process()
{
    std::vector<pid_t> pending{m_pid};
    while (!pending.empty()) {
        const pid_t pid = pending.back();
        pending.pop_back();
        // Children are collected before their parent is killed; afterwards they would have another
        // parent and could not be found.
        for (pid_t child : childrenOf(pid))
            pending.push_back(child);
        ::kill(pid, SIGKILL);
    }
    if (!m_reaped)
        ::waitpid(m_pid, nullptr, 0);
}

int Process::waitForExit(std::chrono::milliseconds limit)
{
    eventually(
        [&] {
            // WNOHANG makes each try return at once. A child can be reaped only once, so the flag
            // and status are kept for later calls.
            if (!m_reaped && ::waitpid(m_pid, &m_status, WNOHANG) == m_pid)
                m_reaped = true;
            return m_reaped;
        },
        limit);
    return m_reaped && WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1;
}

bool Process::running()
{
    if (!m_reaped && ::waitpid(m_pid, &m_status, WNOHANG) == m_pid)
        m_reaped = true;
    return !m_reaped;
}

std::pair<int, std::string> runToEnd(const DaemonHome& home, const std::vector<std::string>& arguments)
{
    // Process appends to this file, so text of an earlier run would otherwise be returned as well.
    fs::remove(home.outputFile());
    Process process(home, arguments);
    const int code = process.waitForExit();
    return {code, fileText(home.outputFile())};
}

std::vector<pid_t> childrenOf(pid_t parent)
{
    std::vector<pid_t> children;
    boost::system::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const auto name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const auto stat = fileText(it->path() / "stat");
        const auto close = stat.rfind(')');
        // A process may end between the listing and the read, which leaves an empty text here.
        if (close == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        fields >> state >> ppid;
        // A zombie has already ended and only waits to be reaped, so it does not count as a child.
        if (ppid == parent && state != "Z")
            children.push_back(pid_t(std::stol(name)));
    }
    return children;
}

bool processAlive(pid_t pid)
{
    // Signal 0 only tests for existence and succeeds for a zombie too, hence the look at the
    // state.
    return ::kill(pid, 0) == 0 && processState(pid) != "Z";
}

std::vector<std::string> programCommandLines()
{
    std::vector<std::string> lines;
    boost::system::error_code error;
    // The exe links in /proc hold resolved paths, so the program paths are resolved as well before
    // comparing.
    const auto real = fs::canonical(programPath(false), error);
    const auto probe = fs::canonical(programPath(true), error);
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        boost::system::error_code readError;
        const auto exe = fs::read_symlink(it->path() / "exe", readError);
        if (readError || (exe != real && exe != probe))
            continue;
        auto line = fileText(it->path() / "cmdline");
        // Arguments in cmdline each end with a null character, so the text gets spaces between
        // them and one at the end.
        std::replace(line.begin(), line.end(), '\0', ' ');
        lines.push_back(line);
    }
    return lines;
}

} // namespace qv::test
