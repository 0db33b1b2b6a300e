/*
 * Checks how a backup job reads its rule set and how its status, counters, activity list and stop
 * state behave. Each case builds a configuration from in-memory JSON with the support helpers,
 * usually takes its first job, then drives that job and compares what its getters return. Two
 * cases look at the link between job and configuration: a destroyed job, or one whose
 * configuration is gone, must go on working on rules of its own. Log and signal recorders are
 * created before the job, so that they also see what building it causes.
 */
#include <string>
#include <thread>
#include <vector>

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include "DaemonTestSupport.h"
#include "core/QFSObject.h"
#include "utils/Error.h"

namespace qv::test {

namespace {

constexpr const char* JOB_ID = "0f8fad5b-d9cb-469f-a165-70867728950e";

QFSObject objectOfSize(std::uint64_t size)
{
    QFSObject object;
    object.setSize(size);
    return object;
}

ActiveObject activeAt(const std::string& cloudPath)
{
    return {"/local" + cloudPath, cloudPath, "Uploading", 0, 10};
}

// One set of retention rules and the three limits expected from it. A limit of -1 means that no
// rule sets it, which differs from 0.
struct RetentionRow {
    std::string what;
    json rules;
    std::int64_t versionsNumber;
    std::int64_t versionAge;
    std::int64_t archivedAge;
};

// Boost prints each data row in its test log, so the row type needs a stream operator; the
// description is enough to find the row.
std::ostream& operator<<(std::ostream& out, const RetentionRow& row)
{
    return out << row.what;
}

// Verb 2 sets the number of versions, verb 3 the age of versions and verb 4 the age of archived
// files. In the first row, length 20 on verb 2 and 30 on verb 3 give 20 and 30, while the absent
// verb 4 leaves -1. In the last row two rules share verb 4, and 9 replaces 5.
const std::vector<RetentionRow> retentionRows = {
    {"count and age of versions",
     json::array({{{"verb", 2}, {"predicate", 0}, {"length", 20}}, {{"verb", 3}, {"predicate", 0}, {"length", 30}}}),
     20, 30, -1},
    {"rules without length leave every version",
     json::array({{{"verb", 2}, {"predicate", 0}}, {{"verb", 3}, {"predicate", 0}}, {{"verb", 4}, {"predicate", 0}}}),
     -1, -1, -1},
    {"an explicit 0 stays 0",
     json::array({{{"verb", 2}, {"predicate", 0}, {"length", 0}}, {{"verb", 4}, {"predicate", 0}, {"length", 0}}}),
     0, -1, 0},
    {"a later rule of a verb wins",
     json::array({{{"verb", 4}, {"predicate", 0}, {"length", 5}}, {{"verb", 4}, {"predicate", 0}, {"length", 9}}}),
     -1, -1, 9},
};

} // namespace

BOOST_AUTO_TEST_SUITE(JobSets)

BOOST_DATA_TEST_CASE(RetentionRules, boost::unit_test::data::make(retentionRows), row)
{
    const auto job = firstJob(backupConfigurationOf(json::array({backupRuleSet("r", JOB_ID, {{"brs", row.rules}})})));
    BOOST_TEST(job->getVersionCutoffNumber() == row.versionsNumber);
    BOOST_TEST(job->getVersionCutoff() == row.versionAge);
    BOOST_TEST(job->getMirroringCutoff() == row.archivedAge);
}

// A rule set holding both keys takes its id from jobId; id counts only where jobId is absent. That
// is why the second rule set has jobId erased and not merely left empty.
BOOST_AUTO_TEST_CASE(IdAndNameComeFromTheirKeys)
{
    json withBoth = backupRuleSet("both", JOB_ID, {{"id", "7c9e6679-7425-40de-944b-e07fc1f90ae7"}});
    json idOnly = backupRuleSet("id only", "", {{"id", "7c9e6679-7425-40de-944b-e07fc1f90ae7"}});
    idOnly.erase("jobId");
    const auto configuration = backupConfigurationOf(json::array({withBoth, idOnly}));
    std::vector<std::string> ids;
    for (const auto& job : *configuration)
        ids.push_back(job->getId().str());
    BOOST_TEST(ids == (std::vector<std::string>{JOB_ID, "7c9e6679-7425-40de-944b-e07fc1f90ae7"}),
               boost::test_tools::per_element());

    const auto job = firstJob(configuration);
    // The name has to go after the job is built, because a rule set without one is refused when
    // the configuration is built. The cast gets past the const pointer to the job's rule set, and
    // the getter then falls back to a fixed text.
    const_cast<json*>(job->getRuleSetPtr())->erase("name");
    BOOST_TEST(job->getName().str() == "unknown");
    BOOST_TEST(fmt::format("{}", JobName("docs")) == "'docs'");
}

// Both keys are mandatory. Each half removes just one from an otherwise complete rule set, so the
// exception can be tied to that key.
BOOST_AUTO_TEST_CASE(RuleSetWithoutNameOrRulesIsRefused)
{
    json noName = backupRuleSet("x", JOB_ID);
    noName.erase("name");
    BOOST_CHECK_THROW(backupConfigurationOf(json::array({noName})), std::exception);
    json noRules = backupRuleSet("x", JOB_ID);
    noRules.erase("brs");
    BOOST_CHECK_THROW(backupConfigurationOf(json::array({noRules})), std::exception);
}

// Finished is not taken while an object is still active: the first attempt leaves Running in
// place, and the same call succeeds once the object is reset. The initial Monitoring status raises
// no signal.
BOOST_AUTO_TEST_CASE(StatusWaitsForActiveObjectsAndTheFirstIsNotSignalled)
{
    StatusSignals signals;
    const auto job = firstJob(backupConfigurationOf(json::array({backupRuleSet("s", JOB_ID)})));
    BOOST_TEST(signals.changes.empty());
    BOOST_TEST(job->getStatus() == JobStatus::Monitoring);

    job->setStatus(JobStatus::Running);
    job->setActiveObject(activeAt("/a"));
    job->setStatus(JobStatus::Finished);
    BOOST_TEST(job->getStatus() == JobStatus::Running);
    // This is a new object equal to the one set above, so the job has to find its entry by content
    // and not by identity.
    job->resetActiveObject(activeAt("/a"));
    job->setStatus(JobStatus::Finished);
    BOOST_TEST(job->getStatus() == JobStatus::Finished);
    using Change = std::pair<JobStatus::JobStatus, JobStatus::JobStatus>;
    // Each pair holds the new status first and the old one second. The Finished that was held back
    // must leave no entry, hence two changes for three calls.
    BOOST_TEST((signals.changes ==
                std::vector<Change>{{JobStatus::Running, JobStatus::Monitoring}, {JobStatus::Finished, JobStatus::Running}}));
}

// A decrease larger than the remaining size is refused as a whole: with 1 file of 50 bytes, taking
// off 100 changes neither the count nor the size. Subtracting anyway would wrap the unsigned size
// to a huge number.
BOOST_AUTO_TEST_CASE(CounterDecreasesNeverGoBelowZero)
{
    LogCapture log;
    const auto job = firstJob(backupConfigurationOf(json::array({backupRuleSet("c", JOB_ID)})));
    job->growRemaining(std::uint64_t(50), false);
    job->growRemaining(std::uint64_t(100), true);
    BOOST_TEST(job->getRemaining() == 1u);
    BOOST_TEST(job->getRemainingSize() == 50u);
    job->growRemaining(std::uint64_t(100), true);
    // Both decreases by 100 meet the same state, 1 file and 50 bytes, yet the message is expected
    // just once.
    BOOST_TEST(log.count(logs::ERROR, "Remaining report counter error in 'c'. Current number: 1, Current total size: 50, "
                                      "Subtract size: 100") == 1);
    job->growRemaining(std::uint64_t(50), true);
    BOOST_TEST(job->getRemaining() == 0u);
    // A size of 0 can always be subtracted, so here the count itself must be kept from dropping
    // below zero.
    job->growTransferred(objectOfSize(0), true);
    BOOST_TEST(job->getTransferred() == 0u);
}

// A file replaced or archived in this run was often sent in an earlier one: taking it off the
// files this run sent is no error, and what this run sent stays counted.
BOOST_AUTO_TEST_CASE(a_file_sent_before_this_run_is_taken_off_the_sent_ones_quietly)
{
    LogCapture log;
    const auto job = firstJob(backupConfigurationOf(json::array({backupRuleSet("c", JOB_ID)})));
    job->growTransferred(objectOfSize(19), false);
    job->growTransferred(objectOfSize(38), true);
    BOOST_TEST(job->getTransferred() == 1u);
    job->growTransferred(objectOfSize(19), true);
    BOOST_TEST(job->getTransferred() == 0u);
    BOOST_TEST(log.count(logs::ERROR, "report counter error") == 0);
}

// Four threads each add 3 bytes once and take 3 off twice per round, so decreases also race with
// each other on an empty counter.
BOOST_AUTO_TEST_CASE(CountersStayExactUnderConcurrentUse)
{
    const auto job = firstJob(backupConfigurationOf(json::array({backupRuleSet("c", JOB_ID)})));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                job->growRemaining(std::uint64_t(3), false);
                job->growRemaining(std::uint64_t(3), true);
                job->growRemaining(std::uint64_t(3), true);
            }
        });
    for (auto& thread : threads)
        thread.join();
    // Every step moves one file together with 3 bytes, so the size must be three times the count.
    // Updating the two separately could let a refused or interleaved decrease change one without
    // the other.
    BOOST_TEST(job->getRemainingSize() == 3u * job->getRemaining());
}

// Asking for Other returns the total over all reasons: the three skips give 3, including the one
// for lack of space, and their sizes add up to 10 + 20 + 5 = 35. Starting the job clears the count
// and the size.
BOOST_AUTO_TEST_CASE(SkipsForLackOfSpaceAreCountedApart)
{
    const auto job = firstJob(backupConfigurationOf(json::array({backupRuleSet("k", JOB_ID)})));
    job->growSkipped(objectOfSize(10), SkipReason::NoAccountSpace, false);
    job->growSkipped(objectOfSize(20), SkipReason::OverFileSizeLimit, false);
    job->growSkipped(objectOfSize(5), SkipReason::Excluded, false);
    BOOST_TEST(job->getSkipped(SkipReason::NoAccountSpace) == 1u);
    BOOST_TEST(job->getSkipped(SkipReason::Other) == 3u);
    BOOST_TEST(job->getSkippedSize() == 35u);
    job->growSkipped(objectOfSize(10), SkipReason::NoAccountSpace, true);
    BOOST_TEST(job->getSkipped(SkipReason::NoAccountSpace) == 0u);
    job->started();
    BOOST_TEST(job->getSkipped(SkipReason::Other) == 0u);
    BOOST_TEST(job->getSkippedSize() == 0u);
}

// With ParallelTasks at 4 the limit is 4 + 2 = 6, so of the seven distinct paths one is turned
// away and logged once. The last line sets 10 again for the tests that follow.
BOOST_AUTO_TEST_CASE(ActivityHoldsAtMostParallelTasksPlusTwoObjects)
{
    setSetting("ParallelTasks", "4");
    LogCapture log;
    const auto job = firstJob(backupConfigurationOf(json::array({backupRuleSet("a", JOB_ID)})));
    for (int i = 0; i < 7; ++i)
        job->setActiveObject(activeAt("/" + std::to_string(i)));
    BOOST_TEST(job->getActiveObjects().size() == 6u);
    BOOST_TEST(log.count(logs::ERROR, "Attempt to add more than 5 objects to job activity report") == 1);
    setSetting("ParallelTasks", "10");
}

// The edits pile up in one copy. A changed dtLast key does not count as a difference, a new name
// alone gives NameOnly, and a further change outweighs the name and gives Different.
BOOST_AUTO_TEST_CASE(RuleSetComparison)
{
    const auto job = firstJob(backupConfigurationOf(json::array({backupRuleSet("cmp", JOB_ID)})));
    json other = job->copyRuleSet();
    other["dtLastStarted"] = "2024-01-01T00:00:00Z";
    BOOST_TEST(job->isDifferentRuleSets(other) == RuleSetComparisons::Same);
    other["name"] = "renamed";
    BOOST_TEST(job->isDifferentRuleSets(other) == RuleSetComparisons::NameOnly);
    other["enabled"] = false;
    BOOST_TEST(job->isDifferentRuleSets(other) == RuleSetComparisons::Different);
}

// Destroying a job detaches it from its configuration and makes its next interrupt check throw, so
// running work stops. A later rename reaches just the job's own rules; the document must still say
// old.
BOOST_AUTO_TEST_CASE(DestroyedJobWorksOnItsOwnCopy)
{
    const auto configuration = backupConfigurationOf(json::array({backupRuleSet("old", JOB_ID)}));
    const auto job = firstJob(configuration);
    BOOST_TEST(job->getJobConfiguration() == configuration.get());
    job->destroy();
    BOOST_TEST(job->isDestroyed());
    BOOST_TEST(job->isStopImmediately());
    BOOST_CHECK_THROW(job->checkInterrupt(), thread_interrupted);
    BOOST_TEST(job->getJobConfiguration() == nullptr);
    job->setName("new");
    BOOST_TEST(job->getName().str() == "new");
    BOOST_TEST(configuration->document()["backupRuleSets"][0]["name"] == "old");
}

// The inner scope drops the last reference the test has to the configuration while the job is
// still held. The job must then report no configuration instead of a dangling pointer, and its
// settings must stay readable and writable.
BOOST_AUTO_TEST_CASE(HeldJobOutlivesItsConfiguration)
{
    BackupSet::Ptr job;
    {
        auto configuration = backupConfigurationOf(json::array({backupRuleSet("kept", JOB_ID)}));
        job = firstJob(configuration);
    }
    BOOST_TEST(job->getJobConfiguration() == nullptr);
    BOOST_TEST(job->getName().str() == "kept");
    job->setEnabled(false);
    BOOST_TEST(!job->getEnabled());
}

// The keys vanish from the configuration's own document, not just from the job's view of it. No
// job is fetched here, as building the configuration already does the work.
BOOST_AUTO_TEST_CASE(DtLastKeysAreDroppedWhenTheJobIsBuilt)
{
    const auto configuration = backupConfigurationOf(
        json::array({backupRuleSet("d", JOB_ID, {{"dtLastStarted", "x"}, {"dtLastCompleted", "y"}})}));
    const auto& ruleSet = configuration->document()["backupRuleSets"][0];
    BOOST_TEST(!ruleSet.contains("dtLastStarted"));
    BOOST_TEST(!ruleSet.contains("dtLastCompleted"));
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
