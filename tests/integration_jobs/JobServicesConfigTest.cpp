// The backup and restore services against the emulator: a new device gets its default jobs and
// the service's generation; an outage at start submits nothing and the configuration is picked up
// once the service answers again; a server-side edit is merged by generation.
#include <boost/filesystem.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/AccountInfo.h"
#include "core/ClientInfo.h"
#include "core/QvRestClientAccount.h"
#include "core/SettingsManager.h"
#include "daemon/BackupService.h"
#include "daemon/RestoreService.h"
#include "integration_jobs/JobsSupport.h"

namespace qv::test {

namespace {

namespace fs = boost::filesystem;

// The fetches fail as a network outage does: connections dropped, never an answer.
void failConfigurationFetches(const char* kind)
{
    emulator().control("POST", "/faults",
                       {{"method", "GET"}, {"pathRegex", fmt::format("^/devices/{}/", kind)}, {"count", 1000},
                        {"drop", true}});
}

std::vector<std::string> jobNames(const BackupConfiguration::Ptr& configuration)
{
    std::vector<std::string> names;
    for (const auto& job : configuration->jobs())
        names.push_back(job->getName().str());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

BOOST_AUTO_TEST_SUITE(job_services_configuration)

BOOST_AUTO_TEST_CASE(backup_outage_at_start_submits_nothing_and_the_configuration_follows_later)
{
    OwnDevice device("cfg-backup-host");
    BackupService service;
    failConfigurationFetches("backupconfiguration");
    const auto start = emulator().lastSeq();
    service.initConfiguration();
    BOOST_TEST(callsOf(start, "PUT", device.configPath("backupconfiguration")).empty());
    BOOST_TEST(service.getDefaultBackupSets()->jobs().empty());
    BOOST_TEST(!service.checkConfigChanges());
    BOOST_TEST(callsOf(start, "PUT", device.configPath("backupconfiguration")).empty());

    // The service answers again and has none: the device's default jobs are made and submitted.
    emulator().control("DELETE", "/faults");
    BOOST_TEST(!service.checkConfigChanges());
    BOOST_TEST(callsOf(start, "PUT", device.configPath("backupconfiguration")).size() == 1u);
    const auto stored = rest::getBackupConfig(device.id());
    const auto generation = stored.at("generation").get<std::int64_t>();
    BOOST_TEST(generation > 0);
    BOOST_TEST(service.getDefaultBackupSets()->getGeneration() == generation);
    BOOST_TEST(jobNames(service.getDefaultBackupSets()) == (std::vector<std::string>{"Documents", "Pictures"}));
    BOOST_TEST(stored.at("backupRuleSets").size() == 2u);
    for (const auto& ruleSet : stored.at("backupRuleSets")) {
        // Drawn between 22:00 and 02:00 of the next day.
        const auto start = util::fromIsoString(ruleSet.at("dtStart").get<std::string>()) % (24 * 3600);
        BOOST_TEST((start >= 22 * 3600 || start <= 2 * 3600), ruleSet.dump());
    }

    // Nothing changed: nothing is submitted again.
    const auto afterPut = emulator().lastSeq();
    BOOST_TEST(!service.checkConfigChanges());
    BOOST_TEST(callsOf(afterPut, "PUT", device.configPath("backupconfiguration")).empty());

    // A server-side edit (one job renamed) is merged once the service says the copy changed.
    auto edited = stored;
    edited["backupRuleSets"][0]["name"] = "Renamed";
    emulator().control("POST", fmt::format("/devices/{}/backup-configuration", device.id()), edited);
    service.setConfigurationChanged();
    BOOST_TEST(service.checkConfigChanges());
    BOOST_TEST(service.getDefaultBackupSets()->getGeneration() > generation);
    const auto names = jobNames(service.getDefaultBackupSets());
    BOOST_TEST(std::count(names.begin(), names.end(), "Renamed") == 1);
}

// A job disabled on this device and not yet sent when a server-side edit of another job comes in:
// the merge keeps both, and the next submission carries the user's edit to the service's copy.
BOOST_AUTO_TEST_CASE(a_local_edit_outlives_a_server_side_edit_and_reaches_the_service_copy)
{
    OwnDevice device("cfg-edit-host");
    BackupService service;
    service.initConfiguration();
    const auto stored = rest::getBackupConfig(device.id());
    BOOST_REQUIRE(stored.at("backupRuleSets").size() == 2u);
    const std::string disabledId = stored["backupRuleSets"][0]["jobId"];
    const std::string renamedId = stored["backupRuleSets"][1]["jobId"];

    for (const auto& job : service.getDefaultBackupSets()->jobs())
        if (job->getId().str() == disabledId)
            job->setEnabled(false);
    auto edited = stored;
    edited["backupRuleSets"][1]["name"] = "Renamed on the web";
    emulator().control("POST", fmt::format("/devices/{}/backup-configuration", device.id()), edited);
    service.setConfigurationChanged();
    BOOST_TEST(service.checkConfigChanges());

    const auto after = rest::getBackupConfig(device.id());
    int matched = 0;
    for (const auto& ruleSet : after.at("backupRuleSets")) {
        if (ruleSet.at("jobId") == disabledId) {
            BOOST_TEST(ruleSet.at("enabled") == false, after.dump());
            ++matched;
        }
        if (ruleSet.at("jobId") == renamedId) {
            BOOST_TEST(ruleSet.at("name") == "Renamed on the web", after.dump());
            ++matched;
        }
    }
    BOOST_TEST(matched == 2, after.dump());
    int local = 0;
    for (const auto& job : service.getDefaultBackupSets()->jobs())
        if (job->getId().str() == disabledId) {
            BOOST_TEST(!job->getEnabled());
            ++local;
        }
    BOOST_TEST(local == 1);
    BOOST_TEST(service.getDefaultBackupSets()->getGeneration() == after.at("generation").get<std::int64_t>());
}

// Server errors are waited out by the client: nothing is submitted before the service has said
// that it holds no configuration for the device.
BOOST_AUTO_TEST_CASE(backup_server_errors_at_start_are_waited_out_before_anything_is_submitted)
{
    OwnDevice device("cfg-5xx-host");
    emulator().control("POST", "/faults",
                       {{"method", "GET"}, {"path", device.configPath("backupconfiguration")}, {"count", 3},
                        {"status", 503}});
    BackupService service;
    const auto start = emulator().lastSeq();
    service.initConfiguration();
    std::vector<std::string> sequence;
    for (const auto& call : emulator().callsSince(start))
        if (call.at("path") == device.configPath("backupconfiguration"))
            sequence.push_back(fmt::format("{} {}", call.at("method").get<std::string>(), call.at("status").get<int>()));
    const std::vector<std::string> expected = {"GET 503", "GET 503", "GET 503", "GET 404", "PUT 200"};
    BOOST_TEST(sequence == expected, fmt::format("{}", fmt::join(sequence, ", ")));
}

BOOST_AUTO_TEST_CASE(backup_configuration_of_a_known_device_is_adopted_with_its_generation)
{
    OwnDevice device("cfg-known-host");
    const json document = {{"generation", 0},
                           {"backupRuleSets",
                            json::array({{{"name", "Documents"},
                                          {"enabled", true},
                                          {"scheduleType", 0},
                                          {"jobId", "5b1f2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"},
                                          {"brs", json::array()}}})}};
    const auto generation = rest::putBackupConfig(device.id(), document).at("generation").get<std::int64_t>();
    BackupService service;
    const auto start = emulator().lastSeq();
    service.initConfiguration();
    BOOST_TEST(service.getDefaultBackupSets()->getGeneration() >= generation);
    // "Documents" is known by name, "Pictures" is new and added.
    BOOST_TEST(jobNames(service.getDefaultBackupSets()) == (std::vector<std::string>{"Documents", "Pictures"}));
    BOOST_TEST(callsOf(start, "PUT", device.configPath("backupconfiguration")).size() == 1u);
}

BOOST_AUTO_TEST_CASE(restore_outage_at_start_never_submits_an_empty_document)
{
    OwnDevice device("cfg-restore-host");
    const json serviceCopy = {{"generation", 0}, {"drss", json::array()}, {"hostname", "kept"}};
    rest::putDeviceConfig(device.id(), serviceCopy);
    RestoreService service;
    failConfigurationFetches("deviceconfiguration");
    const auto start = emulator().lastSeq();
    service.initConfiguration();
    BOOST_TEST(!service.checkConfigChanges());
    BOOST_TEST(callsOf(start, "PUT", device.configPath("deviceconfiguration")).empty());

    emulator().control("DELETE", "/faults");
    BOOST_TEST(service.checkConfigChanges());
    BOOST_TEST(service.getDeviceConfiguration()->getGeneration() == rest::getDeviceConfig(device.id()).at("generation"));
    BOOST_TEST(rest::getDeviceConfig(device.id()).value("hostname", "") == "kept");
}

BOOST_AUTO_TEST_CASE(restore_configuration_of_a_new_device_is_submitted_and_its_generation_adopted)
{
    OwnDevice device("cfg-new-restore-host");
    RestoreService service;
    service.initConfiguration();
    const auto stored = rest::getDeviceConfig(device.id());
    BOOST_TEST(stored.at("generation").get<std::int64_t>() > 0);
    BOOST_TEST(service.getDeviceConfiguration()->getGeneration() == stored.at("generation").get<std::int64_t>());
}

BOOST_AUTO_TEST_CASE(restore_pause_ends_by_itself_and_at_once_without_a_time)
{
    RestoreService service;
    BOOST_TEST(!service.isPause());
    service.setPause(util::now() + std::chrono::minutes(5));
    BOOST_TEST(service.isPause());
    service.setPause(std::nullopt);
    BOOST_TEST(!service.isPause());
    service.setPause(util::now() - std::chrono::seconds(1));
    BOOST_TEST(!service.isPause());
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
