// Credentials stay out of command lines, logs, net logs, error logs, status files and output,
// checked after every other process-level test has run.
#include <regex>
#include <set>

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "integration_daemon/DaemonProcess.h"
#include "utils/CryptoAlgorithms.h"

namespace qv::test {

namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

constexpr char STDIN_USER[] = "stdin.user@example.com";
constexpr char STDIN_PASSWORD[] = "Stdin pw 9-secret";

// Polls until the supervisor has exactly one child. A poll that finds none or several sets the
// result back to 0, so a wait that runs out returns 0 and never a stale pid.
pid_t onlyChildOf(pid_t supervisor)
{
    pid_t child = 0;
    eventually([&] {
        const auto children = childrenOf(supervisor);
        child = children.size() == 1 ? children.front() : 0;
        return child != 0;
    }, PROCESS_WAIT);
    return child;
}

// Every file the daemons wrote for people and monitors to read: logs, net logs, error logs,
// status files and captured output (not the 0600 settings files and databases).
std::vector<Path> readableOutputs()
{
    std::vector<Path> files;
    for (fs::recursive_directory_iterator it(suiteRoot()), end; it != end; ++it) {
        const auto& path = it->path();
        // Directories are passed over here, even one that is itself called "log" or "status"; the
        // walk still goes down into them.
        if (!fs::is_regular_file(path))
            continue;
        const auto name = path.filename().string();
        // Only the direct parent counts: log/x is taken whatever x is called, while log/old/x is
        // taken only if x is "status" or "output.txt".
        if (path.parent_path().filename() == "log" || name == "status" || name == "output.txt")
            files.push_back(path);
    }
    return files;
}

// Finds UUIDs anywhere in the text, also inside longer words. Repeats collapse, but letter case is
// kept, so one id written in both cases gives two entries.
std::set<std::string> uuidsIn(const std::string& text)
{
    static const std::regex uuid(
        "[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
    std::set<std::string> found;
    for (std::sregex_iterator it(text.begin(), text.end(), uuid), end; it != end; ++it)
        found.insert(it->str());
    return found;
}

} // namespace

BOOST_AUTO_TEST_SUITE(device_record)

// The device record the daemon sends to the service lists its settings: every secret among them
// reaches the service masked.
BOOST_AUTO_TEST_CASE(the_uploaded_device_record_shows_no_secret_setting)
{
    // No character here is escaped in JSON, so a plain search of the dumped record would find the
    // key.
    constexpr char LINK_KEY[] = "link-key-Qx7!pW";
    DaemonHome home("devicerecord", {{"WebLinkKey", LINK_KEY}});
    Process daemon(home, {"-b", "-c", home.configDir().string()});
    BOOST_TEST_REQUIRE(home.waitForLog("Dispatcher started"), home.log());
    const auto id = home.deviceId();
    // Stays null until a poll sees this device with its settings; the device may be listed before
    // it has any.
    nlohmann::json record;
    BOOST_TEST_REQUIRE(eventually([&] {
        for (const auto& device : emulator().control("GET", fmt::format("/accounts/{}/devices", DAEMON_USER)))
            if (device.value("deviceId", std::int64_t(0)) == id && device.contains("settings"))
                record = device;
        return !record.is_null();
    }, PROCESS_WAIT), home.log());

    const auto& settings = record.at("settings");
    // A missing key yields the empty default and fails too: the setting must be present and
    // masked, not just left out.
    BOOST_TEST(settings.value("WebLinkKey", "") == "***", settings.dump());
    const auto text = record.dump();
    for (const std::string secret : {std::string(LINK_KEY), std::string(DAEMON_PASSWORD),
                                     crypto::getPasswordHash(DAEMON_PASSWORD)})
        BOOST_TEST(text.find(secret) == std::string::npos, secret);
}

BOOST_AUTO_TEST_SUITE_END()

BOOST_AUTO_TEST_SUITE(secrets, *boost::unit_test::depends_on("command_line") *
                                   boost::unit_test::depends_on("supervised_daemon") *
                                   boost::unit_test::depends_on("device_actions"))

BOOST_AUTO_TEST_CASE(a_password_given_to_the_supervisor_reaches_the_child_on_stdin)
{
    // The account has to exist before the daemon tries to log in with it.
    emulator().control("POST", "/accounts", {{"email", STDIN_USER}, {"password", STDIN_PASSWORD}});
    DaemonHome home("stdin", {{"UserName", STDIN_USER}, {"Password", ""}});
    Process supervisor(home,
                       {"-l", "-c", home.configDir().string(), std::string("Password=") + STDIN_PASSWORD});
    BOOST_TEST_REQUIRE(home.waitForLog("Authenticated"), home.log());
    const pid_t child = onlyChildOf(supervisor.pid());
    const auto childLine = fileText(fmt::format("/proc/{}/cmdline", child));
    BOOST_TEST(childLine.find(STDIN_PASSWORD) == std::string::npos);
    // Arguments in /proc cmdline end with a NUL, so this matches "-s" at the end of an argument
    // but not "-st". It also shows that the line was really read, since the check above would pass
    // on empty text.
    BOOST_TEST(childLine.find(std::string("-s") + '\0') != std::string::npos);
}

BOOST_AUTO_TEST_CASE(no_secret_in_any_log_output_or_process_list)
{
    DaemonHome home("netlog", {{"NetLog", "yes"}, {"LogLevel", "TRACE"}});
    Process supervisor(home, {"-l", "-c", home.configDir().string()});
    BOOST_TEST_REQUIRE(home.waitForLog("Dispatcher started"));
    home.queueAction(1, "netlog-pass");
    BOOST_TEST(home.waitForLog("StartBackup(netlog-pass)"));
    // Without a net log on disk, the search below would pass with none to look through.
    BOOST_TEST(fs::exists(home.logDir() / "quovane.netlog"));

    std::vector<std::string> secrets{DAEMON_PASSWORD, crypto::getPasswordHash(DAEMON_PASSWORD),
                                     STDIN_PASSWORD, crypto::getPasswordHash(STDIN_PASSWORD)};
    // The stored personal key, as the daemon wrote it into its settings file.
    static const std::regex storedKey("HashedPersonalKey (\\S+)");
    std::smatch match;
    // Kept in a named variable because the match holds iterators into this string.
    const auto settings = fileText(home.settingsFile());
    BOOST_TEST_REQUIRE(std::regex_search(settings, match, storedKey));
    secrets.push_back(match[1].str());
    for (const auto& line : programCommandLines()) {
        for (const auto& secret : secrets) {
            if (secret == STDIN_PASSWORD)
                continue; // given on the supervisor's command line by the test above
            BOOST_TEST(line.find(secret) == std::string::npos, line);
        }
    }

    const auto files = readableOutputs();
    // Guards against a search that passes because it found hardly anything to read.
    BOOST_TEST(files.size() > 10u);
    // Made an array explicitly, so that finding no UUID still sends an empty list instead of null.
    nlohmann::json candidates = nlohmann::json::array();
    for (const auto& file : files) {
        const auto text = fileText(file);
        for (const auto& secret : secrets)
            BOOST_TEST(text.find(secret) == std::string::npos, file.string() << " holds a secret");
        for (const auto& id : uuidsIn(text))
            candidates.push_back(id);
    }
    // A UUID in a log may be harmless, so the emulator is asked which of them are session ids; one
    // it does not know is no leak.
    const auto known = emulator().control("POST", "/sessions/known", {{"ids", candidates}});
    BOOST_TEST(known.at("known").empty(), known.dump());
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
