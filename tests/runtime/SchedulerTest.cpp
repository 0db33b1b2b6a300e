/*
 * Checks the order, delay, cancellation and error handling of scheduled tasks. Cases about order
 * hold the scheduler's single thread in a first task, queue more tasks behind it and then open the
 * gate, so the result depends on the queue and not on timing. Tasks record their names in a list
 * under a mutex. Cases with delays end with a later task that fulfils a promise, which tells the
 * test when to read the list.
 */
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/test/unit_test.hpp>

#include "core/Log.h"
#include "core/Scheduler.h"
#include "core/Signals.h"
#include "utils/Error.h"

using namespace std::chrono_literals;

namespace {

// A scheduler on its own thread whose first task holds the thread until release().
struct BusyScheduler {
    BusyScheduler()
    {
        scheduler.enablePriority().enableWork();
        thread = std::thread([this] { scheduler.run(); });
        scheduler.schedule([this] {
            started.set_value();
            gate.get_future().wait();
        });
        // Returns only once the gate task holds the thread; otherwise a task added later, being
        // newer, could run before it.
        started.get_future().wait();
    }

    // `release` must have been called by now, or the gate task never returns and the join blocks.
    // It may be called only once, as a second set_value throws.
    ~BusyScheduler()
    {
        scheduler.stop();
        thread.join();
    }

    void release() { gate.set_value(); }

    std::function<void()> record(std::string name)
    {
        return [this, name] {
            std::lock_guard lock(mutex);
            order.push_back(name);
        };
    }

    // Waits until `count` recorded tasks have run (at most 10 s).
    std::vector<std::string> waitFor(std::size_t count)
    {
        auto until = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            {
                std::lock_guard lock(mutex);
                // After the time limit the list is returned as it is, so the caller's comparison
                // fails and shows it instead of hanging.
                if (order.size() >= count || std::chrono::steady_clock::now() > until)
                    return order;
            }
            // The lock is released before the sleep, so that tasks can record meanwhile.
            std::this_thread::sleep_for(1ms);
        }
    }

    qv::Scheduler scheduler;
    std::thread thread;
    std::promise<void> started;
    std::promise<void> gate;
    std::mutex mutex;
    std::vector<std::string> order;
};

} // namespace

BOOST_AUTO_TEST_SUITE(scheduler)

BOOST_AUTO_TEST_CASE(equal_priorities_run_newest_first)
{
    BusyScheduler busy;
    for (auto name : {"a", "b", "c"})
        busy.scheduler.schedule(busy.record(name));
    busy.release();
    BOOST_TEST(busy.waitFor(3) == (std::vector<std::string>{"c", "b", "a"}));
}

BOOST_AUTO_TEST_CASE(larger_priority_value_runs_first)
{
    BusyScheduler busy;
    // Added as lowest, higest, high: newest first would give high, higest, lowest, so the expected
    // order can come only from the priorities.
    busy.scheduler.schedule(qv::ShTask(busy.record("lowest")).priority(qv::Priority::LOWEST));
    busy.scheduler.schedule(qv::ShTask(busy.record("higest")).priority(qv::Priority::HIGEST));
    busy.scheduler.schedule(qv::ShTask(busy.record("high")).priority(qv::Priority::HIGH));
    busy.release();
    BOOST_TEST(busy.waitFor(3) == (std::vector<std::string>{"lowest", "high", "higest"}));
}

BOOST_AUTO_TEST_CASE(delayed_task_becomes_ready_after_its_timeout)
{
    BusyScheduler busy;
    busy.scheduler.schedule(qv::ShTask(busy.record("delayed")).timeout(std::chrono::microseconds(50ms)));
    busy.scheduler.schedule(busy.record("now"));
    busy.release();
    std::promise<void> done;
    // Due well after the 50 ms task, this one marks the moment when both names should be in the
    // list.
    busy.scheduler.schedule(qv::ShTask([&] { done.set_value(); }).timeout(std::chrono::microseconds(300ms)));
    done.get_future().wait();
    std::lock_guard lock(busy.mutex);
    BOOST_TEST(busy.order == (std::vector<std::string>{"now", "delayed"}));
}

BOOST_AUTO_TEST_CASE(cancelled_task_never_runs_and_late_cancel_does_nothing)
{
    BusyScheduler busy;
    // Nothing needs to queue up here, so the thread is freed at once for the timers.
    busy.release();
    auto cancel = busy.scheduler.schedule(
        qv::ShTask(busy.record("cancelled")).timeout(std::chrono::microseconds(100ms)));
    BOOST_REQUIRE(cancel);
    cancel();
    std::promise<void> ran;
    // Even a zero timeout must yield a callable canceller, as `late` is called below without a
    // check, after its task has run.
    auto late =
        busy.scheduler.schedule(qv::ShTask([&] { ran.set_value(); }).timeout(std::chrono::microseconds(0)));
    ran.get_future().wait();
    late();
    std::promise<void> done;
    // The cancelled task was due after 100 ms, so an empty list after this one shows that it never
    // ran.
    busy.scheduler.schedule(qv::ShTask([&] { done.set_value(); }).timeout(std::chrono::microseconds(300ms)));
    done.get_future().wait();
    std::lock_guard lock(busy.mutex);
    BOOST_TEST(busy.order.empty());
}

BOOST_AUTO_TEST_CASE(ready_task_gets_empty_canceller)
{
    BusyScheduler busy;
    BOOST_TEST(!busy.scheduler.schedule(busy.record("x")));
    busy.release();
    BOOST_TEST(busy.waitFor(1).size() == 1u);
}

BOOST_AUTO_TEST_CASE(throwing_task_is_logged_and_next_runs)
{
    std::vector<std::string> errors;
    std::mutex mutex;
    auto connection = qv::logs::addDefaultLog.connect([&](qv::LogEntry entry) {
        std::lock_guard lock(mutex);
        if (entry.logLevel() == qv::logs::ERROR)
            errors.push_back(entry.message());
    });
    // Declared after `errors` and `mutex`, so its thread is joined before they are destroyed, even
    // when the case ends early.
    BusyScheduler busy;
    // LOW puts this task ahead of "next", so that the error is logged before `waitFor` returns.
    busy.scheduler.schedule(
        qv::ShTask([] { throw std::runtime_error("task failed"); }).priority(qv::Priority::LOW));
    busy.scheduler.schedule(busy.record("next"));
    busy.release();
    BOOST_TEST(busy.waitFor(1) == (std::vector<std::string>{"next"}));
    connection.disconnect();
    std::lock_guard lock(mutex);
    BOOST_TEST(errors == (std::vector<std::string>{"task failed"}));
}

BOOST_AUTO_TEST_CASE(empty_task_fails_in_caller)
{
    qv::Scheduler scheduler;
    scheduler.enablePriority();
    // No thread calls `run` here, so the exception can come only from `schedule` itself.
    BOOST_CHECK_THROW(scheduler.schedule(qv::ShTask()), qv::AssertError);
}

BOOST_AUTO_TEST_CASE(process_wide_scheduler_runs_tasks)
{
    std::promise<int> result;
    qv::svc<qv::Scheduler>()->schedule([&] { result.set_value(42); });
    BOOST_TEST(result.get_future().get() == 42);
}

BOOST_AUTO_TEST_SUITE_END()
