// The real Nautilus and Dolphin with this build's extensions, idle with a folder of 30,000 files
// open whose states never change (a stand-in daemon answers every path it is asked about
// "uploaded"): each file manager's processor share over ten refreshes once the emblems are on, the
// lines it wrote, and, with strace installed, its system calls over ten more refreshes, those that
// look at files and list folders apart. Needs root (Nautilus loads extensions only from its system
// folder, covered in a private mount namespace), Xvfb, dbus-run-session, nautilus and dolphin. The
// first argument changes the count.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>

#include "common/shellext/FakeDaemon.h"
#include "common/shellext/StraceSummary.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::test::FakeDaemon;

constexpr char NAUTILUS_EXTENSION_DIR[] = "/usr/lib/x86_64-linux-gnu/nautilus/extensions-4";
constexpr int REFRESHES = 10;
constexpr auto START_WAIT = 120s;
// What one refresh of a file manager may take at most, even traced, before the bench gives up.
constexpr auto REFRESH_WAIT = 20s;

void writeText(const fs::path& file, const std::string& text)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

std::string fileText(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A program in its own session with its output in a file; the whole session ends with the object.
class Program {
public:
    Program(std::vector<std::string> arguments, const std::vector<std::string>& environment,
            const fs::path& output)
    {
        // The given entries take the place of the bench's own of the same name.
        std::map<std::string, std::string> byName;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            byName[text.substr(0, text.find('='))] = text;
        }
        for (const std::string& text : environment)
            byName[text.substr(0, text.find('='))] = text;
        std::vector<std::string> entries;
        for (auto& [name, text] : byName)
            entries.push_back(text);
        std::vector<char*> argv, envp;
        for (auto& word : arguments)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        for (auto& entry : entries)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::setsid();
            const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
            ::execvpe(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    ~Program()
    {
        ::kill(-m_pid, SIGTERM);
        for (int i = 0; i < 50 && ::waitpid(m_pid, nullptr, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(100ms);
        ::kill(-m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, WNOHANG);
    }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

// The process of the session whose command name is `name`; 0 when there is none.
pid_t processInSession(pid_t session, const std::string& name)
{
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string id = entry.path().filename().string();
        if (id.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = fileText(entry.path() / "stat");
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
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

// User and system processor time of the process so far, in seconds.
double processorSeconds(pid_t pid)
{
    const std::string stat = fileText(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i < 14; ++i)
        rest >> field;
    double user = 0, system = 0;
    rest >> user >> system;
    return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

size_t lineCount(const fs::path& file)
{
    const std::string text = fileText(file);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The system calls of the process over ten refreshes, strace attached to all its threads.
void countSystemCalls(const char* name, pid_t pid, const FakeDaemon& states, const fs::path& work)
{
    if (std::system("command -v strace >/dev/null 2>&1") != 0)
        return;
    const fs::path summary = work / (std::string(name) + "-strace.txt");
    const fs::path output = work / (std::string(name) + "-strace-output.txt");
    std::map<std::string, long> calls;
    {
        Program strace({"strace", "-c", "-f", "-o", summary.string(), "-p", std::to_string(pid)}, {}, output);
        if (!FakeDaemon::waitFor([&] { return fileText(output).find("attached") != std::string::npos; }, 30s))
            return;
        const auto before = states.requests("/rest/files").size();
        if (!FakeDaemon::waitFor([&] { return states.requests("/rest/files").size() >= before + REFRESHES; },
                                 REFRESHES * REFRESH_WAIT))
            return;
    }
    calls = qv::test::systemCallsIn(fileText(summary));
    long total = 0;
    for (const auto& [call, count] : calls)
        total += count;
    const long lookedAt = calls["statx"] + calls["newfstatat"] + calls["lstat"] + calls["stat"];
    std::printf("%-8s %d refreshes traced: %ld system calls, %ld file look-ups, %ld folder reads\n", name,
                REFRESHES, total, lookedAt, calls["getdents64"]);
}

// Waits for the refreshes of an open folder and measures the file manager over ten of them.
bool measure(const char* name, const char* command, const Program& program, const FakeDaemon& states,
             const fs::path& output, int files)
{
    const auto answered = [&](size_t count) {
        return FakeDaemon::waitFor([&] { return states.requests("/rest/files").size() >= count; },
                                   START_WAIT);
    };
    // One request carries 10,000 paths: the first answers put the emblems on; three more, and
    // the folder is idle.
    if (!answered(states.requests("/rest/files").size() + files / 10000 + 3)) {
        std::printf("%s: no state requests came; its output:\n%s\n", name,
                    fileText(output).substr(0, 4000).c_str());
        return false;
    }
    pid_t pid = 0;
    FakeDaemon::waitFor([&] { return (pid = processInSession(program.pid(), command)) > 0; }, 10s);
    if (pid == 0) {
        std::printf("%s: its process was not found\n", name);
        return false;
    }
    const auto requestsBefore = states.requests("/rest/files").size();
    const double processorBefore = processorSeconds(pid);
    const size_t linesBefore = lineCount(output);
    const auto start = std::chrono::steady_clock::now();
    if (!answered(requestsBefore + REFRESHES))
        return false;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double share = (processorSeconds(pid) - processorBefore) / seconds;
    const double lines = double(lineCount(output) - linesBefore) / seconds;
    std::printf(
        "%-8s idle with %d files open: %5.1f%% of a core, %6.1f output lines/s (%d refreshes in %.1f s)\n",
        name, files, 100 * share, lines, REFRESHES, seconds);
    countSystemCalls(name, pid, states, output.parent_path());
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const int files = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30000;
    if (::geteuid() != 0) {
        std::printf("needs root: Nautilus's extension folder is covered in a private mount namespace\n");
        return 1;
    }
    QCoreApplication app(argc, argv);
    const fs::path work = fs::temp_directory_path() / ("qv-bench-fm-" + std::to_string(::getpid()));
    const fs::path home = work / "home";
    const fs::path many = home / "Many files";
    for (int i = 0; i < files; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "file %05d.txt", i);
        writeText(many / name, "x");
    }
    FakeDaemon states;
    states.answerEach("/rest/files", "uploaded");
    writeText(home / ".config/Quovane/Quovane.ini",
              "[General]\nqvWebPort=" + std::to_string(states.port()) + "\n");
    writeText(home / ".config/dolphinrc", "[VersionControl]\nenabledPlugins=Quovane\n");
    writeText(home / ".config/kdeglobals", "[Icons]\nTheme=breeze\n");
    writeText(work / "identity.json", R"({"manufacturer": "Quovane", "name": "Quovane"})");
    fs::create_directories(work / "run");
    fs::permissions(work / "run", fs::perms::owner_all);

    const std::string display = ":" + std::to_string(600 + ::getpid() % 300);
    Program screen({"Xvfb", display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, {},
                   work / "xvfb.txt");
    const std::string socket = "/tmp/.X11-unix/X" + display.substr(1);
    FakeDaemon::waitFor([&] { return fs::exists(socket); }, 15s);
    const std::vector<std::string> session = {
        "HOME=" + home.string(), "DISPLAY=" + display, "XDG_RUNTIME_DIR=" + (work / "run").string(),
        "LANG=C.UTF-8",          "LC_ALL=C.UTF-8",     "NO_AT_BRIDGE=1"};
    bool measured = true;
    {
        auto environment = session;
        environment.insert(environment.end(), {"GSK_RENDERER=cairo", "GTK_A11Y=none",
                                               "XDG_DATA_DIRS=" QV_SHELLEXT_DIR "/share:/usr/share"});
        const std::string script =
            "mount --bind \"$1\" \"$2\" && exec dbus-run-session -- nautilus --new-window \"$3\"";
        Program nautilus({"unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh",
                          QV_SHELLEXT_DIR "/nautilus", NAUTILUS_EXTENSION_DIR, many.string()},
                         environment, work / "nautilus.txt");
        measured =
            measure("Nautilus", "nautilus", nautilus, states, work / "nautilus.txt", files) && measured;
    }
    {
        auto environment = session;
        environment.insert(environment.end(), {"QT_PLUGIN_PATH=" QV_SHELLEXT_DIR "/qtplugins",
                                               "QV_PLUGIN_IDENTITY_FILE=" + (work / "identity.json").string(),
                                               "XDG_CURRENT_DESKTOP=KDE", "KDE_FULL_SESSION=true"});
        Program dolphin({"dbus-run-session", "--", "dolphin", "--new-window", many.string()}, environment,
                        work / "dolphin.txt");
        measured = measure("Dolphin", "dolphin", dolphin, states, work / "dolphin.txt", files) && measured;
    }
    std::error_code ignored;
    if (!std::getenv("QV_KEEP_TEST_DATA"))
        fs::remove_all(work, ignored);
    return measured ? 0 : 1;
}
