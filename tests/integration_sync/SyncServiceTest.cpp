// The sync service's heartbeat steps in the process: with a sync job in the device configuration
// and no stored event, a pass finds the sync root at the job's folder, forgets the state of an empty
// folder and starts the first run, which brings the whole cloud folder down.
#include <boost/filesystem.hpp>
#include <boost/test/unit_test.hpp>

#include "core/QvRestClientAccount.h"
#include "core/SyncDAO.h"
#include "daemon/JobServices.h"
#include "daemon/SyncService.h"
#include "integration_sync/SyncSupport.h"

namespace qv::test {

namespace {

// The restore service as far as the sync service asks it: the device configuration.
class SyncTestRestoreService : public RestoreJobService {
public:
    DeviceConfiguration::Ptr configuration;

    void initConfiguration() override {}
    bool retrieveConfiguration() override { return false; }
    bool checkConfigChanges() override { return false; }
    void setConfigurationChanged() override {}
    void startStopNeededTasks() override {}
    DeviceConfiguration::Ptr getDeviceConfiguration() override { return configuration; }
    void changeHostName() override {}
    bool hasActiveJobs() override { return false; }
    void shutdown() override {}
};

} // namespace

BOOST_FIXTURE_TEST_SUITE(sync_service, SyncDevice)

BOOST_AUTO_TEST_CASE(a_pass_over_an_empty_sync_folder_restores_it_whole_and_keeps_the_feed_position)
{
    cloudPut("/service/deep", "s.txt", "from the cloud");
    const auto latest = rest::getDevicesEventsSyncLatest();
    BOOST_REQUIRE(latest);
    auto restore = std::make_shared<SyncTestRestoreService>();
    restore->configuration = configuration();
    provideService<RestoreJobService>([restore] { return restore; });
    sync::Service service;

    service.startNeededTasks();

    // The pass that starts the first run already holds the sync backup job back.
    BOOST_TEST(!service.restorer().isBackupAllowed());
    BOOST_TEST(service.prepareAndGetSyncRoot()->getLocalPath() == folder());
    BOOST_REQUIRE(eventually([&] { return !service.hasActiveJobs(); }, std::chrono::seconds(120)));
    BOOST_TEST(readText(folder() / "service" / "deep" / "s.txt") == "from the cloud");
    BOOST_TEST(svc<sync::DAO>()->getLastEventID() == latest->id);
    BOOST_TEST(service.isSyncTaskPath(folder() / "service" / "deep" / "s.txt"));
    BOOST_TEST(!service.isSyncTaskPath(scratch() / "outside.txt"));
    service.reset();
    BOOST_TEST(!service.restorer().getDeviceSet());
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
