#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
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

// Log lines of one level while alive; a test waits for the lines it expects instead of a time.
struct LogCapture {
    explicit LogCapture(qv::logs::LogLevel level)
    {
        connection = qv::logs::addDefaultLog.connect([this, level](qv::LogEntry entry) {
            if (entry.logLevel() != level)
                return;
            std::lock_guard lock(mutex);
            lines.push_back(entry.message());
            added.notify_all();
        });
    }
    ~LogCapture() { connection.disconnect(); }

    std::size_t count(const std::string& part)
    {
        std::lock_guard lock(mutex);
        return countLocked(part);
    }

    // Whether `wanted` lines holding `part` came within a bound far above any load's delay.
    bool waitFor(const std::string& part, std::size_t wanted)
    {
        std::unique_lock lock(mutex);
        return added.wait_for(lock, 60s, [&] { return countLocked(part) >= wanted; });
    }

    std::string first()
    {
        std::lock_guard lock(mutex);
        return lines.empty() ? std::string() : lines.front();
    }

    boost::signals2::connection connection;

private:
    std::size_t countLocked(const std::string& part) const
    {
        return std::size_t(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string& line) { return line.find(part) != std::string::npos; }));
    }

    std::mutex mutex;
    std::condition_variable added;
    std::vector<std::string> lines;
};

// The warning about a registered thread's silence.
std::string idleWarning(const std::string& threadName)
{
    return "Thread started in '" + threadName + "'";
}

// Warnings after `warning` of silence; the error step far away so no test process is signalled.
qv::WatchDog::Periods shortPeriods(std::chrono::milliseconds warning = 100ms)
{
    qv::WatchDog::Periods periods;
    periods.warning = warning;
    periods.error = 1h;
    periods.heartbeatHandler = 100ms;
    periods.suspendTick = 10ms;
    return periods;
}

// A registered thread that says nothing until the watchdog has warned about it `warnings` times: it
// shows that the watchdog watched for that many warning periods, however slowly the machine ran.
bool silentWorkerWarned(qv::WatchDog& watchDog, LogCapture& capture, std::size_t warnings)
{
    bool warned = false;
    std::thread([&] {
        qv::WatchDogHelper watch(watchDog, "silent worker");
        warned = capture.waitFor(idleWarning("silent worker"), warnings);
    }).join();
    return warned;
}

} // namespace

BOOST_AUTO_TEST_SUITE(watchdog)

BOOST_AUTO_TEST_CASE(silent_registered_thread_is_warned_about)
{
    LogCapture warnings(qv::logs::WARNING);
    qv::WatchDog watchDog(shortPeriods());
    BOOST_TEST(silentWorkerWarned(watchDog, warnings, 2));
    BOOST_TEST(warnings.first().rfind("Long thread idle. Thread ID 0x", 0) == 0u, warnings.first());
    BOOST_TEST(warnings.first().find("Thread started in 'silent worker'") != std::string::npos);
}

// The warning period is long beside the reports, so that a report delayed by a busy machine is not
// taken for silence.
BOOST_AUTO_TEST_CASE(reporting_thread_is_never_warned_about)
{
    LogCapture warnings(qv::logs::WARNING);
    qv::WatchDog watchDog(shortPeriods(500ms));
    std::atomic<bool> done{false};
    std::thread reporter([&] {
        qv::WatchDogHelper watch(watchDog, "busy worker");
        while (!done) {
            std::this_thread::sleep_for(20ms);
            watchDog.updateThread("progress");
        }
    });
    const bool watched = silentWorkerWarned(watchDog, warnings, 2);
    done = true;
    reporter.join();
    BOOST_TEST(watched);
    BOOST_TEST(warnings.count(idleWarning("busy worker")) == 0u);
}

BOOST_AUTO_TEST_CASE(suspended_thread_is_not_watched_until_it_reports)
{
    LogCapture warnings(qv::logs::WARNING);
    qv::WatchDog watchDog(shortPeriods(500ms));
    std::atomic<bool> suspended{false};
    std::atomic<bool> woken{false};
    bool warnedAfterReport = false;
    std::thread sleeper([&] {
        qv::WatchDogHelper watch(watchDog, "sleeper");
        watchDog.suspendThread();
        suspended = true;
        while (!woken)
            std::this_thread::sleep_for(1ms);
        watchDog.updateThread("awake");
        warnedAfterReport = warnings.waitFor(idleWarning("sleeper"), 1);
    });
    while (!suspended)
        std::this_thread::sleep_for(1ms);
    BOOST_TEST(silentWorkerWarned(watchDog, warnings, 2));
    BOOST_TEST(warnings.count(idleWarning("sleeper")) == 0u);
    woken = true;
    sleeper.join();
    BOOST_TEST(warnedAfterReport);
}

BOOST_AUTO_TEST_CASE(unregistered_thread_updates_are_ignored)
{
    LogCapture warnings(qv::logs::WARNING);
    qv::WatchDog watchDog(shortPeriods());
    std::thread([&] { watchDog.updateThread("not registered"); }).join();
    BOOST_TEST(silentWorkerWarned(watchDog, warnings, 2));
    BOOST_TEST(warnings.count("not registered") == 0u);
}

BOOST_AUTO_TEST_CASE(long_heartbeat_listener_is_reported)
{
    LogCapture errors(qv::logs::ERROR);
    qv::WatchDog watchDog(shortPeriods());
    watchDog.updateHeartbeat("SlowListener");
    BOOST_TEST(errors.waitFor("Long heartbeat handler invocation. SlowListener", 2));
    watchDog.updateHeartbeat("none");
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
