#include <cstdint>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include "daemon/OldObjectsByAgeHandler.h"
#include "utils/Time.h"

namespace qv::test {

namespace {

constexpr std::time_t NOW = 1'000'000'000;
constexpr std::int64_t INT64_LIMIT = std::numeric_limits<std::int64_t>::max();

struct CutoffRow {
    std::string what;
    std::int64_t days;
    std::time_t cutoff;
};

std::ostream& operator<<(std::ostream& out, const CutoffRow& row)
{
    return out << row.what;
}

const std::vector<CutoffRow> cutoffRows = {
    {"0 days reaches past now, so everything qualifies", 0, NOW + 86400},
    {"1 day", 1, NOW - 86400},
    {"30 days", 30, NOW - 30 * 86400},
    {"as far back as the epoch allows", NOW / 86400, NOW % 86400},
    {"one day further gives the epoch", NOW / 86400 + 1, 0},
    {"a length whose seconds overflow gives the epoch", INT64_LIMIT, 0},
};

struct KeptRow {
    std::int64_t count;
    std::uint32_t kept;
};

std::ostream& operator<<(std::ostream& out, const KeptRow& row)
{
    return out << row.count;
}

// A count beyond 32 bits must not wrap to a small number, which would purge versions kept.
const std::vector<KeptRow> keptRows = {
    {0, 0},
    {1, 1},
    {3, 3},
    {4'294'967'295, 4'294'967'295u},
    {4'294'967'296, 4'294'967'295u},
    {4'294'967'297, 4'294'967'295u},
    {INT64_LIMIT, 4'294'967'295u},
};

} // namespace

BOOST_AUTO_TEST_SUITE(old_objects_by_age)

BOOST_DATA_TEST_CASE(an_age_rule_purges_what_changed_before_its_cutoff, boost::unit_test::data::make(cutoffRows), row)
{
    BOOST_TEST(purge::cutoffTime(row.days, NOW).time_since_epoch().count() ==
               util::toTimePoint(row.cutoff).time_since_epoch().count());
}

BOOST_DATA_TEST_CASE(a_count_rule_keeps_that_many_versions, boost::unit_test::data::make(keptRows), row)
{
    BOOST_TEST(purge::versionsKept(row.count) == row.kept);
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
