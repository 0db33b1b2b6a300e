// The purge of old versions in the real daemon against the emulator: a file backed up three times
// has two versions in the cloud; a version-count rule without a length leaves them, and a count of
// one makes the next purge pass purge the older one in the cloud while the newer stays.
#include <chrono>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "common/ClientTestSupport.h"
#include "integration_daemon/DaemonProcess.h"

namespace qv::test {

namespace {

namespace fs = boost::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto JOB_WAIT = 120s;
constexpr int ACTION_START_BACKUP = 1;
constexpr int ACTION_BACKUP_CONFIG_MODIFIED = 20;
constexpr int VERB_MAX_VERSIONS_NUMBER = 2;
constexpr char PASS_DONE[] = "Outdated versions and archives was purged in the cloud";

// Half a day away, so that the daily job runs only when asked to.
std::string farStartTime()
{
    const std::time_t later = std::time(nullptr) + 12 * 3600;
    std::tm parts{};
    gmtime_r(&later, &parts);
    return fmt::format("{:02}:{:02}", parts.tm_hour, parts.tm_min);
}

// A daemon whose one daily job covers `folder`, with purge passes at every heartbeat.
struct PurgingDaemon {
    PurgingDaemon()
    {
        fs::create_directories(folder);
        writeVersion(1);
        home.writeSettings({{"DefaultJobDirs", folder.string()},
                            {"DefaultJobDirsEnabled", "yes"},
                            {"DefaultJobSchedule", "Daily"},
                            {"DefaultJobScheduleTime", farStartTime()},
                            {"SyncDefaultJobEnabled", "no"},
                            {"PurgeInterval", "1"},
                            {"PurgeDelay", "1"},
                            {"LogLevel", "TRACE"}});
        const auto start = emulator().lastSeq();
        daemon =
            std::make_unique<Process>(home, std::vector<std::string>{"-b", "-c", home.configDir().string()});
        BOOST_REQUIRE_MESSAGE(home.waitForLog("Submitted backup configuration with generation"), home.log());
        deviceId = home.deviceId();
        const auto puts = callsOf(start, "PUT", fmt::format("/devices/backupconfiguration/{}", deviceId));
        BOOST_REQUIRE(!puts.empty());
        document = puts.back().at("json");
        BOOST_REQUIRE_EQUAL(document.at("backupRuleSets").size(), 1u);
        jobId = document.at("backupRuleSets")[0].at("jobId").get<std::string>();
    }
    ~PurgingDaemon()
    {
        daemon.reset();
        boost::system::error_code ignored;
        fs::remove_all(data, ignored);
    }

    // Distinct content and modification time, so that every run sends it again.
    void writeVersion(int number) const
    {
        std::ofstream(file().string(), std::ios::binary) << std::string(100 * number, char('a' + number));
        fs::last_write_time(file(), 1'600'000'000 + number * 1000);
    }
    fs::path file() const { return folder / "doc.txt"; }

    int finishedRuns() const
    {
        int count = 0;
        for (const auto& report : emulator().control("GET", fmt::format("/devices/{}/reports", deviceId)))
            count += report.at("kind") == "job" && report.at("job") == jobId &&
                     report.at("doc").value("status", "") == "Finished";
        return count;
    }
    void runJob(int runs) const
    {
        home.queueAction(ACTION_START_BACKUP, jobId);
        BOOST_REQUIRE_MESSAGE(eventually([&] { return finishedRuns() >= runs; }, JOB_WAIT), home.log());
    }

    // The job's version-count rule replaced by `rule` on the service's side; returns once the
    // daemon merged it and a purge pass began and ended after that.
    void setVersionRule(const json& rule, int reloads)
    {
        auto& rules = document.at("backupRuleSets")[0].at("brs");
        for (auto it = rules.begin(); it != rules.end();)
            it = it->value("verb", -1) == VERB_MAX_VERSIONS_NUMBER ? rules.erase(it) : std::next(it);
        rules.push_back(rule);
        emulator().control("POST", fmt::format("/devices/{}/backup-configuration", deviceId), document);
        home.queueAction(ACTION_BACKUP_CONFIG_MODIFIED, "");
        BOOST_REQUIRE_MESSAGE(home.waitForLog("Backup configuration reloaded", reloads, JOB_WAIT),
                              home.log());
        BOOST_REQUIRE_MESSAGE(home.waitForLog(PASS_DONE, home.logCount(PASS_DONE) + 2, JOB_WAIT), home.log());
    }

    // "id state" of the current file and of every version, newest upload first.
    std::vector<std::string> cloudVersions(std::int64_t fileId) const
    {
        std::vector<std::string> versions;
        for (const auto& object : emulator().control("GET", fmt::format("/objects/{}/versions", fileId)))
            versions.push_back(fmt::format("{} {}", object.at("objectId").get<std::int64_t>(),
                                           object.at("state").get<int>()));
        return versions;
    }

    DaemonHome home{"purge"};
    // Outside the temporary folder, which backups leave out.
    fs::path data = fs::current_path() / fs::unique_path("purge-data-%%%%-%%%%");
    fs::path folder = data / "Kept";
    std::unique_ptr<Process> daemon;
    std::int64_t deviceId = 0;
    json document;
    std::string jobId;
};

// The object of the last upload committed (PUT /files/{id}) since `since`.
std::int64_t lastCommitted(std::int64_t since)
{
    std::int64_t id = 0;
    for (const auto& call : emulator().callsSince(since)) {
        const auto path = call.at("path").get<std::string>();
        if (call.at("method") == "PUT" && path.rfind("/files/", 0) == 0 &&
            path.find_first_not_of("0123456789", 7) == std::string::npos)
            id = std::stoll(path.substr(7));
    }
    return id;
}

std::string versionOf(std::int64_t id, int state)
{
    return fmt::format("{} {}", id, state);
}

} // namespace

BOOST_AUTO_TEST_SUITE(purge_process)

BOOST_AUTO_TEST_CASE(a_count_of_one_purges_the_older_versions_and_a_rule_without_length_none)
{
    PurgingDaemon run;
    const auto start = emulator().lastSeq();
    for (int number = 1; number <= 3; ++number) {
        if (number > 1)
            run.writeVersion(number);
        run.runJob(number);
    }
    const auto current = lastCommitted(start);
    BOOST_REQUIRE(current != 0);
    const auto before = run.cloudVersions(current);
    BOOST_REQUIRE_EQUAL(before.size(), 3u);
    BOOST_TEST(before[0] == versionOf(current, 100));
    BOOST_TEST(before[1].ends_with(" 300"));
    BOOST_TEST(before[2].ends_with(" 300"));

    run.setVersionRule({{"verb", VERB_MAX_VERSIONS_NUMBER}, {"predicate", 0}}, 1);
    BOOST_TEST(run.cloudVersions(current) == before, boost::test_tools::per_element());
    BOOST_TEST(run.home.logCount("is purged") == 0, run.home.log());

    run.setVersionRule({{"verb", VERB_MAX_VERSIONS_NUMBER}, {"predicate", 0}, {"length", 1}}, 2);
    const auto after = run.cloudVersions(current);
    BOOST_REQUIRE_EQUAL(after.size(), 3u);
    BOOST_TEST(after[0] == before[0]);
    BOOST_TEST(after[1] == before[1]);
    BOOST_TEST(after[2] == before[2].substr(0, before[2].find(' ')) + " 850");
    // The purge pass did it, not a scan's version limit.
    BOOST_TEST(run.home.logCount("with number > 1 is purged") == 1, run.home.log());
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
