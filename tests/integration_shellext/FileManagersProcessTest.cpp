// The real Dolphin and Nautilus of the system with the extensions of this build, on a virtual X
// screen with a session bus and a temporary home, against the real daemon that has backed up a
// folder to the emulator: each file manager opens that folder, and the daemon receives the
// extension's state requests for the folder's items and answers their backup states. A recording
// relay between the extensions and the daemon shows what went over the wire. With
// QV_SCREENSHOT_DIR set, each window with its emblems is saved there as a PNG.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "common/ClientTestSupport.h"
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
        for (const char* program : {"Xvfb", "dbus-run-session", "dolphin", "nautilus", "import"})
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
        const auto jobId = document.at("backupRuleSets")[0].at("jobId").get<std::string>();
        emulator().control("POST", fmt::format("/devices/{}/backup-configuration", deviceId), document);
        daemonHome.queueAction(ACTION_BACKUP_CONFIG_MODIFIED, "");
        BOOST_REQUIRE_MESSAGE(
            eventually(
                [&] {
                    for (const auto& report :
                         emulator().control("GET", fmt::format("/devices/{}/reports", deviceId)))
                        if (report.at("kind") == "job" && report.at("job") == jobId &&
                            boost::starts_with(report.at("doc").value("status", ""), "Finished"))
                            return true;
                    return false;
                },
                JOB_WAIT),
            daemonHome.log());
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

// The process of the session whose command name is `name`; 0 when there is none.
pid_t processInSession(pid_t session, const std::string& name)
{
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string stat = fileText(entry.path() / "stat");
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || stat.substr(open + 1, close - open - 1) != name)
            continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        long parent = 0, group = 0, sessionOf = 0;
        rest >> state >> parent >> group >> sessionOf;
        if (sessionOf == session)
            return static_cast<pid_t>(std::stol(entry.path().filename().string()));
    }
    return 0;
}

// The processor time the process has used so far, user and system, in seconds.
double processorSeconds(pid_t pid)
{
    const std::string stat = fileText(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    // utime and stime are the 14th and 15th fields; the 3rd is the first after the name.
    for (int i = 3; i < 14; ++i)
        rest >> field;
    double user = 0, system = 0;
    rest >> user >> system;
    return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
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
    writeText(it.home / ".config/kdeglobals", "[Icons]\nTheme=breeze\n");
    auto environment = it.sessionEnvironment();
    environment["QT_PLUGIN_PATH"] = QV_SHELLEXT_DIR "/qtplugins";
    environment["QV_PLUGIN_IDENTITY_FILE"] = it.identity.string();
    environment["XDG_CURRENT_DESKTOP"] = "KDE";
    environment["KDE_FULL_SESSION"] = "true";
    const fs::path output = it.work / "dolphin.txt";
    SessionProcess dolphin({"dbus-run-session", "--", "dolphin", "--new-window", it.folder.string()},
                           environment, output.string());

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
    BOOST_TEST(dolphin.running());
    // The next refresh has handed the states to Dolphin; let it paint them.
    FakeDaemon::waitFor([] { return false; }, 5s);
    it.screenshot("dolphin.png");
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
    auto environment = it.sessionEnvironment();
    environment["GSK_RENDERER"] = "cairo";
    environment["GTK_A11Y"] = "none";
    environment["XDG_DATA_DIRS"] = QV_SHELLEXT_DIR "/share:/usr/share";
    const fs::path output = it.work / "nautilus.txt";
    // The build's extension takes the place of the system's extension folder for this process only.
    const std::string script =
        "mount --bind \"$1\" \"$2\" && exec dbus-run-session -- nautilus --new-window \"$3\"";
    SessionProcess nautilus({"unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh",
                             QV_SHELLEXT_DIR "/nautilus", NAUTILUS_EXTENSION_DIR, it.folder.string()},
                            environment, output.string());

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
    BOOST_TEST(nautilus.running());
    FakeDaemon::waitFor([] { return false; }, 5s);
    it.screenshot("nautilus.png");
}

// An open folder of 3,000 files whose states do not change: once the emblems are on, Nautilus
// idles. Its processor use and log lines over ten refreshes are measured and printed.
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
    const fs::path ini = it.home / ".config/Quovane/Quovane.ini";
    const std::string fixtureSettings = fileText(ini);
    writeText(ini, fmt::format("[General]\nqvWebPort={}\n", states.port()));

    auto environment = it.sessionEnvironment();
    environment["GSK_RENDERER"] = "cairo";
    environment["GTK_A11Y"] = "none";
    environment["XDG_DATA_DIRS"] = QV_SHELLEXT_DIR "/share:/usr/share";
    const fs::path output = it.work / "nautilus-idle.txt";
    const std::string script =
        "mount --bind \"$1\" \"$2\" && exec dbus-run-session -- nautilus --new-window \"$3\"";
    SessionProcess nautilus({"unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh",
                             QV_SHELLEXT_DIR "/nautilus", NAUTILUS_EXTENSION_DIR, many.string()},
                            environment, output.string());
    const auto answered = [&](size_t count) {
        return FakeDaemon::waitFor([&] { return states.requests("/rest/files").size() >= count; }, FILE_MANAGER_WAIT);
    };
    // The first answers put the emblems on; from the third on the folder is idle.
    BOOST_TEST_REQUIRE(answered(3), fileText(output));
    pid_t pid = 0;
    BOOST_TEST_REQUIRE(eventually([&] { return (pid = processInSession(nautilus.pid(), "nautilus")) > 0; }, 10s));
    const auto requestsBefore = states.requests("/rest/files").size();
    const double processorBefore = processorSeconds(pid);
    const size_t linesBefore = occurrences(fileText(output), "\n");
    const size_t portLinesBefore = occurrences(fileText(output), "Port number is:");
    const auto start = std::chrono::steady_clock::now();
    BOOST_TEST_REQUIRE(answered(requestsBefore + 10), fileText(output).substr(0, 4000));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double share = (processorSeconds(pid) - processorBefore) / seconds;
    const double linesPerSecond = double(occurrences(fileText(output), "\n") - linesBefore) / seconds;
    const size_t portLines = occurrences(fileText(output), "Port number is:") - portLinesBefore;
    BOOST_TEST_MESSAGE(fmt::format("Nautilus with {} files open, idle for {:.1f} s: {:.1f}% of a core, {:.1f} log lines a "
                                   "second, {} port lines",
                                   FILES, seconds, 100 * share, linesPerSecond, portLines));
    std::printf("Nautilus idle with %d files: %.1f%% of a core, %.1f log lines/s, %zu port lines in %.1f s\n", FILES,
                100 * share, linesPerSecond, portLines, seconds);
    BOOST_TEST(portLines == 0u);
    // One state request every 2 s is all the work left; 3,000 files asked about again every 2 s
    // take a fifth of a core.
    BOOST_TEST(share < 0.04);
    BOOST_TEST(nautilus.running());
    it.screenshot("nautilus-many.png");
    writeText(ini, fixtureSettings);
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
