/*
 * Checks how the client behaves while the service is in maintenance, and how it works out the
 * offset between service and client clocks. The event cases sign in through a fixture that counts
 * lifecycle signals, then switch maintenance on the emulator and watch client threads block and
 * resume. The emulator and the client's clock shift outlive a single case, so a case that changes
 * them puts them back before it ends.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/test/unit_test.hpp>

#include "core/QvRestClientCommon.h"
#include "core/Signals.h"
#include "integration_rest/RestTestSupport.h"
#include "utils/CryptoAlgorithms.h"
#include "utils/Time.h"

using namespace qv;
using namespace qv::test;

namespace {

struct LifecycleRecorder {
    std::atomic<int> errors{0};
    std::atomic<int> successes{0};
    std::string lastError;
    std::string lastErrorKey;
    // Declared after the counters and strings, so both connections are destroyed first and no slot
    // stays connected to members that are gone.
    boost::signals2::scoped_connection errorConnection;
    boost::signals2::scoped_connection successConnection;

    LifecycleRecorder()
    {
        setSetting("Auth", "PASSWORD");
        const auto signedIn =
            rest::auth(true, USER_EMAIL, crypto::getPasswordHash(USER_PASSWORD), "testhost");
        rest::setSession(signedIn.sessionId);
        // Connected only after the sign-in, so signals raised by the sign-in itself are not
        // counted.
        errorConnection = lifecycleEventError.connect(
            [this](const std::string& event, const std::string& message, const std::string& key) {
                if (event != "connection")
                    return;
                lastError = message;
                lastErrorKey = key;
                // Raised after both strings are stored, so a count of 1 means that the message and
                // key are in place.
                ++errors;
            });
        successConnection =
            lifecycleEventSuccess.connect([this](const std::string& event, const std::string& key) {
                if (event == "connection" && key == "SERVICE_MAINTENANCE_FINISHED")
                    ++successes;
            });
    }
};

} // namespace

BOOST_AUTO_TEST_SUITE(Maintenance)

BOOST_FIXTURE_TEST_CASE(AvailableServiceAnswersAtOnceWithoutEvents, LifecycleRecorder)
{
    const auto status = rest::checkMaintenance();
    BOOST_TEST(status.json.at("maintenance") == false);
    BOOST_TEST(errors.load() == 0);
    BOOST_TEST(successes.load() == 0);
}

BOOST_FIXTURE_TEST_CASE(MaintenanceOnAndOffEmitsEachEventOnceAndCallsWait, LifecycleRecorder)
{
    emulator().control("POST", "/maintenance",
                       {{"on", true}, {"start", "2026-12-14T06:00:00Z"}, {"end", "2026-12-14T07:00:00Z"}});
    const auto since = emulator().lastSeq();
    std::atomic<bool> done{false};
    nlohmann::json usage;
    std::thread caller([&] {
        usage = rest::restGet("/account/usage");
        done = true;
    });
    // Several polls while the service stays in maintenance still make one event.
    BOOST_TEST(eventually([&] { return callsOf(since, "GET", "/service/status").size() >= 4; }));
    BOOST_TEST(!done.load());
    emulator().control("POST", "/maintenance", {{"on", false}});
    // The join orders the thread's writes before the reads below, so usage needs no lock.
    caller.join();

    BOOST_TEST(!usage.is_null());
    BOOST_TEST(errors.load() == 1);
    BOOST_TEST(successes.load() == 1);
    BOOST_TEST(lastErrorKey == "SERVICE_MAINTENANCE_ERROR");
    BOOST_TEST(lastError ==
               "Service on maintenance from \"2026-12-14T06:00:00Z\" to \"2026-12-14T07:00:00Z\"");
}

BOOST_FIXTURE_TEST_CASE(WaitingThreadsResumeWithThePollingThread, LifecycleRecorder)
{
    emulator().control("POST", "/maintenance", {{"on", true}});
    std::atomic<int> finished{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i) {
        callers.emplace_back([&] {
            rest::checkMaintenance();
            ++finished;
        });
    }
    // Three callers share one error event: a thread that finds maintenance already being polled
    // waits without raising its own.
    BOOST_TEST(eventually([&] { return errors.load() == 1; }));
    BOOST_TEST(finished.load() == 0);
    emulator().control("POST", "/maintenance", {{"on", false}});
    for (auto& caller : callers)
        caller.join();
    BOOST_TEST(finished.load() == 3);
    BOOST_TEST(errors.load() == 1);
    BOOST_TEST(successes.load() == 1);
}

BOOST_AUTO_TEST_CASE(ServiceClockAheadCorrectsTheClientClock)
{
    // Half a second more keeps the whole-second difference at 300 or 301 whatever the tick.
    emulator().control("POST", "/clock", {{"shift", 300.5}});
    const auto status = rest::checkMaintenance();
    // Read before the reset below, since the shift is a global that later cases would inherit.
    const auto shift = util::wrongTimezoneShift.load();
    emulator().control("POST", "/clock", {{"shift", 0}});
    util::wrongTimezoneShift = 0;

    BOOST_TEST(status.getWrongTimezoneShift() >= 300);
    BOOST_TEST(shift >= 300);
    BOOST_TEST(shift <= 301);
}

BOOST_AUTO_TEST_CASE(ClockOffsetBelowFiveMinutesCountsAsCorrect)
{
    std::vector<std::pair<std::int64_t, std::int64_t>> rows{
        {0, 100}, {1000, 1299}, {1299, 1000}, {1300, 1000}, {1000, 1300}};
    // The offset is server minus client time, and 300 seconds is the first value that counts: 1299
    // - 1000 = 299 gives 0, 1300 - 1000 gives 300, and 1000 - 1300 gives -300, so the sign tells
    // which clock is ahead.
    std::vector<std::int64_t> expected{0, 0, 0, 300, -300};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rest::ServiceStatusResult status;
        status.serverTime = rows[i].first;
        status.clientTime = rows[i].second;
        BOOST_TEST(status.getWrongTimezoneShift() == expected[i]);
    }
}

BOOST_AUTO_TEST_SUITE_END()
