/*
 * Runs the heartbeat loop on the test's own thread with very short pauses and records which
 * listeners were called. A pass calls the listeners in list order, and passes repeat until
 * shutdown is called, so most cases register a last listener that stops the loop. The cases fix
 * how listeners are ordered, what the current tag shows, and which exceptions the loop survives.
 */
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

#include "core/Heartbeat.h"
#include "utils/Error.h"

using namespace std::chrono_literals;

namespace {

struct Recorder {
    // Returns a callback that keeps a pointer to this recorder, so the recorder must neither move
    // nor end while the heartbeat can still run it. The name is copied into the callback.
    std::function<void()> operator()(std::string name)
    {
        return [this, name] { calls.push_back(name); };
    }
    std::vector<std::string> calls;
};

} // namespace

BOOST_AUTO_TEST_SUITE(heartbeat)

BOOST_AUTO_TEST_CASE(listeners_run_in_order_with_insertion)
{
    qv::Heartbeat heartbeat(1ms);
    Recorder record;
    heartbeat.addHeartbeatListener("A", record("A"));
    heartbeat.addHeartbeatListener("C", record("C"));
    // The third argument names the listener to go in front of, so B runs before A. D asks for an
    // unknown name and is added at the end instead of being refused.
    heartbeat.addHeartbeatListener("B", record("B"), "A");
    heartbeat.addHeartbeatListener("D", record("D"), "X");
    heartbeat.addHeartbeatListener("stop", [&] { heartbeat.shutdown(); });
    BOOST_TEST(heartbeat.getLastTag() == "none");
    heartbeat.run();
    BOOST_TEST(record.calls == (std::vector<std::string>{"B", "A", "C", "D"}));
    BOOST_TEST(heartbeat.getLastTag() == "none");
}

BOOST_AUTO_TEST_CASE(insertion_goes_before_the_first_of_equal_names)
{
    qv::Heartbeat heartbeat(1ms);
    Recorder record;
    heartbeat.addHeartbeatListener("A", record("A1"));
    heartbeat.addHeartbeatListener("A", record("A2"));
    heartbeat.addHeartbeatListener("B", record("B"), "A");
    heartbeat.addHeartbeatListener("stop", [&] { heartbeat.shutdown(); });
    heartbeat.run();
    BOOST_TEST(record.calls == (std::vector<std::string>{"B", "A1", "A2"}));
}

BOOST_AUTO_TEST_CASE(passes_repeat_until_shutdown_and_tag_names_running_listener)
{
    qv::Heartbeat heartbeat(1ms);
    int passes = 0;
    std::string tagInside;
    heartbeat.addHeartbeatListener("count", [&] {
        // The tag is set only while a listener runs; before and after run() it is "none".
        tagInside = heartbeat.getLastTag();
        if (++passes == 3)
            heartbeat.shutdown();
    });
    heartbeat.run();
    BOOST_TEST(passes == 3);
    BOOST_TEST(tagInside == "count");
}

BOOST_AUTO_TEST_CASE(shutdown_during_pause_ends_run)
{
    qv::Heartbeat heartbeat(20ms);
    std::atomic<int> passes{0};
    heartbeat.addHeartbeatListener("count", [&] { ++passes; });
    // After the first pass, not after a fixed time: a stop asked before the loop starts runs no pass.
    std::thread stopper([&] {
        while (passes == 0)
            std::this_thread::sleep_for(1ms);
        heartbeat.shutdown();
    });
    heartbeat.run();
    stopper.join();
    // The stopper may wake late, so more passes can happen and only the minimum is certain.
    BOOST_TEST(passes >= 1);
    BOOST_TEST(heartbeat.getLastTag() == "none");
}

BOOST_AUTO_TEST_CASE(a_failing_listener_is_logged_and_the_loop_goes_on)
{
    qv::Heartbeat heartbeat(1ms);
    Recorder record;
    int passes = 0;
    heartbeat.addHeartbeatListener("one", record("one"));
    heartbeat.addHeartbeatListener("three", [] { QV_THROW(std::runtime_error("listener failed")); });
    // The parse error derives from std::exception but not from std::runtime_error, so the loop has
    // to catch more than the kind thrown by "three".
    heartbeat.addHeartbeatListener("json", [] { [[maybe_unused]] const auto parsed = nlohmann::json::parse("{"); });
    heartbeat.addHeartbeatListener("four", record("four"));
    heartbeat.addHeartbeatListener("stop", [&] {
        if (++passes == 2)
            heartbeat.shutdown();
    });
    heartbeat.run();
    // Two passes ran, and in each the listener behind the failing ones still got its turn.
    BOOST_TEST(record.calls == (std::vector<std::string>{"one", "four", "one", "four"}));
}

BOOST_AUTO_TEST_CASE(a_stop_request_leaves_run)
{
    qv::Heartbeat heartbeat(1ms);
    Recorder record;
    heartbeat.addHeartbeatListener("one", record("one"));
    // This type asks the thread to stop, so run() must pass it on rather than log it like a
    // failure; "four" is not reached.
    heartbeat.addHeartbeatListener("three", [] { throw qv::thread_interrupted(); });
    heartbeat.addHeartbeatListener("four", record("four"));
    BOOST_CHECK_THROW(heartbeat.run(), qv::thread_interrupted);
    BOOST_TEST(record.calls == (std::vector<std::string>{"one"}));
}

BOOST_AUTO_TEST_CASE(shutdown_before_run_returns_at_once)
{
    qv::Heartbeat heartbeat(1ms);
    Recorder record;
    heartbeat.addHeartbeatListener("A", record("A"));
    // The request is remembered, so a shutdown that arrives before the loop starts is not lost.
    heartbeat.shutdown();
    heartbeat.run();
    BOOST_TEST(record.calls.empty());
}

BOOST_AUTO_TEST_SUITE_END()
