/*
 * Checks that a JSON number converts to an integer type only when it is whole and fits that type.
 * Each table row holds one number as text and the result wanted for four target types. The
 * data-driven case parses the text once and passes the value to checkRead for each type, which
 * expects either the exact number or an out_of_range exception. A second case shows that values
 * which are not numbers raise type_error instead.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

#include "utils/JsonNumber.h"

namespace {

using nlohmann::json;

struct NumberRow {
    std::string text;
    // What each target type reads, or nullopt when it refuses the value.
    std::optional<std::int64_t> asInt64;
    std::optional<std::int32_t> asInt32;
    std::optional<std::uint64_t> asUint64;
    std::optional<std::uint8_t> asUint8;
};

std::ostream& operator<<(std::ostream& out, const NumberRow& row)
{
    return out << row.text;
}

const std::vector<NumberRow> numberRows{
    {"0", 0, 0, 0u, 0u},
    {"255", 255, 255, 255u, 255u},
    {"256", 256, 256, 256u, std::nullopt},
    {"-1", -1, -1, std::nullopt, std::nullopt},
    {"12.0", 12, 12, 12u, 12u},
    {"2.5", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    {"1e300", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    {"-1e300", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    {"2147483648", 2147483648, std::nullopt, 2147483648u, std::nullopt},
    {"-2147483648", -2147483648, -2147483648, std::nullopt, std::nullopt},
    {"9223372036854775807", INT64_MAX, std::nullopt, 9223372036854775807u, std::nullopt},
    {"9223372036854775808", std::nullopt, std::nullopt, 9223372036854775808u, std::nullopt},
    {"9223372036854775808.0", std::nullopt, std::nullopt, 9223372036854775808u, std::nullopt},
    {"18446744073709551615", std::nullopt, std::nullopt, UINT64_MAX, std::nullopt},
    {"18446744073709551616", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
};

// T is deduced from the optional in the row, so the type of the field picks the conversion under
// test. For "256" the int32 field expects 256, while the empty uint8 field expects a throw.
template <typename T> void checkRead(const json& value, const std::optional<T>& expected)
{
    if (expected)
        BOOST_TEST(qv::util::jsonInteger<T>(value) == *expected);
    else
        BOOST_CHECK_THROW(qv::util::jsonInteger<T>(value), json::out_of_range);
}

} // namespace

BOOST_AUTO_TEST_SUITE(json_number)

BOOST_DATA_TEST_CASE(whole_numbers_in_range_only, boost::unit_test::data::make(numberRows), row)
{
    const auto value = json::parse(row.text);
    checkRead(value, row.asInt64);
    checkRead(value, row.asInt32);
    checkRead(value, row.asUint64);
    checkRead(value, row.asUint8);
}

BOOST_AUTO_TEST_CASE(other_types_are_refused)
{
    // The string "12" is refused although its text reads as a number, because no conversion from
    // other JSON types is attempted.
    for (const auto& value : {json("12"), json(true), json(nullptr), json::array({1}), json::object()})
        BOOST_CHECK_THROW(qv::util::jsonInteger<std::int64_t>(value), json::type_error);
}

BOOST_AUTO_TEST_SUITE_END()
