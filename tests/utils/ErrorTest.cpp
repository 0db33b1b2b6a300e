/*
 * Checks how the error helpers turn failures into typed exceptions and readable text. A failing
 * case throws on purpose and then inspects what was caught: its type, its what() text and the
 * location that Boost.Exception attached. Assertions, errors thrown by fmt and errors thrown
 * through QV_THROW are expected to carry boost::exception data as well as their own type. The
 * remaining cases cover error codes with free text and the formatting of exceptions through fmt.
 */
#include <boost/assert.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/test/unit_test.hpp>

#include "utils/Error.h"

#include <ctime>

#include <fmt/chrono.h>

BOOST_AUTO_TEST_SUITE(errors)

namespace {
int positive(int x)
{
    BOOST_ASSERT(x > 0);
    return x;
}
int withMessage(int x)
{
    BOOST_ASSERT_MSG(x > 0, "x must be positive");
    return x;
}
} // namespace

BOOST_AUTO_TEST_CASE(failed_assertion_throws_assert_error_with_location)
{
    try {
        positive(0);
        // BOOST_FAIL throws a type of its own, so the handler below does not swallow it when
        // positive(0) returns normally.
        BOOST_FAIL("no exception");
    } catch (const qv::AssertError& e) {
        BOOST_TEST(std::string(e.what()) == "x > 0");
        const int* line = boost::get_error_info<boost::throw_line>(e);
        // get_error_info returns null when the tag is absent, so the case must stop here before
        // the pointer is read.
        BOOST_REQUIRE(line);
        BOOST_TEST(*line > 0);
    }
    BOOST_CHECK_EXCEPTION(withMessage(0), std::exception, [](const std::exception& e) {
        return std::string(e.what()) == "x must be positive";
    });
}

BOOST_AUTO_TEST_CASE(current_exception_what_by_type)
{
    // The text is taken inside the handler because the current exception exists only there. A
    // thrower that returns normally yields "not thrown", which matches none of the expected texts.
    auto whatOf = [](auto thrower) {
        try {
            thrower();
        } catch (...) {
            return qv::currentExceptionWhat();
        }
        return std::string("not thrown");
    };
    BOOST_TEST(whatOf([] { throw 7; }) == "Unknown exception type");
    BOOST_TEST(whatOf([] { throw std::runtime_error("abc"); }) == "abc");
    BOOST_TEST(whatOf([] { QV_THROW(qv::AssertError("a == b")); }) == "a == b");
    BOOST_TEST(qv::exceptionPtrWhat(std::make_exception_ptr(std::runtime_error("abc"))) == "abc");
}

BOOST_AUTO_TEST_CASE(custom_error_code_carries_text)
{
    auto code = qv::custom_error_code("state change refused", 1);
    BOOST_TEST(bool(code));
    BOOST_TEST(code.value() == 1);
    BOOST_TEST(std::string(code.category().name()) == "custom");
    BOOST_TEST(code.message() == "state change refused");
    // Both codes are made with value 1, so the inequality has to come from the differing texts.
    BOOST_TEST(qv::custom_error_code("other", 1) != code);
}

BOOST_AUTO_TEST_CASE(formatting_errors_carry_their_location)
{
    // 10^17 seconds is roughly 3.2 billion years, more than the int year field of std::tm can
    // hold, so the conversion fails.
    const std::time_t beyondCalendar = 100000000000000000;
    try {
        (void)fmt::gmtime(beyondCalendar);
        BOOST_FAIL("no exception");
    } catch (const fmt::format_error& e) {
        BOOST_TEST(std::string(e.what()) == "time_t value out of range");
        // The cast goes sideways from format_error to an unrelated base, so it succeeds only if
        // the thrown object derives from both.
        const auto* boostError = dynamic_cast<const boost::exception*>(&e);
        BOOST_REQUIRE(boostError);
        BOOST_TEST(boost::get_error_info<boost::throw_file>(*boostError) != nullptr);
        BOOST_TEST(boost::get_error_info<boost::throw_function>(*boostError) != nullptr);
        BOOST_TEST(boost::get_error_info<boost::throw_line>(*boostError) != nullptr);
    }
}

BOOST_AUTO_TEST_CASE(throw_exception_keeps_the_type)
{
    BOOST_CHECK_THROW(QV_THROW(std::invalid_argument("bad")), std::invalid_argument);
    BOOST_CHECK_THROW(QV_THROW(fmt::format_error("bad")), fmt::format_error);
    BOOST_CHECK_THROW(QV_THROW(std::runtime_error("bad")), boost::exception);
}

BOOST_AUTO_TEST_CASE(exceptions_format_as_their_text)
{
    const std::runtime_error error("disk full");
    BOOST_TEST(fmt::format("{}", error) == "disk full");
    BOOST_TEST(fmt::format("[{}]", static_cast<const std::exception&>(error)) == "[disk full]");
    BOOST_TEST(fmt::format("{}", qv::AssertError("x > 0")) == "x > 0");
}

BOOST_AUTO_TEST_SUITE_END()
