/*
 * Checks when qv::svc and qv::InjectPtr create their object: once under concurrent first use, not
 * from a test for emptiness, and again after a constructor that threw. A holder from svc outlives
 * the call and the test case, so each case takes a type of its own.
 */
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/test/unit_test.hpp>

#include "core/CoreModule.h"

namespace {

std::atomic<int> constructed{0};

struct Counted {
    Counted() { ++constructed; }
};

struct Flaky {
    static inline int attempts = 0;
    Flaky()
    {
        if (++attempts == 1)
            throw std::runtime_error("first attempt fails");
    }
};

struct Absent {};

} // namespace

namespace qv {
template <>
struct ServiceFactory<Absent> {
    static InjectPtr<Absent> make()
    {
        return InjectPtr<Absent>(InjectPtr<Absent>::Factory([] { return std::shared_ptr<Absent>(); }));
    }
};
} // namespace qv

BOOST_AUTO_TEST_SUITE(service_registry)

BOOST_AUTO_TEST_CASE(concurrent_first_use_makes_one_instance)
{
    // Sized up front: the threads keep references to its elements.
    std::vector<Counted*> seen(8);
    std::vector<std::thread> threads;
    for (auto& slot : seen)
        threads.emplace_back([&slot] { slot = qv::svc<Counted>().operator->(); });
    for (auto& t : threads)
        t.join();
    BOOST_TEST(constructed == 1);
    for (auto* p : seen)
        BOOST_TEST(p == seen.front());
}

BOOST_AUTO_TEST_CASE(not_operator_never_creates)
{
    struct Lazy {};
    const auto& holder = qv::svc<Lazy>();
    BOOST_TEST(!holder);
    BOOST_TEST(!holder);
    holder.instantiate();
    BOOST_TEST(!!holder);
}

BOOST_AUTO_TEST_CASE(throwing_factory_is_retried)
{
    // The first access constructs, so attempt 1 throws; the check for emptiness adds no attempt,
    // and the next access is attempt 2.
    BOOST_CHECK_THROW(qv::svc<Flaky>()->attempts, std::runtime_error);
    BOOST_TEST(!qv::svc<Flaky>());
    BOOST_TEST(qv::svc<Flaky>()->attempts == 2);
}

BOOST_AUTO_TEST_CASE(empty_factory_result_leaves_holder_empty)
{
    BOOST_TEST(qv::svc<Absent>().operator->() == nullptr);
    BOOST_TEST(!qv::svc<Absent>());
}

BOOST_AUTO_TEST_CASE(holder_with_arguments_passes_copies)
{
    struct WithCount {
        explicit WithCount(int n) : count(n) {}
        int count;
    };
    int n = 4;
    qv::InjectPtr<WithCount> holder(n);
    // A holder that kept a reference and built the object on first use would count 9.
    n = 9;
    BOOST_TEST(holder->count == 4);
}

BOOST_AUTO_TEST_SUITE_END()
