// The self-test suite's collector of worker-thread failures: every throw is counted and kept, none
// leaves the thread, and the case's check after the join fails when any thread threw.
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/test/unit_test.hpp>

#include "test/common/ThreadFailures.h"

BOOST_AUTO_TEST_SUITE(thread_failures)

BOOST_AUTO_TEST_CASE(every_throw_of_every_thread_is_counted_after_the_join)
{
    qv::selftest::ThreadFailures failures;
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&failures, i] {
            failures.run([i] {
                if (i % 4 == 0)
                    throw std::runtime_error("worker " + std::to_string(i));
                if (i == 5)
                    throw 5;
            });
        });
    }
    for (auto& thread : threads)
        thread.join();
    BOOST_TEST(failures.count() == 5u);
    const auto texts = failures.texts();
    for (const char* text : {"worker 0\n", "worker 4\n", "worker 8\n", "worker 12\n", "unknown exception\n"})
        BOOST_TEST(texts.find(text) != std::string::npos, text);
}

BOOST_AUTO_TEST_CASE(a_thread_that_throws_nothing_leaves_no_failure)
{
    qv::selftest::ThreadFailures clean;
    std::thread([&clean] { clean.run([] {}); }).join();
    QV_CHECK_NO_THREAD_FAILURES(clean);
    BOOST_TEST(clean.count() == 0u);
    BOOST_TEST(clean.texts().empty());
}

BOOST_AUTO_TEST_SUITE_END()
