/*
 * Prepares the process for the daemon tests once and implements their shared helpers. The global
 * fixture fills the settings from a made-up command line, fixes the host name and device id, and
 * removes the waits between REST retries; its destructor deletes the scratch directory. Frozen
 * clocks share one file-level time that a plain function hands to the program's clock hook, while
 * the log and status captures record through signal connections that last as long as the capture
 * object.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/test/unit_test.hpp>

#include "DaemonTestSupport.h"
#include "core/AccountInfo.h"
#include "core/QvRestClientCommon.h"
#include "core/SettingsManager.h"
#include "utils/Time.h"

namespace qv::test {

namespace {

// Atomic, so a thread that reads the clock while a test moves it gets either the old or the new
// time.
std::atomic<std::time_t> frozenSeconds{0};

class NoRetryWait : public rest::RetryDelay {
public:
    void wait() override {}
    int getJitter() override { return 0; }
};

std::time_t frozenClock()
{
    return frozenSeconds.load();
}

const boost::filesystem::path& daemonScratchDir()
{
    // The random name is chosen on the first call and kept, so setup and teardown work on the same
    // directory.
    static const boost::filesystem::path dir =
        boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("qv-daemon-%%%%-%%%%");
    return dir;
}

// No test reaches a service: the endpoint is a closed loopback port.
struct DaemonUnitSetup {
    DaemonUnitSetup()
    {
        boost::filesystem::create_directories(daemonScratchDir() / "var");
        // argv below only points into these strings, so they must stay alive and unchanged until
        // fillRunArgs() returns.
        const std::vector<std::string> words{"test_daemon", "ConfigDir=none",
                                             "ServiceRestUrl=https://127.0.0.1:9",
                                             "UserName=unit@example.com", "Password=unit",
                                             "VarDir=" + (daemonScratchDir() / "var").string(),
                                             "TmpDir=" + (daemonScratchDir() / "tmp").string()};
        std::vector<const char*> argv;
        for (const auto& word : words)
            argv.push_back(word.c_str());
        svc<SettingsManager>()->fillRunArgs(int(argv.size()), argv.data());
        svc<AccountInfo>()->setHostName("unit-host");
        // 42 is 0x2a, the ending of the gHostID that the device configuration test expects.
        svc<AccountInfo>()->setDeviceId(42);
        rest::setRetryTiming({[] { return std::make_unique<NoRetryWait>(); }, [](std::chrono::seconds) {}});
    }
    ~DaemonUnitSetup()
    {
        // The overload with an error code does not throw on a failed removal, which would be fatal
        // in a destructor.
        boost::system::error_code ignored;
        boost::filesystem::remove_all(daemonScratchDir(), ignored);
    }
};

BOOST_TEST_GLOBAL_FIXTURE(DaemonUnitSetup);

} // namespace

void setSetting(const std::string& key, const std::string& value)
{
    svc<SettingsManager>()->setRunArg(key, value);
}

bool waitUntil(const std::function<bool()>& condition)
{
    // The steady clock keeps the limit independent of a frozen program clock.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::time_t utcSeconds(const std::string& isoText)
{
    return util::fromIsoString(isoText);
}

// The time is stored before the clock is installed, so no reader sees the time of an earlier test.
FrozenClock::FrozenClock(const std::string& isoText)
{
    set(isoText);
    util::setSystemClock(&frozenClock);
}

// The previous clock is not remembered: when instances are nested, the end of the inner one also
// ends the freeze of the outer one.
FrozenClock::~FrozenClock()
{
    util::setSystemClock(nullptr);
}

void FrozenClock::set(const std::string& isoText)
{
    frozenSeconds = utcSeconds(isoText);
}

void FrozenClock::advance(std::time_t seconds)
{
    frozenSeconds += seconds;
}

// The handler uses the mutex and the lines through this. The connection is declared after them, so
// it is made last and cut first.
LogCapture::LogCapture()
    : m_connection(logs::addDefaultLog.connect([this](const LogEntry& entry) {
          std::lock_guard lock(m_mutex);
          m_lines.emplace_back(entry.logLevel(), entry.message());
      }))
{
}

// Counts lines of exactly this level; a line holding the fragment twice counts once.
int LogCapture::count(logs::LogLevel level, const std::string& fragment) const
{
    std::lock_guard lock(m_mutex);
    int n = 0;
    for (const auto& [lineLevel, message] : m_lines)
        n += lineLevel == level && message.find(fragment) != std::string::npos;
    return n;
}

StatusSignals::StatusSignals()
    : m_connection(signalJobSetStatusChanged.connect(
          [this](JobStatus::JobStatus now, JobStatus::JobStatus before, JobSet&) { changes.emplace_back(now, before); }))
{
}

// A key in extra replaces the default value as a whole: {"enabled", false} turns the job off, and
// a given "brs" takes the place of the empty array.
json backupRuleSet(const std::string& name, const std::string& id, json extra)
{
    json ruleSet = {{"name", name}, {"enabled", true}, {"scheduleType", 0}, {"jobId", id}, {"brs", json::array()}};
    for (auto& [key, value] : extra.items())
        ruleSet[key] = value;
    return ruleSet;
}

BackupConfiguration::Ptr backupConfigurationOf(json ruleSets, std::int64_t generation)
{
    return newBackupConfiguration({{"generation", generation}, {"backupRuleSets", std::move(ruleSets)}});
}

// BOOST_REQUIRE ends the test case on an empty configuration, before begin() is dereferenced.
BackupSet::Ptr firstJob(const BackupConfiguration::Ptr& configuration)
{
    BOOST_REQUIRE(configuration->begin() != configuration->end());
    return *configuration->begin();
}

} // namespace qv::test
