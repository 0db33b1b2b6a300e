/*
 * Checks three small helpers by letting them go out of scope and reading counters afterwards. The
 * semaphore cases mix scope locks and wrapped handlers and expect the completion function to run
 * when the last of them has let go. The counter lock case watches an atomic number rise and fall
 * again, and the timer case looks at the duration handed to its callback at scope exit.
 */
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <boost/test/unit_test.hpp>

#include "core/AsyncSemaphore.h"
#include "core/AtomicCounterLock.h"
#include "core/ScopeLifeTime.h"

using namespace std::chrono_literals;

BOOST_AUTO_TEST_SUITE(concurrency_helpers)

BOOST_AUTO_TEST_CASE(semaphore_calls_once_after_scope_and_last_handler)
{
    int calls = 0;
    auto semaphore = qv::AsyncSemaphore::create([&] { ++calls; });
    std::vector<std::function<void()>> handlers;
    {
        qv::AsyncSemaphore::ScopedLock lock(semaphore);
        for (int i = 0; i < 3; ++i)
            handlers.push_back(semaphore->wrap([] {}));
        // The lock and three handlers make four holds. These two calls leave two, the end of the
        // scope leaves one, and only handlers[2] brings the count to zero.
        handlers[0]();
        handlers[1]();
    }
    BOOST_TEST(calls == 0);
    handlers[2]();
    BOOST_TEST(calls == 1);
}

BOOST_AUTO_TEST_CASE(semaphore_without_handlers_calls_at_scope_end)
{
    int calls = 0;
    auto semaphore = qv::AsyncSemaphore::create([&] { ++calls; });
    {
        qv::AsyncSemaphore::ScopedLock lock(semaphore);
        BOOST_TEST(calls == 0);
    }
    BOOST_TEST(calls == 1);
}

BOOST_AUTO_TEST_CASE(semaphore_wrapped_empty_function_still_releases)
{
    int calls = 0;
    auto semaphore = qv::AsyncSemaphore::create([&] { ++calls; });
    auto handler = semaphore->wrap(std::function<void()>());
    handler();
    BOOST_TEST(calls == 1);
}

BOOST_AUTO_TEST_CASE(semaphore_keeps_itself_alive_through_handlers)
{
    int calls = 0;
    std::function<void(int)> handler;
    int seen = 0;
    {
        auto semaphore = qv::AsyncSemaphore::create([&] { ++calls; });
        // The local pointer ends with this block, so the wrapped handler must own the semaphore
        // until handler(7) has run.
        handler = semaphore->wrap(std::function<void(int)>([&](int value) { seen = value; }));
    }
    handler(7);
    BOOST_TEST(seen == 7);
    BOOST_TEST(calls == 1);
}

BOOST_AUTO_TEST_CASE(semaphore_exception_keeps_count_up)
{
    int calls = 0;
    auto semaphore = qv::AsyncSemaphore::create([&] { ++calls; });
    // The wrapper passes the exception on without giving up its hold, so a failed handler keeps
    // the completion function from running.
    auto failing = semaphore->wrap([] { throw std::runtime_error("failed"); });
    BOOST_CHECK_THROW(failing(), std::runtime_error);
    BOOST_TEST(calls == 0);
}

BOOST_AUTO_TEST_CASE(semaphore_releases_from_many_threads_call_once)
{
    std::atomic<int> calls{0};
    auto semaphore = qv::AsyncSemaphore::create([&] { ++calls; });
    std::vector<std::thread> threads;
    {
        // Without this lock a fast thread could finish before the next handler is wrapped, taking
        // the count to zero early and calling the function more than once.
        qv::AsyncSemaphore::ScopedLock lock(semaphore);
        for (int i = 0; i < 8; ++i)
            threads.emplace_back(semaphore->wrap([] {}));
    }
    for (auto& thread : threads)
        thread.join();
    BOOST_TEST(calls == 1);
}

BOOST_AUTO_TEST_CASE(nested_counter_locks_raise_and_restore)
{
    std::atomic<std::int32_t> counter{5};
    {
        qv::AtomicCounterLock outer(counter);
        // The outer lock takes 5 to 6 and this one 6 to 7; before() is the value found on entry.
        qv::AtomicCounterLock inner(counter);
        BOOST_TEST(counter == 7);
        BOOST_TEST(inner.before() == 6);
    }
    BOOST_TEST(counter == 5);
}

BOOST_AUTO_TEST_CASE(scope_lifetime_reports_at_least_the_time_lived)
{
    std::chrono::nanoseconds reported{0};
    {
        qv::ScopeLifeTime timer([&](std::chrono::nanoseconds lived) { reported = lived; });
        std::this_thread::sleep_for(20ms);
    }
    // sleep_for may oversleep but not wake early, so only the lower bound can be tested.
    BOOST_TEST(reported.count() >= std::chrono::nanoseconds(20ms).count());
}

BOOST_AUTO_TEST_SUITE_END()
