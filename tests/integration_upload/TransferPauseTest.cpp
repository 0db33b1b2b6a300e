// The user's pause of transfers as the local server sets it: an upload of a backup job waits in the
// throttle while paused and goes up once the pause ends, and restores see the same pause.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include <boost/signals2/connection.hpp>
#include <boost/test/unit_test.hpp>

#include "core/Uploader.h"
#include "daemon/RestoreService.h"
#include "daemon/Throttle.h"
#include "daemon/TransferPauseService.h"
#include "integration_upload/UploadSupport.h"
#include "utils/Time.h"

using namespace qv;
using namespace qv::test;
using namespace std::chrono_literals;

namespace {

// The pause reaching the tests' throttle and a restore service of its own.
struct PausedTransfers {
    PausedTransfers()
        : pause({.uploads = [] { return std::shared_ptr<Throttle>(&testThrottle(), [](Throttle*) {}); },
                 .restores = [restore = restore] { return restore; }})
    {
    }
    ~PausedTransfers() { pause.setPause(std::nullopt); }

    std::shared_ptr<RestoreService> restore = std::make_shared<RestoreService>();
    TransferPauseService pause;
};

// An upload of a backup job, started now, whose completion the test can watch.
struct JobUpload {
    JobUpload(const std::string& name, unsigned seed)
        : folder(cloudFolder("/pause/" + name)), path(makeRandomFile(name + ".bin", 5000, seed)),
          uploader(Uploader::create(backupJob(name)))
    {
        connection = uploader->signalComplete.connect([this](const Uploader::Ptr&) {
            finishedAt = std::chrono::steady_clock::now();
            completed = true;
        });
        uploader->upload(path, folder);
    }

    QFSObject folder;
    boost::filesystem::path path;
    Uploader::Ptr uploader;
    std::atomic<bool> completed{false};
    std::chrono::steady_clock::time_point finishedAt;
    // Cut first, should a failed test leave the upload running.
    boost::signals2::scoped_connection connection;
};

} // namespace

BOOST_AUTO_TEST_SUITE(transfer_pause)

BOOST_FIXTURE_TEST_CASE(a_pause_holds_an_upload_back_until_it_is_lifted, PausedTransfers)
{
    pause.setPause(util::nowLocalTime() + 3600);
    BOOST_TEST(testThrottle().isPause());
    BOOST_TEST(restore->isPause());
    const auto since = emulator().lastSeq();
    JobUpload upload("held", 61);

    // The paused upload looks again every 200 ms here: several looks pass without a request.
    std::this_thread::sleep_for(1500ms);
    BOOST_TEST(!upload.completed);
    BOOST_TEST(callsOf(since, "POST", "/files").empty());

    pause.setPause(std::nullopt);
    BOOST_TEST(!testThrottle().isPause());
    BOOST_TEST(!restore->isPause());
    BOOST_REQUIRE(eventually([&] { return upload.completed.load(); }, 60s));
    BOOST_REQUIRE_EQUAL(errorOf(upload.uploader), "");
    const auto creates = callsOf(since, "POST", "/files");
    BOOST_REQUIRE_EQUAL(creates.size(), 1U);
    BOOST_TEST(unpackStored(upload.uploader->getObject()->getId(), creates[0].at("json")) == readLocal(upload.path));
}

BOOST_FIXTURE_TEST_CASE(a_timed_pause_ends_by_itself, PausedTransfers)
{
    const auto start = std::chrono::steady_clock::now();
    // Whole seconds: at least one more second passes before the pause is over.
    pause.setPause(util::nowLocalTime() + 2);
    BOOST_TEST(restore->isPause());
    JobUpload upload("timed", 62);
    // The heartbeat re-evaluates the throttle, which drops a pause whose end has passed.
    BOOST_REQUIRE(eventually(
        [&] {
            testThrottle().checkThrottling();
            return upload.completed.load();
        },
        60s));
    BOOST_REQUIRE_EQUAL(errorOf(upload.uploader), "");
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(upload.finishedAt - start);
    BOOST_TEST(waited.count() >= 1000);
    BOOST_TEST(!testThrottle().isPause());
    BOOST_TEST(!restore->isPause());
}

BOOST_AUTO_TEST_SUITE_END()
