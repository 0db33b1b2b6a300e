// The client upkeep of the shipped program: extra settings files in the backup folders, the log
// archive the service asks for, and the upgrade at start and on the service's command.
#include <fstream>
#include <string>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "integration_daemon/DaemonProcess.h"
#include "utils/CryptoAlgorithms.h"

namespace qv::test {

namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

void writeFile(const Path& file, const std::string& text, fs::perms mode)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file.string()) << text;
    fs::permissions(file, mode);
}

std::size_t callsTo(const std::string& prefix, std::int64_t since)
{
    std::size_t count = 0;
    for (const auto& call : emulator().callsSince(since))
        count += boost::starts_with(call.at("path").get<std::string>(), prefix);
    return count;
}

// The emulator's distribution prefix and release key, for a home that may upgrade.
std::map<std::string, std::string> upgradeSettings()
{
    const auto key = emulator().control("GET", "/upgrade/key");
    return {{"UpgradeUrlPrefix", key.at("prefix").get<std::string>()},
            {"UpgradePublicKey", key.at("publicKey").get<std::string>()},
            {"versionFinal", "3.4.5"}};
}

// No offer is left behind for the next test.
struct NoOffer {
    NoOffer() { emulator().control("POST", "/upgrade", json::object()); }
    ~NoOffer() { emulator().control("POST", "/upgrade", json::object()); }
};

} // namespace

BOOST_AUTO_TEST_SUITE(client_upkeep)

BOOST_AUTO_TEST_CASE(extra_settings_files_in_backup_folders_are_read_under_the_trust_rules)
{
    const auto folders = suiteRoot() / "extra-folders";
    const auto trusted = folders / "trusted";
    const auto open = folders / "open";
    writeFile(trusted / "quovane_additional.config", "LogLevel TRACE\nServiceRestUrl https://10.255.255.1\n",
              fs::owner_read | fs::owner_write);
    writeFile(open / "quovane_additional.config", "NetLog yes\n",
              fs::owner_read | fs::owner_write | fs::group_write | fs::others_write);
    DaemonHome home("extra", {{"DefaultJobDirs", trusted.string() + ";" + open.string()}});
    Process supervisor(home, {"-l", "-c", home.configDir().string()});
    BOOST_TEST_REQUIRE(home.waitForLog("Dispatcher started"), home.log());
    BOOST_TEST(home.logCount("Loaded additional config: " + (trusted / "quovane_additional.config").string()) == 1,
               home.log());
    BOOST_TEST(home.logCount("Setting ServiceRestUrl in additional config") == 1);
    BOOST_TEST(home.logCount("Additional config " + (open / "quovane_additional.config").string() + " skipped") == 1);
    // The trusted file's level runs (the settings file names none): TRACE lines appear.
    BOOST_TEST(home.logCount("| TRACE   |") > 0);
    BOOST_TEST(home.logCount("Client upkeep") == 0);
}

BOOST_AUTO_TEST_CASE(a_queued_submit_log_uploads_the_archive_to_the_service)
{
    DaemonHome home("submitlog");
    Process supervisor(home, {"-l", "-c", home.configDir().string()});
    BOOST_TEST_REQUIRE(home.waitForLog("Dispatcher started"), home.log());
    home.queueAction(1000, "");
    const auto logs = fmt::format("/devices/{}/logs", home.deviceId());
    BOOST_TEST(eventually(
        [&] {
            const auto uploads = emulator().control("GET", logs);
            return !uploads.empty() && uploads.back().value("uploaded", false) &&
                   uploads.back().value("size", 0) > 0;
        },
        PROCESS_WAIT), home.log());
    // Routine log lines reach the file a moment after a small archive may already be stored.
    BOOST_TEST(home.waitForLog("Uploading log files ..."), home.log());
    BOOST_TEST(home.logCount("Uploading log files ...") == 1);
}

BOOST_AUTO_TEST_CASE(the_start_up_check_asks_the_service_for_an_upgrade)
{
    NoOffer noOffer;
    auto settings = upgradeSettings();
    settings["Autoupgrade"] = "yes";
    DaemonHome home("upgradecheck", settings);
    const auto since = emulator().lastSeq();
    Process supervisor(home, {"-l", "-c", home.configDir().string()});
    BOOST_TEST_REQUIRE(home.waitForLog("Dispatcher started"), home.log());
    BOOST_TEST(home.logCount("Checking for a new version ...") == 1);
    BOOST_TEST(home.logCount("No versions to upgrade found") == 1);
    BOOST_TEST(callsTo("/client/upgrades/", since) >= 1);
}

BOOST_AUTO_TEST_CASE(invoke_upgrade_runs_the_signed_installer_and_restarts)
{
    NoOffer noOffer;
    DaemonHome home("upgrade", upgradeSettings());
    const auto marker = home.root() / "installer-ran";
    Process supervisor(home, {"-l", "-c", home.configDir().string()});
    BOOST_TEST_REQUIRE(home.waitForLog("Dispatcher started"), home.log());
    // `Autoupgrade` is off: the start-up check does not ask, the service's command does.
    BOOST_TEST(home.logCount("Checking for a new version ...") == 0);
    emulator().control("POST", "/upgrade/bundle",
                       {{"name", "quovane-99.0.0.run"},
                        {"content", crypto::base64("#!/bin/sh\necho ran > '" + marker.string() + "'\nexit 0\n")},
                        {"signature", "good"},
                        {"version", "99.0.0"}});
    home.queueAction(1100, json::array({"Upgrade"}).dump());
    BOOST_TEST(eventually([&] { return fs::exists(marker); }, PROCESS_WAIT), home.log());
    BOOST_TEST(home.waitForLog("The application has been upgraded. Restarting ..."), home.log());
    // The supervisor starts the (here unchanged) program again.
    BOOST_TEST(home.waitForLog("Dispatcher started", 2), home.log());
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
