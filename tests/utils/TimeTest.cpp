/*
 * Checks the time helpers: parsing, formatting, zone offsets, the adjustable clock and the JSON
 * and fmt forms of time points. Most expectations are fixed epoch seconds. The helpers depend on
 * state of the whole process, namely the TZ variable, two shift values and a replaceable clock
 * function. Scope objects set or restore that state, so each case must create its scope before the
 * first call that relies on it.
 */
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "utils/Time.h"

using namespace qv::util;

namespace {

// Sets TZ for one scope; glibc's localtime_r reads the zone only after tzset.
class ZoneScope {
public:
    explicit ZoneScope(const char* zone)
    {
        // Copied at once, because the setenv call below may invalidate the pointer that getenv
        // returned.
        if (const char* old = std::getenv("TZ"))
            m_old = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneScope()
    {
        // An empty optional means that TZ was not set at all, which differs from being set to an
        // empty text, so the variable is then removed.
        if (m_old)
            setenv("TZ", m_old->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> m_old;
};

// Restores both clock shifts and the real clock.
struct ShiftScope {
    // Runs on every way out of a case, so a shift of a day cannot leak into later tests that read
    // the clock.
    ~ShiftScope()
    {
        wrongTimezoneShift = 0;
        fakeTimeShift = 0;
        setSystemClock(nullptr);
    }
};

std::time_t frozenClock()
{
    // This is 2018-01-01T00:00:00Z, the instant most of the cases use.
    return 1514764800;
}

} // namespace

BOOST_AUTO_TEST_SUITE(time_utilities)

BOOST_AUTO_TEST_CASE(from_iso_string_table)
{
    // Some rows carry no zone and are read as local time, so the zone is pinned to make them equal
    // to UTC.
    ZoneScope utc("UTC");
    struct Row {
        std::string text;
        std::time_t expected;
    };
    // A time without a date counts from the epoch day: "23:00" is 23 * 3600 = 82800. Unreadable
    // text gives 0, the same result as the epoch itself. Years before 1970 can do so too, as with
    // year 0001.
    const std::vector<Row> rows = {
        {"1970-01-01T00:00:00Z", 0},
        {"1970-01-02", 86400},
        {"23:00:00", 82800},
        {"23:00", 82800},
        {"0001-01-01T00:00:00", 0},
        {"2018-01-01T00:00:00Z", 1514764800},
        {"2018-01-01T00:00:00.123+02:00", 1514764800},
        {"2018-01-01 00:00:01", 1514764801},
        {"1234", 0},
        {"", 0},
        {"garbage-text", 0},
        {"2018-13-01", 0},
        {"2018-01-01Tnoon", 0},
    };
    for (const auto& row : rows)
        BOOST_TEST(fromIsoString(row.text) == row.expected, "text: " << row.text);
}

BOOST_AUTO_TEST_CASE(from_iso_string_without_zone_is_local_time)
{
    ZoneScope east("UTC-1"); // POSIX sign: one hour east of UTC
    // Midnight one hour east of UTC is 23:00 UTC on the day before, hence 3600 seconds less.
    BOOST_TEST(fromIsoString("2018-01-01T00:00:00") == 1514764800 - 3600);
    BOOST_TEST(fromIsoString("2018-01-01T00:00:00Z") == 1514764800);
    // A space-separated text is UTC whatever the zone.
    BOOST_TEST(fromIsoString("2018-01-01 00:00:00") == 1514764800);
}

BOOST_AUTO_TEST_CASE(local_offset_follows_daylight_saving)
{
    // The rule is spelled out in full, so the test needs no zone database: summer time runs from
    // the last Sunday in March to the last Sunday in October.
    ZoneScope berlin("CET-1CEST,M3.5.0,M10.5.0/3");
    BOOST_TEST(getLocalTimeOffset(1514764800) == 3600); // January
    BOOST_TEST(getLocalTimeOffset(1530403200) == 7200); // July
    // The result is the epoch number moved by the offset, not a real instant, and is meant for
    // reading as wall-clock time.
    BOOST_TEST(toLocalTime(1530403200) == 1530403200 + 7200);
    // The offset used is that of the date in the text, not of today: 02:00 in July and 01:00 in
    // January are both midnight UTC.
    BOOST_TEST(fromIsoString("2018-07-01T02:00:00") == 1530403200);
    BOOST_TEST(fromIsoString("2018-01-01T01:00:00") == 1514764800);
}

BOOST_AUTO_TEST_CASE(formatting_table)
{
    struct Row {
        std::time_t t;
        std::string format;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {0, "%Y-%m-%dT%H:%M:%SZ", "1970-01-01T00:00:00Z"},
        {784111777, "%a, %d %b %Y %H:%M:%S GMT", "Sun, 06 Nov 1994 08:49:37 GMT"},
        {1514764800, "%Y%m%d", "20180101"},
    };
    for (const auto& row : rows)
        BOOST_TEST(toFormattedString(row.t, row.format) == row.expected);
    BOOST_TEST(toIsoString(0) == "1970-01-01T00:00:00Z");
    BOOST_TEST(toIsoString(1514764801) == "2018-01-01T00:00:01Z");
}

// Whole UTC seconds are formatted without a time facet where the C library writes the same text:
// across days, months, weekdays and leap years both ways give the same, and other flags still go
// the facet's way.
BOOST_AUTO_TEST_CASE(formatting_matches_the_time_facet_over_many_days)
{
    const std::vector<std::string> formats = {"%Y-%m-%dT%H:%M:%SZ", "%a, %d %b %Y %H:%M:%S GMT", "%Y%m%d",
                                              "%H:%M:%S 100%%", "plain", "%Y-%m-%d %H:%M:%S.%f", "%j %A %B"};
    int compared = 0;
    int differing = 0;
    // Runs from 400 days before the epoch up to the year 2100. The step is 11 days and 49583
    // seconds, so the time of day changes along with the date.
    for (std::time_t t = -86400 * 400; t < std::time_t(4102444800); t += 999983) {
        for (const auto& format : formats) {
            const auto facet = toFormattedString(boost::posix_time::from_time_t(t), format);
            const auto text = toFormattedString(t, format);
            // The counter rises only on a mismatch, and only the first nine are reported one by
            // one; the total is checked after the loop.
            if (text != facet && ++differing < 10)
                BOOST_TEST(text == facet, t << " " << format);
            ++compared;
        }
    }
    // Guards against a loop that hardly ran: about 4138 times with seven formats make nearly 29000
    // comparisons.
    BOOST_TEST(compared > 25000);
    BOOST_TEST(differing == 0);
    BOOST_TEST(toFormattedString(951782400, "%a %d %b %Y") == "Tue 29 Feb 2000");
    BOOST_TEST(toFormattedString(0, "%Y-%m-%d %H:%M:%S.%f") == "1970-01-01 00:00:00.000000");
}

BOOST_AUTO_TEST_CASE(parsing_formats)
{
    BOOST_TEST(fromHttpString("Sun, 06 Nov 1994 08:49:37 GMT") == 784111777);
    BOOST_TEST(fromHttpString("not a date") == 0);
    // Text after the part that the format describes is ignored.
    BOOST_TEST(fromFormattedString("20180101 trailing", "%Y%m%d") == 1514764800);
    BOOST_TEST(fromFormattedString("", "%Y%m%d") == 0);
    // Each thread keeps a parser per format: formats used in turn, and more of them than it
    // keeps, still each read their own text.
    for (int round = 0; round < 2; ++round) {
        BOOST_TEST(fromFormattedString("20180101", "%Y%m%d") == 1514764800);
        BOOST_TEST(fromFormattedString("01/01/2018", "%d/%m/%Y") == 1514764800);
        BOOST_TEST(fromIsoString("2018-01-01T00:00:00Z") == 1514764800);
        // Each minute uses another leading letter, "a" to "t", which makes 20 distinct formats.
        // The second round returns to all of them after the others have been in use.
        for (int minutes = 0; minutes < 20; ++minutes) {
            const char mark = char('a' + minutes);
            // The letter stands in both text and format, so a parser picked for the wrong format
            // would fail on the first character. Minute 7, for example, must give 1514764800 +
            // 420.
            BOOST_TEST(fromFormattedString(fmt::format("{}2018-01-01 00:{:02}", mark, minutes),
                                           fmt::format("{}%Y-%m-%d %H:%M", mark)) == 1514764800 + minutes * 60);
        }
    }
}

BOOST_AUTO_TEST_CASE(ptime_conversions)
{
    const auto t = boost::posix_time::from_time_t(784111777) + boost::posix_time::milliseconds(250);
    // The qualified name avoids a clash with Boost's own to_time_t, which argument-dependent
    // lookup would also find for a ptime. The quarter second is dropped here but kept in the
    // milliseconds below.
    BOOST_TEST(qv::util::to_time_t(t) == 784111777);
    BOOST_TEST(toEpochMilliseconds(t) == 784111777250);
    ZoneScope east("UTC-1");
    // At the epoch, a clock one hour east shows 01:00, and reading that wall time as if it were
    // UTC gives 3600.
    BOOST_TEST(qv::util::to_time_t(local_ptime_from_utc_time_t(0)) == 3600);
}

BOOST_AUTO_TEST_CASE(json_form_of_time_points)
{
    BOOST_TEST(nlohmann::json(qv::TimePoint{}).get<std::string>() == "1970-01-01T00:00:00Z");
    // Fractions are cut, not rounded: even 0.999999 s does not move the text to the next second.
    BOOST_TEST(nlohmann::json(toTimePoint(1514764800) + std::chrono::microseconds(999999)) ==
               "2018-01-01T00:00:00Z");
    ZoneScope utc("UTC");
    struct Row {
        std::string text;
        std::chrono::seconds sinceEpoch;
    };
    const std::vector<Row> rows = {
        {"0001-01-01T00:00:00", std::chrono::seconds(0)},
        {"1970-01-02", std::chrono::hours(24)},
        {"23:00:00", std::chrono::hours(23)},
        {"23:00", std::chrono::hours(23)},
    };
    for (const auto& row : rows)
        BOOST_TEST((nlohmann::json(row.text).get<qv::TimePoint>() == qv::TimePoint(row.sinceEpoch)),
                   "text: " << row.text);
}

BOOST_AUTO_TEST_CASE(clock_shifts)
{
    ShiftScope restore;
    setSystemClock(&frozenClock);
    wrongTimezoneShift = 120;
    BOOST_TEST(nowRealUTC() == frozenClock() + 120);
    // The two conversions must cancel out while the shift is 120, including for zero and for times
    // before the epoch.
    for (std::time_t t : {std::time_t(0), std::time_t(1514764800), std::time_t(-5)})
        BOOST_TEST(toClientUTC(toRealUTC(t)) == t);
    // This second shift is added on top of the first in nowUTC and now, but nowRealUTC leaves it
    // out, as the check against the system clock below shows.
    fakeTimeShift = 86400;
    BOOST_TEST(nowUTC() == frozenClock() + 120 + 86400);
    BOOST_TEST((now() == toTimePoint(frozenClock() + 120 + 86400)));
    setSystemClock(nullptr);
    // Read before the calls it is compared with, so the second may tick over in between; the upper
    // bound allows one extra.
    const auto system = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    BOOST_TEST((nowRealUTC() >= system + 120 && nowRealUTC() <= system + 121));
    BOOST_TEST(getClientUTCTimeOffset() == 120);
}

BOOST_AUTO_TEST_CASE(roughly_now_window_is_open_at_both_ends)
{
    ShiftScope restore;
    setSystemClock(&frozenClock);
    const auto window = std::chrono::minutes(3);
    // With the clock frozen, this value stays equal to the "now" that isRoughlyNow sees, so the
    // edges can be tested to the second.
    const auto current = now();
    BOOST_TEST((current == toTimePoint(1514764800)));
    // Only times strictly between now minus the window and now count, so the present moment, the
    // far edge and anything in the future are refused.
    BOOST_TEST(!isRoughlyNow(current, window));
    BOOST_TEST(isRoughlyNow(current - std::chrono::seconds(1), window));
    BOOST_TEST(isRoughlyNow(current - window + std::chrono::seconds(1), window));
    BOOST_TEST(!isRoughlyNow(current - window, window));
    BOOST_TEST(!isRoughlyNow(current + std::chrono::seconds(5), window));
    // The offset is in seconds and is added, so -60 moves the time one minute back.
    BOOST_TEST(toTimeT(addTimeZoneOffset(current, -60)) == toTimeT(current) - 60);
}

BOOST_AUTO_TEST_CASE(time_point_presentation_letters)
{
    const qv::TimePoint t = toTimePoint(86400 + 3600);
    BOOST_TEST(fmt::format("{}", t) == "1970-01-02T01:00:00Z");
    BOOST_TEST(fmt::format("{:g}", t) == fmt::format("{}", t));
    {
        // POSIX reverses the sign, so this zone is 5:30 ahead of UTC and 01:00 becomes 06:30. The
        // local form has a space and no "Z", which sets it apart from the UTC form.
        ZoneScope zone("QVT-5:30");
        BOOST_TEST(fmt::format("{:l}", t) == "1970-01-02 06:30:00");
    }
    for (const char* format : {"{:x}", "{:gl}", "{:lg}", "{:%Y}"}) {
        // The runtime wrapper puts off the check of the format until the call, where the error can
        // be caught; fmt may otherwise reject a bad literal while compiling.
        BOOST_CHECK_EXCEPTION((void)fmt::format(fmt::runtime(format), t), fmt::format_error,
                              [](const fmt::format_error& e) { return std::string(e.what()) == "invalid format"; });
    }
}

BOOST_AUTO_TEST_SUITE_END()
