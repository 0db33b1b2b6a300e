#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/test/unit_test.hpp>

#include "core/Log.h"
#include "core/SettingsManager.h"
#include "core/Signals.h"
#include "core/WatchDog.h"

using namespace std::chrono_literals;

namespace {

// Log lines of one level while alive.
struct LogCapture {
    explicit LogCapture(qv::logs::LogLevel level)
    {
        connection = qv::logs::addDefaultLog.connect([this, level](qv::LogEntry entry) {
            std::lock_guard lock(mutex);
            if (entry.logLevel() == level)
                lines.push_back(entry.message());
        });
    }
    ~LogCapture() { connection.disconnect(); }

    std::size_t count(const std::string& prefix)
    {
        std::lock_guard lock(mutex);
        std::size_t found = 0;
        for (const auto& line : lines)
            found += line.rfind(prefix, 0) == 0;
        return found;
    }

    boost::signals2::connection connection;
    std::mutex mutex;
    std::vector<std::string> lines;
};

// Warnings after 100 ms of silence; the error step far away so no test process is signalled.
qv::WatchDog::Periods shortPeriods()
{
    qv::WatchDog::Periods periods;
    periods.warning = 100ms;
    periods.error = 1h;
    periods.heartbeatHandler = 100ms;
    periods.suspendTick = 10ms;
    return periods;
}

} // namespace

BOOST_AUTO_TEST_SUITE(watchdog)

BOOST_AUTO_TEST_CASE(silent_registered_thread_is_warned_about)
{
    LogCapture warnings(qv::logs::WARNING);
    qv::WatchDog watchDog(shortPeriods());
    std::thread([&] {
        qv::WatchDogHelper watch(watchDog, "silent worker");
        std::this_thread::sleep_for(450ms);
    }).join();
    BOOST_TEST(warnings.count("Long thread idle. Thread ID 0x") >= 2u);
    BOOST_TEST(warnings.lines.front().find("Thread started in 'silent worker'") != std::string::npos);
}

BOOST_AUTO_TEST_CASE(reporting_thread_is_never_warned_about)
{
    LogCapture warnings(qv::logs::WARNING);
    qv::WatchDog watchDog(shortPeriods());
    std::thread([&] {
        qv::WatchDogHelper watch(watchDog, "busy worker");
        for (int i = 0; i < 20; ++i) {
            std::this_thread::sleep_for(20ms);
            watchDog.updateThread("progress");
        }
    }).join();
    BOOST_TEST(warnings.count("Long thread idle.") == 0u);
}

BOOST_AUTO_TEST_CASE(suspended_thread_is_not_watched_until_it_reports)
{
    LogCapture warnings(qv::logs::WARNING);
    qv::WatchDog watchDog(shortPeriods());
    std::thread([&] {
        qv::WatchDogHelper watch(watchDog, "sleeper");
        watchDog.suspendThread();
        std::this_thread::sleep_for(400ms);
        BOOST_TEST(warnings.count("Long thread idle.") == 0u);
        watchDog.updateThread("awake");
        std::this_thread::sleep_for(250ms);
    }).join();
    BOOST_TEST(warnings.count("Long thread idle.") >= 1u);
}

BOOST_AUTO_TEST_CASE(unregistered_thread_updates_are_ignored)
{
    LogCapture warnings(qv::logs::WARNING);
    qv::WatchDog watchDog(shortPeriods());
    std::thread([&] {
        watchDog.updateThread("not registered");
        std::this_thread::sleep_for(300ms);
    }).join();
    BOOST_TEST(warnings.count("Long thread idle.") == 0u);
}

BOOST_AUTO_TEST_CASE(long_heartbeat_listener_is_reported)
{
    LogCapture errors(qv::logs::ERROR);
    qv::WatchDog watchDog(shortPeriods());
    watchDog.updateHeartbeat("SlowListener");
    std::this_thread::sleep_for(350ms);
    watchDog.updateHeartbeat("none");
    BOOST_TEST(errors.count("Long heartbeat handler invocation. SlowListener") >= 2u);
}

BOOST_AUTO_TEST_CASE(batch_mode_watches_nothing)
{
    qv::svc<qv::SettingsManager>()->setRunArg("BatchMode", "yes");
    LogCapture warnings(qv::logs::WARNING);
    {
        qv::WatchDog watchDog(shortPeriods());
        std::thread([&] {
            qv::WatchDogHelper watch(watchDog, "silent worker");
            std::this_thread::sleep_for(300ms);
        }).join();
    }
    qv::svc<qv::SettingsManager>()->setRunArg("BatchMode", "no");
    BOOST_TEST(warnings.count("Long thread idle.") == 0u);
}

BOOST_AUTO_TEST_SUITE_END()
