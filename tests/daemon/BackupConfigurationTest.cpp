/*
 * Tests how a backup configuration is loaded from JSON, merged with a newer copy from the service,
 * edited locally and prepared for sending. Two fixed documents, generations 1 and 2, differ in one
 * way per job, so each job shows one outcome of a merge. The cases follow both sides of the state,
 * the job objects and the JSON document they belong to, along with the flag that says local edits
 * are still unsent.
 */
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <boost/test/unit_test.hpp>

#include "DaemonTestSupport.h"
#include "utils/Error.h"

namespace qv::test {

namespace {

// Each id is named after what happens to its job between the two generations. Merging matches jobs
// by id, which is how a renamed job can be told from a new one.
constexpr const char* KEEP_ID = "11111111-1111-4111-8111-111111111111";
constexpr const char* RENAME_ID = "22222222-2222-4222-8222-222222222222";
constexpr const char* CHANGE_ID = "33333333-3333-4333-8333-333333333333";
constexpr const char* DROP_ID = "44444444-4444-4444-8444-444444444444";
constexpr const char* ADD_ID = "55555555-5555-4555-8555-555555555555";

// The explicit json::array keeps the outer level a list even with a single rule; bare nested
// braces leave that choice to the library's deduction.
json folderRules(const std::string& path)
{
    return json::array({{{"verb", 1}, {"predicate", 5}, {"path", path}}});
}

// Builds a document with the same settings for both generations, so differences come only from the
// arguments and from what a caller changes afterwards.
json serviceDocument(std::int64_t generation, json ruleSets)
{
    return {{"generation", generation},
            {"backupRuleSets", std::move(ruleSets)},
            {"encryptionMethod", "Personal"},
            {"settingsMap", {{"Host", "unit-host"}}},
            {"throttleCPUPercentage", 50},
            {"throttleNetworkPercentage", 80}};
}

json firstGeneration()
{
    return serviceDocument(1, json::array({backupRuleSet("keep", KEEP_ID, {{"brs", folderRules("/data/keep")}}),
                                           backupRuleSet("rename me", RENAME_ID, {{"brs", folderRules("/data/r")}}),
                                           backupRuleSet("change", CHANGE_ID, {{"brs", folderRules("/data/c")}}),
                                           backupRuleSet("drop", DROP_ID, {{"brs", folderRules("/data/d")}})}));
}

// Against generation 1: "keep" is identical, "rename me" has only a new name, "change" is
// disabled, "drop" is missing and "added" is new.
json secondGeneration()
{
    json doc = serviceDocument(2, json::array({backupRuleSet("keep", KEEP_ID, {{"brs", folderRules("/data/keep")}}),
                                               backupRuleSet("renamed", RENAME_ID, {{"brs", folderRules("/data/r")}}),
                                               backupRuleSet("change", CHANGE_ID,
                                                             {{"brs", folderRules("/data/c")}, {"enabled", false}}),
                                               backupRuleSet("added", ADD_ID, {{"brs", folderRules("/data/a")}})}));
    // A key that disappears counts as a throttle change too, and the merged document must lose it
    // rather than keep the old 50.
    doc.erase("throttleCPUPercentage");
    return doc;
}

// Returns null for an unknown id, which the cases use to assert that a job is gone.
BackupSet::Ptr jobWithId(const BackupConfiguration::Ptr& configuration, const std::string& id)
{
    for (const auto& job : *configuration)
        if (job->getId().str() == id)
            return job;
    return nullptr;
}

// Keeps the order in which the configuration lists its jobs, which is not the order of the rule
// sets in the document.
std::vector<std::string> jobNames(const BackupConfiguration::Ptr& configuration)
{
    std::vector<std::string> names;
    for (const auto& job : *configuration)
        names.push_back(job->getName());
    return names;
}

// Sets the default for the lifetime of the object, also when the scope is left by an exception.
// The destructor writes "AUTO" and not the value found before, so nested use would not restore an
// outer setting.
struct EncryptionDefault {
    explicit EncryptionDefault(const char* value) { setSetting("DefaultEncryptionKeyType", value); }
    ~EncryptionDefault() { setSetting("DefaultEncryptionKeyType", "AUTO"); }
};

} // namespace

BOOST_AUTO_TEST_SUITE(BackupConfigurations)

BOOST_AUTO_TEST_CASE(NullDocumentGivesTheEmptyLocalDocument)
{
    // Without a document the configuration starts at generation 0 with a marker that it is only a
    // local default. It counts as changed from the start, so it waits to be sent.
    const auto configuration = newBackupConfiguration(nullptr);
    const auto& doc = configuration->document();
    BOOST_TEST(doc["generation"] == 0);
    BOOST_TEST(doc["defaultImplementation"] == true);
    BOOST_TEST(!doc.contains("encryptionMethod"));
    // The getter supplies a fallback here: the document itself has no such key, as the line above
    // checks.
    BOOST_TEST(configuration->getEncryptionMethod() == "System");
    BOOST_TEST(configuration->isConfigChanged());
    const auto sent = configuration->getBackupConfiguration();
    // Both keys are for local use and are left out of the copy that is sent, though the document
    // keeps them.
    BOOST_TEST(!sent.contains("defaultImplementation"));
    BOOST_TEST(!sent.contains("detachedRuleSets"));

    // The default is read when a configuration is built, so this object has to exist before the
    // two created below. An explicit choice is also written into the document, unlike the fallback
    // above.
    EncryptionDefault personal("personal");
    BOOST_TEST(newBackupConfiguration(nullptr)->getEncryptionMethod() == "Personal");
    BOOST_TEST(newBackupConfiguration(nullptr)->document()["encryptionMethod"] == "Personal");
}

BOOST_AUTO_TEST_CASE(LoadRefusesWhatIsNoConfiguration)
{
    BackupConfiguration::Ptr configuration = newBackupConfiguration(nullptr);
    try {
        configuration->loadJsonConfiguration(json::array());
        BOOST_FAIL("an array was loaded");
    } catch (const AssertError& e) {
        // The error text is the failed condition itself, so rewording that condition changes what
        // is compared here.
        BOOST_TEST(std::string(e.what()) == "backupConfig.is_object()");
    }
    BOOST_CHECK_THROW(newBackupConfiguration(json{{"backupRuleSets", json::array()}}), std::exception);
    json broken = firstGeneration();
    // Damages the second of four rule sets, so a valid one precedes it. The checks after the throw
    // show that loading is all or nothing: no job from the valid part remains, and the old
    // document is still in place.
    broken["backupRuleSets"][1].erase("enabled");
    BOOST_CHECK_THROW(configuration->loadJsonConfiguration(broken), std::exception);
    BOOST_TEST(configuration->document()["defaultImplementation"] == true);
    BOOST_TEST(configuration->jobs().empty());
}

BOOST_AUTO_TEST_CASE(LoadGivesZeroIdsARandomOneAndEmptiesDetachedJobs)
{
    json doc = firstGeneration();
    // An all-zero id marks a job that has none yet. Loading draws a random one and must write it
    // to the document as well, or job and rule set could no longer be matched.
    doc["backupRuleSets"][0]["jobId"] = UUID::ZERO;
    doc["detachedRuleSets"] = json::array({backupRuleSet("detached", ADD_ID)});
    const auto configuration = newBackupConfiguration(doc);
    const auto id = firstJob(configuration)->getId();
    BOOST_TEST(!id.isZero());
    BOOST_TEST(id.isWellFormed());
    BOOST_TEST(configuration->document()["backupRuleSets"][0]["jobId"] == id.str());
    BOOST_TEST(configuration->document()["detachedRuleSets"].empty());
    // Assigning ids while loading is not a user's edit and does not mark the configuration for
    // sending.
    BOOST_TEST(configuration->isConfigChanged() == false);
}

BOOST_AUTO_TEST_CASE(MergeKeepsReplacesDestroysAndCreatesJobs)
{
    LogCapture log;
    const auto configuration = newBackupConfiguration(firstGeneration());
    // These handles are taken before the merge so that the checks can tell a job object that was
    // kept from one rebuilt under the same id.
    const auto kept = jobWithId(configuration, KEEP_ID);
    const auto renamed = jobWithId(configuration, RENAME_ID);
    const auto changed = jobWithId(configuration, CHANGE_ID);
    const auto dropped = jobWithId(configuration, DROP_ID);

    const bool throttleChanged = configuration->mergeConfiguration(newBackupConfiguration(secondGeneration()));
    // The return value reports the throttle settings only; here it is true because the CPU
    // percentage is gone in generation 2.
    BOOST_TEST(throttleChanged);

    BOOST_TEST(jobWithId(configuration, KEEP_ID) == kept);
    // A new name alone is applied to the existing object, so holders of the handle see it and the
    // job is not destroyed.
    BOOST_TEST(jobWithId(configuration, RENAME_ID) == renamed);
    BOOST_TEST(renamed->getName().str() == "renamed");
    BOOST_TEST(!renamed->isDestroyed());
    BOOST_TEST(log.count(logs::INFO, "Updated backup job name 'rename me' -> 'renamed'") == 1);

    const auto replacement = jobWithId(configuration, CHANGE_ID);
    // Any other difference yields a new object. The old one is marked destroyed but keeps its
    // former rule set: it still reads as enabled, while the replacement is disabled.
    BOOST_TEST(replacement != changed);
    BOOST_TEST(changed->isDestroyed());
    BOOST_TEST(changed->getEnabled());
    BOOST_TEST(!replacement->getEnabled());
    BOOST_TEST(log.count(logs::INFO, "Updated backup job 'change'") == 1);

    BOOST_TEST(jobWithId(configuration, DROP_ID) == nullptr);
    BOOST_TEST(dropped->isDestroyed());
    // A removed job can still be read through a handle held elsewhere, even though its rule set is
    // no longer in the document.
    BOOST_TEST(dropped->getName().str() == "drop");
    BOOST_TEST(log.count(logs::INFO, "Removed backup job 'drop'") == 1);

    BOOST_TEST(jobWithId(configuration, ADD_ID) != nullptr);
    BOOST_TEST(log.count(logs::INFO, "Added backup job 'added'") == 1);
    // New jobs go to the front of the job list, whereas the document checked below keeps the order
    // of the service, with the added rule set last.
    BOOST_TEST(jobNames(configuration) == (std::vector<std::string>{"added", "keep", "renamed", "change"}),
               boost::test_tools::per_element());

    const auto& doc = configuration->document();
    BOOST_TEST(doc["generation"] == 2);
    BOOST_TEST(!doc.contains("throttleCPUPercentage"));
    std::vector<std::string> documentIds;
    for (const auto& ruleSet : doc["backupRuleSets"])
        documentIds.push_back(ruleSet["jobId"]);
    BOOST_TEST(documentIds == (std::vector<std::string>{KEEP_ID, RENAME_ID, CHANGE_ID, ADD_ID}),
               boost::test_tools::per_element());
    // The addresses are compared, not the contents: a job refers to its rule set inside the
    // document and holds no copy. Code that moves or replaces elements of that array has to point
    // the jobs at the new places.
    BOOST_TEST(&replacement->getRuleSet() == &doc["backupRuleSets"][2]);
    // What comes from the service is already known there, so taking it over leaves nothing to
    // send.
    BOOST_TEST(!configuration->isConfigChanged());
    const auto sent = configuration->getBackupConfiguration();
    BOOST_TEST(!sent.contains("detachedRuleSets"));
    BOOST_TEST(!sent.contains("defaultImplementation"));
}

BOOST_AUTO_TEST_CASE(MergeOfTheSameGenerationChangesNothing)
{
    const auto configuration = newBackupConfiguration(firstGeneration());
    const auto before = configuration->jobs();
    // With equal generations there is nothing to take over: the result is false and the job list
    // stays equal to the one saved before.
    BOOST_TEST(!configuration->mergeConfiguration(newBackupConfiguration(firstGeneration())));
    BOOST_TEST((configuration->jobs() == before));
}

BOOST_AUTO_TEST_CASE(LocalChangesSurviveAMerge)
{
    const auto configuration = newBackupConfiguration(firstGeneration());
    BOOST_TEST(!configuration->isConfigChanged());
    jobWithId(configuration, KEEP_ID)->setEnabled(false);
    BOOST_TEST(configuration->isConfigChanged());
    configuration->mergeConfiguration(newBackupConfiguration(secondGeneration()));
    // The user's edit is still in force and still waits to be sent, in what is sent.
    BOOST_TEST(!jobWithId(configuration, KEEP_ID)->getEnabled());
    BOOST_TEST(configuration->isConfigChanged());
    const auto sent = configuration->getBackupConfiguration();
    // The sent copy carries the generation of the service together with the local edit, so the
    // edit is based on the newest state.
    BOOST_TEST(sent["generation"] == 2);
    for (const auto& ruleSet : sent["backupRuleSets"])
        if (ruleSet["jobId"] == KEEP_ID)
            BOOST_TEST(ruleSet["enabled"] == false);
    // What the service changed is taken over beside it.
    BOOST_TEST(jobWithId(configuration, RENAME_ID)->getName().str() == "renamed");
    BOOST_TEST(!jobWithId(configuration, CHANGE_ID)->getEnabled());
    BOOST_TEST(jobWithId(configuration, ADD_ID) != nullptr);
    BOOST_TEST(jobWithId(configuration, DROP_ID) == nullptr);
    configuration->resetConfigChanged();
    BOOST_TEST(!configuration->isConfigChanged());

    jobWithId(configuration, KEEP_ID)->setName("only a new name");
    // Renaming through the job does not raise the flag, unlike enabling or a setting. A caller
    // can't rely on the flag to notice a new name.
    BOOST_TEST(!configuration->isConfigChanged());
    configuration->addSetting("Host", "other-host");
    BOOST_TEST(configuration->isConfigChanged());
}

// Every kind of unsent local edit outlives a newer service copy; a job that both changed keeps the
// service's edit beside the user's.
BOOST_AUTO_TEST_CASE(EveryUnsentLocalEditOutlivesAMerge)
{
    // One kind of edit per row: edit is applied before the merge, kept tells afterwards whether it
    // is still in force.
    struct Row {
        const char* name;
        std::function<void(const BackupConfiguration::Ptr&)> edit;
        std::function<bool(const BackupConfiguration::Ptr&)> kept;
    };
    const std::vector<Row> rows = {
        {"a job disabled here", [](const auto& c) { jobWithId(c, KEEP_ID)->setEnabled(false); },
         [](const auto& c) { return !jobWithId(c, KEEP_ID)->getEnabled(); }},
        {"a job made here",
         [](const auto& c) { c->addNewJob({{"name", "made here"}, {"includePath", "/data/new"}}); },
         [](const auto& c) {
             // Exactly one match is wanted, since a merge could also take the local job over
             // twice.
             const auto names = jobNames(c);
             return std::count(names.begin(), names.end(), "made here") == 1;
         }},
        {"a job the service dropped but the user edited",
         [](const auto& c) { jobWithId(c, DROP_ID)->setEnabled(false); },
         [](const auto& c) { return jobWithId(c, DROP_ID) && !jobWithId(c, DROP_ID)->getEnabled(); }},
        {"a job both changed", [](const auto& c) { jobWithId(c, CHANGE_ID)->setScheduleType(ScheduleTypes::Daily); },
         [](const auto& c) {
             // The two sides changed different fields of one job, the schedule here and the
             // enabled state there, so the result has to hold both and not one side's whole rule
             // set.
             return jobWithId(c, CHANGE_ID)->getScheduleType() == ScheduleTypes::Daily &&
                    !jobWithId(c, CHANGE_ID)->getEnabled();
         }},
        {"a setting changed here", [](const auto& c) { c->addSetting("Host", "edited-host"); },
         [](const auto& c) { return c->getBackupConfiguration()["settingsMap"]["Host"] == "edited-host"; }},
    };
    for (const auto& row : rows) {
        // Each row starts from a fresh configuration, so an edit can't survive merely because an
        // earlier row left the state changed.
        const auto configuration = newBackupConfiguration(firstGeneration());
        row.edit(configuration);
        configuration->mergeConfiguration(newBackupConfiguration(secondGeneration()));
        BOOST_TEST(row.kept(configuration), row.name);
        BOOST_TEST(configuration->isConfigChanged(), row.name);
    }
}

// Without local edits the service's copy wins entirely, a job deleted there included.
BOOST_AUTO_TEST_CASE(WithoutLocalEditsTheServiceCopyWins)
{
    const auto configuration = newBackupConfiguration(firstGeneration());
    configuration->mergeConfiguration(newBackupConfiguration(secondGeneration()));
    // The same job stays when it was edited locally, as the table above shows; only an untouched
    // one is removed.
    BOOST_TEST(jobWithId(configuration, DROP_ID) == nullptr);
    BOOST_TEST(!jobWithId(configuration, CHANGE_ID)->getEnabled());
    BOOST_TEST(!configuration->isConfigChanged());
}

BOOST_AUTO_TEST_CASE(UpdateGenerationTakesTheServiceAnswer)
{
    const auto configuration = newBackupConfiguration(nullptr);
    // An answer of null is accepted and leaves the generation as it was.
    configuration->updateGeneration(nullptr);
    BOOST_TEST(configuration->getGeneration() == 0);
    configuration->updateGeneration({{"generation", 7}});
    BOOST_TEST(configuration->getGeneration() == 7);
    // Once the service has given a generation, the configuration is no longer a purely local
    // default and the marker goes.
    BOOST_TEST(!configuration->document().contains("defaultImplementation"));
}

BOOST_AUTO_TEST_CASE(NewJobsFromShortDescriptions)
{
    const auto configuration = newBackupConfiguration(firstGeneration());
    const auto continuous = configuration->addNewJob(
        {{"name", "photos"}, {"includePath", "/data/photos"}, {"archivedMaxAge", -1}, {"maxVersionsNumber", 0}});
    // A new job is placed before the existing ones.
    BOOST_TEST(jobNames(configuration).front() == "photos");
    const auto ruleSet = continuous->copyRuleSet();
    // Without a schedule in the description there is no start time. The single include path still
    // yields two rules.
    BOOST_TEST(!ruleSet.contains("dtStart"));
    BOOST_TEST(ruleSet["brs"].size() == 2u);
    // Zero and -1 are passed on as given and not taken for missing values.
    BOOST_TEST(continuous->getVersionCutoffNumber() == 0);
    BOOST_TEST(continuous->getMirroringCutoff() == -1);
    BOOST_TEST(configuration->isConfigChanged());

    const auto scheduled = configuration->addNewJob(
        {{"name", "nightly"}, {"includePath", "/data/n"}, {"schedule", 1}, {"startTime", "1970-01-01T02:00:00Z"}});
    BOOST_TEST(scheduled->getDtStart().has_value());

    const auto detached = configuration->addNewJob({{"name", "aside"}, {"includePath", "/data/x"}, {"detached", true}});
    BOOST_TEST(configuration->document()["detachedRuleSets"].size() == 1u);
    // A detached job is held in a list of its own that is not sent, so it exists only in this
    // configuration.
    BOOST_TEST(!configuration->getBackupConfiguration().contains("detachedRuleSets"));
    // Loading the copy meant for sending drops the detached job, because that copy doesn't contain
    // it. The handle taken earlier remains readable afterwards.
    configuration->loadJsonConfiguration(configuration->getBackupConfiguration());
    BOOST_TEST(configuration->document()["detachedRuleSets"].empty());
    BOOST_TEST(detached->isDestroyed());
    BOOST_TEST(detached->getName().str() == "aside");

    BOOST_CHECK_THROW(configuration->addNewJob({{"name", "no path"}}), std::exception);
}

BOOST_AUTO_TEST_CASE(ThrottleRecord)
{
    json doc = firstGeneration();
    doc["throttleNetworkPercentage"] = 250;
    doc["pauseBackupsStartTime"] = "22:00";
    auto throttle = newBackupConfiguration(doc)->getThrottleConfiguration();
    // Percentages outside the range are read as 100: 250 here, and also -5 below, which does not
    // become 0.
    BOOST_TEST(throttle.networkPercentage == 100);
    // A pause needs both ends. With only a start time it is off, and the start reads -1 even
    // though the document has a value.
    BOOST_TEST(!throttle.pauseEnabled);
    BOOST_TEST(throttle.pauseStart == -1);
    BOOST_TEST(throttle.cpuPercentage == 50);

    doc["throttleNetworkPercentage"] = -5;
    doc["pauseBackupsEndTime"] = "06:30";
    // The suffix makes this a 64-bit shift; shifting a 32-bit int by 40 is undefined. The result,
    // 1099511627776, is more than 32 bits can hold and is reported as -1.
    doc["throttleNetworkBandwidth"] = 1ll << 40;
    throttle = newBackupConfiguration(doc)->getThrottleConfiguration();
    BOOST_TEST(throttle.networkPercentage == 100);
    BOOST_TEST(throttle.pauseEnabled);
    // Times become seconds since midnight: 22:00 gives 79200 and 06:30 gives 23400. The start may
    // be later than the end.
    BOOST_TEST(throttle.pauseStart == 22 * 3600);
    BOOST_TEST(throttle.pauseEnd == 6 * 3600 + 30 * 60);
    BOOST_TEST(throttle.networkBandwidth == -1);
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
