#include <chrono>
#include <cstdint>
#include <future>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include "core/MultiThreadExecutor.h"
#include "daemon/BackupTask.h"
#include "integration_upload/UploadSupport.h"

using namespace qv;
using namespace qv::test;

namespace {

// A new local file as a scan or the watcher hands it to the starter.
QFSObject queuedFile(const std::string& name, std::uint64_t size, unsigned seed)
{
    QFSObject file;
    file.setLocalPath(makeRandomFile(name, size, seed));
    file.setSize(size);
    return file;
}

// Hands the file to the transfer engine's starter and waits for the upload's end: whether it failed.
bool uploadEnded(const BackupSet::Ptr& job, const QFSObject& file, const QFSObject& folder)
{
    installUploader();
    std::promise<bool> ended;
    uploadStarter()({job, makeObjectSourceJob(job), file, folder, [&ended](bool failed) { ended.set_value(failed); }});
    setUploadStarter(nullptr);
    auto failed = ended.get_future();
    BOOST_REQUIRE(failed.wait_for(std::chrono::seconds(60)) == std::future_status::ready);
    return failed.get();
}

} // namespace

BOOST_AUTO_TEST_SUITE(upload_starter)

// A scan hands its files to the transfer engine's starter: each upload runs on the queue named by
// its job, which has a thread for each upload the throttle lets run at once, not on the default
// queue's 3 threads.
BOOST_AUTO_TEST_CASE(a_scanned_file_is_uploaded_on_the_queue_named_by_its_job)
{
    const auto job = backupJob("starter");
    const QFSObject folder = cloudFolder("/starter/queue");
    const QFSObject file = queuedFile("queued.bin", 1000, 5);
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

// A watched file counts as remaining at its size when its upload is queued, and is written again
// before it is sent: the upload's end takes back what was counted, so that nothing stays remaining
// and no counter error is logged.
BOOST_AUTO_TEST_CASE(a_file_rewritten_after_its_upload_was_queued_leaves_nothing_remaining)
{
    const auto job = backupJob("rewritten");
    const QFSObject folder = cloudFolder("/starter/rewritten");
    const QFSObject file = queuedFile("rewritten.bin", 100, 6);
    job->growRemaining(file.getSize(), false);
    makeRandomFile("rewritten.bin", 4000, 7);
    BOOST_TEST(!uploadEnded(job, file, folder));
    BOOST_TEST(job->getRemaining() == 0u);
    BOOST_TEST(job->getRemainingSize() == 0u);
    BOOST_TEST(job->getTransferred() == 1u);
}

// A watched file counts as remaining when its upload is queued and is deleted before the upload
// begins: the upload fails, and what was counted is taken back all the same.
BOOST_AUTO_TEST_CASE(a_file_deleted_before_its_upload_began_leaves_nothing_remaining)
{
    const auto job = backupJob("deleted");
    const QFSObject folder = cloudFolder("/starter/deleted");
    const QFSObject file = queuedFile("deleted.bin", 100, 8);
    job->growRemaining(file.getSize(), false);
    boost::filesystem::remove(file.getLocalPath());
    BOOST_TEST(uploadEnded(job, file, folder));
    BOOST_TEST(job->getRemaining() == 0u);
    BOOST_TEST(job->getRemainingSize() == 0u);
    BOOST_TEST(job->getTransferred() == 0u);
}

// The sync restorer sends a file while the job's own run goes idle: the idle reset of the job's
// counters waits for that upload, whose end gives back what it counted.
BOOST_AUTO_TEST_CASE(a_file_sent_beside_the_jobs_run_keeps_its_count_until_its_upload_ends)
{
    const auto job = backupJob("beside");
    const QFSObject folder = cloudFolder("/starter/beside");
    const QFSObject file = queuedFile("beside.bin", 100, 9);
    emulator().control(
        "POST", "/faults",
        {{"method", "POST"}, {"path", "/files"}, {"bodyContains", "beside.bin"}, {"hold", "beside"}});
    const auto since = emulator().lastSeq();
    installUploader();
    std::promise<bool> ended;
    uploadStarter(true)(
        {job, makeObjectSourceJob(job), file, folder, [&ended](bool failed) { ended.set_value(failed); }});
    setUploadStarter(nullptr);
    BOOST_REQUIRE(
        eventually([&] { return !callsOf(since, "POST", "/files").empty(); }, std::chrono::seconds(60)));

    BOOST_TEST(job->getRemaining() == 1u);
    BOOST_TEST(!resetCountersWhenIdle(job));
    BOOST_TEST(job->getRemaining() == 1u);
    BOOST_TEST(job->getRemainingSize() == 100u);

    emulator().control("POST", "/faults/release", {{"hold", "beside"}});
    auto failed = ended.get_future();
    BOOST_REQUIRE(failed.wait_for(std::chrono::seconds(60)) == std::future_status::ready);
    BOOST_TEST(!failed.get());
    BOOST_TEST(job->getRemaining() == 0u);
    BOOST_TEST(job->getTransferred() == 1u);
    BOOST_TEST(resetCountersWhenIdle(job));
    emulator().control("DELETE", "/faults");
}

BOOST_AUTO_TEST_SUITE_END()
