// The time utilities: the next start of daily, weekly and monthly jobs around one fixed moment,
// the ISO text readers and writer, a random start inside a window across midnight and the JSON
// form of time points.
#include <chrono>
#include <ctime>
#include <functional>
#include <random>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/SettingsManager.h"
#include "utils/Schedule.h"
#include "utils/Time.h"

using namespace std::chrono_literals;
using nlohmann::json;
using qv::TimePoint;
using qv::util::fromIsoString;
using qv::util::toIsoString;
namespace pt = boost::posix_time;
namespace gd = boost::gregorian;

namespace {

constexpr std::chrono::microseconds tolerance = 3min;
const char* const scheduleWords[] = {"/binname", nullptr};

TimePoint toTimePoint(const pt::ptime& moment)
{
    return TimePoint(std::chrono::seconds((moment - pt::ptime(gd::date(1970, 1, 1))).total_seconds()));
}

// One vector: start moves relative to now by startShift, lastFinished by lastShift; the expected
// result is start's time of day on now's date, or in the next period.
struct ScheduleVector {
    pt::time_duration startShift;
    pt::time_duration lastShift;
    bool nextPeriod;
};

// The four vectors of each kind; the daily kind's first lastFinished lies one day back, the others'
// one week.
void checkSchedule(qv::util::NextStartScheduleTypes::NextStartScheduleType kind, gd::date startDate,
                   pt::time_duration firstLastShift, const std::function<gd::date(gd::date)>& nextPeriod)
{
    auto settings = qv::svc<qv::SettingsManager>();
    settings->clear();
    settings->fillRunArgs(1, scheduleWords);
    const pt::ptime nowPtime = pt::ptime(gd::date(2017, 12, 1)) + pt::hours(12);
    const TimePoint now = toTimePoint(nowPtime);
    const pt::time_duration toleranceShift = pt::seconds(std::chrono::duration_cast<std::chrono::seconds>(tolerance).count());
    const ScheduleVector vectors[] = {
        {pt::hours(1), firstLastShift, false},
        {-pt::minutes(2), -pt::minutes(1), true},
        {-(toleranceShift - pt::minutes(1)), -pt::hours(24), false},
        {-(toleranceShift + pt::minutes(30)), -pt::hours(24), true},
    };
    for (const auto& vector : vectors) {
        const TimePoint lastFinished = toTimePoint(nowPtime + vector.lastShift);
        const pt::time_duration timeOfDay = (nowPtime + vector.startShift).time_of_day();
        const TimePoint start = toTimePoint(pt::ptime(startDate, timeOfDay));
        const gd::date shouldBeDate = vector.nextPeriod ? nextPeriod(nowPtime.date()) : nowPtime.date();
        const TimePoint shouldBe = toTimePoint(pt::ptime(shouldBeDate, timeOfDay));
        const TimePoint nextStartTime = qv::util::nextStart(kind, lastFinished, start, tolerance, now);
        BOOST_TEST((shouldBe == nextStartTime),
                   fmt::format("shouldBe({})!=nextStartTime({}), now={}, start={}, lastFinished={}", shouldBe,
                               nextStartTime, now, start, lastFinished));
    }
}

} // namespace

BOOST_AUTO_TEST_CASE(nextDailyStartTest)
{
    checkSchedule(qv::util::NextStartScheduleTypes::DAILY, gd::date(2014, 12, 31), -pt::hours(24),
                  [](gd::date d) { return d + gd::days(1); });
}

BOOST_AUTO_TEST_CASE(nextWeeklyStartTest)
{
    // The first date from the base date that falls on now's weekday.
    gd::date start(2014, 12, 31);
    while (start.day_of_week() != gd::date(2017, 12, 1).day_of_week())
        start += gd::days(1);
    checkSchedule(qv::util::NextStartScheduleTypes::WEEKLY, start, -pt::hours(7 * 24),
                  [](gd::date d) { return d + gd::weeks(1); });
}

BOOST_AUTO_TEST_CASE(nextMonthlyStartTest)
{
    checkSchedule(qv::util::NextStartScheduleTypes::MONTHLY, gd::date(2014, 12, 1), -pt::hours(7 * 24),
                  [](gd::date d) { return d + gd::months(1); });
}

BOOST_AUTO_TEST_CASE(fromIsoStringTest)
{
    const std::time_t now = std::time(nullptr);
    std::string s = toIsoString(now);
    BOOST_CHECK_EQUAL(now, fromIsoString(s));
    BOOST_CHECK_EQUAL(0, fromIsoString("0001-01-01T00:00:00"));
    s = toIsoString(0);
    BOOST_CHECK_EQUAL(s, "1970-01-01T00:00:00Z");
    BOOST_CHECK_EQUAL(24 * 60 * 60, fromIsoString("1970-01-02"));
    BOOST_CHECK_EQUAL(23 * 60 * 60, fromIsoString("23:00:00"));
    BOOST_CHECK_EQUAL(23 * 60 * 60, fromIsoString("23:00"));
}

// A start drawn inside a window that crosses midnight: the window's ends as the time reader gives
// them, and the drawn start, written and read back, a time of day inside the window.
BOOST_AUTO_TEST_CASE(random_time_t)
{
    std::random_device device("/dev/urandom");
    std::minstd_rand engine(device());
    const long t0 = fromIsoString("23:00");
    long t1 = fromIsoString("03:00");
    BOOST_TEST(t0 == 23 * 60 * 60);
    BOOST_TEST(t1 == 3 * 60 * 60);
    if (t1 < t0)
        t1 += 86400;
    BOOST_TEST(t1 == 27 * 60 * 60);
    for (int draw = 0; draw < 100; ++draw) {
        const long startTime = std::uniform_int_distribution<long>(t0, t1)(engine);
        BOOST_TEST(t0 <= startTime);
        BOOST_TEST(startTime <= t1);
        BOOST_TEST(fromIsoString(toIsoString(startTime)) == startTime);
        const long timeOfDay = startTime % 86400;
        BOOST_TEST((timeOfDay >= t0 || timeOfDay <= t1 - 86400), timeOfDay);
    }
}

BOOST_AUTO_TEST_CASE(chronoFromJsonStringTest)
{
    BOOST_TEST((TimePoint() == json("0001-01-01T00:00:00").get<TimePoint>()));
    const json j = TimePoint();
    BOOST_TEST(j == "1970-01-01T00:00:00Z");
    BOOST_TEST((TimePoint() + 24h == json("1970-01-02").get<TimePoint>()));
    BOOST_TEST((TimePoint() + 23h == json("23:00:00").get<TimePoint>()));
    BOOST_TEST((TimePoint() + 23h == json("23:00").get<TimePoint>()));
}
