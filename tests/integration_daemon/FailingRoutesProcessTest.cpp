// A polled route that fails, or answers nonsense, leaves the heartbeat loop running: the next
// device action still arrives and the daemon never ends for it.
#include <string>

#include <boost/test/unit_test.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "integration_daemon/DaemonProcess.h"

namespace qv::test {

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The emulator is shared by all cases, so a fault left behind could reach later ones. The fixture
// outlives the locals of the test body, so the faults are also removed when a requirement ends the
// case early, and after the daemon is gone.
struct NoFaults {
    ~NoFaults() { emulator().control("DELETE", "/faults"); }
};

} // namespace

BOOST_AUTO_TEST_SUITE(failing_routes)

BOOST_FIXTURE_TEST_CASE(a_failing_action_route_is_logged_and_the_loop_goes_on, NoFaults)
{
    DaemonHome home("failingroute");
    Process supervisor(home, {"-l", "-c", home.configDir().string()});
    BOOST_TEST_REQUIRE(home.waitForLog("Dispatcher started"), home.log());
    // The path holds this device's id, so the fault hits only this home's daemon. deviceId waits
    // for the registration, without which the path would end in 0.
    const auto route = fmt::format("/devices/events/actions/{}", home.deviceId());
    // The count is large enough to keep the route failing until the DELETE below.
    emulator().control("POST", "/faults", {{"method", "GET"}, {"path", route}, {"count", 100000}, {"status", 500}});
    // Each check gives up after a few attempts and the next check comes: the loop is not held.
    BOOST_TEST(home.waitForLog("Get actions for device failed", 2, 120s), home.log());
    emulator().control("DELETE", "/faults");
    // The action can be fetched only now that the route answers again, so its log line shows that
    // the loop survived the failures.
    home.queueAction(1, "after-failures");
    BOOST_TEST(home.waitForLog("Device action StartBackup(after-failures) received"), home.log());
    // The supervisor notes an ended child in the error log; no such line means the child kept
    // running.
    BOOST_TEST(fileText(home.errorLog()).find("Child finished") == std::string::npos);
}

BOOST_FIXTURE_TEST_CASE(a_failing_configuration_check_is_logged_and_the_loop_goes_on, NoFaults)
{
    DaemonHome home("failingconfig");
    Process supervisor(home, {"-l", "-c", home.configDir().string()});
    BOOST_TEST_REQUIRE(home.waitForLog("Dispatcher started"), home.log());
    // Only the configuration route fails here. The actions route keeps working, which lets the
    // action that triggers the check get through.
    const auto route = fmt::format("/devices/backupconfiguration/{}", home.deviceId());
    emulator().control("POST", "/faults", {{"method", "GET"}, {"path", route}, {"count", 100000}, {"status", 500}});
    // The service says the backup configuration changed: each check asks for it a few times only.
    home.queueAction(20, "");
    // The change is announced once, yet two failures are awaited: the daemon has to come back to
    // the check after giving up.
    BOOST_TEST(home.waitForLog("Get backup configuration failed", 2, 120s), home.log());
    emulator().control("DELETE", "/faults");
    home.queueAction(1, "after-configuration-failures");
    BOOST_TEST(home.waitForLog("Device action StartBackup(after-configuration-failures) received"), home.log());
    BOOST_TEST(fileText(home.errorLog()).find("Child finished") == std::string::npos);
}

BOOST_FIXTURE_TEST_CASE(replies_that_are_no_action_list_leave_the_daemon_running, NoFaults)
{
    DaemonHome home("nolist");
    Process supervisor(home, {"-l", "-c", home.configDir().string()});
    BOOST_TEST_REQUIRE(home.waitForLog("Dispatcher started"), home.log());
    const auto route = fmt::format("/devices/events/actions/{}", home.deviceId());
    // The first reply is an object instead of a list, the second has an entry without actionType,
    // and the third gives the type as the text "1" instead of a number.
    const json replies[] = {json{{"not", "a list"}}, json::array({json{{"message", "no type"}}}),
                            json::array({json{{"actionType", "1"}, {"message", 7}}})};
    for (const auto& reply : replies)
        emulator().control("POST", "/faults", {{"method", "GET"}, {"path", route}, {"status", 200}, {"body", reply}});
    BOOST_TEST(home.waitForLog("Device action events skipped: the reply is not a list"), home.log());
    // Two lines are due, since a type given as text is treated like a missing one.
    BOOST_TEST(home.waitForLog("Device action event skipped: it has no action type", 2), home.log());
    // No DELETE comes before this action, so it also shows that the bad replies do not stay in
    // force.
    home.queueAction(1, "after-nonsense");
    BOOST_TEST(home.waitForLog("Device action StartBackup(after-nonsense) received"), home.log());
    // A single start line rules out that the daemon got past the replies by restarting.
    BOOST_TEST(home.logCount("Starting quovane") == 1, home.log());
    BOOST_TEST(fileText(home.errorLog()).find("Child finished") == std::string::npos);
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
