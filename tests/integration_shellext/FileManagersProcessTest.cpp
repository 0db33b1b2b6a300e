// The real Dolphin and Nautilus of the system with the extensions of this build, on a virtual X
// screen with a session bus and a temporary home, against the real daemon that has backed up a
// folder to the emulator: each file manager opens that folder, and the daemon receives the
// extension's state requests for the folder's items and answers their backup states. A recording
// relay between the extensions and the daemon shows what went over the wire. With
// QV_SCREENSHOT_DIR set, each window with its emblems is saved there as a PNG.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <thread>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include "common/ClientTestSupport.h"
#include "common/RawHttpClient.h"
#include "common/shellext/FakeDaemon.h"
#include "common/shellext/QtPrinting.h"
#include "integration_daemon/DaemonProcess.h"
#include "integration_shellext/DesktopSession.h"

namespace qv::test {

namespace {

namespace fs = boost::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr char JOB_NAME[] = "Desktop";
constexpr auto JOB_WAIT = 180s;
constexpr auto FILE_MANAGER_WAIT = 90s;
constexpr int ACTION_START_BACKUP = 1;
constexpr int ACTION_BACKUP_CONFIG_MODIFIED = 20;
constexpr char NAUTILUS_EXTENSION_DIR[] = "/usr/lib/x86_64-linux-gnu/nautilus/extensions-4";

void writeText(const fs::path& file, const std::string& text)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file.string(), std::ios::binary) << text;
}

int localServerPortIn(const std::string& output)
{
    static const std::regex line(R"((?:^|\n)PORT=(\d+)\n)");
    std::smatch match;
    return std::regex_search(output, match, line) ? std::stoi(match[1]) : 0;
}

bool onPath(const std::string& program)
{
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// The daemon with a backed-up folder inside the desktop user's home, the relay, and the screen.
struct Desktop;
Desktop* current = nullptr;

struct Desktop {
    fs::path work = fs::current_path() / fs::unique_path("qv-fm-%%%%-%%%%");
    fs::path home = work / "home";
    fs::path folder = home / "Backed up";
    fs::path identity = work / "identity.json";
    DaemonHome daemonHome{"shellext",
                          {{"DefaultJobDirs", folder.string()},
                           {"DefaultJobNames", JOB_NAME},
                           {"DefaultJobDirsEnabled", "no"},
                           {"DefaultJobSchedule", "Daily"},
                           {"DefaultJobStartIfNotFinished", "yes"},
                           {"SyncDefaultJobEnabled", "no"},
                           {"WebUIPort", "0"}}};
    std::unique_ptr<Process> daemon;
    int daemonPort = 0;
    std::string jobId;
    int argc = 1;
    char name[16] = "shellext-test";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QCoreApplication> app;
    std::unique_ptr<FakeDaemon> relay;
    std::unique_ptr<VirtualScreen> screen;
    std::string setupFailure;

    Desktop()
    {
        current = this;
        for (const char* file : {"notes.txt", "with space.txt", "%41.txt", "sub dir/inner.txt"})
            writeText(folder / file, std::string("content of ") + file);
        app = std::make_unique<QCoreApplication>(argc, argv);
        for (const char* program : {"Xvfb", "dbus-run-session", "dolphin", "nautilus", "import", "strace"})
            if (!onPath(program))
                setupFailure += std::string(program) + " is not installed; ";
        if (!setupFailure.empty())
            return;
        backUpTheFolder();
        relay = std::make_unique<FakeDaemon>(daemonPort);
        writeText(identity, R"({"manufacturer": "Quovane", "name": "Quovane"})");
        writeText(home / ".config/Quovane/Quovane.ini",
                  fmt::format("[General]\nqvWebPort={}\nisDebug=true\n", relay->port()));
        fs::create_directories(work / "run");
        fs::permissions(work / "run", fs::owner_all);
        screen = std::make_unique<VirtualScreen>((work / "xvfb.txt").string());
        BOOST_TEST_REQUIRE(screen->ready(), fileText(work / "xvfb.txt"));
    }
    ~Desktop()
    {
        current = nullptr;
        screen.reset();
        relay.reset();
        daemon.reset();
        app.reset();
        boost::system::error_code ignored;
        if (!std::getenv("QV_KEEP_TEST_DATA"))
            fs::remove_all(work, ignored);
    }

    // The daemon's default job takes the folder once the service enables it; its end leaves the
    // folder's files "uploaded" in the daemon's file history.
    void backUpTheFolder()
    {
        const auto start = emulator().lastSeq();
        daemon = std::make_unique<Process>(
            daemonHome, std::vector<std::string>{"-b", "-c", daemonHome.configDir().string()});
        BOOST_TEST_REQUIRE(eventually(
                               [&] {
                                   daemonPort = localServerPortIn(fileText(daemonHome.outputFile()));
                                   return daemonPort > 0;
                               },
                               PROCESS_WAIT),
                           fileText(daemonHome.outputFile()));
        BOOST_REQUIRE_MESSAGE(daemonHome.waitForLog("Submitted backup configuration with generation"),
                              daemonHome.log());
        const auto deviceId = daemonHome.deviceId();
        const auto puts = callsOf(start, "PUT", fmt::format("/devices/backupconfiguration/{}", deviceId));
        BOOST_REQUIRE_EQUAL(puts.size(), 1u);
        auto document = puts[0].at("json");
        document.at("backupRuleSets")[0]["enabled"] = true;
        jobId = document.at("backupRuleSets")[0].at("jobId").get<std::string>();
        emulator().control("POST", fmt::format("/devices/{}/backup-configuration", deviceId), document);
        daemonHome.queueAction(ACTION_BACKUP_CONFIG_MODIFIED, "");
        BOOST_REQUIRE_MESSAGE(eventually([&] { return finishedRuns() > 0; }, JOB_WAIT), daemonHome.log());
    }

    // The runs of the job that have finished.
    int finishedRuns() const
    {
        int runs = 0;
        for (const auto& report :
             emulator().control("GET", fmt::format("/devices/{}/reports", daemonHome.deviceId())))
            runs += report.at("kind") == "job" && report.at("job") == jobId &&
                    boost::starts_with(report.at("doc").value("status", ""), "Finished");
        return runs;
    }

    void backUpAgain() const
    {
        const int runs = finishedRuns();
        daemonHome.queueAction(ACTION_START_BACKUP, jobId);
        BOOST_REQUIRE_MESSAGE(eventually([&] { return finishedRuns() > runs; }, JOB_WAIT), daemonHome.log());
    }

    std::map<std::string, std::string> sessionEnvironment() const
    {
        return {{"HOME", home.string()},
                {"DISPLAY", screen->display()},
                {"XDG_RUNTIME_DIR", (work / "run").string()},
                {"LANG", "C.UTF-8"},
                {"LC_ALL", "C.UTF-8"},
                {"NO_AT_BRIDGE", "1"}};
    }

    // Nautilus on the folder, with the build's extension in place of the system's extension folder
    // for this process only; the address of its session bus goes to <output>.bus. With a named pipe
    // `go`, Nautilus runs in a network namespace of its own, with its loopback interface up, and
    // starts only once a line came through the pipe.
    std::unique_ptr<SessionProcess> startNautilus(const fs::path& shown, const fs::path& output,
                                                  const fs::path& go = {}) const
    {
        auto environment = sessionEnvironment();
        environment["GSK_RENDERER"] = "cairo";
        environment["GTK_A11Y"] = "none";
        environment["XDG_DATA_DIRS"] = QV_SHELLEXT_DIR "/share:/usr/share";
        const std::string start = "mount --bind \"$1\" \"$2\" && exec dbus-run-session -- sh -c "
                                  "'echo \"$DBUS_SESSION_BUS_ADDRESS\" > \"$1\"; exec nautilus --new-window \"$2\"' "
                                  "sh \"$4\" \"$3\"";
        std::vector<std::string> arguments{"unshare", "-m", "--propagation", "private"};
        std::string script = start;
        if (!go.empty()) {
            arguments.push_back("-n");
            script = "ip link set lo up && read line < \"$5\" && " + start;
        }
        arguments.insert(arguments.end(), {"sh", "-c", script, "sh", QV_SHELLEXT_DIR "/nautilus",
                                           NAUTILUS_EXTENSION_DIR, shown.string(), output.string() + ".bus",
                                           go.string()});
        return std::make_unique<SessionProcess>(arguments, environment, output.string());
    }

    // Dolphin on the folder with the build's plugin, ticked in the user's Dolphin settings.
    std::unique_ptr<SessionProcess> startDolphin(const fs::path& shown, const fs::path& output) const
    {
        writeText(home / ".config/kdeglobals", "[Icons]\nTheme=breeze\n");
        auto environment = sessionEnvironment();
        environment["QT_PLUGIN_PATH"] = QV_SHELLEXT_DIR "/qtplugins";
        environment["QV_PLUGIN_IDENTITY_FILE"] = identity.string();
        environment["XDG_CURRENT_DESKTOP"] = "KDE";
        environment["KDE_FULL_SESSION"] = "true";
        return std::make_unique<SessionProcess>(
            std::vector<std::string>{"dbus-run-session", "--", "dolphin", "--new-window", shown.string()},
            environment, output.string());
    }

    // Calls a method of Nautilus over its session bus; its answer.
    std::string nautilusCall(const fs::path& output, const std::string& call) const
    {
        std::string bus = fileText(output.string() + ".bus");
        while (!bus.empty() && bus.back() == '\n')
            bus.pop_back();
        BOOST_REQUIRE_MESSAGE(!bus.empty(), "no session bus address");
        const fs::path answer = output.string() + ".answer";
        const std::string command = "DBUS_SESSION_BUS_ADDRESS='" + bus + "' gdbus call --session " + call + " > '" +
                                    answer.string() + "'";
        BOOST_REQUIRE_EQUAL(std::system(command.c_str()), 0);
        return fileText(answer);
    }

    // Runs a window action of one of Nautilus's windows ("up", "back") over its session bus.
    void nautilusWindowAction(const fs::path& output, const std::string& action, int window = 1) const
    {
        nautilusCall(output, "--dest org.gnome.Nautilus --object-path /org/gnome/Nautilus/window/" +
                                 std::to_string(window) + " --method org.gtk.Actions.Activate " + action +
                                 " '[]' '{}'");
    }

    void screenshot(const std::string& name) const
    {
        const char* folderForShots = std::getenv("QV_SCREENSHOT_DIR");
        if (!folderForShots || !*folderForShots)
            return;
        fs::create_directories(folderForShots);
        BOOST_TEST(screen->screenshot((fs::path(folderForShots) / name).string()));
    }
};

Desktop& desktop()
{
    BOOST_REQUIRE(current);
    BOOST_REQUIRE_MESSAGE(current->setupFailure.empty(), current->setupFailure);
    return *current;
}

// A file manager's output file, read on from where the last look ended. With a large folder shown
// the output grows to megabytes, and a look at all of it at every turn of a wait kept the test's
// event loop (and the fake daemon's answers with it) away for longer than a request may wait.
class OutputTail {
public:
    explicit OutputTail(fs::path file) : m_file(std::move(file)) {}

    // The whole lines written since the last call.
    std::vector<std::string> newLines()
    {
        std::ifstream in(m_file.string(), std::ios::binary);
        in.seekg(m_offset);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        m_offset += std::streamoff(text.size());
        m_partial += text;
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (std::size_t end; (end = m_partial.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(m_partial.substr(start, end - start));
        m_partial.erase(0, start);
        return lines;
    }

private:
    fs::path m_file;
    std::streamoff m_offset = 0;
    std::string m_partial;
};

// The relayed state requests whose body names `path` and whose answer gave it a state.
std::vector<std::string> answeredStates(const FakeDaemon& relay, const QString& path)
{
    std::vector<std::string> states;
    for (const auto& request : relay.requests("/rest/files")) {
        if (!request.body.contains(
                QJsonDocument(QJsonArray{path}).toJson(QJsonDocument::Compact).mid(1).chopped(1)))
            continue;
        for (const auto& record :
             QJsonDocument::fromJson(request.reply).object().value("localPath").toArray())
            if (record.toObject().value("localPath").toString() == path)
                states.push_back(record.toObject().value("state").toString().toStdString());
    }
    return states;
}

// The desktop settings file replaced as the desktop application does it, and put back at the end.
class SettingsFile {
public:
    explicit SettingsFile(fs::path file) : m_file(std::move(file)), m_before(fileText(m_file)) {}
    SettingsFile(const SettingsFile&) = delete;
    SettingsFile& operator=(const SettingsFile&) = delete;
    ~SettingsFile() { replace(m_before); }

    void replace(const std::string& text) const
    {
        writeText(m_file.string() + ".new", text);
        fs::rename(m_file.string() + ".new", m_file);
    }

private:
    fs::path m_file;
    std::string m_before;
};

// A listener on a loopback port inside the network namespace of another process: what that
// process's programs send to the port reaches it, and no other test's listener clashes with it.
class ListenerInNamespace {
public:
    ListenerInNamespace(pid_t process, int port)
    {
        // A namespace joined by a thread of its own: the socket stays in it, the test's threads do not.
        std::thread([&] {
            const int space = ::open(fmt::format("/proc/{}/ns/net", process).c_str(), O_RDONLY | O_CLOEXEC);
            if (space < 0 || ::setns(space, CLONE_NEWNET) != 0) {
                m_failure = "cannot join the network namespace";
                return;
            }
            ::close(space);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // The loopback address exists once the namespace's own script has brought the interface up.
            const bool bound = eventually(
                [&] {
                    if (m_socket < 0)
                        m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                    return ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
                },
                15s);
            if (!bound || ::listen(m_socket, 64) != 0)
                m_failure = fmt::format("cannot listen on port {}: {}", port, std::strerror(errno));
        }).join();
    }
    ListenerInNamespace(const ListenerInNamespace&) = delete;
    ListenerInNamespace& operator=(const ListenerInNamespace&) = delete;
    ~ListenerInNamespace()
    {
        if (m_socket >= 0)
            ::close(m_socket);
    }

    const std::string& failure() const { return m_failure; }
    // The connections so far; each is closed at once.
    int connections()
    {
        for (int connection; (connection = ::accept(m_socket, nullptr, nullptr)) >= 0;) {
            ::close(connection);
            ++m_connections;
        }
        return m_connections;
    }

private:
    int m_socket = -1;
    int m_connections = 0;
    std::string m_failure;
};

// The inode of a process's network namespace.
ino_t networkNamespaceOf(const std::string& process)
{
    struct stat info {};
    return ::stat(("/proc/" + process + "/ns/net").c_str(), &info) == 0 ? info.st_ino : 0;
}

// Whether a state request from the `from`th on asked for the file.
bool asksFor(const FakeDaemon& daemon, const fs::path& file, size_t from = 0)
{
    const auto requests = daemon.requests("/rest/files");
    const QByteArray path = QString::fromStdString(file.string()).toUtf8();
    return std::any_of(requests.begin() + std::min(from, requests.size()), requests.end(),
                       [&](const RecordedRequest& request) { return request.body.contains(path); });
}

size_t occurrences(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++count;
    return count;
}

} // namespace

BOOST_AUTO_TEST_SUITE(file_managers_process, *boost::unit_test::fixture<Desktop>())

BOOST_AUTO_TEST_CASE(dolphin_shows_the_backed_up_folder_with_the_plugin)
{
    auto& it = desktop();
    // Dolphin loads only the version-control plugins ticked in its settings; the installed command
    // ticks ours beside the user's own.
    writeText(it.home / ".config/dolphinrc", "[VersionControl]\nenabledPlugins=Git\n");
    const std::string enable =
        "HOME='" + it.home.string() + "' " QV_SHELLEXT_SOURCE_DIR "/dolphin/quovane-enable-dolphin-plugin";
    BOOST_REQUIRE_EQUAL(std::system(enable.c_str()), 0);
    BOOST_REQUIRE_EQUAL(std::system(enable.c_str()), 0);
    BOOST_TEST(fileText(it.home / ".config/dolphinrc").find("enabledPlugins=Git,Quovane\n") !=
                   std::string::npos,
               fileText(it.home / ".config/dolphinrc"));
    const fs::path output = it.work / "dolphin.txt";
    const auto dolphin = it.startDolphin(it.folder, output);

    const QString notes = QString::fromStdString((it.folder / "notes.txt").string());
    const QString spaced = QString::fromStdString((it.folder / "with space.txt").string());
    const bool answered = FakeDaemon::waitFor(
        [&] {
            return !answeredStates(*it.relay, notes).empty() && !answeredStates(*it.relay, spaced).empty();
        },
        FILE_MANAGER_WAIT);
    BOOST_TEST_REQUIRE(answered, fileText(output));
    BOOST_TEST(answeredStates(*it.relay, notes).back() == "uploaded");
    BOOST_TEST(answeredStates(*it.relay, spaced).back() == "uploaded");
    const auto request = it.relay->requests("/rest/files").back();
    BOOST_TEST(request.method == "POST");
    BOOST_TEST(request.contentType == "application/json");
    BOOST_TEST(dolphin->running());
    // The next refresh has handed the states to Dolphin; let it paint them.
    FakeDaemon::waitFor([] { return false; }, 5s);
    it.screenshot("dolphin.png");
}

// A folder of 12,000 items whose states do not change: once Dolphin shows their versions, each
// refresh is one read of the daemon's log of changes, the plugin asks about no state and Dolphin
// asks about no item again (with the debug switch the plugin writes a line for each item asked about).
BOOST_AUTO_TEST_CASE(dolphin_idles_with_a_large_folder_open)
{
    constexpr int FILES = 12000;
    constexpr size_t IDLE_REFRESHES = 10;
    auto& it = desktop();
    const fs::path many = it.home / "Dolphin's many";
    fs::create_directories(many);
    for (int i = 0; i < FILES; ++i)
        std::ofstream((many / fmt::format("item {:05}.txt", i)).string()) << "x";
    FakeDaemon states;
    states.answerEach("/rest/files", "uploaded");
    const SettingsFile settings(it.home / ".config/Quovane/Quovane.ini");
    settings.replace(fmt::format("[General]\nqvWebPort={}\nisDebug=true\n", states.port()));
    writeText(it.home / ".config/dolphinrc", "[VersionControl]\nenabledPlugins=Quovane\n");
    const fs::path output = it.work / "dolphin-idle.txt";
    const auto dolphin = it.startDolphin(many, output);

    // Each request's paths counted once: the bodies are large.
    size_t pathsCounted = 0;
    size_t requestsCounted = 0;
    const auto pathsAsked = [&] {
        const auto requests = states.requests("/rest/files");
        for (; requestsCounted < requests.size(); ++requestsCounted)
            pathsCounted +=
                QJsonDocument::fromJson(requests[requestsCounted].body).object().value("localPath").toArray().size();
        return pathsCounted;
    };
    OutputTail tail(output);
    size_t updatesSeen = 0;
    const auto updates = [&] {
        for (const auto& line : tail.newLines())
            updatesSeen += line.find("Update item versions") != std::string::npos;
        return updatesSeen;
    };
    const auto refreshed = [&](size_t count) {
        return FakeDaemon::waitFor([&] { return states.requests("/rest/filechanges").size() >= count; },
                                   FILE_MANAGER_WAIT);
    };
    BOOST_TEST_REQUIRE(FakeDaemon::waitFor([&] { return pathsAsked() >= static_cast<size_t>(FILES); },
                                           2 * FILE_MANAGER_WAIT),
                       pathsAsked() << " paths asked about; " << fileText(output).substr(0, 4000));
    // The last answer handed to Dolphin, which asked about every item again: no asks come within a
    // refresh.
    size_t asks = 0;
    BOOST_TEST_REQUIRE(FakeDaemon::waitFor(
        [&] {
            const auto before = updates();
            refreshed(states.requests("/rest/filechanges").size() + 1);
            asks = updates();
            return asks == before;
        },
        2 * FILE_MANAGER_WAIT));
    const auto requests = states.requests("/rest/files").size();
    BOOST_TEST_REQUIRE(refreshed(states.requests("/rest/filechanges").size() + IDLE_REFRESHES));
    BOOST_TEST(states.requests("/rest/files").size() == requests);
    BOOST_TEST(updates() == asks);
    BOOST_TEST(asks >= static_cast<size_t>(FILES));
    BOOST_TEST(dolphin->running());
}

// Nautilus loads extensions only from its system folder, which the test covers with the build's in
// a private mount namespace: that needs root. Without it the case is reported skipped.
boost::test_tools::assertion_result canCoverTheExtensionFolder(boost::unit_test::test_unit_id)
{
    boost::test_tools::assertion_result result(::geteuid() == 0 && onPath("unshare"));
    result.message() << "needs root and unshare to put the build's extension in Nautilus's folder";
    return result;
}

BOOST_AUTO_TEST_CASE(nautilus_loads_the_extension_and_asks_for_the_folder,
                     *boost::unit_test::precondition(canCoverTheExtensionFolder))
{
    auto& it = desktop();
    const fs::path output = it.work / "nautilus.txt";
    const auto nautilus = it.startNautilus(it.folder, output);

    BOOST_TEST_REQUIRE(
        eventually(
            [&] { return fileText(output).find("Nautilus module initialized...") != std::string::npos; },
            FILE_MANAGER_WAIT),
        fileText(output));
    const QString notes = QString::fromStdString((it.folder / "notes.txt").string());
    const QString sub = QString::fromStdString((it.folder / "sub dir").string()) + "/";
    const bool answered = FakeDaemon::waitFor(
        [&] {
            const auto requests = it.relay->requests("/rest/files");
            return !answeredStates(*it.relay, notes).empty() &&
                   std::any_of(requests.begin(), requests.end(), [&](const RecordedRequest& request) {
                       return request.body.contains(sub.toUtf8()) && request.body.contains("%41.txt");
                   });
        },
        FILE_MANAGER_WAIT);
    BOOST_TEST_REQUIRE(answered, fileText(output));
    BOOST_TEST(answeredStates(*it.relay, notes).back() == "uploaded");
    BOOST_TEST(fileText(output).find("Created networkHelper singleton...") != std::string::npos);
    BOOST_TEST(nautilus->running());
    FakeDaemon::waitFor([] { return false; }, 5s);
    it.screenshot("nautilus.png");
}

// The desktop application started the daemon again on another port: the folder left open follows
// it, without any file of it touched.
BOOST_AUTO_TEST_CASE(nautilus_follows_the_daemon_to_another_port,
                     *boost::unit_test::precondition(canCoverTheExtensionFolder))
{
    auto& it = desktop();
    const fs::path output = it.work / "nautilus-port.txt";
    const auto nautilus = it.startNautilus(it.folder, output);
    const fs::path notes = it.folder / "notes.txt";
    BOOST_TEST_REQUIRE(FakeDaemon::waitFor([&] { return asksFor(*it.relay, notes); }, FILE_MANAGER_WAIT),
                       fileText(output));
    // The first answers put the emblems on, and Nautilus asks about the files again; two reads of
    // the log later nothing changes and Nautilus asks about nothing.
    const auto first = it.relay->requests("/rest/filechanges").size();
    BOOST_TEST_REQUIRE(FakeDaemon::waitFor(
        [&] { return it.relay->requests("/rest/filechanges").size() >= first + 2; }, FILE_MANAGER_WAIT));

    FakeDaemon moved(it.daemonPort);
    const SettingsFile settings(it.home / ".config/Quovane/Quovane.ini");
    settings.replace(fmt::format("[General]\nqvWebPort={}\nisDebug=true\n", moved.port()));
    BOOST_TEST(FakeDaemon::waitFor([&] { return asksFor(moved, notes); }, FILE_MANAGER_WAIT), fileText(output));
    BOOST_TEST(nautilus->running());
}

// Into a folder and back once it left the refresh: Nautilus keeps the files of the folder it went
// back to and does not ask about them again; the extension asks about all of them again.
BOOST_AUTO_TEST_CASE(nautilus_refreshes_the_folder_it_went_back_to,
                     *boost::unit_test::precondition(canCoverTheExtensionFolder))
{
    auto& it = desktop();
    const fs::path output = it.work / "nautilus-back.txt";
    const fs::path sub = it.folder / "sub dir";
    const auto nautilus = it.startNautilus(sub, output);
    const fs::path inner = sub / "inner.txt";
    const fs::path notes = it.folder / "notes.txt";
    BOOST_TEST_REQUIRE(FakeDaemon::waitFor([&] { return asksFor(*it.relay, inner); }, FILE_MANAGER_WAIT),
                       fileText(output));
    it.nautilusWindowAction(output, "up");
    BOOST_TEST_REQUIRE(FakeDaemon::waitFor([&] { return asksFor(*it.relay, notes); }, FILE_MANAGER_WAIT),
                       fileText(output));
    // The folder left is probed after five quiet refreshes and leaves two later.
    const auto up = it.relay->requests("/rest/filechanges").size();
    BOOST_TEST_REQUIRE(FakeDaemon::waitFor(
        [&] { return it.relay->requests("/rest/filechanges").size() >= up + 8; }, FILE_MANAGER_WAIT));
    const auto before = it.relay->requests("/rest/files").size();
    it.nautilusWindowAction(output, "back");
    BOOST_TEST(FakeDaemon::waitFor([&] { return asksFor(*it.relay, inner, before); }, FILE_MANAGER_WAIT),
               fileText(output));
    BOOST_TEST(nautilus->running());
}

// A window on a folder larger than the refresh's bound, a second window on a small folder, the first
// window closed: the small folder gets its states and emblems while the large one is open, and the
// large one leaves the refresh though Nautilus keeps its files: another daemon is asked about the
// small one's files and none of the large one's.
BOOST_AUTO_TEST_CASE(nautilus_lets_a_closed_windows_folder_go,
                     *boost::unit_test::precondition(canCoverTheExtensionFolder))
{
    constexpr int FILES = 12000;
    auto& it = desktop();
    // Its name sorts before the small folder's.
    const fs::path big = it.home / "A large folder";
    fs::create_directories(big);
    for (int i = 0; i < FILES; ++i)
        std::ofstream((big / fmt::format("file {:05}.txt", i)).string()) << "x";
    const fs::path output = it.work / "nautilus-windows.txt";
    const auto nautilus = it.startNautilus(big, output);
    // Any of its entries.
    const fs::path& bigFile = big;
    BOOST_TEST_REQUIRE(FakeDaemon::waitFor([&] { return asksFor(*it.relay, bigFile); }, FILE_MANAGER_WAIT),
                       fileText(output).substr(0, 4000));

    const fs::path notes = it.folder / "notes.txt";
    const std::string notesUri = QUrl::fromLocalFile(QString::fromStdString(notes.string())).toEncoded().toStdString();
    it.nautilusCall(output, "--dest org.freedesktop.FileManager1 --object-path /org/freedesktop/FileManager1 "
                            "--method org.freedesktop.FileManager1.ShowFolders \"['" +
                                QUrl::fromLocalFile(QString::fromStdString(it.folder.string())).toEncoded().toStdString() +
                                "']\" ''");
    // Its emblem handed to Nautilus, which puts it on when it asks about the file again.
    const std::string emblemLine = "URI: " + notesUri + " \nEmblem: quovane-uptodate";
    BOOST_TEST(FakeDaemon::waitFor([&] { return fileText(output).find(emblemLine) != std::string::npos; },
                                   FILE_MANAGER_WAIT),
               "no emblem for " << notesUri);
    const auto states = answeredStates(*it.relay, QString::fromStdString(notes.string()));
    BOOST_TEST_REQUIRE(!states.empty());
    BOOST_TEST(states.back() == "uploaded");

    it.nautilusWindowAction(output, "close-current-view", 1);
    // Probed after five quiet refreshes, it leaves two later.
    const auto closed = it.relay->requests("/rest/filechanges").size();
    BOOST_TEST_REQUIRE(FakeDaemon::waitFor(
        [&] { return it.relay->requests("/rest/filechanges").size() >= closed + 8; }, FILE_MANAGER_WAIT));
    FakeDaemon moved(it.daemonPort);
    const SettingsFile settings(it.home / ".config/Quovane/Quovane.ini");
    settings.replace(fmt::format("[General]\nqvWebPort={}\nisDebug=true\n", moved.port()));
    BOOST_TEST(FakeDaemon::waitFor([&] { return asksFor(moved, notes); }, FILE_MANAGER_WAIT));
    BOOST_TEST(!asksFor(moved, bigFile), "the closed window's folder is still refreshed");
    BOOST_TEST(nautilus->running());
    it.screenshot("nautilus-second-window.png");
}

// Two windows on two folders of 12,000 files each: both get their emblems, and when 40 files of each
// fail, both windows show it within a few refreshes.
BOOST_AUTO_TEST_CASE(nautilus_two_large_windows_both_follow_their_changes,
                     *boost::unit_test::precondition(canCoverTheExtensionFolder))
{
    constexpr int FILES = 12000;
    constexpr int FAILED = 40;
    auto& it = desktop();
    const std::vector<fs::path> folders = {it.home / "Window one", it.home / "Window two"};
    for (const fs::path& folder : folders) {
        fs::create_directories(folder);
        for (int i = 0; i < FILES; ++i)
            std::ofstream((folder / fmt::format("file {:05}.txt", i)).string()) << "x";
    }
    FakeDaemon states;
    states.answerEach("/rest/files", "uploaded");
    const SettingsFile settings(it.home / ".config/Quovane/Quovane.ini");
    settings.replace(fmt::format("[General]\nqvWebPort={}\nisDebug=true\n", states.port()));
    const fs::path output = it.work / "nautilus-two-windows.txt";
    const auto nautilus = it.startNautilus(folders[0], output);
    // The line the module writes when Nautilus asked about the file and got the emblem.
    const auto emblemOn = [](const std::string& text, const fs::path& file, const char* emblem) {
        return text.find(fmt::format("Emblem on: {} {}\n", file.string(), emblem)) != std::string::npos;
    };
    const fs::path firstRow = folders[0] / "file 00000.txt";
    BOOST_TEST_REQUIRE(FakeDaemon::waitFor([&] { return emblemOn(fileText(output), firstRow, "quovane-uptodate"); }, 2 * FILE_MANAGER_WAIT),
                       fileText(output).substr(0, 4000));
    it.nautilusCall(output, "--dest org.freedesktop.FileManager1 --object-path /org/freedesktop/FileManager1 "
                            "--method org.freedesktop.FileManager1.ShowFolders \"['" +
                                QUrl::fromLocalFile(QString::fromStdString(folders[1].string())).toEncoded().toStdString() +
                                "']\" ''");
    const fs::path secondFirstRow = folders[1] / "file 00000.txt";
    BOOST_TEST_REQUIRE(
        FakeDaemon::waitFor([&] { return emblemOn(fileText(output), secondFirstRow, "quovane-uptodate"); }, 2 * FILE_MANAGER_WAIT));

    QStringList failed;
    std::vector<fs::path> failedFiles;
    for (const fs::path& folder : folders)
        for (int i = 0; i < FAILED; ++i) {
            failedFiles.push_back(folder / fmt::format("file {:05}.txt", i));
            failed << QString::fromStdString(failedFiles.back().string());
            states.answerFor(failed.back(), "uploadingError");
        }
    states.changed(failed);
    OutputTail tail(output);
    std::set<std::string> red;
    const auto stillGreen = [&] {
        for (const auto& line : tail.newLines())
            for (const fs::path& file : failedFiles)
                if (emblemOn(line + "\n", file, "quovane-unsyncable"))
                    red.insert(file.string());
        return failedFiles.size() - red.size();
    };
    BOOST_TEST(FakeDaemon::waitFor([&] { return stillGreen() == 0; }, FILE_MANAGER_WAIT),
               stillGreen() << " of " << failedFiles.size() << " failed files without their emblem");
    BOOST_TEST(nautilus->running());
}

// The desktop application erases the port when it exits or signs out. Nautilus then sends the
// browsed folder's names nowhere, not to a default port where any local user may listen; once a
// port is back, it sends to it.
BOOST_AUTO_TEST_CASE(nautilus_sends_nothing_while_no_port_is_known,
                     *boost::unit_test::precondition(canCoverTheExtensionFolder))
{
    constexpr int DEFAULT_PORT = 17017;
    auto& it = desktop();
    const SettingsFile settings(it.home / ".config/Quovane/Quovane.ini");
    settings.replace("[General]\nisDebug=true\n");
    const fs::path output = it.work / "nautilus-no-port.txt";
    const fs::path go = it.work / "go";
    BOOST_REQUIRE_EQUAL(::mkfifo(go.c_str(), 0600), 0);
    const auto nautilus = it.startNautilus(it.folder, output, go);
    const std::string process = std::to_string(nautilus->pid());
    BOOST_REQUIRE(eventually([&] { return networkNamespaceOf(process) != networkNamespaceOf("self"); }, 15s));
    ListenerInNamespace listener(nautilus->pid(), DEFAULT_PORT);
    BOOST_REQUIRE_MESSAGE(listener.failure().empty(), listener.failure());
    // The pipe opens for writing once the script waits on it; a script that failed before never does.
    int pipe = -1;
    BOOST_REQUIRE_MESSAGE(eventually([&] { return (pipe = ::open(go.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, 15s),
                          fileText(output));
    BOOST_REQUIRE_EQUAL(::write(pipe, "go\n", 3), 3);
    ::close(pipe);

    // The module's first port read, then one for each file Nautilus asks about.
    BOOST_TEST_REQUIRE(
        FakeDaemon::waitFor([&] { return occurrences(fileText(output), "Port number is:") >= 3; }, FILE_MANAGER_WAIT),
        fileText(output).substr(0, 4000));
    // Four refreshes with the folder shown.
    FakeDaemon::waitFor([] { return false; }, 4 * 2s);
    BOOST_TEST(listener.connections() == 0);

    settings.replace(fmt::format("[General]\nqvWebPort={}\nisDebug=true\n", DEFAULT_PORT));
    BOOST_TEST(FakeDaemon::waitFor([&] { return listener.connections() > 0; }, FILE_MANAGER_WAIT),
               fileText(output).substr(0, 4000));
    BOOST_TEST(nautilus->running());
}

// An open folder of 3,000 files whose states do not change: once the emblems are on, Nautilus
// idles: each refresh is one read of the daemon's log of changes, no file is asked about again and
// the output stays quiet. Its processor share is printed by bench/file_manager_idle.
BOOST_AUTO_TEST_CASE(nautilus_idles_with_a_large_folder_open,
                     *boost::unit_test::precondition(canCoverTheExtensionFolder))
{
    constexpr int FILES = 3000;
    auto& it = desktop();
    const fs::path many = it.home / "Many files";
    QJsonArray records;
    for (int i = 0; i < FILES; ++i) {
        const fs::path file = many / fmt::format("file {:04}.txt", i);
        writeText(file, "x");
        records.append(QJsonObject{{"localPath", QString::fromStdString(file.string())}, {"state", "uploaded"}});
    }
    // States that never change, answered at once; no debug output, as on a user's desktop.
    FakeDaemon states;
    states.answer("/rest/files", QJsonDocument(QJsonObject{{"localPath", records}}).toJson(QJsonDocument::Compact));
    const SettingsFile settings(it.home / ".config/Quovane/Quovane.ini");
    settings.replace(fmt::format("[General]\nqvWebPort={}\n", states.port()));

    const fs::path output = it.work / "nautilus-idle.txt";
    const auto nautilus = it.startNautilus(many, output);
    // Refreshes, each a read of the log.
    const auto refreshed = [&](size_t count) {
        return FakeDaemon::waitFor([&] { return states.requests("/rest/filechanges").size() >= count; },
                                   FILE_MANAGER_WAIT);
    };
    // The first answer puts the emblems on; a few refreshes later the folder is idle.
    BOOST_TEST_REQUIRE(
        FakeDaemon::waitFor([&] { return !states.requests("/rest/files").empty(); }, FILE_MANAGER_WAIT),
        fileText(output));
    BOOST_TEST_REQUIRE(refreshed(states.requests("/rest/filechanges").size() + 3), fileText(output));
    // What ten refreshes add to the output, with the debug switch as given, and the state requests.
    struct Idle {
        size_t lines, portLines, emblemLines, stateRequests;
    };
    const auto idleFor10Requests = [&] {
        const auto readsBefore = states.requests("/rest/filechanges").size();
        const auto requestsBefore = states.requests("/rest/files").size();
        const std::string before = fileText(output);
        BOOST_TEST_REQUIRE(refreshed(readsBefore + 10), fileText(output).substr(0, 4000));
        // The tenth refresh done: the next read has gone out.
        BOOST_TEST_REQUIRE(refreshed(readsBefore + 11));
        const std::string after = fileText(output);
        return Idle{occurrences(after, "\n") - occurrences(before, "\n"),
                    occurrences(after, "Port number is:") - occurrences(before, "Port number is:"),
                    occurrences(after, "Back to main C module") -
                        occurrences(before, "Back to main C module"),
                    states.requests("/rest/files").size() - requestsBefore};
    };
    // Quiet: a line per answer and the session's own messages, no port line; a line per file would
    // be thousands.
    const Idle quiet = idleFor10Requests();
    BOOST_TEST_MESSAGE(fmt::format("Nautilus idle with {} files, 10 refreshes: {} lines, {} port lines", FILES,
                                   quiet.lines, quiet.portLines));
    BOOST_TEST(quiet.portLines == 0u);
    BOOST_TEST(quiet.lines < 100u);
    BOOST_TEST(quiet.stateRequests == 0u);
    // Under the debug switch every emblem handed to Nautilus and every port read shows: no file is
    // asked about again, and each refresh reads the port once.
    settings.replace(fmt::format("[General]\nqvWebPort={}\nisDebug=true\n", states.port()));
    BOOST_TEST_REQUIRE(refreshed(states.requests("/rest/filechanges").size() + 2));
    const Idle traced = idleFor10Requests();
    BOOST_TEST_MESSAGE(fmt::format("Nautilus idle with {} files, 10 refreshes under debug: {} emblems handed on, {} "
                                   "port reads",
                                   FILES, traced.emblemLines, traced.portLines));
    BOOST_TEST(traced.emblemLines == 0u);
    BOOST_TEST(traced.portLines < 100u);
    BOOST_TEST(traced.stateRequests == 0u);
    BOOST_TEST(nautilus->running());
    it.screenshot("nautilus-many.png");
}

// A folder of 12,000 files of one size, more than a request carries: the rows on screen when it
// opens, the first by name, get their emblems.
BOOST_AUTO_TEST_CASE(nautilus_puts_emblems_on_the_top_rows_of_a_folder_past_the_bound,
                     *boost::unit_test::precondition(canCoverTheExtensionFolder))
{
    constexpr int FILES = 12000;
    constexpr int TOP_ROWS = 24;
    auto& it = desktop();
    const fs::path big = it.home / "Twelve thousand";
    fs::create_directories(big);
    std::vector<fs::path> files;
    for (int i = 1; i <= FILES; ++i) {
        files.push_back(big / fmt::format("file-{:05}", i));
        std::ofstream(files.back().string()) << "x";
    }
    // The daemon's answer for the paths it knows, here all of them.
    FakeDaemon states;
    states.answerEach("/rest/files", "uploaded");
    const SettingsFile settings(it.home / ".config/Quovane/Quovane.ini");
    settings.replace(fmt::format("[General]\nqvWebPort={}\nisDebug=true\n", states.port()));

    const fs::path output = it.work / "nautilus-past-the-bound.txt";
    const auto nautilus = it.startNautilus(big, output);
    // The top rows Nautilus has not asked about again since the module knew their state, by the
    // line the module writes when it puts an emblem on. The output is read once per look: the stand-in
    // daemon answers on this thread in between.
    const auto rowsWithoutAnEmblem = [&] {
        const std::string text = fileText(output);
        return std::count_if(files.begin(), files.begin() + TOP_ROWS, [&](const fs::path& file) {
            return text.find("Emblem on: " + file.string() + " quovane-uptodate\n") == std::string::npos;
        });
    };
    const bool topRows = FakeDaemon::waitFor([&] { return rowsWithoutAnEmblem() == 0; }, 2 * FILE_MANAGER_WAIT);
    BOOST_TEST(topRows, "rows without an emblem: " << rowsWithoutAnEmblem());
    for (const auto& request : states.requests("/rest/files"))
        BOOST_TEST(!request.refused);
    BOOST_TEST(nautilus->running());
    // The next refresh has handed the last states to Nautilus; let it paint them.
    FakeDaemon::waitFor([] { return false; }, 5s);
    it.screenshot("nautilus-past-the-bound.png");
}

// A folder of 30,000 files open for an idle minute once every file has its emblem: Nautilus lists
// it no more, nor looks at its files; what the extension still does each refresh is one read of
// the daemon's log of changes and the settings file's stat.
BOOST_AUTO_TEST_CASE(nautilus_idles_a_minute_with_30000_files_open_without_listing_them,
                     *boost::unit_test::precondition(canCoverTheExtensionFolder))
{
    constexpr int FILES = 30000;
    constexpr size_t IDLE_REFRESHES = 30;
    auto& it = desktop();
    const fs::path many = it.home / "Thirty thousand";
    fs::create_directories(many);
    for (int i = 0; i < FILES; ++i)
        std::ofstream((many / fmt::format("file {:05}.txt", i)).string()) << "x";
    FakeDaemon states;
    states.answerEach("/rest/files", "uploaded");
    const SettingsFile settings(it.home / ".config/Quovane/Quovane.ini");
    // With the debug switch, the module writes a line for each emblem it puts on.
    settings.replace(fmt::format("[General]\nqvWebPort={}\nisDebug=true\n", states.port()));
    const fs::path output = it.work / "nautilus-idle-minute.txt";
    const auto nautilus = it.startNautilus(many, output);
    // Refreshes, each a read of the log of changes.
    const auto answered = [&](size_t count, std::chrono::milliseconds limit) {
        return FakeDaemon::waitFor([&] { return states.requests("/rest/filechanges").size() >= count; },
                                   limit);
    };
    // Every file's state came and Nautilus asked about it again: the folder is idle from then on.
    const auto emblemsOn = [&] {
        const std::string text = fileText(output);
        size_t count = 0;
        for (auto at = text.find("Emblem on: "); at != std::string::npos; at = text.find("Emblem on: ", at + 1))
            ++count;
        return count;
    };
    BOOST_TEST_REQUIRE(FakeDaemon::waitFor([&] { return emblemsOn() >= FILES; }, 3 * FILE_MANAGER_WAIT),
                       emblemsOn() << " emblems put on");
    // The debug switch off again, as a user has it; the refresh after next has read it.
    settings.replace(fmt::format("[General]\nqvWebPort={}\n", states.port()));
    BOOST_TEST_REQUIRE(answered(states.requests("/rest/filechanges").size() + 2, 2 * FILE_MANAGER_WAIT));
    pid_t process = 0;
    BOOST_TEST_REQUIRE(eventually([&] { return (process = processInSession(nautilus->pid(), "nautilus")) > 0; }, 15s));

    SystemCallCount count(process, it.work.string());
    BOOST_TEST_REQUIRE(count.attached(30s));
    const auto start = states.requests("/rest/filechanges").size();
    const auto stateRequests = states.requests("/rest/files").size();
    BOOST_TEST_REQUIRE(answered(start + IDLE_REFRESHES, IDLE_REFRESHES * 10s));
    BOOST_TEST(states.requests("/rest/files").size() == stateRequests);
    auto calls = count.callsByName();
    long total = 0;
    std::string byName;
    for (const auto& [name, number] : calls) {
        total += number;
        byName += fmt::format("{} {}, ", name, number);
    }
    BOOST_TEST_MESSAGE(fmt::format("Nautilus with {} files, {} idle refreshes: {} system calls: {}", FILES,
                                   IDLE_REFRESHES, total, byName));
    const long lookedAt = calls["statx"] + calls["newfstatat"] + calls["lstat"] + calls["stat"];
    // Each refresh: the settings file and a few of Nautilus's own; a listing would be 30,000.
    BOOST_TEST(lookedAt <= static_cast<long>(IDLE_REFRESHES * 20), byName);
    BOOST_TEST(calls["getdents64"] <= static_cast<long>(IDLE_REFRESHES), byName);
    BOOST_TEST(total <= static_cast<long>(IDLE_REFRESHES * 5000), byName);
    BOOST_TEST(nautilus->running());
}

// The desktop's daemon without the rich UI keeps no file history, yet its log of changes names each
// file a backup sends: the extensions ask about those. (Last: the file stays in the folder.)
BOOST_AUTO_TEST_CASE(the_daemons_log_names_the_files_a_backup_sent)
{
    auto& it = desktop();
    const auto read = [&](const std::string& place) {
        RawClient client(static_cast<std::uint16_t>(it.daemonPort));
        client.send(fmt::format("GET /rest/filechanges{} HTTP/1.1\r\nHost: localhost:{}\r\n\r\n",
                                place.empty() ? "" : "?since=" + place, it.daemonPort));
        const auto reply = client.read();
        BOOST_REQUIRE(reply);
        BOOST_REQUIRE_EQUAL(reply->status, 200);
        return reply->json();
    };
    const auto start = read("");
    BOOST_TEST(start.at("all") == true);
    const fs::path added = it.folder / "added later.txt";
    writeText(added, "content added later");
    it.backUpAgain();
    const auto changes = read(start.at("next").get<std::string>());
    BOOST_TEST(!changes.contains("all"), changes.dump());
    BOOST_TEST(changes.at("localPath").dump().find(added.string()) != std::string::npos, changes.dump());
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
