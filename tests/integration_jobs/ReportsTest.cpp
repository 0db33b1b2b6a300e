/*
 * Checks what the client tells the service about its jobs by comparing it with what the emulator
 * stored. A test builds jobs from a fixed document, moves them along with started, setStatus and
 * the grow calls, sends through the report functions and reads the result back with storedReports.
 * The tests share one device, its stored reports and the pacing of the activity report, so they
 * step the frozen clock before sending activity, and some counts hold only if no earlier test has
 * sent that kind. The last test leaves reports aside and follows a configuration's generation
 * through a conflict and a merge.
 */
#include <set>
#include <string>
#include <vector>

#include <boost/signals2/connection.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "core/QFSObject.h"
#include "core/QvRestClientAccount.h"
#include "core/Signals.h"
#include "daemon/BackupConfiguration.h"
#include "daemon/DeviceConfiguration.h"
#include "daemon/RealTimeReportSet.h"
#include "http/Message.h"
#include "integration_jobs/JobsSupport.h"

namespace qv::test {

namespace {

// The ids differ only in their last digit. The third job is never started or reported, so it
// stands for a job without a latest report.
constexpr const char* BACKUP_ID = "6a0f7b1e-2c3d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr const char* SYNC_BACKUP_ID = "6a0f7b1e-2c3d-4e5f-8a9b-0c1d2e3f4a5c";
constexpr const char* NEVER_ID = "6a0f7b1e-2c3d-4e5f-8a9b-0c1d2e3f4a5d";

// Comparing whole key sets makes a surplus key fail a test just as a missing one does.
std::set<std::string> keysOf(const nlohmann::json& object)
{
    std::set<std::string> keys;
    for (const auto& [key, value] : object.items())
        keys.insert(key);
    return keys;
}

// Three enabled jobs with one rule each; the path follows from the name, so "documents" covers
// "/data/documents".
json backupDocument()
{
    const auto ruleSet = [](const char* name, const char* id) {
        return json{{"name", name},
                    {"enabled", true},
                    {"scheduleType", 0},
                    {"jobId", id},
                    {"brs", json::array({{{"verb", 1}, {"predicate", 5}, {"path", std::string("/data/") + name}}})}};
    };
    return {{"generation", 1},
            {"backupRuleSets", json::array({ruleSet("documents", BACKUP_ID), ruleSet("sync", SYNC_BACKUP_ID),
                                            ruleSet("never", NEVER_ID)})}};
}

BackupSet::Ptr backupJob(const BackupConfiguration::Ptr& configuration, const std::string& id)
{
    for (const auto& job : *configuration)
        if (job->getId().str() == id)
            return job;
    // BOOST_FAIL throws, so the return below is never reached and only satisfies the compiler.
    BOOST_FAIL("no job " + id);
    return nullptr;
}

// The lambdas capture by value, so the source keeps its own copy of the configuration pointer
// after the caller's goes out of scope. The job list is built anew on each call and so includes
// jobs added later, while paused stays as it was given here.
template <typename Configuration>
report::JobSource sourceOf(const Configuration& configuration, bool paused = false)
{
    return {[configuration] {
                std::vector<JobSet::Ptr> jobs;
                for (const auto& job : configuration->jobs())
                    jobs.push_back(job);
                return jobs;
            },
            [paused] { return paused; }};
}

// The keys every job report has; the first test adds "objectReports" to a copy, because its job
// has an active object.
const std::set<std::string> reportKeys = {"jobId",       "jobName",     "remaining",  "remainingSize",
                                          "skipped",     "skippedSize", "status",     "timeStamp",
                                          "transferred", "transferredSize"};

// Installs the job sources for one test and clears them on the way out, even when a failed
// requirement ends the test early. Without that, later tests would report this test's jobs.
struct Sources {
    Sources(const report::JobSource& backups, const report::JobSource& devices)
    {
        report::setBackupJobSource(backups);
        report::setDeviceJobSource(devices);
        report::invalidateJobCurrentActivity();
    }
    ~Sources()
    {
        report::setBackupJobSource({});
        report::setDeviceJobSource({});
    }
};

} // namespace

BOOST_AUTO_TEST_SUITE(JobReportsToTheService)

BOOST_AUTO_TEST_CASE(JobReportIsStoredWithExactlyItsKeysAndComesBackAfterARestart)
{
    // One second more than the 30-second pacing, so an activity report sent by an earlier test
    // cannot hold back this one.
    advanceClock(31);
    const auto configuration = newBackupConfiguration(backupDocument());
    const auto job = backupJob(configuration, BACKUP_ID);
    job->started();
    job->setStatus(JobStatus::Running);
    job->growRemaining(std::uint64_t(4096), false);
    // 1024 of 4096 bytes are done, which is the progress of 25 expected below.
    job->setActiveObject({"/data/documents/a.txt", "/jobshost/data/documents/a.txt", "Uploading", 1024, 4096});
    nlohmann::json signalled;
    // The slot writes to a local variable by reference, so the connection must end with the scope;
    // declared after signalled, it is destroyed first.
    const boost::signals2::scoped_connection connection =
        report::onJobReport.connect([&](const nlohmann::json& report) { signalled = report; });
    report::sendJobReport(job);

    const auto stored = storedReports("job");
    // Holds only while no earlier test has sent a job report for this device.
    BOOST_TEST_REQUIRE(stored.size() == 1u);
    const auto& doc = stored[0]["doc"];
    BOOST_TEST(stored[0]["job"] == BACKUP_ID);
    auto expected = reportKeys;
    expected.insert("objectReports");
    BOOST_TEST(keysOf(doc) == expected, boost::test_tools::per_element());
    BOOST_TEST(doc["status"] == "Running");
    BOOST_TEST(doc["objectReports"][0]["progress"] == 25);
    BOOST_TEST(signalled == doc);
    // Sending a job report also brings one current-activity report with it, though the test never
    // asks for one.
    BOOST_TEST(storedReports("current").size() == 1u);

    job->resetActiveObject({"/data/documents/a.txt", "/jobshost/data/documents/a.txt", "", 0, 0});
    job->completed();
    report::sendJobReport(job);
    const auto last = storedReports("job").back()["doc"];
    BOOST_TEST(last["status"] == "Monitoring");

    // The client objects start again: a new configuration, jobs and latest reports from the service.
    const auto restarted = newBackupConfiguration(backupDocument());
    // The rebuilt jobs are new objects that share only ids and names with the reported ones, so
    // the stored report has to be matched through those.
    report::updateLatestHba();
    const auto latest = report::getLatestHba(backupJob(restarted, BACKUP_ID));
    BOOST_TEST(latest["status"] == "Monitoring");
    BOOST_TEST(latest["timeStamp"] == last["timeStamp"]);
    BOOST_TEST(report::getLatestHba(backupJob(restarted, NEVER_ID)).is_null());
}

BOOST_AUTO_TEST_CASE(CurrentActivityMergesTheSyncHalvesAndIsPaced)
{
    advanceClock(31);
    const auto backups = newBackupConfiguration(backupDocument());
    const auto syncBackup = backupJob(backups, SYNC_BACKUP_ID);
    syncBackup->setSync(true);
    // Each half of the sync job gets a different figure: one object transferred here, one
    // remaining on the restore half. The merged entry must show both.
    syncBackup->growTransferred(QFSObject(), false);
    const auto devices = newDeviceConfiguration(nullptr);
    const auto syncRestore = devices->createSyncJobSet("Sync Job", "/data/sync", "/data/sync");
    syncRestore->started();
    syncRestore->setStatus(JobStatus::Running);
    syncRestore->growRemaining(std::uint64_t(100), false);
    const auto restore = devices->createRestoreJobSet("docs back", "/restored", "/jobshost/data/documents");

    Sources sources(sourceOf(backups), sourceOf(devices));
    // Earlier tests have left activity reports on the shared device, so the counts below are taken
    // relative to this one.
    const auto before = storedReports("current").size();
    report::prepareAndSendJobsCurrentActivity();
    auto current = storedReports("current");
    BOOST_TEST_REQUIRE(current.size() == before + 1);
    const auto& reports = current.back()["doc"];
    // Three backup jobs and two device jobs make five; the two sync halves become one entry, which
    // leaves four, with the merged one last.
    BOOST_TEST(reports.size() == 4u);
    const auto& merged = reports.back();
    BOOST_TEST(merged["jobId"] == syncRestore->getId().str());
    BOOST_TEST(merged["jobName"] == "Sync Job");
    BOOST_TEST(merged["status"] == "Running");
    BOOST_TEST(merged["remaining"] == 1);
    BOOST_TEST(merged["transferred"] == 1);
    BOOST_TEST(!merged.contains("nextScheduled"));
    std::set<std::string> ids;
    for (const auto& report : reports)
        ids.insert(report["jobId"].get<std::string>());
    BOOST_TEST(ids.count(restore->getId().str()) == 1u);
    // The merged entry goes by the restore half's id, so the backup half's id must not appear.
    BOOST_TEST(ids.count(SYNC_BACKUP_ID) == 0u);

    // Ten seconds after the last report nothing is sent; another 21 make 31, which is past the
    // 30-second pacing.
    advanceClock(10);
    report::prepareAndSendJobsCurrentActivity();
    BOOST_TEST(storedReports("current").size() == before + 1);
    advanceClock(21);
    report::prepareAndSendJobsCurrentActivity();
    BOOST_TEST(storedReports("current").size() == before + 2);

    // The local report keeps the sync halves apart. The multiset counts repeats, so a doubled
    // entry would fail the checks below.
    const auto local = report::getLocalReport();
    std::multiset<std::string> kinds;
    for (const auto& entry : local)
        kinds.insert(entry["jobType"].get<std::string>());
    BOOST_TEST(kinds.count("syncBackup") == 1u);
    BOOST_TEST(kinds.count("syncRestore") == 1u);
    BOOST_TEST(kinds.count("restore") == 1u);
}

BOOST_AUTO_TEST_CASE(ThrottlePauseShowsInTheActivityOnly)
{
    advanceClock(31);
    const auto backups = newBackupConfiguration(backupDocument());
    const auto job = backupJob(backups, BACKUP_ID);
    job->started();
    job->setStatus(JobStatus::Running);
    job->growRemaining(std::uint64_t(1), false);
    // Only the backup source says it is paused; the job itself stays Running, as the job report
    // sent at the end shows. The device source is left empty.
    Sources sources(sourceOf(backups, true), {});
    report::prepareAndSendJobsCurrentActivity();
    bool found = false;
    const auto current = storedReports("current");
    for (const auto& report : current.back()["doc"])
        if (report["jobId"] == BACKUP_ID) {
            found = true;
            BOOST_TEST(report["status"] == "Paused");
        }
    // Without this check the loop would pass silently if the job were absent from the activity.
    BOOST_TEST(found);
    report::sendJobReport(job);
    BOOST_TEST(storedReports("job").back()["doc"]["status"] == "Running");
}

BOOST_AUTO_TEST_CASE(JobErrorCarriesExactlyItsKeys)
{
    const auto backups = newBackupConfiguration(backupDocument());
    const auto job = backupJob(backups, BACKUP_ID);
    QFSObject object;
    object.setLocalPath("/data/documents/big.iso");
    object.setTrunkPath("/jobshost/data/documents/big.iso");
    object.setSize(123456);
    job->started();
    report::sendJobError(job, object, "This file exceeds the maximum individual file size", logs::INFO);
    // A WARNING reaches the service as errorLevel "ERROR", while INFO keeps its name. The status
    // reads "Error" even for the INFO entry.
    report::sendJobError(job, object, "Read failed", logs::WARNING);

    const auto errors = storedReports("error");
    // Counts every error stored for the shared device, so another test that sends errors before
    // this one would break it.
    BOOST_TEST_REQUIRE(errors.size() == 2u);
    const auto& info = errors[0]["doc"];
    BOOST_TEST(keysOf(info) == (std::set<std::string>{"cloudPath", "description", "errorLevel", "jobId", "jobName",
                                                      "localPath", "objectSize", "status", "timeStamp"}),
               boost::test_tools::per_element());
    BOOST_TEST(info["errorLevel"] == "INFO");
    BOOST_TEST(info["cloudPath"] == "/jobshost/data/documents/big.iso");
    BOOST_TEST(info["objectSize"] == 123456);
    BOOST_TEST(info["status"] == "Error");
    BOOST_TEST(errors[1]["doc"]["errorLevel"] == "ERROR");
    job->completed();
    BOOST_TEST(job->getStatus() == JobStatus::Monitoring);
}

// Follows the generation through a conflict. If the service accepts the first copy as generation
// 4, the server-side edit makes it 5, putting the copy that still says 4 is answered with 409, and
// the merge brings the local copy to 5.
BOOST_AUTO_TEST_CASE(ConfigurationRoundTripAndStaleCopy)
{
    const auto local = newBackupConfiguration(nullptr);
    local->addNewJob({{"name", "photos"}, {"includePath", "/data/photos"}});
    const auto reply = json(rest::putBackupConfig(deviceId(), local->getBackupConfiguration()));
    local->updateGeneration(reply);
    local->resetConfigChanged();
    BOOST_TEST(!local->isConfigChanged());
    const auto accepted = local->getGeneration();

    // Posts the same content again through the emulator's control interface, so the generation
    // moves on while the jobs stay equal.
    emulator().control("POST", fmt::format("/devices/{}/backup-configuration", deviceId()),
                       nlohmann::json(local->getBackupConfiguration()));
    const auto newer = newBackupConfiguration(json(rest::getBackupConfig(deviceId())));
    BOOST_TEST(newer->getGeneration() == accepted + 1);

    const auto stale = local->getBackupConfiguration();
    try {
        rest::putBackupConfig(deviceId(), stale);
        // This throws a type other than HttpError, so the handler below cannot swallow it.
        BOOST_FAIL("a stale copy was accepted");
    } catch (const http::HttpError& e) {
        BOOST_TEST(e.reply().status == 409);
    }
    local->mergeConfiguration(newer);
    BOOST_TEST(local->getGeneration() == accepted + 1);
    // The merge took over the newer generation without leaving a local change to submit.
    BOOST_TEST(!local->isConfigChanged());
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
