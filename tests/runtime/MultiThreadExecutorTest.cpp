/*
 * Checks an executor that runs tasks in queues named by a string, by reading the thread counts it
 * reports and the queue name a task sees on its worker. Cases that expect exact thread counts
 * first wait for the process-wide thread counter to reach zero, since workers of an earlier case
 * may still be leaving. Tasks answer through promises, so a case waits for the event itself and
 * not for a guessed time. The last two cases run a shutdown against threads that are still
 * scheduling.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <boost/test/unit_test.hpp>

#include "core/MultiThreadExecutor.h"

using namespace std::chrono_literals;
using qv::mtexecutor::details::totalTreadsNumber;

namespace {

// Polls a condition for up to 10 s; the queues' threads leave on their own schedule.
template <typename Condition> bool eventually(Condition condition)
{
    auto until = std::chrono::steady_clock::now() + 10s;
    // The condition is tested before the clock, so it is evaluated at least once and a late
    // success still counts.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

bool noWorkersAnywhere()
{
    return eventually([] { return totalTreadsNumber == 0; });
}

} // namespace

BOOST_AUTO_TEST_SUITE(multi_thread_executor)

BOOST_AUTO_TEST_CASE(default_queue_gets_three_threads)
{
    BOOST_REQUIRE(noWorkersAnywhere());
    qv::MultiThreadExecutor executor(1);
    std::promise<std::string> queue;
    auto handle =
        executor.schedule(qv::MtTask([&] { queue.set_value(*qv::mtexecutor::details::thisWorker); }));
    // The task names no queue, so it lands in "0", which has three threads although the executor
    // was built with 1.
    BOOST_TEST(queue.get_future().get() == "0");
    BOOST_TEST(executor.runningThreads("0") == 3u);
}

BOOST_AUTO_TEST_CASE(named_queues_start_threads_on_demand)
{
    BOOST_REQUIRE(noWorkersAnywhere());
    qv::MultiThreadExecutor executor(4);
    std::promise<void> gate;
    auto gateFuture = gate.get_future().share();
    // The shared future is captured by value, and the task keeps one worker of "job-1" busy until
    // the gate opens.
    auto first = executor.schedule(qv::MtTask([gateFuture] { gateFuture.wait(); }).queueId("job-1"));
    BOOST_TEST(executor.runningThreads("job-1") == 4u);
    // The total must reach four before "job-2" is scheduled, because the expected count of 3
    // depends on those workers being counted.
    BOOST_REQUIRE(eventually([] { return totalTreadsNumber >= 4; }));
    auto second = executor.schedule(qv::MtTask([] {}).queueId("job-2"));
    BOOST_TEST(executor.runningThreads("job-2") == 3u);
    gate.set_value();
}

BOOST_AUTO_TEST_CASE(zero_threads_counts_as_one)
{
    BOOST_REQUIRE(noWorkersAnywhere());
    qv::MultiThreadExecutor executor(0);
    auto handle = executor.schedule(qv::MtTask([] {}).queueId("job"));
    BOOST_TEST(executor.runningThreads("job") == 1u);
}

BOOST_AUTO_TEST_CASE(task_from_a_worker_stays_in_its_queue)
{
    qv::MultiThreadExecutor executor(2);
    std::promise<std::string> inner;
    // The inner call names no queue, so the expected "job-7" shows that it inherits the queue of
    // the calling worker and does not fall back to "0".
    auto handle = executor.schedule(qv::MtTask([&] {
                                        executor.schedule(
                                            [&] { inner.set_value(*qv::mtexecutor::details::thisWorker); });
                                    }).queueId("job-7"));
    BOOST_TEST(inner.get_future().get() == "job-7");
}

BOOST_AUTO_TEST_CASE(threads_leave_when_queue_is_idle_and_come_back)
{
    qv::MultiThreadExecutor executor(2);
    std::promise<void> ran;
    executor.schedule(qv::MtTask([&] { ran.set_value(); }).queueId("short"));
    ran.get_future().wait();
    // The count must drop to zero first; only then does the second task prove that the same queue
    // id starts threads anew.
    BOOST_TEST(eventually([&] { return executor.runningThreads("short") == 0; }));
    std::promise<void> again;
    auto handle = executor.schedule(qv::MtTask([&] { again.set_value(); }).queueId("short"));
    again.get_future().wait();
    BOOST_TEST(executor.runningThreads("short") > 0u);
}

BOOST_AUTO_TEST_CASE(delayed_tasks_run_after_their_wait)
{
    qv::MultiThreadExecutor executor(1);
    std::promise<void> byTimeout, byStartAt;
    auto a = executor.schedule(
        qv::MtTask([&] { byTimeout.set_value(); }).timeout(std::chrono::microseconds(20ms)));
    // The sum can be finer than microseconds, and chrono does not narrow implicitly, hence the
    // cast.
    auto start =
        std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now() + 20ms);
    auto b = executor.schedule(qv::MtTask([&] { byStartAt.set_value(); }).startAt(start));
    BOOST_TEST((byTimeout.get_future().wait_for(10s) == std::future_status::ready));
    BOOST_TEST((byStartAt.get_future().wait_for(10s) == std::future_status::ready));
}

BOOST_AUTO_TEST_CASE(schedule_during_shutdown_is_refused)
{
    qv::MultiThreadExecutor executor(1);
    std::promise<void> started, gate;
    auto handle = executor.schedule(qv::MtTask([&] {
                                        started.set_value();
                                        gate.get_future().wait();
                                    }).queueId("busy"));
    // Shutdown starts only once the task is running, so a busy worker is there while the attempts
    // below are made.
    started.get_future().wait();
    std::thread stopper([&] { executor.shutdown(); });
    // Attempts before the shutdown began are accepted; the refused one must never run.
    auto refusedRan = std::make_shared<std::atomic<bool>>(false);
    bool refused = eventually([&] {
        // A fresh flag for each attempt keeps accepted tasks, which may run, from setting the flag
        // of the refused one.
        auto ran = std::make_shared<std::atomic<bool>>(false);
        if (executor.schedule(qv::MtTask([ran] { *ran = true; }).queueId("other")).guard)
            return false;
        refusedRan = ran;
        return true;
    });
    // The gate opens before the join, as the busy task cannot return until then.
    gate.set_value();
    stopper.join();
    BOOST_TEST(refused);
    BOOST_TEST(!*refusedRan);
}

// Every task schedules its successor, so the workers are inside `schedule` (or queued on its lock)
// whenever the shutdown begins.
void scheduleSuccessor(qv::MultiThreadExecutor& executor, std::atomic<int>& runs)
{
    ++runs;
    executor.schedule(qv::MtTask([&executor, &runs] { scheduleSuccessor(executor, runs); }).queueId("chain"));
}

BOOST_AUTO_TEST_CASE(shutdown_ends_while_workers_keep_scheduling)
{
    constexpr int rounds = 100;
    constexpr int workers = 8;
    for (int round = 0; round < rounds; ++round) {
        // Leaked on purpose when the shutdown hangs: the stuck thread still uses it.
        auto* executor = new qv::MultiThreadExecutor(workers);
        std::atomic<int> runs{0};
        for (int chain = 0; chain < workers; ++chain)
            scheduleSuccessor(*executor, runs);
        // With 8 workers this waits for more than 32 runs; 8 come from the direct calls above, so
        // at least 25 were run by workers.
        BOOST_REQUIRE(eventually([&] { return runs > 4 * workers; }));
        // Shared with the detached thread, which may outlive this scope if the wait below times
        // out.
        auto finished = std::make_shared<std::promise<void>>();
        auto shutdownDone = finished->get_future();
        std::thread([executor, finished] {
            executor->shutdown();
            finished->set_value();
        }).detach();
        BOOST_REQUIRE_MESSAGE(shutdownDone.wait_for(10s) == std::future_status::ready,
                              "shutdown hangs in round " << round);
        delete executor;
    }
}

BOOST_AUTO_TEST_SUITE_END()
