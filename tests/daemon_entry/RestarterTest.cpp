// When the daily automatic restart waits another day.
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include "daemon/Restarter.h"

namespace qv::test {

using restarter_details::Mode;

// One row feeds two checks: the setting must parse to mode, and mode with the activity values must
// give waits.
struct RestartCase {
    const char* setting;
    Mode mode;
    std::int32_t uploads;
    std::int64_t lastActivity;
    bool waits;
};

// Boost.Test prints the row through this operator to name the failing sample.
std::ostream& operator<<(std::ostream& out, const RestartCase& row)
{
    return out << row.setting << " uploads " << row.uploads << " last " << row.lastActivity;
}

// A fixed time in seconds keeps the rows independent of the clock.
constexpr std::int64_t NOW = 1'000'000;
constexpr std::int64_t DAY = 86400;

// Hard ignores even 3 uploads, Soft looks at uploads alone, and Adaptive at the age of the last
// activity. The day is inclusive: activity at 913600, exactly 86400 seconds back, still waits,
// while 913599 does not.
const std::vector<RestartCase> restartCases{
    {"hard", Mode::Hard, 3, NOW, false},
    {"Soft", Mode::Soft, 1, 0, true},
    {"SOFT", Mode::Soft, 0, NOW, false},
    {"adaptive", Mode::Adaptive, 0, 0, false},
    {"ADAPTIVE", Mode::Adaptive, 0, NOW - 14 * 3600, true},
    {"Adaptive", Mode::Adaptive, 0, NOW - DAY, true},
    {"Adaptive", Mode::Adaptive, 0, NOW - DAY - 1, false},
};

BOOST_DATA_TEST_CASE(restart_waits_only_for_activity, restartCases, row)
{
    // Compared as int, which Boost.Test can print.
    BOOST_TEST(int(restarter_details::modeOf(row.setting)) == int(row.mode));
    BOOST_TEST(restarter_details::waitsAnotherDay(row.mode, row.uploads, row.lastActivity, NOW) == row.waits);
}

BOOST_AUTO_TEST_CASE(unknown_values_start_no_restarter)
{
    for (const char* value : {"no", "", "daily", "NO"})
        BOOST_TEST(int(restarter_details::modeOf(value)) == int(Mode::None), value);
}

} // namespace qv::test
