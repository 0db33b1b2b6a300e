// The real Nautilus and Dolphin with this build's extensions beside the real daemon, which has
// backed up the folders they show to the local cloud emulator. For a folder of 30,000 and one of
// 100,000 files (or the counts given as arguments), once every file has its state: what an idle
// minute costs the file manager and the daemon (the processor share of each), the requests the
// extension sent the daemon in it, and, with strace installed, the file manager's system calls over
// ten refreshes, those that look at files and list folders apart. First the daemon alone over an
// idle minute, for comparison. The extensions reach the daemon through a recording relay, which
// counts their requests.
//
// Needs root (Nautilus loads extensions only from its system folder, covered in a private mount
// namespace), Xvfb, dbus-run-session, nautilus, dolphin, and the test build's emulator support
// (QV_BUILD_TESTS). Everything lives in a private folder below /var/tmp (backups leave /tmp out),
// removed at the end unless QV_KEEP_TEST_DATA is set. For real figures, a Release build:
// build/release/bench/bench_file_manager_idle [files...]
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
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "common/ClientTestSupport.h"
#include "common/EmulatorFixture.h"
#include "common/shellext/FakeDaemon.h"
#include "common/shellext/StraceSummary.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::test::FakeDaemon;

constexpr char NAUTILUS_EXTENSION_DIR[] = "/usr/lib/x86_64-linux-gnu/nautilus/extensions-4";
constexpr char USER[] = "bench.user@example.com";
constexpr char PASSWORD[] = "Bench pw 7-secret";
constexpr char HOST[] = "qvbench-file-managers";
constexpr int ACTION_BACKUP_CONFIG_MODIFIED = 20;
constexpr auto IDLE = 60s;
constexpr int TRACED_REFRESHES = 10;
constexpr auto START_WAIT = 120s;
// Bounds that only end a hung bench: the backup and the first emblems of 100,000 files take long.
constexpr auto BACKUP_WAIT = 3600s;
constexpr auto FILL_WAIT = 1200s;

// Filled by main before the daemon object is made; the accessor below and the Daemon members
// dereference it without a check.
std::unique_ptr<qv::test::Emulator> theEmulator;

} // namespace

namespace qv::test {
// The test support's shared emulator accessor (callsOf uses it).
Emulator& emulator()
{
    return *theEmulator;
}
} // namespace qv::test

namespace {

// Makes missing parent folders and replaces earlier content, which lets the settings file be
// rewritten between runs.
void writeText(const fs::path& file, const std::string& text)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// A file that cannot be opened gives an empty string. The waits below rely on this to poll logs
// that do not exist yet, and the /proc readers to pass over processes that have just ended.
std::string fileText(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Counts matches that do not overlap: "aa" is found twice in "aaaa". The searched text must not be
// empty, or the position would not move on.
size_t occurrences(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++count;
    return count;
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
        // Entries are keyed by the text before the equals sign, so a later one replaces the
        // inherited one. "http_proxy=" leaves the variable set but empty; it does not remove it.
        for (const std::string& text : environment)
            byName[text.substr(0, text.find('='))] = text;
        std::vector<std::string> entries;
        for (auto& [name, text] : byName)
            entries.push_back(text);
        // These arrays point into the strings of arguments and entries, which must stay unchanged
        // until the exec. They are built before the fork because a lock held by another thread,
        // such as the allocator's, would stay locked in the child.
        std::vector<char*> argv, envp;
        for (auto& word : arguments)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        for (auto& entry : entries)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        m_pid = ::fork();
        // setsid makes the child leader of a new session and process group, both numbered like its
        // pid. The destructor's negative pid and processInSession depend on that.
        if (m_pid == 0) {
            ::setsid();
            // Both output streams share one descriptor in append mode, so their lines follow each
            // other in the file without overwriting.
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
        // Gives the program up to 50 waits of 100 ms, about five seconds, to end by itself;
        // waitpid returns 0 while it still runs. The SIGKILL afterwards goes to the group, as
        // children may outlive their leader.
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
    // Walks the numeric folders of /proc. A process that ends during the walk reads as empty text,
    // has no parentheses and is passed over.
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string id = entry.path().filename().string();
        if (id.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = fileText(entry.path() / "stat");
        // The command name may itself hold spaces or parentheses, so it is taken from the first
        // opening to the last closing one. Linux cuts this name to 15 characters, so a longer name
        // would not match.
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos ||
            stat.substr(open + 1, close - open - 1) != name)
            continue;
        // Skips the parenthesis and the space after it. From "4242 (nautilus) S 4200 4100 4100"
        // this reads state S, parent 4200, group 4100 and session 4100.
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
    // A process that is gone counts as zero seconds.
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    // Drops fields 3 to 13 of the line, so that the next two are user and system time, fields 14
    // and 15. They cover all threads of the process but not its children, and count clock ticks:
    // 250 and 50 at 100 ticks a second make 3 seconds.
    for (int i = 3; i < 14; ++i)
        rest >> field;
    double user = 0, system = 0;
    rest >> user >> system;
    return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The first number of the file, the average over the last minute.
double loadAverage()
{
    double load = 0;
    std::istringstream(fileText("/proc/loadavg")) >> load;
    return load;
}

// Counts paths, not requests: three requests with 100 paths each give 300. A body without a
// localPath array adds nothing.
size_t pathsAsked(const FakeDaemon& relay)
{
    size_t count = 0;
    for (const auto& request : relay.requests("/rest/files"))
        count += static_cast<size_t>(
            QJsonDocument::fromJson(request.body).object().value("localPath").toArray().size());
    return count;
}

// The real daemon with the bench's folders in its default backup job, signed in to the emulator.
struct Daemon {
    fs::path root;
    std::unique_ptr<Program> process;
    int port = 0;

    // Writes the configuration, starts the daemon and waits until it prints its port. If that does
    // not happen within START_WAIT, the port stays 0, which main has to check before using it.
    Daemon(const fs::path& work, const std::vector<fs::path>& folders) : root(work / "daemon")
    {
        std::string dirs;
        // Joins the folders as "/a; /b", without a separator before the first.
        for (const fs::path& folder : folders)
            dirs += (dirs.empty() ? "" : "; ") + folder.string();
        // Each entry becomes one line, the key, a space and the value. The web port is set to 0
        // and the real one read from the output below. The default jobs start disabled; backUp
        // enables them.
        const std::map<std::string, std::string> settings = {{"ServiceRestUrl", theEmulator->baseUrl()},
                                                             {"ServiceWebUrl", theEmulator->baseUrl()},
                                                             {"S3Endpoint", theEmulator->baseUrl()},
                                                             {"SslCaFile", theEmulator->caFile()},
                                                             {"UserName", USER},
                                                             {"Password", PASSWORD},
                                                             {"TmpDir", (root / "tmp").string()},
                                                             {"LogDir", (root / "log").string()},
                                                             {"VarDir", (root / "var").string()},
                                                             {"StatusFile", (root / "status").string()},
                                                             {"ForceHostname", HOST},
                                                             {"CreateLogSymlink", "no"},
                                                             {"Singleton", "no"},
                                                             {"FallbackDns", "no"},
                                                             {"Autoupgrade", "no"},
                                                             {"DefaultJobDirs", dirs},
                                                             {"DefaultJobNames", "Bench"},
                                                             {"DefaultJobDirsEnabled", "no"},
                                                             {"DefaultJobSchedule", "Daily"},
                                                             {"DefaultJobStartIfNotFinished", "yes"},
                                                             {"SyncDefaultJobEnabled", "no"},
                                                             {"WebUIPort", "0"},
                                                             {"RichUI", "True"}};
        std::string text;
        for (const auto& [key, value] : settings)
            text += key + " " + value + "\n";
        writeText(root / "config" / "quovane.config", text);
        fs::permissions(root / "config" / "quovane.config", fs::perms::owner_read | fs::perms::owner_write);
        // The empty proxy variables override any that the bench inherited, so they cannot send the
        // daemon's requests to the local emulator through a proxy.
        process = std::make_unique<Program>(
            std::vector<std::string>{QV_PROGRAM, "-b", "-c", (root / "config").string()},
            std::vector<std::string>{"http_proxy=", "https_proxy="}, root / "output.txt");
        // The closing line break is part of the pattern, so a line caught half written is not
        // taken: "PORT=80" is ignored until "PORT=8080" is complete.
        static const std::regex line(R"((?:^|\n)PORT=(\d+)\n)");
        FakeDaemon::waitFor(
            [&] {
                std::smatch match;
                const std::string output = fileText(root / "output.txt");
                if (std::regex_search(output, match, line))
                    port = std::stoi(match[1]);
                return port > 0;
            },
            START_WAIT);
    }

    std::string log() const { return fileText(root / "log" / "quovane.log"); }

    // Gives 0 when no device of the account carries the bench's host name.
    std::int64_t deviceId() const
    {
        for (const auto& device : theEmulator->control("GET", std::string("/accounts/") + USER + "/devices"))
            if (device.value("deviceName", "") == HOST)
                return device.at("deviceId").get<std::int64_t>();
        return 0;
    }

    // The default jobs (one per folder) enabled as the user would in the web interface, and the
    // first run of each awaited.
    bool backUp(std::int64_t since) const
    {
        // The configuration must have been submitted first, because the emulator's record of that
        // call supplies the document changed below.
        if (!FakeDaemon::waitFor(
                [&] {
                    return log().find("Submitted backup configuration with generation") != std::string::npos;
                },
                START_WAIT))
            return false;
        const auto id = deviceId();
        // The sequence number was taken before the daemon started, so its first submission is
        // within the range searched.
        const auto puts =
            qv::test::callsOf(since, "PUT", "/devices/backupconfiguration/" + std::to_string(id));
        if (puts.empty())
            return false;
        // Works on a copy of what the daemon sent: each rule set is enabled and its job noted for
        // the wait below, while everything else goes back unchanged.
        auto document = puts[0].at("json");
        std::set<std::string> jobs;
        for (auto& ruleSet : document.at("backupRuleSets")) {
            ruleSet["enabled"] = true;
            jobs.insert(ruleSet.at("jobId").get<std::string>());
        }
        // The changed document is stored before the action that announces it, so a daemon that
        // reacts at once finds the new configuration.
        theEmulator->control("POST", "/devices/" + std::to_string(id) + "/backup-configuration", document);
        theEmulator->control("POST", "/devices/" + std::to_string(id) + "/actions",
                             {{"actionType", ACTION_BACKUP_CONFIG_MODIFIED}, {"message", ""}});
        return FakeDaemon::waitFor(
            [&] {
                // Gathered anew on each try. A status counts when it begins with "Finished",
                // whatever follows. The wait ends once all noted jobs are in the set: with jobs a
                // and b, a alone is not enough, and reports of other jobs do no harm.
                std::set<std::string> finished;
                for (const auto& report :
                     theEmulator->control("GET", "/devices/" + std::to_string(id) + "/reports"))
                    if (report.at("kind") == "job" &&
                        report.at("doc").value("status", "").rfind("Finished", 0) == 0)
                        finished.insert(report.at("job").get<std::string>());
                if (std::includes(finished.begin(), finished.end(), jobs.begin(), jobs.end()))
                    return true;
                // Spaces out the requests for reports, which would otherwise add to the load on
                // the emulator during the backup.
                std::this_thread::sleep_for(500ms);
                return false;
            },
            BACKUP_WAIT);
    }
};

// The wait's real length, and the processor time of each process divided by it. 0.05 means five
// percent of one core; a process with several busy threads can pass 1.
struct Share {
    double seconds = 0;
    double fileManager = 0;
    double daemon = 0;
};

// The processor time of both over the wait for `done`, as shares of a core.
Share sharesWhile(pid_t fileManager, pid_t daemon, const std::function<bool()>& done,
                  std::chrono::seconds limit)
{
    // A pid of 0 stands for no file manager and leaves its share at 0; main uses this to measure
    // the daemon alone.
    const double managerBefore = fileManager ? processorSeconds(fileManager) : 0;
    const double daemonBefore = processorSeconds(daemon);
    const auto start = std::chrono::steady_clock::now();
    // A condition that stays false makes this last the full limit, which is how the idle minutes
    // are measured. A true one ends it early.
    FakeDaemon::waitFor(done, limit);
    Share share;
    // Divides by the time that really passed, not by the limit. Over 60 seconds, 0.6 seconds of
    // processor time give 0.01, printed as 1.00%.
    share.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    share.fileManager = fileManager ? (processorSeconds(fileManager) - managerBefore) / share.seconds : 0;
    share.daemon = (processorSeconds(daemon) - daemonBefore) / share.seconds;
    return share;
}

// The system calls of the process over ten refreshes, strace attached to all its threads.
void countSystemCalls(const char* name, pid_t pid, const FakeDaemon& relay, const fs::path& work)
{
    // Without strace the line is left out and the measurement still counts as done.
    if (std::system("command -v strace >/dev/null 2>&1") != 0)
        return;
    const fs::path summary = work / (std::string(name) + "-strace.txt");
    const fs::path output = work / (std::string(name) + "-strace-output.txt");
    {
        // Lives in its own block because the counts are written when strace ends: leaving the
        // block sends it SIGTERM, on which it detaches and writes the summary. Reading the file
        // earlier would find no complete table.
        Program strace({"strace", "-c", "-f", "-o", summary.string(), "-p", std::to_string(pid)}, {}, output);
        // Refreshes are counted only after strace reports that it is attached; earlier ones would
        // be missing from the system calls.
        if (!FakeDaemon::waitFor([&] { return fileText(output).find("attached") != std::string::npos; }, 30s))
            return;
        const auto before = relay.requests("/rest/filechanges").size();
        // Waits for ten more requests than before, from 40 to 50 for example, and gives up after
        // 200 seconds, 20 for each.
        if (!FakeDaemon::waitFor(
                [&] { return relay.requests("/rest/filechanges").size() >= before + TRACED_REFRESHES; },
                TRACED_REFRESHES * 20s))
            return;
    }
    const auto calls = qv::test::systemCallsIn(fileText(summary));
    long total = 0;
    for (const auto& [call, count] : calls)
        total += count;
    // A call that was not made has no entry in the table and counts as 0.
    const auto count = [&calls](const char* call) {
        const auto found = calls.find(call);
        return found == calls.end() ? 0L : found->second;
    };
    // Several calls can look up a file, depending on the library and function used, so four of
    // them are added up. Calls outside these groups show only in the total.
    std::printf("  %d refreshes traced: %ld system calls, %ld file look-ups, %ld folder reads\n",
                TRACED_REFRESHES, total,
                count("statx") + count("newfstatat") + count("lstat") + count("stat"), count("getdents64"));
}

// The name is for the printed lines and the trace files; the command is compared with the process
// name in /proc, so it must match that exactly.
struct FileManager {
    const char* name;
    const char* command;
    // The line the extension writes, under the debug switch, each time the file manager asks about
    // a file it has a state of.
    const char* fillLine;
};

// One file manager on the folder: its emblems filled with the debug switch on, then the switch off
// as a user has it, and an idle minute measured.
bool measure(const FileManager& manager, const Program& program, const FakeDaemon& relay, pid_t daemon,
             const fs::path& output, const fs::path& settings, int files)
{
    // One request for file changes counts as one refresh, which makes these requests the clock for
    // the waits below.
    const auto refreshes = [&] { return relay.requests("/rest/filechanges").size(); };
    const auto lines = [&] { return occurrences(fileText(output), manager.fillLine); };
    // The relay serves all runs and keeps its earlier requests, so each figure is a difference
    // from a count taken beforehand.
    const size_t pathsBefore = pathsAsked(relay);
    // Every file asked about and handed to the file manager, and then no more such lines over two
    // refreshes: the file manager has every state.
    const auto fillStart = std::chrono::steady_clock::now();
    // Both counts are lower bounds, since a path may be asked about or logged more than once.
    // Reaching the number of files therefore does not prove that each has its state, and the
    // second wait follows.
    if (!FakeDaemon::waitFor(
            [&] {
                return pathsAsked(relay) - pathsBefore >= static_cast<size_t>(files) &&
                       lines() >= static_cast<size_t>(files);
            },
            FILL_WAIT)) {
        std::printf("%s: %zu paths asked about, %zu lines for %d files; its output:\n%s\n", manager.name,
                    pathsAsked(relay) - pathsBefore, lines(), files,
                    fileText(output).substr(0, 4000).c_str());
        return false;
    }
    FakeDaemon::waitFor(
        [&] {
            // Each try compares the line count before and after two refreshes. If lines were
            // added, the next try starts from the new count.
            const auto before = lines();
            const auto until = refreshes() + 2;
            FakeDaemon::waitFor([&] { return refreshes() >= until; }, 60s);
            return lines() == before;
        },
        FILL_WAIT);
    // Includes the quiet refreshes at the end, so it is somewhat longer than the filling itself.
    const double fillSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - fillStart).count();
    // Keeps the relay's port but drops the debug switch, so that writing log lines does not count
    // in the idle minute. The two refreshes after it give the extension time to take up the
    // change.
    writeText(settings, "[General]\nqvWebPort=" + std::to_string(relay.port()) + "\n");
    const auto settled = refreshes() + 2;
    FakeDaemon::waitFor([&] { return refreshes() >= settled; }, 60s);

    pid_t pid = 0;
    // The program's own pid belongs to dbus-run-session, which runs the file manager as a child.
    // Measuring that pid would miss the file manager, so it is looked up by name within the
    // session.
    FakeDaemon::waitFor([&] { return (pid = processInSession(program.pid(), manager.command)) > 0; }, 10s);
    if (pid == 0) {
        std::printf("%s: its process was not found\n", manager.name);
        return false;
    }
    // Taken right before the idle minute, so the differences printed afterwards leave out the
    // filling. The load is read here too, and shows how busy the machine was at the start.
    const auto readsBefore = refreshes();
    const auto requestsBefore = relay.requests("/rest/files").size();
    const auto idlePathsBefore = pathsAsked(relay);
    const double load = loadAverage();
    const Share idle = sharesWhile(
        pid, daemon, [] { return false; }, IDLE);
    std::printf("%-8s %6d files: filled in %.0f s; idle %.0f s: %s %.2f%% of a core, daemon %.2f%%; "
                "%zu reads of the log, %zu state requests (%zu paths); load %.1f\n",
                manager.name, files, fillSeconds, idle.seconds, manager.name, 100 * idle.fileManager,
                100 * idle.daemon, refreshes() - readsBefore,
                relay.requests("/rest/files").size() - requestsBefore, pathsAsked(relay) - idlePathsBefore, load);
    // Comes after the idle minute because tracing slows the process and would distort its
    // processor share.
    countSystemCalls(manager.name, pid, relay, output.parent_path());
    return true;
}

// The private home makes the programs read the settings written by this bench instead of the
// user's own.
std::vector<std::string> sessionEnvironment(const fs::path& home, const fs::path& work,
                                            const std::string& display)
{
    return {"HOME=" + home.string(), "DISPLAY=" + display, "XDG_RUNTIME_DIR=" + (work / "run").string(),
            "LANG=C.UTF-8",          "LC_ALL=C.UTF-8",     "NO_AT_BRIDGE=1"};
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<int> counts;
    // Text that is not a number, zero and negative values all become 1, so each folder has at
    // least one file.
    for (int i = 1; i < argc; ++i)
        counts.push_back(std::max(1, std::atoi(argv[i])));
    if (counts.empty())
        counts = {30000, 100000};
    if (::geteuid() != 0) {
        std::printf("needs root: Nautilus's extension folder is covered in a private mount namespace\n");
        return 1;
    }
    QCoreApplication app(argc, argv);
    // The process id keeps runs at the same time in separate folders.
    const fs::path work = fs::path("/var/tmp") / ("qv-bench-fm-" + std::to_string(::getpid()));
    const fs::path home = work / "home";
    std::vector<fs::path> folders;
    for (const int files : counts) {
        folders.push_back(home / (std::to_string(files) + " files"));
        for (int i = 0; i < files; ++i) {
            char name[32];
            // Six digits give names of equal length, such as "file 000042.txt", which fit the
            // buffer easily.
            std::snprintf(name, sizeof name, "file %06d.txt", i);
            writeText(folders.back() / name, "x");
        }
    }
    theEmulator = std::make_unique<qv::test::Emulator>();
    theEmulator->control("POST", "/accounts", {{"email", USER}, {"password", PASSWORD}});
    // Taken before the daemon starts, so backUp can find everything the daemon sends.
    const auto since = theEmulator->lastSeq();
    Daemon daemon(work, folders);
    const auto backupStart = std::chrono::steady_clock::now();
    // The port is tested first, so no backup is attempted with a daemon that did not start.
    if (daemon.port == 0 || !daemon.backUp(since)) {
        std::printf("the daemon did not back up the folders; its log:\n%s\n",
                    daemon.log().substr(0, 4000).c_str());
        return 1;
    }
    std::printf("backup of %zu folders: %.0f s\n", folders.size(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - backupStart).count());
    const pid_t daemonPid = daemon.process->pid();
    // Measured before the relay and the file managers start, so this figure holds nothing caused
    // by the extensions.
    const Share alone = sharesWhile(
        0, daemonPid, [] { return false; }, IDLE);
    std::printf("daemon alone, idle %.0f s: %.2f%% of a core; load %.1f\n", alone.seconds, 100 * alone.daemon,
                loadAverage());

    // Passes requests on to the daemon's port and records them. The extensions are given the
    // relay's port, not the daemon's.
    FakeDaemon relay(daemon.port);
    const fs::path settings = home / ".config/Quovane/Quovane.ini";
    writeText(home / ".config/dolphinrc", "[VersionControl]\nenabledPlugins=Quovane\n");
    writeText(home / ".config/kdeglobals", "[Icons]\nTheme=breeze\n");
    writeText(work / "identity.json", R"({"manufacturer": "Quovane", "name": "Quovane"})");
    fs::create_directories(work / "run");
    // The runtime folder named in XDG_RUNTIME_DIR is expected to be open to its owner alone.
    fs::permissions(work / "run", fs::perms::owner_all);
    // Gives a display between :600 and :899, away from the low numbers that desktops use: process
    // 12345 gets :645.
    const std::string display = ":" + std::to_string(600 + ::getpid() % 300);
    Program screen({"Xvfb", display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, {},
                   work / "xvfb.txt");
    // The server's socket shows that it accepts clients. Without its colon, ":645" gives the file
    // X645.
    FakeDaemon::waitFor([&] { return fs::exists("/tmp/.X11-unix/X" + display.substr(1)); }, 15s);

    bool measured = true;
    const FileManager nautilusManager{"Nautilus", "nautilus", "Emblem on: "};
    const FileManager dolphinManager{"Dolphin", "dolphin", "Will set status"};
    for (std::size_t f = 0; f < folders.size(); ++f) {
        const std::string debugSettings =
            "[General]\nqvWebPort=" + std::to_string(relay.port()) + "\nisDebug=true\n";
        {
            // Written again before each start, because measure leaves the file without the debug
            // switch, and filling is followed through the debug lines.
            writeText(settings, debugSettings);
            auto environment = sessionEnvironment(home, work, display);
            environment.insert(environment.end(), {"GSK_RENDERER=cairo", "GTK_A11Y=none",
                                                   "XDG_DATA_DIRS=" QV_SHELLEXT_DIR "/share:/usr/share"});
            // The mount is seen only inside the namespace made by unshare, so the system's own
            // folder stays as it is for other programs. The exec keeps the pid that Program knows.
            const std::string script =
                "mount --bind \"$1\" \"$2\" && exec dbus-run-session -- nautilus --new-window \"$3\"";
            const fs::path output = work / ("nautilus-" + std::to_string(counts[f]) + ".txt");
            // The second "sh" becomes $0, so the two extension folders are $1 and $2 and the shown
            // folder $3. Passing them as arguments keeps the space in the folder's name intact.
            Program nautilus({"unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh",
                              QV_SHELLEXT_DIR "/nautilus", NAUTILUS_EXTENSION_DIR, folders[f].string()},
                             environment, output);
            // The call stands before the && so that it runs even after an earlier failure; one
            // failure is enough for exit code 1. The block then ends this file manager before the
            // next one starts.
            measured =
                measure(nautilusManager, nautilus, relay, daemonPid, output, settings, counts[f]) && measured;
        }
        {
            writeText(settings, debugSettings);
            auto environment = sessionEnvironment(home, work, display);
            // Dolphin finds the plugin through its environment, so it needs no mount of its own.
            environment.insert(environment.end(),
                               {"QT_PLUGIN_PATH=" QV_SHELLEXT_DIR "/qtplugins",
                                "QV_PLUGIN_IDENTITY_FILE=" + (work / "identity.json").string(),
                                "XDG_CURRENT_DESKTOP=KDE", "KDE_FULL_SESSION=true"});
            const fs::path output = work / ("dolphin-" + std::to_string(counts[f]) + ".txt");
            Program dolphin({"dbus-run-session", "--", "dolphin", "--new-window", folders[f].string()},
                            environment, output);
            measured =
                measure(dolphinManager, dolphin, relay, daemonPid, output, settings, counts[f]) && measured;
        }
    }
    std::error_code ignored;
    // It is enough that the variable exists, even with an empty value. The error code keeps a
    // failed removal from throwing and hiding the result.
    if (!std::getenv("QV_KEEP_TEST_DATA"))
        fs::remove_all(work, ignored);
    return measured ? 0 : 1;
}
