#include <chrono>
#include <future>
#include <string>

#include <boost/test/unit_test.hpp>

#include "core/MultiThreadExecutor.h"
#include "daemon/BackupTask.h"
#include "integration_upload/UploadSupport.h"

using namespace qv;
using namespace qv::test;

BOOST_AUTO_TEST_SUITE(upload_starter)

// A scan hands its files to the transfer engine's starter: each upload runs on the queue named by
// its job, which has a thread for each upload the throttle lets run at once, not on the default
// queue's 3 threads.
BOOST_AUTO_TEST_CASE(a_scanned_file_is_uploaded_on_the_queue_named_by_its_job)
{
    const auto job = backupJob("starter");
    const QFSObject folder = cloudFolder("/starter/queue");
    QFSObject file;
    file.setLocalPath(makeRandomFile("queued.bin", 1000, 5));
    file.setSize(1000);
    installUploader();
    std::promise<std::string> ended;
    const auto schedule = uploadStarter()({job, makeObjectSourceJob(job), file, folder, [&ended](bool failed) {
        const auto* queue = mtexecutor::details::thisWorker;
        ended.set_value(failed ? std::string("(failed)") : queue ? *queue : std::string("(no worker)"));
    }});
    setUploadStarter(nullptr);
    BOOST_TEST(bool(schedule.guard));
    auto queue = ended.get_future();
    BOOST_REQUIRE(queue.wait_for(std::chrono::seconds(60)) == std::future_status::ready);
    BOOST_TEST(queue.get() == job->getId().str());
}

BOOST_AUTO_TEST_SUITE_END()
