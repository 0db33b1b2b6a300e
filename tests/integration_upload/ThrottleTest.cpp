#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include "daemon/BackupConfiguration.h"
#include "daemon/Throttle.h"
#include "integration_upload/UploadSupport.h"

using namespace qv;
using namespace qv::test;
namespace bdata = boost::unit_test::data;

BOOST_AUTO_TEST_SUITE(throttle)

// (ParallelTasks, CPU percentage, uploads at once): below 10 % the count never wraps to "unlimited".
BOOST_DATA_TEST_CASE(parallel_limit_follows_the_cpu_share,
                     bdata::make({10, 10, 10, 10, 10, 10, 1, 4}) ^ bdata::make({100, 50, 19, 10, 9, 1, 100, 30}) ^
                         bdata::make({10, 5, 1, 1, 1, 1, 1, 2}),
                     parallelTasks, cpu, expected)
{
    BOOST_TEST(Throttle::parallelLimitFor(std::uint64_t(parallelTasks), std::uint64_t(cpu)) == std::uint64_t(expected));
}

// (start, end, now, inside): equal ends mean all day; a window across midnight holds both ends.
BOOST_DATA_TEST_CASE(windows_by_time_of_day,
                     bdata::make({0, 3600, 8 * 3600, 8 * 3600, 8 * 3600, 22 * 3600, 22 * 3600, 22 * 3600, 22 * 3600}) ^
                         bdata::make({0, 3600, 17 * 3600, 17 * 3600, 17 * 3600, 6 * 3600, 6 * 3600, 6 * 3600, 6 * 3600}) ^
                         bdata::make({500, 7200, 8 * 3600, 12 * 3600, 17 * 3600, 22 * 3600, 6 * 3600, 3 * 3600, 12 * 3600}) ^
                         bdata::make({true, true, false, true, false, true, true, true, false}),
                     start, end, now, inside)
{
    BOOST_TEST(Throttle::isTimeFor(start, end, now) == inside);
}

BOOST_AUTO_TEST_CASE(network_window_allows_one_upload_and_sets_the_cap)
{
    // A CPU share would also renice this test process: the formula's table above covers it.
    Throttle throttle;
    BOOST_TEST(throttle.getParallelLimit() == 10U);
    ThrottleConfiguration network;
    network.networkBandwidth = 800;
    throttle.configureThrottling(&network);
    BOOST_TEST(throttle.getParallelLimit() == 1U);
    BOOST_TEST(throttle.getByteCap() == 102400U);
    throttle.configureThrottling(nullptr);
    BOOST_TEST(throttle.getParallelLimit() == 10U);
    BOOST_TEST(throttle.getByteCap() == 327680U);
}

BOOST_AUTO_TEST_CASE(bandwidth_800_holds_the_rate_near_102400_bytes_a_second)
{
    Throttle throttle;
    ThrottleConfiguration network;
    network.networkBandwidth = 800;
    throttle.configureThrottling(&network);
    constexpr std::uint64_t chunk = 4096;
    // The first second starts with a full allowance: measure from the first wait on.
    for (int i = 0; i < 1000; ++i) {
        const auto before = std::chrono::steady_clock::now();
        throttle.doThrottleByNetworkSpeed(chunk);
        if (std::chrono::steady_clock::now() - before > std::chrono::milliseconds(100))
            break;
    }
    std::uint64_t sent = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(4);
    while (std::chrono::steady_clock::now() < end) {
        throttle.doThrottleByNetworkSpeed(chunk);
        sent += chunk;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double rate = double(sent) / seconds;
    BOOST_TEST_MESSAGE("measured " << rate << " B/s");
    // The cap is the property: a busy machine can only make the rate lower. The floor only
    // shows the throttle still lets bytes through when a tick or two comes late.
    BOOST_TEST(rate > 102400 * 0.4);
    BOOST_TEST(rate < 102400 * 1.3);
    throttle.shutdown();
}

BOOST_AUTO_TEST_CASE(an_upload_over_the_limit_waits_for_a_running_one_to_end)
{
    Throttle throttle;
    ThrottleConfiguration network;
    network.networkBandwidth = 800;
    throttle.configureThrottling(&network);
    BOOST_REQUIRE_EQUAL(throttle.getParallelLimit(), 1U);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> finished{0};
    auto upload = [&] {
        const int now = ++running;
        most = std::max(most.load(), now);
        released.wait();
        --running;
        ++finished;
    };
    throttle.postUpload(upload);
    throttle.postUpload(upload);
    BOOST_REQUIRE(eventually([&] { return running.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    BOOST_TEST(running.load() == 1);
    release.set_value();
    BOOST_REQUIRE(eventually([&] { return finished.load() == 2; }));
    BOOST_TEST(most.load() == 1);
}

namespace {

// A throttle allowing one upload at a time, and one upload that holds its slot until released.
struct OneSlot {
    OneSlot()
    {
        ThrottleConfiguration network;
        network.networkBandwidth = 800;
        throttle.configureThrottling(&network);
        BOOST_REQUIRE_EQUAL(throttle.getParallelLimit(), 1U);
        throttle.postUpload([this] {
            holding = true;
            released.wait();
            ++ended;
            heldEnded = true;
        });
        BOOST_REQUIRE(eventually([&] { return holding.load(); }));
    }
    ~OneSlot()
    {
        free();
        BOOST_CHECK(eventually([&] { return heldEnded.load(); }));
    }
    void free()
    {
        if (!freed.exchange(true))
            release.set_value();
    }

    Throttle throttle;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> holding{false};
    std::atomic<bool> freed{false};
    std::atomic<bool> heldEnded{false};
    // Uploads ended, the holding one included.
    std::atomic<int> ended{0};
};

} // namespace

BOOST_FIXTURE_TEST_CASE(a_freed_slot_goes_to_the_longest_waiting_upload, OneSlot)
{
    std::mutex orderMutex;
    std::vector<int> order;
    std::vector<int> endedBefore;
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    for (int i = 1; i <= 3; ++i)
        throttle.postUpload([&, i] {
            const int now = ++running;
            most = std::max(most.load(), now);
            {
                std::lock_guard lock(orderMutex);
                order.push_back(i);
                endedBefore.push_back(ended.load());
            }
            --running;
            ++ended;
        });
    // They wait in a queue, not on timers: nothing looks again until a slot frees.
    BOOST_TEST(throttle.getWaitingUploads() == 3U);
    free();
    BOOST_REQUIRE(eventually([&] { return ended.load() == 4; }));
    BOOST_TEST(order == (std::vector<int>{1, 2, 3}), boost::test_tools::per_element());
    // Each started only after the one before it gave its slot back.
    BOOST_TEST(endedBefore == (std::vector<int>{1, 2, 3}), boost::test_tools::per_element());
    BOOST_TEST(most.load() == 1);
    BOOST_TEST(throttle.getWaitingUploads() == 0U);
}

BOOST_FIXTURE_TEST_CASE(a_waiting_upload_waits_out_a_pause_and_starts_when_it_is_lifted, OneSlot)
{
    std::atomic<bool> ran{false};
    throttle.postUpload([&] { ran = true; });
    throttle.setPause(boost::posix_time::ptime(boost::gregorian::date(2999, 1, 1)));
    free();
    BOOST_REQUIRE(eventually([&] { return ended.load() == 1; }));
    // The freed slot does not start it while paused; lifting the pause does.
    BOOST_TEST(!ran.load());
    BOOST_TEST(throttle.getWaitingUploads() == 1U);
    throttle.setPause(boost::posix_time::ptime(boost::posix_time::not_a_date_time));
    BOOST_TEST(eventually([&] { return ran.load(); }));
    BOOST_TEST(throttle.getWaitingUploads() == 0U);
}

BOOST_FIXTURE_TEST_CASE(shutting_down_ends_the_wait_of_a_waiting_upload, OneSlot)
{
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watched = token;
    std::atomic<bool> ran{false};
    throttle.postUpload([&ran, token = std::move(token)] { ran = true; });
    BOOST_REQUIRE_EQUAL(throttle.getWaitingUploads(), 1U);
    throttle.shutdown();
    // Dropped at once: the upload and what it holds are gone before any slot frees.
    BOOST_TEST(watched.expired());
    BOOST_TEST(throttle.getWaitingUploads() == 0U);
    free();
    BOOST_REQUIRE(eventually([&] { return ended.load() == 1; }));
    throttle.postUpload([&] { ran = true; });
    BOOST_TEST(throttle.getWaitingUploads() == 0U);
    BOOST_TEST(!ran.load());
}

BOOST_AUTO_TEST_CASE(a_throwing_upload_gives_its_slot_back)
{
    Throttle throttle;
    ThrottleConfiguration network;
    network.networkBandwidth = 800;
    throttle.configureThrottling(&network);
    throttle.postUpload([] { throw std::runtime_error("upload failed"); });
    std::atomic<bool> ran{false};
    throttle.postUpload([&] { ran = true; });
    BOOST_TEST(eventually([&] { return ran.load(); }));
}

BOOST_AUTO_TEST_CASE(explicit_pause_holds_uploads_until_cleared)
{
    Throttle throttle;
    throttle.setPause(boost::posix_time::ptime(boost::gregorian::date(2999, 1, 1)));
    BOOST_TEST(throttle.isPause());
    throttle.setPause(boost::posix_time::ptime(boost::posix_time::not_a_date_time));
    BOOST_TEST(!throttle.isPause());
    throttle.setPause(boost::posix_time::ptime(boost::gregorian::date(2000, 1, 1)));
    throttle.checkThrottling();
    BOOST_TEST(!throttle.isPause());
}

BOOST_AUTO_TEST_SUITE_END()
