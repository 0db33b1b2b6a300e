// The cloud service's device actions carried out by a running daemon, and the restart after an
// edit of its settings file.
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

#include "integration_daemon/DaemonProcess.h"
#include "integration_daemon/ProbeJobs.h"
#include "utils/Time.h"

namespace qv::test {

namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

json setSettings(const std::vector<json>& items)
{
    // The message is a list of two: the command name and a nested list of entries, as in
    // ["SetSettings", [{"key": "LogLevel", ...}]].
    return json::array({"SetSettings", json(items)});
}

json setting(const std::string& key, const std::string& value)
{
    return {{"key", key}, {"value", value}, {"saveCfg", false}};
}

} // namespace

// Each case uses a home name of its own, which also gives it a separate host name and so a
// separate device at the shared emulator.
BOOST_AUTO_TEST_SUITE(device_actions)

BOOST_AUTO_TEST_CASE(actions_reach_the_services_and_settings_change_live)
{
    DaemonHome home("actions");
    // This case needs the probe build, whose job services write the "Probe ..." lines checked
    // below; the other cases run the real program.
    Process supervisor(home, {"-l", "-c", home.configDir().string()}, true);
    // Without a running dispatcher each wait below would use up its full limit, so the case stops
    // here and shows the log.
    BOOST_TEST_REQUIRE(home.waitForLog("Dispatcher started"), home.log());

    home.queueAction(10, "bucket:00000000-0000-0000-0000-000000000042|1");
    home.queueAction(20, "");
    home.queueAction(80, "");
    BOOST_TEST(
        home.waitForLog("Probe backup breakClientCache bucket:00000000-0000-0000-0000-000000000042|1"));
    BOOST_TEST(home.waitForLog("Probe backup setConfigurationChanged"));
    BOOST_TEST(home.waitForLog("Probe restore setConfigurationChanged"));

    // Manual starts and stops mark the job with that exact id; a stop switches a continuous job off.
    // The job service sees the mark in the listener that received the action, not a pass later.
    home.queueAction(1, std::string(PROBE_BACKUP_JOB_ID) + "0");
    // The id sent just before has an extra 0 at its end and must match no job. A comparison by
    // prefix would start the job twice and break the count of 1 for its manual start below.
    home.queueAction(1, PROBE_BACKUP_JOB_ID);
    BOOST_TEST(home.waitForLog("Probe backup marks probe backup run=true stop=false enabled=true"));
    // The wait above also accepts a mark seen in a later pass; this count demands one seen during
    // MessageCheck.
    BOOST_TEST(home.logCount(
                   "Probe backup marks probe backup run=true stop=false enabled=true during MessageCheck") ==
               1);
    home.queueAction(0, PROBE_BACKUP_JOB_ID);
    BOOST_TEST(home.waitForLog("stop=true enabled=false"));
    home.queueAction(70, PROBE_RESTORE_JOB_ID);
    // This action carries the backup job's id on purpose. The counts below expect no stop mark on
    // the restore job and no second manual stop of the backup job.
    home.queueAction(60, PROBE_BACKUP_JOB_ID);
    BOOST_TEST(home.waitForLog("Probe restore marks probe restore run=true stop=false"));
    BOOST_TEST(
        home.logCount(
            "Probe restore marks probe restore run=true stop=false enabled=true during MessageCheck") == 1);
    BOOST_TEST(home.logCount("Manual start job probe backup") == 1);
    BOOST_TEST(home.logCount("Manual stop job probe backup") == 1);
    BOOST_TEST(home.logCount("Manual start job probe restore") == 1);
    BOOST_TEST(home.logCount("probe restore run=true stop=true") == 0);

    // The log level drops to WARNING at once; the endpoint stays the emulator's.
    home.queueAction(1100, setSettings({setting("LogLevel", "WARNING"),
                                        setting("ServiceRestUrl", "https://10.255.255.1")}));
    // Both entries travel in one message, so refusing the endpoint must not hold back the log
    // level. The later waits also depend on the daemon still asking the emulator.
    BOOST_TEST(home.waitForLog("Skipped updating ServiceRestUrl setting key"));
    home.queueAction(1, "while-warning");
    home.queueAction(4242, "");
    // The unknown type is queued after the start request and still logged at WARNING. Once its
    // line is there, the missing StartBackup line below means it was suppressed, not merely late.
    BOOST_TEST(home.waitForLog("Unknown device action event type: 4242"));
    BOOST_TEST(home.logCount("StartBackup(while-warning)") == 0);
    home.queueAction(1100, setSettings({setting("LogLevel", "TRACE")}));
    home.queueAction(1, "after-trace");
    BOOST_TEST(home.waitForLog("Device action StartBackup(after-trace) received"));

    // The list of entries is left out here, which has to be reported as a failure.
    home.queueAction(1100, json::array({"SetSettings"}));
    BOOST_TEST(home.waitForLog("failed: Unsupported message"));

    home.queueAction(500, "");
    BOOST_TEST(home.waitForLog("Temporary netlog enabled by service request"));
    const auto until = fileText(home.varDir() / "ServiceTemporaryNetlogUntil");
    // The file holds the time as a JSON string, so parsing removes the quotes before the time is
    // read.
    const auto end = util::fromIsoString(json::parse(until).get<std::string>());
    // The end lies 168 hours, or 604800 seconds, ahead; the 120 seconds allow for the delay
    // between the daemon's write and this check.
    BOOST_TEST(std::abs(end - (util::nowUTC() + 168 * 3600)) < 120);
    // One start line in the whole log shows that none of the actions above caused a restart.
    BOOST_TEST(home.logCount("Starting quovane") == 1);
}

BOOST_AUTO_TEST_CASE(database_break_restarts_and_rebuilds_the_database)
{
    DaemonHome home("database");
    Process supervisor(home, {"-l", "-c", home.configDir().string()});
    BOOST_TEST_REQUIRE(home.waitForLog("Dispatcher started"));
    home.queueAction(11, "");
    BOOST_TEST(home.waitForLog("Restarting..."));
    // The log carries on across restarts and already holds the line of the first start, hence 2
    // here and 3 after the next restart.
    BOOST_TEST(home.waitForLog("Dispatcher started", 2));
    // Made at the first start, made again after the break.
    BOOST_TEST(home.logCount(" initialized") == 2, home.log());
    // The restart has to be an orderly end, which the next start does not take for an
    // interruption.
    BOOST_TEST(home.logCount("The previous run was unexpectedly interrupted") == 0);

    // A restart request after a start request: the process restarts and the mark is gone.
    home.queueAction(100, "");
    home.queueAction(1, "before-restart");
    BOOST_TEST(home.waitForLog("Dispatcher started", 3));
    // Exactly one line shows that the action was not delivered again after the restart.
    BOOST_TEST(home.logCount("Device action StartBackup(before-restart) received") == 1);
    // Still 2: an ordinary restart keeps the existing database.
    BOOST_TEST(home.logCount(" initialized") == 2);
    BOOST_TEST(fileText(home.errorLog()).find("Child finished") == std::string::npos);
}

BOOST_AUTO_TEST_CASE(device_removal_disables_the_host_for_good)
{
    DaemonHome home("removed");
    Process supervisor(home, {"-l", "-c", home.configDir().string()});
    BOOST_TEST_REQUIRE(home.waitForLog("Dispatcher started"));
    home.queueAction(100, "");
    // The removal is queued behind a restart request and has to win: the checks below allow no
    // restart and no second dispatcher start.
    home.queueAction(50, "");
    // The supervisor ends with the same status its child reports in the error log, 10.
    BOOST_TEST(supervisor.waitForExit(60s) == 10);
    BOOST_TEST(fs::exists(home.varDir() / "disabled"));
    BOOST_TEST(home.logCount("Host Disabled ! Stopping service") == 1);
    BOOST_TEST(home.logCount("Restarting...") == 0);
    BOOST_TEST(home.logCount("Dispatcher started") == 1);
    BOOST_TEST(fileText(home.errorLog()).find("Child finished with exit status 10") != std::string::npos);
}

BOOST_AUTO_TEST_CASE(settings_file_edit_restarts_when_monitored)
{
    DaemonHome home("monitored", {{"MonitorConfigChanges", "yes"}});
    Process supervisor(home, {"-l", "-c", home.configDir().string()});
    BOOST_TEST_REQUIRE(home.waitForLog("Dispatcher started"));
    // LogLevel is the one entry that differs from the file the constructor wrote, so the daemon
    // comes back with the same home, endpoint and account.
    home.writeSettings({{"MonitorConfigChanges", "yes"}, {"LogLevel", "TRACE"}});
    BOOST_TEST(home.waitForLog("Configuration changed. Restarting ..."));
    BOOST_TEST(home.waitForLog("Dispatcher started", 2));
    BOOST_TEST(home.logCount("The previous run was unexpectedly interrupted") == 0);
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
