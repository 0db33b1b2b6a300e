// The sync service's heartbeat steps in the process: with a sync job in the device configuration
// and no stored event, a pass finds the sync root at the job's folder, forgets the state of an empty
// folder and starts the first run, which brings the whole cloud folder down; the reconciliation
// pass waits while the sync job is at work and runs once it is idle, also while objects wait to
// come down.
#include <fstream>
#include <mutex>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "core/AccountInfo.h"
#include "core/QFSDAO.h"
#include "core/QvRestClientAccount.h"
#include "core/QvRestClientCommon.h"
#include "core/SyncDAO.h"
#include "daemon/BackupService.h"
#include "daemon/JobServices.h"
#include "daemon/SyncService.h"
#include "daemon/UploadRegistry.h"
#include "integration_sync/Reconciling.h"
#include "integration_sync/SyncSupport.h"

namespace qv::test {

namespace {

namespace fs = boost::filesystem;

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

// Provided once for the process (a service, once asked for, stays); each case sets its device.
std::shared_ptr<SyncTestRestoreService> restoreService()
{
    static const auto service = [] {
        auto made = std::make_shared<SyncTestRestoreService>();
        provideService<RestoreJobService>([made] { return made; });
        return made;
    }();
    return service;
}

// The backup service as the daemon has it, over an empty backup configuration of this device's:
// the sync service makes its sync job there, and takes it away at its reset.
std::shared_ptr<BackupService> backupService()
{
    static const auto service = [] {
        rest::restCall(rest::RestRequest()
                           .method("PUT")
                           .resource(fmt::format("/devices/backupconfiguration/{}", svc<AccountInfo>()->getDeviceId()))
                           .body({{"backupRuleSets", nlohmann::json::array()},
                                  {"detachedRuleSets", nlohmann::json::array()}}));
        auto made = std::make_shared<BackupService>();
        BOOST_REQUIRE(made->retrieveConfiguration());
        provideService<BackupJobService>([made] { return made; });
        return made;
    }();
    return service;
}

struct ServiceDevice : SyncDevice {
    ServiceDevice()
    {
        restoreService()->configuration = configuration();
        backupService();
    }

    // One heartbeat's step of the service, now, and its restorer's thread to its end.
    void step(sync::Service& service)
    {
        service.pollSoon();
        service.startNeededTasks();
        BOOST_REQUIRE(eventually([&] { return !service.hasActiveJobs(); }, std::chrono::seconds(120)));
    }
};

// Holds every upload handed to the transfer engine until the case ends it.
class HeldUploads {
public:
    HeldUploads()
    {
        setUploadStarter([this](UploadRequest request) {
            std::lock_guard guard(m_lock);
            m_held.push_back(std::move(request));
            return MtSchedule{};
        });
    }
    ~HeldUploads()
    {
        endAll();
        setUploadStarter(nullptr);
    }
    void endAll()
    {
        std::vector<UploadRequest> held;
        {
            std::lock_guard guard(m_lock);
            held.swap(m_held);
        }
        for (auto& request : held)
            request.done(true);
    }

private:
    std::mutex m_lock;
    std::vector<UploadRequest> m_held;
};

} // namespace

BOOST_FIXTURE_TEST_SUITE(sync_service, ServiceDevice)

BOOST_AUTO_TEST_CASE(a_pass_over_an_empty_sync_folder_restores_it_whole_and_keeps_the_feed_position)
{
    cloudPut("/service/deep", "s.txt", "from the cloud");
    const auto latest = rest::getDevicesEventsSyncLatest();
    BOOST_REQUIRE(latest);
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

// Another device's new file whose event this device missed comes down only by the reconciliation
// pass. While an upload of the sync job is under way the pass waits; once the job is idle it runs,
// though an object it cannot bring down still waits (a waiting object used to hold it back for good).
BOOST_AUTO_TEST_CASE(the_pass_waits_while_the_sync_job_is_at_work_and_runs_once_it_is_idle_while_objects_wait)
{
    std::ofstream((folder() / "here.txt").string()) << "the folder is not empty";
    sync::Service service;
    step(service);
    const auto syncJob = service.prepareAndGetSyncBackupSet();
    BOOST_REQUIRE(syncJob);
    BOOST_REQUIRE(syncJob->isSync());
    // An object that cannot come down: its downloads are refused.
    const auto waiting = idOf(cloudPut("/guard", "waits.txt", "refused"));
    emulator().control("POST", "/faults",
                       {{"method", "GET"}, {"path", fmt::format("/files/downloadinfo/{}", waiting)}, {"status", 403},
                        {"count", 1000}, {"body", {{"errorMessage", "Access denied"}, {"misc", ""}}}});
    step(service);
    BOOST_REQUIRE(svc<db::QFSDAO>()->hasDownloads());
    cloudPut("/guard", "missed.txt", "its event missed");
    missEvents();
    HeldUploads uploads;
    QFSObject sent;
    sent.setLocalPath(folder() / "here.txt");
    const auto root = service.prepareAndGetSyncRoot();
    BOOST_REQUIRE(root);
    uploadStarter(true)({syncJob, makeObjectSourceJob(syncJob), sent, *root, [](bool) {}});
    BOOST_REQUIRE(jobUploadsUnderWay(syncJob));

    for (int heartbeat = 0; heartbeat < 3; ++heartbeat)
        step(service);
    BOOST_TEST(!fs::exists(folder() / "guard" / "missed.txt"));

    uploads.endAll();
    BOOST_REQUIRE(!jobUploadsUnderWay(syncJob));
    for (int heartbeat = 0; heartbeat < 3; ++heartbeat)
        step(service);
    emulator().control("DELETE", "/faults");
    BOOST_TEST(readText(folder() / "guard" / "missed.txt") == "its event missed");
    BOOST_TEST(!fs::exists(folder() / "guard" / "waits.txt"));
    service.reset();
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
