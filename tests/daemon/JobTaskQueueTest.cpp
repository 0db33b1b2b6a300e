/*
 * Checks three building blocks of the job threads: a queue that runs posted work one piece at a
 * time on its own thread, a semaphore that limits parallel work, and the check of a restore's
 * target folder. The queue cases pass an owner with each post and wait for the queue to go idle
 * before they judge the result.
 */
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include "DaemonTestSupport.h"
#include "daemon/CountingSemaphore.h"
#include "daemon/RestoreTask.h"
#include "daemon/SerialTaskQueue.h"

using namespace qv;

using qv::test::waitUntil;

BOOST_AUTO_TEST_SUITE(job_task_queue)

// Work posted from other threads just as the queue's thread finds the queue empty is still run:
// the queue goes idle and busy thousands of times here.
BOOST_AUTO_TEST_CASE(work_posted_while_the_thread_leaves_is_never_lost)
{
    auto owner = std::make_shared<int>(0);
    std::atomic<int> ran{0};
    SerialTaskQueue queue("test", [](const SerialTaskQueue::Work& work) { work(); });
    constexpr int posters = 4;
    constexpr int perPoster = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < posters; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < perPoster; ++i) {
                queue.post([&] { ++ran; }, owner);
                // Giving way now and then lets the queue catch up and run empty, which is the
                // moment this test is after.
                if (i % 50 == 0)
                    std::this_thread::yield();
            }
        });
    for (auto& thread : threads)
        thread.join();
    // All 4 * 2000 = 8000 pieces must have run and the thread must have left; the count alone
    // could be reached while the thread is still finishing.
    BOOST_TEST(waitUntil([&] { return ran == posters * perPoster && !queue.isRunning(); }));
    BOOST_TEST(ran == posters * perPoster);
}

BOOST_AUTO_TEST_CASE(work_runs_in_order_and_may_post_more)
{
    auto owner = std::make_shared<int>(0);
    std::vector<int> order;
    // The queue's thread appends while the test thread polls the size, so both need the lock.
    std::mutex lock;
    SerialTaskQueue queue("test", [](const SerialTaskQueue::Work& work) { work(); });
    const auto note = [&](int value) {
        std::lock_guard guard(lock);
        order.push_back(value);
    };
    queue.post([&] {
        note(1);
        // This post comes from the queue's own thread in the middle of its work, so a queue that
        // held a plain mutex while running work would deadlock here.
        queue.post([&] { note(3); }, owner);
    }, owner);
    queue.post([&] { note(2); }, owner);
    BOOST_TEST(waitUntil([&] {
        std::lock_guard guard(lock);
        return order.size() == 3;
    }));
    BOOST_TEST(waitUntil([&] { return !queue.isRunning(); }));
    BOOST_TEST(order == (std::vector<int>{1, 2, 3}));
}

// The holder keeps the queue's owner alive while the thread runs, and not longer.
BOOST_AUTO_TEST_CASE(the_thread_holds_its_owner_until_it_leaves)
{
    auto owner = std::make_shared<int>(0);
    std::weak_ptr<int> watch = owner;
    std::atomic<bool> release{false};
    SerialTaskQueue queue("test", [](const SerialTaskQueue::Work& work) { work(); });
    // The work captures only the release flag and no copy of the owner. After the reset below, the
    // queue is therefore the one thing that can keep the owner alive.
    queue.post([&] { waitUntil([&] { return release.load(); }); }, owner);
    owner.reset();
    BOOST_TEST(!watch.expired());
    release = true;
    BOOST_TEST(waitUntil([&] { return watch.expired(); }));
}

// Three acquires use up the slots, so the fourth, on another thread, has to block until one is
// released.
BOOST_AUTO_TEST_CASE(an_acquire_beyond_the_slots_waits_for_a_release)
{
    counting_semaphore slots(3);
    for (int i = 0; i < 3; ++i)
        slots.acquire();
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        slots.acquire();
        got = true;
    });
    // The pause gives a waiter that was wrongly let through time to set the flag. A waiter that
    // starts late cannot make the check fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    BOOST_TEST(!got);
    slots.release();
    waiter.join();
    BOOST_TEST(got);
    // The released slot went straight to the waiter, so none is left.
    BOOST_TEST(slots.available() == 0u);
}

namespace {
struct TargetCase {
    const char* path;
    bool safe;
};
std::ostream& operator<<(std::ostream& out, const TargetCase& row)
{
    return out << row.path;
}
// A trailing slash is accepted, but a . or .. part is refused even where the path would resolve to
// an accepted folder. System folders are matched by whole path parts: /etc/cron.d/x is refused,
// while /etcetera/restore merely begins with the same letters and passes.
const TargetCase targetCases[] = {
    {"/home/user/restored", true},
    {"restored", false},
    {"./restored", false},
    {"/home/user/../user/restored", false},
    {"/home/user/restored/", true},
    {"/home/user/./restored", false},
    {"/", false},
    {"/etc", false},
    {"/etc/cron.d/x", false},
    {"/usr/local/restore", false},
    {"/proc/self", false},
    {"/dev/shm/x", false},
    {"/boot", false},
    {"/sys/kernel", false},
    {"/etcetera/restore", true},
};
} // namespace

BOOST_DATA_TEST_CASE(restore_targets_must_be_absolute_canonical_and_no_system_folder,
                     boost::unit_test::data::make(targetCases), row)
{
    std::string reason;
    // The reason is added to the failure message; its wording is not checked.
    BOOST_TEST(RestoreTask::isSafeTargetPath(row.path, reason) == row.safe, row.path << ": " << reason);
}

BOOST_AUTO_TEST_SUITE_END()
