/*
 * Checks the UUID type's conversions between text, signed 64-bit integers and JSON, along with its
 * zero, comparison and random-generation behaviour. Integers occupy the last two groups of the
 * text, with the first three groups zero. Text is stored unparsed, so malformed input surfaces
 * only when a number is requested. The cases share no state and can run in any order.
 */
#include <set>
#include <string>
#include <vector>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

#include "utils/Uuid.h"

using qv::UUID;

BOOST_AUTO_TEST_SUITE(uuid)

BOOST_AUTO_TEST_CASE(numeric_mapping_table)
{
    struct Row {
        std::string text;
        std::int64_t number;
    };
    // The last 16 hex digits are the number in two's complement: BB4DF5 is 12275189, and
    // FFFFFFFFFFEA1757 is 2^64 - 1435817, read as -1435817.
    const std::vector<Row> rows = {
        {"00000000-0000-0000-FFFF-FFFFFFEA1757", -1435817},
        {"00000000-0000-0000-0000-000000BB4DF5", 12275189},
        {"00000000-0000-0000-0000-000000000000", 0},
        {"00000000-0000-0000-ffff-ffffffffffff", -1},
        {"00000000-0000-0000-7fff-ffffffffffff", std::numeric_limits<std::int64_t>::max()},
        {"00000000-0000-0000-8000-000000000000", std::numeric_limits<std::int64_t>::min()},
    };
    for (const auto& row : rows) {
        BOOST_TEST(UUID(row.text).getLong() == row.number, row.text);
        const UUID back(row.number);
        // Ignores case because the first row is upper case while text built from a number is lower
        // case.
        BOOST_TEST(boost::iequals(back.str(), row.text), row.text);
        BOOST_TEST(back.getLong() == row.number);
    }
    BOOST_TEST(UUID(std::int64_t(-1435817)).str() == "00000000-0000-0000-ffff-ffffffea1757");
    BOOST_TEST(UUID(0).isZero());
}

BOOST_AUTO_TEST_CASE(texts_are_kept_as_given)
{
    const UUID empty("");
    BOOST_TEST(empty.isZero());
    BOOST_TEST(empty.str() == UUID::ZERO);
    BOOST_TEST(UUID().isZero());
    BOOST_TEST(UUID(std::string()).str() == UUID::ZERO);

    const UUID odd("not-a-uuid");
    BOOST_TEST(odd.str() == "not-a-uuid");
    BOOST_TEST(!odd.isZero());
    // Construction accepted this text; only the numeric conversion throws.
    BOOST_CHECK_THROW(odd.getLong(), std::exception);

    const UUID upper("0A000000-0000-0000-0000-000000000001");
    const UUID lower("0a000000-0000-0000-0000-000000000001");
    // Comparison is case-sensitive, although both texts yield the number 1. The inner parentheses
    // hand BOOST_TEST a plain bool, so it needn't print the operands.
    BOOST_TEST((upper != lower));
    BOOST_TEST(upper.getLong() == lower.getLong());

    UUID assigned;
    assigned = "abc";
    BOOST_TEST(assigned.str() == "abc");
    assigned = std::string();
    BOOST_TEST(assigned.isZero());
    const std::string& asText = upper;
    BOOST_TEST(asText == "0A000000-0000-0000-0000-000000000001");
}

BOOST_AUTO_TEST_CASE(random_identifiers_are_version_4)
{
    std::set<UUID> seen;
    for (int i = 0; i < 20; ++i) {
        const auto id = UUID::random();
        BOOST_TEST(id.str().size() == 36u);
        // Index 14 follows 8 digits, a hyphen, 4 digits and a hyphen, which is where the version
        // digit sits.
        BOOST_TEST(id.str()[14] == '4');
        BOOST_TEST(id.str() == boost::algorithm::to_lower_copy(id.str()));
        BOOST_TEST(!id.isZero());
        seen.insert(id);
    }
    // A set drops duplicates, so 20 entries mean that no identifier repeated.
    BOOST_TEST(seen.size() == 20u);
}

BOOST_AUTO_TEST_CASE(json_and_text_forms)
{
    const UUID id(std::int64_t(12275189));
    const nlohmann::json j = id;
    BOOST_TEST(j.dump() == "\"00000000-0000-0000-0000-000000bb4df5\"");
    BOOST_TEST((j.get<UUID>() == id));
    BOOST_TEST(fmt::format("{}", id) == "00000000-0000-0000-0000-000000bb4df5");
}

BOOST_AUTO_TEST_SUITE_END()
