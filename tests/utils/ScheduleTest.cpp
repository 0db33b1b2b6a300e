/*
 * Checks when a scheduled job should start next, and how textual time offsets turn into seconds.
 * The large table feeds schedule type, last run, first scheduled time and current time to
 * nextStart and compares ISO texts. Smaller cases cover the time_point overload, the default
 * current time and the offset parser. Those which depend on the current time freeze the program
 * clock for their scope.
 */
#include <string>
#include <vector>

#include <boost/test/data/monomorphic.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include "utils/Schedule.h"

namespace util = qv::util;
namespace data = boost::unit_test::data;
using namespace util::NextStartScheduleTypes;

namespace {

// Appends "Z" because a text without a zone would be read as local time, which would make the
// table depend on the machine.
std::time_t at(const std::string& iso)
{
    return util::fromIsoString(iso + "Z");
}

struct ScheduleRow {
    const char* name;
    NextStartScheduleType type;
    // Compared with the start that is due: a run at exactly 02:00:00 leaves the 02:00:00 start in
    // place, while one at 02:01:00 moves it to the next day.
    std::string last; // empty: never ran
    // The first planned start, which also supplies the pattern: the time of day, the weekday or
    // the day of the month. An hourly job does not start before this time of day, so 14:30 seen
    // from 10:00 gives 14:30, but from 15:10 it gives 15:30.
    std::string scheduled;
    std::string now;
    std::string expected;
};
std::ostream& operator<<(std::ostream& out, const ScheduleRow& row)
{
    return out << row.name;
}

// Seconds for which a start that has passed is still returned, with the end included: for 02:00:00
// it is still given at 02:03:00, and at 02:04:00 the next day's start is given instead.
constexpr unsigned WINDOW = 180;

// 2026-04-10 is a Friday; 2020-01-03 too; 2020-01-07 is a Tuesday.
const std::vector<ScheduleRow> scheduleRows = {
    {"daily before the hour", DAILY, "", "2020-01-01T02:00:00", "2026-04-10T01:00:00", "2026-04-10T02:00:00"},
    {"daily within the window", DAILY, "", "2020-01-01T02:00:00", "2026-04-10T02:02:00",
     "2026-04-10T02:00:00"},
    {"daily at the window's end", DAILY, "", "2020-01-01T02:00:00", "2026-04-10T02:03:00",
     "2026-04-10T02:00:00"},
    {"daily after the window", DAILY, "", "2020-01-01T02:00:00", "2026-04-10T02:04:00",
     "2026-04-11T02:00:00"},
    {"daily run ended at start", DAILY, "2026-04-10T02:00:00", "2020-01-01T02:00:00", "2026-04-10T02:01:00",
     "2026-04-10T02:00:00"},
    {"daily run ended after start", DAILY, "2026-04-10T02:01:00", "2020-01-01T02:00:00",
     "2026-04-10T02:02:00", "2026-04-11T02:00:00"},
    {"weekly same weekday, passed", WEEKLY, "", "2020-01-03T08:00:00", "2026-04-10T09:00:00",
     "2026-04-17T08:00:00"},
    {"weekly same weekday, coming", WEEKLY, "", "2020-01-03T08:00:00", "2026-04-10T07:00:00",
     "2026-04-10T08:00:00"},
    {"weekly other weekday", WEEKLY, "", "2020-01-07T08:00:00", "2026-04-10T09:00:00", "2026-04-14T08:00:00"},
    {"monthly day 31 in April", MONTHLY, "", "2020-01-31T03:00:00", "2026-04-10T09:00:00",
     "2026-04-30T03:00:00"},
    {"monthly day 31, April 30 passed", MONTHLY, "", "2020-01-31T03:00:00", "2026-04-30T04:00:00",
     "2026-05-31T03:00:00"},
    {"monthly day 30, February 28 passed", MONTHLY, "", "2020-01-30T03:00:00", "2026-02-28T04:00:00",
     "2026-03-31T03:00:00"},
    {"monthly day 31, January passed", MONTHLY, "", "2020-01-31T03:00:00", "2026-01-31T04:00:00",
     "2026-02-28T03:00:00"},
    {"monthly day 15 on the 20th", MONTHLY, "", "2020-01-15T03:00:00", "2026-04-20T09:00:00",
     "2026-05-15T03:00:00"},
    {"monthly day 15 on the 10th", MONTHLY, "", "2020-01-15T03:00:00", "2026-04-10T09:00:00",
     "2026-04-15T03:00:00"},
    {"monthly day 29 in December", MONTHLY, "", "2020-01-29T03:00:00", "2026-12-30T09:00:00",
     "2027-01-29T03:00:00"},
    {"hourly before the first hour", HOURLY, "", "2020-01-01T14:30:00", "2026-04-10T10:00:00",
     "2026-04-10T14:30:00"},
    {"hourly after it", HOURLY, "", "2020-01-01T14:30:00", "2026-04-10T15:10:00", "2026-04-10T15:30:00"},
    {"hourly within the window", HOURLY, "", "2020-01-01T14:30:00", "2026-04-10T15:32:00",
     "2026-04-10T15:30:00"},
    {"hourly after a run", HOURLY, "2026-04-10T15:31:00", "2020-01-01T14:30:00", "2026-04-10T15:32:00",
     "2026-04-10T16:30:00"},
    {"hourly past midnight", HOURLY, "", "2020-01-01T14:30:00", "2026-04-10T23:50:00", "2026-04-11T00:30:00"},
    {"continuous", CONTINUOUS, "", "2020-01-01T14:30:00", "2026-04-10T23:50:00", "2020-01-01T14:30:00"},
    {"unknown type", NextStartScheduleType(7), "", "2020-01-01T14:30:00", "2026-04-10T23:50:00",
     "2020-01-01T14:30:00"},
};

std::time_t frozenScheduleClock()
{
    return 1517356800; // 2018-01-31T00:00:00Z
}

// The clock is shared by the whole program, so the destructor puts the real one back even when a
// case is left by an exception.
struct FrozenClock {
    FrozenClock() { util::setSystemClock(&frozenScheduleClock); }
    ~FrozenClock() { util::setSystemClock(nullptr); }
};

} // namespace

BOOST_AUTO_TEST_SUITE(schedule)

BOOST_DATA_TEST_CASE(next_start_table, data::make(scheduleRows), row)
{
    const std::time_t last = row.last.empty() ? 0 : at(row.last);
    // In a month too short for day 31 the last day is used, without losing the 31: after April 30
    // has passed, the next start is May 31. Continuous and unknown types return the scheduled time
    // unchanged, whatever the current time is.
    const auto result = util::nextStart(row.type, last, at(row.scheduled), WINDOW, at(row.now));
    BOOST_TEST(util::toIsoString(result) == row.expected + "Z");
}

BOOST_AUTO_TEST_CASE(time_point_form_converts)
{
    const auto scheduled = util::toTimePoint(at("2020-01-01T02:00:00"));
    // One microsecond short of 02:03:00, so the start at 02:00:00 is 179.999999 s old and still
    // inside a window of three minutes.
    const auto now = util::toTimePoint(at("2026-04-10T02:02:59")) + std::chrono::microseconds(999999);
    const auto result = util::nextStart(DAILY, std::nullopt, scheduled, std::chrono::minutes(3), now);
    BOOST_TEST(util::toIsoString(util::toTimeT(result)) == "2026-04-10T02:00:00Z");
    // A window of 2.9 minutes truncates to 174 s, which 02:02:59 exceeds.
    const auto shorter =
        util::nextStart(DAILY, std::nullopt, scheduled, std::chrono::milliseconds(174900), now);
    BOOST_TEST(util::toIsoString(util::toTimeT(shorter)) == "2026-04-11T02:00:00Z");
    // With neither a last run nor a scheduled time, a continuous job gets the epoch, which the
    // time_t form gives as 0.
    BOOST_TEST(
        util::toTimeT(util::nextStart(CONTINUOUS, std::nullopt, std::nullopt, std::chrono::minutes(3))) == 0);
}

BOOST_AUTO_TEST_CASE(default_now_is_the_program_clock)
{
    FrozenClock frozen;
    // The frozen time is midnight, two hours before the daily start, so the result falls on the
    // same day.
    const auto result = util::nextStart(DAILY, 0, at("2020-01-01T02:00:00"), WINDOW);
    BOOST_TEST(util::toIsoString(result) == "2018-01-31T02:00:00Z");
}

BOOST_AUTO_TEST_CASE(delimited_time_offsets)
{
    // Months and years differ in length, so the expected seconds hold only when counted from the
    // frozen January 31, 2018. Two months lead to March 31, which is 28 + 31 = 59 days.
    FrozenClock frozen;
    struct OffsetRow {
        std::string text;
        std::int64_t seconds;
    };
    // The order is years, months, days, then hours, minutes, seconds, and parts left out count as
    // zero. A sign covers only its own half: "-0-0-1 1" is one day back and one hour forward,
    // -86400 + 3600 = -82800. Fractions of a second are dropped.
    const std::vector<OffsetRow> offsets = {
        {"0-0-1", 86400},
        {"-0-0-1 1", -82800},
        {"", 0},
        {"0-0-0 1:30", 5400},
        {"0-0-0 -1", -3600},
        {"+0-0-2", 2 * 86400},
        {"0/0/0 0:0:1.5", 1},
        {"0.0.0 0:01:00", 60},
        {"0-1-0", 28 * 86400},   // January 31 moves to the last day of February
        {"0-Jan-0", 28 * 86400}, // a month name counts as its number
        {"0,february,0", 59 * 86400},
        {"1", 365 * 86400},
        {"-0-1", -31 * 86400},
    };
    for (const auto& row : offsets)
        BOOST_TEST(util::parseDelimitedTime(row.text) == row.seconds, "text: " << row.text);
    // Text that is not a number or a month name throws, even when it only trails a valid digit as
    // in "1d". An empty text is accepted above as zero.
    for (const char* bad : {"x-0-1", "0-Foo-1", "0-0-1d", "0-0-0 1:xx"})
        BOOST_CHECK_THROW(util::parseDelimitedTime(bad), std::invalid_argument);
}

BOOST_AUTO_TEST_SUITE_END()
