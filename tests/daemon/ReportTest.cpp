/*
 * Checks the JSON report built for a job: the status it shows, its exact keys, the progress of
 * active objects and the files counted as remaining. Most cases freeze the clock before they build
 * a job, so that time stamps and the next scheduled run are exact. The job is then moved through
 * started, active and completed states, and a new report is built after the steps of interest. The
 * last case checks that read-only mode leaves nothing behind in the local report.
 */
#include <memory>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include "DaemonTestSupport.h"
#include "core/QFSObject.h"
#include "daemon/FSEvent.h"
#include "daemon/RealTimeReportSet.h"

namespace qv::test {

namespace {

constexpr const char* REPORT_JOB_ID = "5f0c6e2a-8c1d-4b7e-9a41-0d2e3f4a5b6c";

std::set<std::string> keysOf(const json& object)
{
    std::set<std::string> keys;
    for (const auto& [key, value] : object.items())
        keys.insert(key);
    return keys;
}

// Schedule type 0 makes the job continuous and type 1 daily. The start at 02:00 gives the daily
// run its time of day.
BackupConfiguration::Ptr reportConfiguration(int scheduleType)
{
    return backupConfigurationOf(json::array({backupRuleSet(
        "report", REPORT_JOB_ID, {{"scheduleType", scheduleType}, {"dtStart", "2024-01-01T02:00:00Z"}})}));
}

// The state a job is put into and the status text its report must then show, which can differ from
// the job's own status.
struct StatusRow {
    std::string what;
    int scheduleType;
    JobStatus::JobStatus status;
    int activeObjects;
    int remaining;
    bool paused;
    std::string reported;
};

std::ostream& operator<<(std::ostream& out, const StatusRow& row)
{
    return out << row.what;
}

// Scanning is reported as it is even with transfers under way, while Preparing becomes Running
// once objects are in transfer. A Running job with nothing active or remaining shows Monitoring if
// it is continuous and Preparing if it is scheduled. A throttle pause turns Running into Paused.
const std::vector<StatusRow> statusRows = {
    {"scanning with objects in transfer", 1, JobStatus::Scanning, 2, 0, false, "Scanning"},
    {"preparing with objects in transfer", 1, JobStatus::Preparing, 2, 0, false, "Running"},
    {"finished, nothing in transfer", 1, JobStatus::Finished, 0, 0, false, "Finished"},
    {"running, nothing left, continuous", 0, JobStatus::Running, 0, 0, false, "Monitoring"},
    {"running, nothing left, scheduled", 1, JobStatus::Running, 0, 0, false, "Preparing"},
    {"running, objects left", 1, JobStatus::Running, 0, 3, false, "Running"},
    {"running while the throttle pauses", 1, JobStatus::Running, 1, 0, true, "Paused"},
};

} // namespace

BOOST_AUTO_TEST_SUITE(JobReports)

BOOST_DATA_TEST_CASE(ReportedStatus, boost::unit_test::data::make(statusRows), row)
{
    FrozenClock clock("2024-03-15T09:00:00Z");
    const auto job = firstJob(reportConfiguration(row.scheduleType));
    job->started();
    // The status is set before the active objects are added, because a job with active objects can
    // hold a status change back.
    job->setStatus(row.status);
    for (int i = 0; i < row.activeObjects; ++i)
        job->setActiveObject({"/l/" + std::to_string(i), "/c/" + std::to_string(i), "Uploading", 1, 2});
    for (int i = 0; i < row.remaining; ++i)
        job->growRemaining(std::uint64_t(1), false);
    const auto report = report::buildJobReport(*job, row.paused);
    BOOST_TEST(report["status"] == row.reported);
    BOOST_TEST(report["timeStamp"] == "2024-03-15T09:00:00Z");
    // The key is left out altogether when nothing is in transfer, so a reader of the report must
    // not expect an empty list.
    BOOST_TEST(report.contains("objectReports") == (row.activeObjects > 0));
}

// Comparing the whole key set catches an extra key as well as a missing one. The next run is given
// only while the job waits for it and disappears once the job has started.
BOOST_AUTO_TEST_CASE(ReportCarriesExactlyItsKeys)
{
    FrozenClock clock("2024-03-15T09:00:00Z");
    const auto job = firstJob(reportConfiguration(1));
    BOOST_TEST(job->getStatus() == JobStatus::Scheduled);
    auto report = report::buildJobReport(*job, false);
    BOOST_TEST(keysOf(report) == (std::set<std::string>{"jobId", "jobName", "nextScheduled", "remaining",
                                                        "remainingSize", "skipped", "skippedSize", "status",
                                                        "timeStamp", "transferred", "transferredSize"}),
               boost::test_tools::per_element());
    // At 09:00 on March 15 the 02:00 run of that day has passed, so the next one falls on March
    // 16.
    BOOST_TEST(report["nextScheduled"] == "2024-03-16T02:00:00Z");
    BOOST_TEST(report["jobId"] == REPORT_JOB_ID);

    job->started();
    job->setActiveObject({"/l/a", "/c/a", "Uploading", 512, 2048});
    // More bytes sent than the file's size must not give more than 100: 3000 of 2048 would be 146
    // percent. The object above gives 512 / 2048 = 25 percent, and the one below has size 0, where
    // the result is 0 and no division by zero may happen.
    job->setActiveObject({"/l/b", "/c/b", "Uploading", 3000, 2048});
    job->setActiveObject({"/l/c", "/c/c", "Scan", 0, 0});
    report = report::buildJobReport(*job, false);
    BOOST_TEST(!report.contains("nextScheduled"));
    std::vector<int> progress;
    for (const auto& object : report["objectReports"]) {
        BOOST_TEST(keysOf(object) ==
                       (std::set<std::string>{"cloudPath", "localPath", "progress", "size", "status", "transferredSize"}),
                   boost::test_tools::per_element());
        progress.push_back(object["progress"]);
    }
    BOOST_TEST(progress == (std::vector<int>{25, 100, 0}), boost::test_tools::per_element());
}

// A continuous job between scans: the files whose changes wait to settle count as remaining from
// the moment the watcher knows them until their uploads count them, and a reset of the run's
// counters (the end of a batch of uploads) leaves them counted; a scan counts the folder itself.
BOOST_AUTO_TEST_CASE(FilesWaitingToSettleAreRemaining)
{
    FrozenClock clock("2024-03-15T09:00:00Z");
    const auto job = firstJob(reportConfiguration(0));
    // Starting and completing once brings the continuous job to the state between two scans.
    job->started();
    job->completed();
    const auto remaining = [&] {
        const auto report = report::buildJobReport(*job, false);
        return std::pair<int, int>(report["remaining"].get<int>(), report["remainingSize"].get<int>());
    };
    auto first = std::make_shared<WaitingUpload>(job, 10);
    // The copy shares the same waiting entry, so dropping the first pointer below must not take
    // the file off; it goes when the last holder does.
    auto copy = first;
    auto second = std::make_shared<WaitingUpload>(job, 5);
    BOOST_TEST((remaining() == std::pair<int, int>(2, 15)));
    first.reset();
    BOOST_TEST((remaining() == std::pair<int, int>(2, 15)));
    // The upload counts the file before the wait gives up its share, so a report built between the
    // two steps cannot miss it. After both steps the totals are again 2 files and 15 bytes.
    job->growRemaining(std::uint64_t(10), false);
    copy->handOver();
    BOOST_TEST((remaining() == std::pair<int, int>(2, 15)));
    copy.reset();
    // The reset clears the 10 bytes counted by the upload but leaves the second file, which still
    // waits with its 5.
    job->resetSessionCounters();
    BOOST_TEST((remaining() == std::pair<int, int>(1, 5)));
    // From here the scan does its own counting, so the report drops the waiting file even though
    // its entry is still held.
    job->started();
    BOOST_TEST((remaining() == std::pair<int, int>(0, 0)));
    job->completed();
    // Releasing the entry after that scan must not subtract it a second time, which would push the
    // waiting count below zero.
    second.reset();
    BOOST_TEST((remaining() == std::pair<int, int>(0, 0)));
    BOOST_TEST(job->getWaiting() == 0u);
}

// The sending half of the reports runs against the emulator (integration_jobs).
BOOST_AUTO_TEST_CASE(NothingIsSentOrCountedInReadOnlyMode)
{
    const auto job = firstJob(reportConfiguration(1));
    QFSObject object;
    object.setLocalPath("/data/a");
    setSetting("CloudReadOnly", "yes");
    job->started();
    report::sendJobError(job, object, "disk full", logs::ERROR);
    report::sendJobReport(job);
    report::prepareAndSendJobsCurrentActivity();
    job->completed();
    setSetting("CloudReadOnly", "no");
    BOOST_TEST(job->getStatus() == JobStatus::Finished);
    BOOST_TEST(report::getLocalReport().empty());
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
