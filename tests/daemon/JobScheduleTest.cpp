/*
 * Checks when a backup job is due, when it starts next and which status it ends up in. Each test
 * freezes the clock, builds a configuration with one scheduled job and drives that job by hand
 * through started() and completed(), with stop or run-now requests in between. The answers depend
 * on the order of these calls, because timeToRun() takes account of earlier runs and pending
 * requests as well as the time. Two tables cover the schedule kinds and the manual start after a
 * stop.
 */
#include <optional>
#include <string>
#include <vector>

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include "DaemonTestSupport.h"
#include "core/DaemonSettings.h"

namespace qv::test {

namespace {

struct ScheduleRow {
    std::string what;
    int scheduleType;
    // For the repeating kinds only part of this date counts. A daily start of 2024-01-01T02:00:00Z
    // means 02:00 each day, the weekly kind also takes the weekday, and the monthly kind the day
    // of the month, moved to the 30th when April has no 31st.
    std::string dtStart;
    std::string now;
    bool due;
    // The expected start as text; a continuous job has none and reports the epoch.
    std::string nextStart;
    JobStatus::JobStatus status;
};

std::ostream& operator<<(std::ostream& out, const ScheduleRow& row)
{
    return out << row.what;
}

// A job that never ran, with DefaultJobStartIfNotFinished off.
const std::vector<ScheduleRow> scheduleRows = {
    {"daily inside its window", 1, "2024-01-01T02:00:00Z", "2024-03-15T02:01:30Z", true, "2024-03-15T02:00:00Z",
     JobStatus::Scheduled},
    {"daily at the window's end", 1, "2024-01-01T02:00:00Z", "2024-03-15T02:03:00Z", false, "2024-03-15T02:00:00Z",
     JobStatus::Scheduled},
    {"daily just past its window", 1, "2024-01-01T02:00:00Z", "2024-03-15T02:03:01Z", false,
     "2024-03-16T02:00:00Z", JobStatus::Scheduled},
    {"daily before its time", 1, "2024-01-01T02:00:00Z", "2024-03-15T01:59:00Z", false, "2024-03-15T02:00:00Z",
     JobStatus::Scheduled},
    {"weekly on another weekday", 2, "2024-01-03T06:00:00Z", "2024-03-15T06:01:00Z", false,
     "2024-03-20T06:00:00Z", JobStatus::Scheduled},
    {"weekly inside its window", 2, "2024-01-05T06:00:00Z", "2024-03-15T06:01:00Z", true, "2024-03-15T06:00:00Z",
     JobStatus::Scheduled},
    {"monthly on the 31st in a 30-day month", 3, "2024-01-31T05:00:00Z", "2024-04-02T10:00:00Z", false,
     "2024-04-30T05:00:00Z", JobStatus::Scheduled},
    {"monthly on the 31st, due on the 30th", 3, "2024-01-31T05:00:00Z", "2024-04-30T05:02:00Z", true,
     "2024-04-30T05:00:00Z", JobStatus::Scheduled},
    {"hourly before the first hour", 10, "2024-01-01T14:00:00Z", "2024-03-15T09:00:00Z", false,
     "2024-03-15T14:00:00Z", JobStatus::Scheduled},
    {"hourly inside a later hour's window", 10, "2024-01-01T14:00:00Z", "2024-03-15T17:01:00Z", true,
     "2024-03-15T17:00:00Z", JobStatus::Scheduled},
    {"once, its start passed", 7, "2024-03-15T01:00:00Z", "2024-03-15T09:00:00Z", true, "2024-03-15T01:00:00Z",
     JobStatus::Scheduled},
    {"once, its start to come", 7, "2024-03-16T01:00:00Z", "2024-03-15T09:00:00Z", false, "2024-03-16T01:00:00Z",
     JobStatus::Scheduled},
    {"continuous", 0, "", "2024-03-15T09:00:00Z", true, "1970-01-01T00:00:00Z", JobStatus::Monitoring},
    {"unknown kind inside the window", 42, "2024-03-15T08:59:00Z", "2024-03-15T09:00:00Z", true,
     "2024-03-15T08:59:00Z", JobStatus::Scheduled},
    {"unknown kind outside the window", 42, "2024-03-15T08:00:00Z", "2024-03-15T09:00:00Z", false,
     "2024-03-15T08:00:00Z", JobStatus::Disabled},
};

// The type and the enabled flag replace the defaults of backupRuleSet(). An empty dtStart leaves
// the key out of the rule set altogether.
BackupConfiguration::Ptr scheduledConfiguration(int scheduleType, const std::string& dtStart, bool enabled = true)
{
    json extra = {{"scheduleType", scheduleType}, {"enabled", enabled}};
    if (!dtStart.empty())
        extra["dtStart"] = dtStart;
    return backupConfigurationOf(json::array({backupRuleSet("scheduled", "3f2b8a52-6a1e-4d8e-9d55-2a3c1b7e0f11", extra)}));
}

std::string isoOf(TimePoint t)
{
    return util::formatTimePoint(t, false);
}

// Switches the setting for one scope. The destructor writes "no" and not the earlier value, which
// is the state the other tests here count on.
struct StartIfNotFinished {
    explicit StartIfNotFinished(const char* value) { setSetting("DefaultJobStartIfNotFinished", value); }
    ~StartIfNotFinished() { setSetting("DefaultJobStartIfNotFinished", "no"); }
};

} // namespace

BOOST_AUTO_TEST_SUITE(JobSchedules)

BOOST_DATA_TEST_CASE(NeverRunJobs, boost::unit_test::data::make(scheduleRows), row)
{
    // The clock is frozen before the configuration is built, so loading and asking see the same
    // time.
    FrozenClock clock(row.now);
    const auto configuration = scheduledConfiguration(row.scheduleType, row.dtStart);
    const auto job = firstJob(configuration);
    BOOST_TEST(job->timeToRun() == row.due);
    // The daily rows trace the window. With a start at 02:00:00 the job is due at 02:01:30; at
    // 02:03:00 it is no longer due but 02:00:00 is still reported; at 02:03:01 the next start
    // moves on to the following day.
    BOOST_TEST(isoOf(job->getNextStartTime()) == row.nextStart);
    // Read after timeToRun(), so this is the status left once the job has been asked. A due job
    // that is not continuous must be Scheduled; the other cases take the status from the row.
    BOOST_TEST(job->getStatus() == (row.due && row.scheduleType != 0 ? JobStatus::Scheduled : row.status));
}

BOOST_AUTO_TEST_CASE(DailyJobRightAfterItsStartIsNextDueTomorrow)
{
    FrozenClock clock("2024-03-15T02:01:00Z");
    const auto job = firstJob(scheduledConfiguration(1, "2024-01-01T02:00:00Z"));
    job->started();
    // At 02:01 the window of 02:00 is still open. Moving on to tomorrow once the job has started
    // keeps the same window from starting it again.
    BOOST_TEST(isoOf(job->getNextStartTime()) == "2024-03-16T02:00:00Z");
    job->completed();
    // Clears the running flag, so that it cannot be the reason why the job is not due below.
    job->setRunning(false);
    BOOST_TEST(!job->timeToRun());
    BOOST_TEST(job->getStatus() == JobStatus::Scheduled);
}

BOOST_AUTO_TEST_CASE(NeverRunPeriodicJobStartsAtOnceWhenAsked)
{
    FrozenClock clock("2024-03-15T09:00:00Z");
    // At 09:00 the window of 02:00 is long closed, so only this setting can make the job due. One
    // completed run uses that up.
    StartIfNotFinished on("yes");
    const auto job = firstJob(scheduledConfiguration(1, "2024-01-01T02:00:00Z"));
    BOOST_TEST(job->timeToRun());
    job->started();
    job->completed();
    BOOST_TEST(!job->timeToRun());
}

BOOST_AUTO_TEST_CASE(OnceJobRunsOnlyOnce)
{
    FrozenClock clock("2024-03-15T09:00:00Z");
    const auto job = firstJob(scheduledConfiguration(7, "2024-03-15T01:00:00Z"));
    BOOST_TEST(job->timeToRun());
    job->started();
    job->completed();
    BOOST_TEST(job->getStatus() == JobStatus::Finished);
    BOOST_TEST(!job->timeToRun());
    // Checked again because asking whether it is time to run must not move a finished job back to
    // another status.
    BOOST_TEST(job->getStatus() == JobStatus::Finished);
}

BOOST_AUTO_TEST_CASE(JobCutOffMidRunIsDueAtOnceAndRestarts)
{
    FrozenClock clock("2024-03-15T09:00:00Z");
    const auto job = firstJob(scheduledConfiguration(1, "2024-01-01T02:00:00Z"));
    // Running as the last recorded status stands for a run that began and never completed. It
    // makes the job due outside its window, and the next start reports Restarted.
    job->setLastStartCompleteStatus(JobStatus::Running);
    BOOST_TEST(job->timeToRun());
    job->started();
    BOOST_TEST(job->getStatus() == JobStatus::Restarted);
}

BOOST_AUTO_TEST_CASE(DisabledJobNeverRunsUnlessAskedToRunNow)
{
    FrozenClock clock("2024-03-15T09:00:00Z");
    const auto job = firstJob(scheduledConfiguration(0, "", false));
    BOOST_TEST(job->getStatus() == JobStatus::Disabled);
    BOOST_TEST(!job->timeToRun());
    BOOST_TEST(job->getStatus() == JobStatus::Disabled);
    // The request overrides the disabled state for a single run: started() clears it, and the job
    // is then not due again.
    job->setRunImmediately(true);
    BOOST_TEST(job->timeToRun());
    job->started();
    BOOST_TEST(!job->isRunImmediately());
    BOOST_TEST(!job->timeToRun());
}

BOOST_AUTO_TEST_CASE(CompletedKeepsFailedAndEndsInTheStatusOfTheRun)
{
    FrozenClock clock("2024-03-15T09:00:00Z");
    const auto failed = firstJob(scheduledConfiguration(1, "2024-01-01T02:00:00Z"));
    failed->started();
    // A status of Failed set during the run must survive completed(), which would otherwise give
    // the job a normal ending.
    failed->setStatus(JobStatus::Failed);
    failed->completed();
    BOOST_TEST(failed->getStatus() == JobStatus::Failed);
    BOOST_TEST(!failed->isRunning());

    const auto withErrors = firstJob(scheduledConfiguration(1, "2024-01-01T02:00:00Z"));
    withErrors->started();
    // A single counted error is enough to turn the ending into FinishedWithErrors.
    withErrors->incrementErrors();
    withErrors->completed();
    BOOST_TEST(withErrors->getStatus() == JobStatus::FinishedWithErrors);

    const auto continuous = firstJob(scheduledConfiguration(0, ""));
    continuous->started();
    continuous->completed();
    // For a continuous job completed() ends the first pass, not the job: it goes on running and
    // monitoring, and so is not due again.
    BOOST_TEST(continuous->getStatus() == JobStatus::Monitoring);
    BOOST_TEST(continuous->isRunning());
    BOOST_TEST(!continuous->timeToRun());

    const auto stopped = firstJob(scheduledConfiguration(1, "2024-01-01T02:00:00Z"));
    stopped->started();
    stopped->setStopImmediately(true);
    stopped->completed();
    BOOST_TEST(stopped->getStatus() == JobStatus::Stopped);
    // The stop request is still set after the run has ended; completed() does not clear it.
    BOOST_TEST(stopped->isStopImmediately());
}

// A manual start after a stop: before the stopped run ended, or after.
struct ManualStartRow {
    std::string what;
    int scheduleType;
    // Chooses whether the manual start arrives between the stop request and completed(), or only
    // after completed().
    bool startBeforeTheEnd;
    bool sync;
    bool runsAgain;
};

// Names the row in the output of the data test case.
std::ostream& operator<<(std::ostream& out, const ManualStartRow& row)
{
    return out << row.what;
}

// At 09:30 none of them is due by its schedule once it ran: daily and once at 08:00, hourly at
// 10:00, continuous while it watches.
const std::vector<ManualStartRow> manualStartRows = {
    {"continuous, started after the stopped run", 0, false, false, true},
    {"continuous, started while the stopped run ends", 0, true, false, true},
    {"daily, started after the stopped run", 1, false, false, true},
    {"daily, started while the stopped run ends", 1, true, false, true},
    {"once, started while the stopped run ends", 7, true, false, true},
    {"hourly, started while the stopped run ends", 10, true, false, true},
    {"the sync job, whose start is its service's", 0, false, true, false},
};

BOOST_DATA_TEST_CASE(ManualStartAfterAStopRunsTheJobOnceMore, boost::unit_test::data::make(manualStartRows), row)
{
    FrozenClock clock("2024-03-15T09:30:00Z");
    // Every row uses a start of 08:00. The hourly job is not due at 09:30 either, as its 09:00
    // window closed at 09:03.
    const auto job = firstJob(scheduledConfiguration(row.scheduleType, "2024-03-15T08:00:00Z"));
    // Marks the job as the sync job, the one kind whose manual start must not make it due here.
    job->setSync(row.sync);
    job->started();
    job->setStopImmediately(true);
    // The request arrives while the stopped run is still ending, so completed() must not throw it
    // away together with that run.
    if (row.startBeforeTheEnd)
        job->setRunImmediately(true);
    job->completed();
    if (!row.startBeforeTheEnd) {
        // Shows that a stopped job does not resume by itself, so the result below comes from the
        // request alone.
        BOOST_TEST(!job->timeToRun());
        job->setRunImmediately(true);
    }
    BOOST_TEST(job->timeToRun() == row.runsAgain);
    if (!row.runsAgain)
        return;
    // The second run uses up the request. Were it still set afterwards, the job would be due again
    // and keep restarting.
    job->started();
    job->completed();
    BOOST_TEST(!job->isRunImmediately());
    BOOST_TEST(!job->timeToRun());
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
