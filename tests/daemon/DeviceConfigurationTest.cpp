/*
 * Checks how device configurations are built from JSON documents, changed locally and merged with
 * a newer copy from the service. Small builders produce rule sets and documents, the factory turns
 * them into a configuration, and the tests then look at its jobs, its document and whether it
 * counts as changed. The merge tests take pointers to jobs before merging, so that comparing them
 * afterwards tells a job updated in place from one that was replaced. Host name and device id come
 * from the global fixture.
 */
#include <string>
#include <vector>

#include <boost/test/unit_test.hpp>

#include "DaemonTestSupport.h"
#include "utils/Error.h"

namespace qv::test {

namespace {

constexpr const char* DEVICE_RESTORE_ID = "aaaaaaaa-1111-4111-8111-111111111111";
constexpr const char* DEVICE_RENAME_ID = "aaaaaaaa-2222-4222-8222-222222222222";
constexpr const char* DEVICE_CHANGE_ID = "aaaaaaaa-3333-4333-8333-333333333333";
constexpr const char* DEVICE_DROP_ID = "aaaaaaaa-4444-4444-8444-444444444444";
constexpr const char* DEVICE_ADD_ID = "aaaaaaaa-5555-4555-8555-555555555555";
constexpr const char* DEVICE_SYNC_ID = "aaaaaaaa-6666-4666-8666-666666666666";

// The defaults describe a plain restore of one path. Keys in extra replace them whole, so a test
// that passes "drs" must list the include path again if it wants one.
json deviceRuleSet(const std::string& name, const std::string& id, json extra = json::object())
{
    json ruleSet = {{"name", name},
                    {"enabled", true},
                    {"schedule", 0},
                    {"id", id},
                    {"iDirection", 2},
                    {"overwriteDirective", 2},
                    {"strTargetPath", "/restored"},
                    {"drs", json::array({{{"verb", 1}, {"predicate", 5}, {"path", "/Backup/docs"}}})}};
    for (auto& [key, value] : extra.items())
        ruleSet[key] = value;
    return ruleSet;
}

// Direction 4 is what makes this the sync job; overwriteDirective stays at the 2 of the plain
// restore.
json syncRuleSet()
{
    return deviceRuleSet("Sync Job", DEVICE_SYNC_ID, {{"iDirection", 4}, {"strTargetPath", "/home/ann/Sync"}});
}

json deviceDocument(std::int64_t generation, json ruleSets)
{
    return {{"generation", generation}, {"drss", std::move(ruleSets)}, {"strHostName", "unit-host"}};
}

// Compares ids as text and gives null when no job matches, which the merge tests use to show that
// a job has gone.
DeviceSet::Ptr deviceJob(const DeviceConfiguration::Ptr& configuration, const std::string& id)
{
    for (const auto& job : *configuration)
        if (job->getId().str() == id)
            return job;
    return nullptr;
}

// The local configuration pointer ends with this call, so the caller goes on with the job alone.
DeviceSet::Ptr onlyDeviceJob(json ruleSet)
{
    const auto configuration = newDeviceConfiguration(deviceDocument(1, json::array({std::move(ruleSet)})));
    BOOST_REQUIRE(configuration->begin() != configuration->end());
    return *configuration->begin();
}

} // namespace

BOOST_AUTO_TEST_SUITE(DeviceConfigurations)

BOOST_AUTO_TEST_CASE(NullDocumentNamesThisDevice)
{
    const auto configuration = newDeviceConfiguration(nullptr);
    const auto& doc = configuration->document();
    BOOST_TEST(doc["drss"].empty());
    BOOST_TEST(doc["generation"] == 0);
    BOOST_TEST(doc["strHostName"] == "unit-host");
    // The device id 42 set by the global fixture appears here in hexadecimal: 0x2a.
    BOOST_TEST(doc["gHostID"] == "00000000-0000-0000-0000-00000000002a");
    // A document made locally counts as changed from the start, as the service has not got it yet.
    BOOST_TEST(configuration->isConfigChanged());
    BOOST_TEST(!configuration->getDeviceConfiguration().contains("defaultImplementation"));
    // Null is accepted by the factory, which makes a local document, but refused by a direct load.
    // BOOST_FAIL throws a type of its own, so the handler below does not mistake it for the
    // expected AssertError.
    try {
        configuration->loadJsonConfiguration(nullptr);
        BOOST_FAIL("null was loaded");
    } catch (const AssertError& e) {
        // The message is the text of the condition that failed, so rewording that condition breaks
        // this check.
        BOOST_TEST(std::string(e.what()) == "deviceConfig.is_object()");
    }
}

BOOST_AUTO_TEST_CASE(SyncJobIsTheOneWithDirectionFour)
{
    const auto sync = onlyDeviceJob(syncRuleSet());
    BOOST_TEST(sync->isSync());
    BOOST_TEST(sync->getType() == "syncRestore");
    BOOST_TEST(sync->getOverWriteDirective() == OverwriteDirectives::Overwrite);
    BOOST_TEST(sync->getTargetPath() == "/home/ann/Sync");
    BOOST_TEST(sync->getStatus() == JobStatus::Monitoring);

    const auto restore = onlyDeviceJob(deviceRuleSet("docs", DEVICE_RESTORE_ID));
    BOOST_TEST(!restore->isSync());
    BOOST_TEST(restore->getType() == "restore");
    // A plain restore reports the number from its own rule set.
    BOOST_TEST(restore->getOverWriteDirective() == 2);
}

BOOST_AUTO_TEST_CASE(ArchivedRestoreAndCutoffs)
{
    // The rule with verb 5 turns the job into a restore of archived data: the directive becomes
    // RestoreArchived although the rule set still carries overwriteDirective 2. The cutoff of the
    // same rule comes back unchanged as text.
    const auto archived = onlyDeviceJob(deviceRuleSet(
        "old", DEVICE_RESTORE_ID,
        {{"drs", json::array({{{"verb", 1}, {"predicate", 5}, {"path", "/Backup/old"}},
                              {{"verb", 5}, {"predicate", 2}, {"cutoff", "2024-02-01T10:00:00Z"}}})}}));
    BOOST_TEST(archived->restoreArchived());
    BOOST_TEST(archived->getOverWriteDirective() == OverwriteDirectives::RestoreArchived);
    BOOST_TEST(util::formatTimePoint(*archived->getCutoffDate(), false) == "2024-02-01T10:00:00Z");

    // The capture has to exist before the configuration, because the line it looks for is logged
    // during the load.
    LogCapture log;
    const auto configuration = newDeviceConfiguration(deviceDocument(
        1, json::array({deviceRuleSet("bad cutoff", DEVICE_RESTORE_ID,
                                      {{"drs", json::array({{{"verb", 1}, {"predicate", 5}, {"path", "/Backup/x"}},
                                                            {{"verb", 1}, {"predicate", 3}, {"cutoff", "never"}}})}})})));
    const auto job = *configuration->begin();
    BOOST_TEST(!job->getCutoffDate());
    // Two rules went in and one is left: the rule with the unreadable cutoff is dropped from the
    // document as well, while the job itself is still created.
    BOOST_TEST(configuration->document()["drss"][0]["drs"].size() == 1u);
    BOOST_TEST(log.count(logs::TRACE, "Unable to parse point-in-time cutoff with predicate 3") == 1);
}

BOOST_AUTO_TEST_CASE(DownloadsFolderInTheTarget)
{
    // The value replaces "$Downloads" at the start of the target, so "$Downloads/restored" becomes
    // "/home/ann/Downloads/restored".
    setSetting("StandardPathsDownloads", "/home/ann/Downloads");
    const auto job = onlyDeviceJob(deviceRuleSet("d", DEVICE_RESTORE_ID, {{"strTargetPath", "$Downloads/restored"}}));
    BOOST_TEST(job->getTargetPath() == "/home/ann/Downloads/restored");
    setSetting("StandardPathsDownloads", "");
    const auto unchanged = onlyDeviceJob(deviceRuleSet("d", DEVICE_RESTORE_ID, {{"strTargetPath", "$Downloads/restored"}}));
    BOOST_TEST(unchanged->getTargetPath() == "$Downloads/restored");
}

BOOST_AUTO_TEST_CASE(LocalRestoreAndSyncJobs)
{
    const auto configuration = newDeviceConfiguration(nullptr);
    // Two sync jobs may share a name and a path; findSyncSet() then answers with the one made
    // last. A restore job under that same name is refused with an exception.
    const auto first = configuration->createSyncJobSet("Sync Job", "/home/ann/Sync", "/home/ann/Sync");
    const auto second = configuration->createSyncJobSet("Sync Job", "/home/ann/Sync", "/home/ann/Sync");
    BOOST_TEST(configuration->findSyncSet() == second);
    BOOST_CHECK_THROW(configuration->createRestoreJobSet("Sync Job", "/tmp/t", "/Backup"), std::runtime_error);

    const auto restore = configuration->createRestoreJobSet("docs", "/restored/docs", "/Backup/docs");
    BOOST_TEST(restore->getId().isWellFormed());
    BOOST_TEST(restore->getOverWriteDirective() == OverwriteDirectives::Overwrite);
    // A restore made locally is due at once, with no start time given.
    BOOST_TEST(restore->timeToRun());
    // Two sync jobs and one restore: the refused creation above left no rule set behind.
    BOOST_TEST(configuration->document()["drss"].size() == 3u);

    BOOST_TEST(configuration->deleteRestoreJobSet(restore->getId()));
    BOOST_TEST(configuration->document()["drss"].size() == 2u);
    // The pointer held by the test outlives the deletion. The job is marked as destroyed but its
    // name can still be read, which matters to code that holds a job while it is being removed.
    BOOST_TEST(restore->isDestroyed());
    BOOST_TEST(restore->getName().str() == "docs");
    // An unknown id is answered with false and does not throw.
    BOOST_TEST(!configuration->deleteRestoreJobSet(UUID(DEVICE_RESTORE_ID)));
}

BOOST_AUTO_TEST_CASE(MergeLeavesTheSyncJobAlone)
{
    LogCapture log;
    const auto configuration = newDeviceConfiguration(deviceDocument(
        1, json::array({deviceRuleSet("keep", DEVICE_RESTORE_ID), deviceRuleSet("rename me", DEVICE_RENAME_ID),
                        deviceRuleSet("change", DEVICE_CHANGE_ID), deviceRuleSet("drop", DEVICE_DROP_ID), syncRuleSet()})));
    // Taken before the merge, so the checks below can compare object identity and not just ids.
    const auto renamed = deviceJob(configuration, DEVICE_RENAME_ID);
    const auto changed = deviceJob(configuration, DEVICE_CHANGE_ID);
    const auto sync = deviceJob(configuration, DEVICE_SYNC_ID);

    // Against the loaded document, this copy keeps one job, renames one, gives one a new target,
    // adds one, and leaves out both "drop" and the sync job.
    configuration->mergeConfiguration(newDeviceConfiguration(
        deviceDocument(5, json::array({deviceRuleSet("keep", DEVICE_RESTORE_ID), deviceRuleSet("renamed", DEVICE_RENAME_ID),
                                       deviceRuleSet("change", DEVICE_CHANGE_ID, {{"strTargetPath", "/elsewhere"}}),
                                       deviceRuleSet("added", DEVICE_ADD_ID)}))));

    // A new name is applied to the existing object, so whoever holds it keeps a live job.
    BOOST_TEST(deviceJob(configuration, DEVICE_RENAME_ID) == renamed);
    BOOST_TEST(renamed->getName().str() == "renamed");
    // A new target path is not applied in place: the old object is destroyed and another one takes
    // over its id.
    BOOST_TEST(changed->isDestroyed());
    BOOST_TEST(deviceJob(configuration, DEVICE_CHANGE_ID)->getTargetPath() == "/elsewhere");
    BOOST_TEST(deviceJob(configuration, DEVICE_DROP_ID) == nullptr);
    BOOST_TEST(deviceJob(configuration, DEVICE_ADD_ID) != nullptr);
    // The sync job is missing from the incoming copy just like "drop", yet it stays and is still
    // the same object.
    BOOST_TEST(deviceJob(configuration, DEVICE_SYNC_ID) == sync);
    BOOST_TEST(!sync->isDestroyed());
    BOOST_TEST(log.count(logs::INFO, "Removed restore job 'drop'") == 1);
    BOOST_TEST(log.count(logs::INFO, "Added restore job 'added'") == 1);
    BOOST_TEST(configuration->getGeneration() == 5);
    // The sync job is the difference that remains to be sent. The five rule sets are keep,
    // renamed, change, added and sync.
    BOOST_TEST(configuration->isConfigChanged());
    BOOST_TEST(configuration->document()["drss"].size() == 5u);
}

BOOST_AUTO_TEST_CASE(MergeIntoTheLocalDocumentTakesTheServiceBaseline)
{
    const auto configuration = newDeviceConfiguration(nullptr);
    BOOST_TEST(configuration->isConfigChanged());
    configuration->mergeConfiguration(newDeviceConfiguration(deviceDocument(3, json::array({deviceRuleSet("r", DEVICE_ADD_ID)}))));
    // The service copy becomes what later changes are measured against. With its only job taken
    // over and none made here, both sides agree.
    BOOST_TEST(!configuration->isConfigChanged());
    BOOST_TEST(!configuration->document().contains("defaultImplementation"));

    // A job the service removed and nobody changed here goes: the copies agree, nothing to send.
    const auto loaded = newDeviceConfiguration(deviceDocument(1, json::array({deviceRuleSet("r", DEVICE_ADD_ID)})));
    loaded->mergeConfiguration(newDeviceConfiguration(deviceDocument(2, json::array())));
    BOOST_TEST(deviceJob(loaded, DEVICE_ADD_ID) == nullptr);
    BOOST_TEST(!loaded->isConfigChanged());
}

// A restore job made here and a job disabled here, both not yet sent, outlive a newer service copy
// and stay to be sent; the service's own edit of another job is taken over beside them.
BOOST_AUTO_TEST_CASE(UnsentLocalJobsOutliveAMerge)
{
    const auto configuration = newDeviceConfiguration(deviceDocument(
        1, json::array({deviceRuleSet("keep", DEVICE_RESTORE_ID), deviceRuleSet("change", DEVICE_CHANGE_ID)})));
    // This job is in neither the loaded document nor the service copy, so only its being made here
    // can keep it through the merge.
    const auto made = configuration->createRestoreJobSet("made here", "/restored/new", "/Backup/new");
    deviceJob(configuration, DEVICE_RESTORE_ID)->setEnabled(false);
    BOOST_TEST(configuration->isConfigChanged());

    // In this copy "keep" is still enabled and identical to the loaded one. The service did not
    // touch it, so the local change wins.
    configuration->mergeConfiguration(newDeviceConfiguration(deviceDocument(
        2, json::array({deviceRuleSet("keep", DEVICE_RESTORE_ID),
                        deviceRuleSet("change", DEVICE_CHANGE_ID, {{"strTargetPath", "/elsewhere"}})}))));

    BOOST_TEST(deviceJob(configuration, made->getId().str()) == made);
    BOOST_TEST(!made->isDestroyed());
    BOOST_TEST(!deviceJob(configuration, DEVICE_RESTORE_ID)->getEnabled());
    BOOST_TEST(deviceJob(configuration, DEVICE_CHANGE_ID)->getTargetPath() == "/elsewhere");
    BOOST_TEST(configuration->isConfigChanged());
    const auto& sent = configuration->document()["drss"];
    // The three are keep, change and the job made here. The generation is the service's 2 even
    // though local changes are still waiting.
    BOOST_TEST(sent.size() == 3u);
    BOOST_TEST(configuration->getGeneration() == 2);
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
