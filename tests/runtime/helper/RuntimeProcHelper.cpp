// A small program built on the runtime layer, driven by the process-level tests: its first word
// names a behaviour, the other words are key=value settings.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/DeviceFacts.h"
#include "core/Lifecycle.h"
#include "core/Log.h"
#include "core/Processes.h"
#include "core/SettingsManager.h"
#include "core/Signals.h"
#include "core/WatchDog.h"
#include "http/ConnectionPool.h"
#include "utils/Time.h"

namespace {

using namespace std::chrono_literals;

void printLogs()
{
    static std::mutex mutex;
    qv::logs::addDefaultLog.connect([](qv::LogEntry entry) {
        std::lock_guard lock(mutex);
        std::cerr << int(entry.logLevel()) << " " << entry.message() << std::endl;
    });
}

void say(const std::string& line)
{
    std::cout << line << std::endl;
}

[[noreturn]] void sleepForever()
{
    for (;;)
        std::this_thread::sleep_for(1h);
}

void reportShutdown()
{
    qv::applicationShutdown.connect([](bool crash) { std::cerr << "shutdown slot " << crash << std::endl; });
}

// Calls every 50 ms for `seconds`.
void heartbeatLines(int seconds)
{
    auto watchDog = qv::svc<qv::WatchDog>();
    for (int i = 0; i < seconds * 20; ++i) {
        watchDog->updateHeartbeat("listener");
        std::this_thread::sleep_for(50ms);
    }
}

void crashInThread()
{
    std::thread([] { ::raise(SIGSEGV); }).join();
}

void stuckThread()
{
    std::thread([] {
        qv::WatchDogHelper watch(*qv::svc<qv::WatchDog>(), "stuck worker");
        sleepForever();
    }).detach();
    sleepForever();
}

void disableHost()
{
    qv::platform::setDisableHostRunner(
        [](const std::vector<std::string>& argv) {
            std::string line = "RUN";
            for (const auto& word : argv)
                line += " " + word;
            say(line);
            return argv[0] != "/sbin/start-stop-daemon";
        },
        0ms);
    qv::platform::disableHost();
}

// Made before the connection pool, so torn down after it: its slow end keeps the process in its
// static teardown while the pool's sweep goes on every millisecond.
struct SlowTeardown {
    ~SlowTeardown() { std::this_thread::sleep_for(200ms); }
};

// Ends through the normal process end (static teardown), unlike every other behaviour.
[[noreturn]] void poolSweepAtExit()
{
    static SlowTeardown slow;
    qv::http::pool::setSweepInterval(1ms);
    // Held for the whole run, so that every sweep walks them.
    static auto* held = new std::vector<qv::http::EntryHandle>;
    for (int port = 9000; port < 9008; ++port)
        held->push_back(qv::http::pool::lookup("127.0.0.1", std::to_string(port)));
    std::this_thread::sleep_for(50ms);
    say("EXITING");
    std::exit(0);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    std::string mode = argv[1];
    qv::svc<qv::SettingsManager>()->fillRunArgs(argc, argv);
    qv::WatchDog::Periods periods;
    if (mode == "watchdog") {
        periods.warning = 200ms;
        periods.error = 700ms;
        periods.suspendTick = 50ms;
    }
    if (mode == "heartbeat-test" || mode == "heartbeat-clock-step")
        periods.heartbeatLine = 1s;
    qv::WatchDog::setDefaultPeriods(periods);
    printLogs();
    // A process that ignores SIGTERM must not have it blocked for the termination thread.
    if (mode != "ignoreterm")
        qv::platform::configureSignalHandlers();
    reportShutdown();

    const std::map<std::string, std::function<void()>> behaviours = {
        {"heartbeat", [] { heartbeatLines(3); }},
        {"heartbeat-test", [] { heartbeatLines(9); }},
        {"heartbeat-clock-step",
         [] {
             heartbeatLines(1);
             qv::util::fakeTimeShift -= 3600;
             heartbeatLines(3);
         }},
        {"parent",
         [] {
             qv::svc<qv::WatchDog>().instantiate();
             sleepForever();
         }},
        {"wait",
         [] {
             say("READY");
             sleepForever();
         }},
        {"ignoreterm",
         [] {
             ::signal(SIGTERM, SIG_IGN);
             say("READY");
             sleepForever();
         }},
        {"sigsegv", crashInThread},
        {"watchdog", stuckThread},
        {"killorphans",
         [] {
             qv::platform::killOrphanedQvProcesses();
             say("DONE");
         }},
        {"disable", disableHost},
        {"exit",
         [] {
             qv::applicationShutdown.connect([](bool) -> void { throw std::runtime_error("slot failed"); });
             qv::util::exit(qv::util::stopForGood);
         }},
        {"poolexit", poolSweepAtExit},
        {"sigpipe",
         [] {
             ::raise(SIGPIPE);
             say("ALIVE");
         }},
    };
    auto behaviour = behaviours.find(mode);
    if (behaviour == behaviours.end())
        return 2;
    behaviour->second();
    qv::util::exit(qv::util::normalExit);
}
