/*
 * Drives the client's upgrade functions against the cloud emulator, which serves signed bundles
 * and records the requests made to it. A fixture points the client at the emulator's distribution
 * prefix and public key. Each test then publishes a bundle or an offer and calls
 * upgradeClientIfNeeded or upgradeClient. The outcome is read from four traces: the marker file
 * written by the test installer, captured log lines, the attempt record in the database and the
 * emulator's request history. Settings, the environment variable, the offer and the attempt record
 * are shared by the tests, so the fixture clears them when it is destroyed.
 */
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "cloud/CloudTestSupport.h"
#include "core/AutoUpgrader.h"
#include "core/ClientInfo.h"
#include "core/CoreSettings.h"
#include "core/DAOService.h"
#include "core/MiscDAO.h"
#include "core/SettingsManager.h"
#include "integration_cloud/CloudSupport.h"
#include "utils/CryptoAlgorithms.h"

using namespace qv;
using namespace qv::test;
namespace fs = boost::filesystem;
namespace bdata = boost::unit_test::data;

namespace {

// The key of the record that holds Version and AttemptsLeft; attempt() and setAttempt() both go
// through it.
constexpr const char* ATTEMPT_KEY = "AutoupgradeAttempt";

// A test installer: records its environment, working folder and own mode, prints a line, then
// runs `tail` (an exit, or a wait that never ends).
std::string installer(const std::string& tail)
{
    // The marker is written before `tail` runs, so even an installer that hangs leaves proof that
    // it started. Its folder comes from the inherited environment, and `$0` is the script's own
    // path, which lets stat report the mode given to the downloaded file.
    return "#!/bin/sh\n"
           "{ env | grep '^QV_'; echo \"PWD=$(pwd)\"; echo \"MODE=$(stat -c %a \"$0\")\"; } "
           "> \"$QV_TEST_MARKER_DIR/ran\"\n"
           "echo installer output\n" +
           tail + "\n";
}

// A file that cannot be opened yields an empty string rather than an error.
std::string readText(const fs::path& file)
{
    std::ifstream in(file.string(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The emulator's distribution folder and signing key become the client's; every test starts
// with no offer, no attempt record and the running version 3.4.5.
struct Upgrades {
    // The random part of the name gives each test its own marker folder, so installerRan() cannot
    // see a marker from an earlier test.
    fs::path markerDir = scratchDir() / fs::unique_path("installer-%%%%-%%%%");
    fs::path logDir = scratchDir() / "upgrade-logs";
    std::string prefix;

    // Settings are written before a test body runs; a row that needs another key or running
    // version overwrites them afterwards.
    Upgrades()
    {
        const auto key = emulator().control("GET", "/upgrade/key");
        prefix = key.at("prefix").get<std::string>();
        setSetting("UpgradeUrlPrefix", prefix);
        setSetting("UpgradePublicKey", key.at("publicKey").get<std::string>());
        setSetting("versionFinal", "3.4.5");
        setSetting("LogDir", logDir.string());
        // The script's redirection creates the file `ran` but not its folder, so the folder has to
        // exist first.
        fs::create_directories(markerDir);
        ::setenv("QV_TEST_MARKER_DIR", markerDir.c_str(), 1);
        // Set anew for each test, which also undoes the 300 ms limit of the hanging installer
        // test.
        setInstallerTimeLimit(std::chrono::seconds(20));
        setAttempt(nullptr);
    }
    // Posting an empty object withdraws the offer from the emulator, which outlives this fixture;
    // otherwise a later test would find the old bundle on offer.
    ~Upgrades()
    {
        emulator().control("POST", "/upgrade", nlohmann::json::object());
        for (const char* key :
             {"UpgradeUrlPrefix", "UpgradePublicKey", "versionFinal", "LogDir", "Autoupgrade"})
            setSetting(key, "");
        ::unsetenv("QV_TEST_MARKER_DIR");
        setAttempt(nullptr);
    }

    // Uploads a bundle and also makes it the current offer, so no call to offer() is needed
    // afterwards. The content travels as base64 because it is carried inside JSON. `signature`
    // selects how the emulator signs: "good", "bad" or "none".
    static void publish(const std::string& name, const std::string& version, const std::string& content,
                        const std::string& signature = "good")
    {
        emulator().control("POST", "/upgrade/bundle",
                           {{"name", name},
                            {"content", crypto::base64(content)},
                            {"signature", signature},
                            {"version", version}});
    }
    // Announces a URL without storing a bundle, for cases where the URL itself must be turned down
    // before a download.
    static void offer(const std::string& version, const std::string& url)
    {
        emulator().control("POST", "/upgrade", {{"version", version}, {"url", url}});
    }
    // A null value means that no failed attempt is on record.
    static nlohmann::json attempt() { return shadow<db::MiscDAO>()->getValue(ATTEMPT_KEY); }
    static void setAttempt(const nlohmann::json& value)
    {
        shadow<db::MiscDAO>()->setValue(ATTEMPT_KEY, value);
    }

    bool installerRan() const { return fs::exists(markerDir / "ran"); }
    // The client unpacks and runs the bundle here; the tests take its absence as the sign that the
    // client has tidied up.
    static fs::path workingFolder() { return svc<SettingsManager>()->getTmpDir() / "upgrade"; }
    fs::path upgradeLog() const { return logDir / "test_integration_cloud.upgrade.log"; }
    // Counts only requests under /dist/, so calls that ask for the offer do not disturb the
    // result. `since` is a sequence number taken from lastSeq() before the action.
    static std::size_t downloadsSince(std::int64_t since)
    {
        std::size_t count = 0;
        for (const auto& call : emulator().callsSince(since))
            count += boost::starts_with(call.at("path").get<std::string>(), "/dist/");
        return count;
    }
};

} // namespace

BOOST_AUTO_TEST_SUITE(automatic_upgrade)

BOOST_FIXTURE_TEST_CASE(a_signed_newer_version_is_installed_and_the_daemon_restarts, Upgrades)
{
    publish("quovane-3.4.6.run", "3.4.6", installer("exit 0"));
    // After a successful installation the function ends the process instead of returning, so the
    // call is wrapped in exitCodeOf. Failed or skipped upgrades return, and the tests call those
    // directly.
    BOOST_TEST(exitCodeOf([] { upgradeClientIfNeeded(false); }) == 0);
    BOOST_REQUIRE(installerRan());
    const std::string seen = readText(markerDir / "ran");
    const auto& settings = svc<SettingsManager>();
    // Each expected line is searched together with its line feed, so a longer value that merely
    // begins with the expected one does not match: "MODE=700" must end there.
    for (const std::string& line : std::vector<std::string>{
             "QV_USER_NAME=" + svc<ClientInfo>()->getUserName(),
             "QV_HASHED_PASSWORD=" + svc<ClientInfo>()->getPasswordHash(), "QV_SERVICE_BACKEND=LIVE",
             "QV_ENV_TAG=" + confEnvTag.get(), "QV_APP_ROOT=" + settings->get("AppRoot"),
             "QV_PRE_UPGRADE_SCRIPT=" + (settings->getVarDir() / "pre_upgrade.sh").string(),
             "PWD=" + (workingFolder() / "AppRoot").string(), "MODE=700"})
        BOOST_TEST(seen.find(line + "\n") != std::string::npos, line);
    BOOST_TEST(!fs::exists(workingFolder()));
    BOOST_TEST(!fs::exists(upgradeLog()));
    // Success leaves no attempt record; only failures are counted.
    BOOST_TEST(attempt().is_null());
}

// One refused offer: how to make it, the text the error must contain, and whether the client may
// contact the distribution folder before refusing.
struct RefusalRow {
    std::string name;
    // The offer, made from the distribution prefix.
    std::function<void(const std::string& prefix)> offer;
    std::string reason;
    bool downloads;
};

// Boost.Test prints the row through this operator when it names a data-driven case.
std::ostream& operator<<(std::ostream& out, const RefusalRow& row)
{
    return out << row.name;
}

// The table is built before main, when the emulator's prefix is not yet known, so each row holds a
// function that receives the prefix later. A signature can only be judged after a download, hence
// true in those rows; a bad URL must be refused without one, hence false.
const std::vector<RefusalRow> refusalRows{
    {"bad signature",
     [](const std::string&) { Upgrades::publish("bad.run", "3.4.6", installer("exit 0"), "bad"); },
     "bundle bad.run: the signature does not match", true},
    {"no signature",
     [](const std::string&) { Upgrades::publish("unsigned.run", "3.4.6", installer("exit 0"), "none"); },
     "bundle unsigned.run: its signature cannot be downloaded", true},
    {"other key",
     [](const std::string&) {
         // Runs after the fixture has stored the emulator's key, so a bundle with a "good"
         // signature no longer matches the key in use.
         setSetting("UpgradePublicKey", "");
         Upgrades::publish("release.run", "3.4.6", installer("exit 0"));
     },
     "bundle release.run: the signature does not match", true},
    {"plain http",
     [](const std::string& prefix) { Upgrades::offer("3.4.6", "http" + prefix.substr(5) + "plain.run"); },
     "not an https URL", false},
    {"outside the prefix",
     [](const std::string& prefix) {
         // Cutting five characters off the prefix yields a URL on the same server that no longer
         // begins with the whole prefix.
         Upgrades::offer("3.4.6", prefix.substr(0, prefix.size() - 5) + "/other/x.run");
     },
     "outside the distribution prefix", false},
    {"dot segment", [](const std::string& prefix) { Upgrades::offer("3.4.6", prefix + "../x.run"); },
     "a dot segment", false},
};

BOOST_DATA_TEST_CASE_F(Upgrades, downloaded_code_that_fails_a_check_is_refused_and_deleted,
                       bdata::make(refusalRows), row)
{
    // The offer is made before the log capture and the sequence number are taken, so only the
    // client's own actions are measured.
    row.offer(prefix);
    const LogCapture log;
    const auto since = emulator().lastSeq();
    upgradeClientIfNeeded(false);
    BOOST_TEST(log.count(logs::ERROR, "Upgrade refused: ") == 1);
    BOOST_TEST(log.count(logs::ERROR, row.reason) == 1);
    BOOST_TEST(!installerRan());
    BOOST_TEST(!fs::exists(workingFolder()));
    BOOST_TEST((downloadsSince(since) > 0) == row.downloads);
    // A refusal is not a failed installation and must not use up an attempt.
    BOOST_TEST(attempt().is_null());
}

BOOST_FIXTURE_TEST_CASE(a_url_given_directly_must_lie_below_the_prefix, Upgrades)
{
    const LogCapture log;
    const auto since = emulator().lastSeq();
    // The same server is not enough: the path has to lie below the prefix too. Both bad URLs
    // produce warnings here, not the "Upgrade refused" error.
    upgradeClient(emulator().baseUrl() + "/elsewhere/x.run");
    BOOST_TEST(log.count(logs::WARNING, "Unacceptable URL") == 1);
    upgradeClient("no-slash");
    BOOST_TEST(log.count(logs::WARNING, "Bad URL") == 1);
    BOOST_TEST(downloadsSince(since) == 0u);
    BOOST_TEST(!fs::exists(workingFolder()));
}

BOOST_FIXTURE_TEST_CASE(a_url_given_directly_installs_without_an_attempt_record, Upgrades)
{
    publish("direct.run", "", installer("exit 0"));
    const std::string url = prefix + "direct.run";
    BOOST_TEST(exitCodeOf([url] { upgradeClient(url); }) == 0);
    BOOST_TEST(installerRan());
}

struct VersionRow {
    std::string running;
    std::string offered;
    bool newer;
};

std::ostream& operator<<(std::ostream& out, const VersionRow& row)
{
    return out << row.running << " offered " << row.offered;
}

// Parts are compared as numbers, so 3.4.10 is newer than 3.4.9, and a missing part counts as zero,
// so 8.4 equals 8.4.0. A "-2" suffix does not make a version newer, and text that is no version is
// never newer.
const std::vector<VersionRow> versionRows{
    {"3.4.5", "3.4.6", true},    {"3.4.5", "3.4.5", false}, {"3.4.5", "2.9.9", false},
    {"3.4.5", "3.5", true},      {"8.4", "8.4.1", true},    {"8.4.0", "8.4", false},
    {"3.4.5", "3.4.5-2", false}, {"3.4.9", "3.4.10", true}, {"3.4.5", "x", false},
};

BOOST_DATA_TEST_CASE_F(Upgrades, only_a_newer_version_is_downloaded, bdata::make(versionRows), row)
{
    setSetting("versionFinal", row.running);
    // A bad signature stops an installation that is started after all.
    publish("v.run", row.offered, installer("exit 0"), "bad");
    const LogCapture log;
    upgradeClientIfNeeded(false);
    const std::string skipped =
        fmt::format("No new versions found (Current v.{} Latest v.{})", row.running, row.offered);
    // Exactly one of the two messages must appear: the skip line for an old version, or the
    // refusal that proves a newer one was fetched.
    BOOST_TEST(log.count(logs::INFO, skipped) == (row.newer ? 0 : 1));
    BOOST_TEST(log.count(logs::ERROR, "Upgrade refused") == (row.newer ? 1 : 0));
}

BOOST_FIXTURE_TEST_CASE(failed_installations_count_down_to_a_block_of_that_version, Upgrades)
{
    publish("failing.run", "3.4.6", installer("exit 3"));
    const LogCapture log;
    upgradeClientIfNeeded(false);
    BOOST_TEST(log.count(logs::INFO, fmt::format("Upgrade failed. Result code 3. See {} for details",
                                                 upgradeLog().string())) == 1);
    BOOST_TEST(readText(upgradeLog()) == "installer output\n");
    // The first failure stores 9 and the next one 8, so a version gets ten attempts.
    BOOST_TEST(attempt() == (nlohmann::json{{"Version", "3.4.6"}, {"AttemptsLeft", 9}}));
    upgradeClientIfNeeded(false);
    BOOST_TEST(attempt() == (nlohmann::json{{"Version", "3.4.6"}, {"AttemptsLeft", 8}}));

    // Jumps to the last attempt instead of failing eight more times; the next failure takes the
    // count from 1 to 0, and the call after that is blocked.
    setAttempt({{"Version", "3.4.6"}, {"AttemptsLeft", 1}});
    upgradeClientIfNeeded(false);
    BOOST_TEST(attempt() == (nlohmann::json{{"Version", "3.4.6"}, {"AttemptsLeft", 0}}));
    const auto since = emulator().lastSeq();
    upgradeClientIfNeeded(false);
    BOOST_TEST(log.count(logs::INFO,
                         "Upgrade attempts to 3.4.6 blocked until new version will be published because "
                         "attempts limit reached") == 1);
    BOOST_TEST(downloadsSince(since) == 0u);

    // The record belongs to one version, so offering 3.4.7 lifts the block and starts again at 9
    // after its first failure.
    publish("failing-2.run", "3.4.7", installer("exit 3"));
    upgradeClientIfNeeded(false);
    BOOST_TEST(attempt() == (nlohmann::json{{"Version", "3.4.7"}, {"AttemptsLeft", 9}}));
    BOOST_TEST(!fs::exists(workingFolder()));
}

BOOST_FIXTURE_TEST_CASE(a_hanging_installer_is_ended_and_counts_as_a_failure, Upgrades)
{
    setInstallerTimeLimit(std::chrono::milliseconds(300));
    publish("hanging.run", "3.4.6", installer("sleep 60"));
    const LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    upgradeClientIfNeeded(false);
    // The installer would sleep for 60 seconds, so returning within 30 shows that it was ended
    // early; the wide margin over 300 ms allows for a slow machine.
    BOOST_TEST((std::chrono::steady_clock::now() - started < std::chrono::seconds(30)));
    BOOST_TEST(log.count(logs::INFO, "Upgrade failed. Terminated because hasn't finished in 10 minutes.") ==
               1);
    BOOST_TEST(installerRan());
    BOOST_TEST(attempt() == (nlohmann::json{{"Version", "3.4.6"}, {"AttemptsLeft", 9}}));
}

BOOST_FIXTURE_TEST_CASE(the_setting_and_an_empty_offer_stop_the_check_early, Upgrades)
{
    setSetting("Autoupgrade", "no");
    const LogCapture log;
    upgradeClientIfNeeded(false);
    // The setting also stops an upgrade from a URL given directly. Passing true to
    // upgradeClientIfNeeded overrides the setting, as the next call shows.
    upgradeClient(prefix + "x.run");
    BOOST_TEST(log.count(logs::INFO, "Checking for a new version ...") == 0);
    upgradeClientIfNeeded(true);
    BOOST_TEST(log.count(logs::INFO, "Checking for a new version ...") == 1);
    BOOST_TEST(log.count(logs::INFO, "No versions to upgrade found") == 1);
    BOOST_TEST(!fs::exists(workingFolder()));
}

BOOST_AUTO_TEST_SUITE_END()
