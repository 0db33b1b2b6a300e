/*
 * Works out when a repeating job should start next and reads relative times typed as text.
 * nextStart takes the scheduled time of day, places it on the current UTC day and, depending on
 * the schedule type, keeps that candidate or moves it to the next day, week, month or hour.
 * Acceptance holds the rule for keeping a candidate. parseDelimitedTime is separate: it moves the
 * current time by the given calendar amounts and returns the difference in seconds. Malformed
 * numbers and month names throw std::invalid_argument.
 */
#include "utils/Schedule.h"

#include <array>
#include <stdexcept>
#include <vector>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

namespace qv::util {

namespace {

namespace greg = boost::gregorian;
namespace pt = boost::posix_time;

constexpr std::time_t DAY = 86400;
constexpr std::time_t HOUR = 3600;

// Rounds down where plain division rounds towards zero, so times before 1970 fall on the right
// day: -1 / 86400 is 0, and the correction makes it -1.
std::time_t floorDiv(std::time_t a, std::time_t b)
{
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

std::time_t dayStart(std::time_t t)
{
    return floorDiv(t, DAY) * DAY;
}

greg::date dateOf(std::time_t t)
{
    return greg::date(1970, 1, 1) + greg::days(floorDiv(t, DAY));
}

// Gives midnight UTC of the date, so secondsOf(dateOf(t)) equals dayStart(t).
std::time_t secondsOf(const greg::date& date)
{
    return (date - greg::date(1970, 1, 1)).days() * DAY;
}

int lastDayOf(const greg::date& date)
{
    return date.end_of_month().day();
}

// One calendar month on: a last day of a month goes to the last day of the next month, any other
// day to the same day number, or the next month's last day when that month is shorter.
greg::date nextMonth(const greg::date& date)
{
    const greg::date firstOfNext = date.end_of_month() + greg::days(1);
    const int last = lastDayOf(firstOfNext);
    if (date.day() == lastDayOf(date))
        return firstOfNext.end_of_month();
    return {firstOfNext.year(), firstOfNext.month(),
            static_cast<unsigned short>(std::min<int>(date.day(), last))};
}

// Accepts a start that is not before the last run and is at most `window` seconds in the past.
// With a window of 600, a 10:00 start is still accepted at 10:05 if the last run was yesterday,
// but not if it was at 10:01.
struct Acceptance {
    std::time_t last;
    std::time_t now;
    std::time_t window;
    bool operator()(std::time_t candidate) const { return last <= candidate && now <= candidate + window; }
};

std::time_t monthly(std::time_t now, std::time_t scheduled, std::time_t timeOfDay, const Acceptance& accepted)
{
    const auto today = dateOf(now);
    const int wanted = dateOf(scheduled).day();
    const greg::date first(today.year(), today.month(), 1);
    // Day 31 in April becomes min(31, 30) - 1 = 29 days after the 1st, which is April 30.
    const greg::date candidate = first + greg::days(std::min(wanted, lastDayOf(first)) - 1);
    if (accepted(secondsOf(candidate) + timeOfDay))
        return secondsOf(candidate) + timeOfDay;
    return secondsOf(nextMonth(candidate)) + timeOfDay;
}

std::time_t hourly(std::time_t first, const Acceptance& accepted)
{
    // The first hour on from `first` that is accepted, found without stepping through each hour.
    const std::time_t earliest = std::max(accepted.last, accepted.now - accepted.window);
    if (first >= earliest)
        return first;
    // Rounds the gap up to whole hours. From 10:15 to an earliest time of 12:00 it is 6300 s;
    // (6300 + 3599) / 3600 = 2, which gives 12:15.
    return first + (earliest - first + HOUR - 1) / HOUR * HOUR;
}

// Takes a full English name or exactly its first three letters, in either case: "Sep" is 9, "Sept"
// throws.
int monthNumber(std::string text)
{
    boost::algorithm::to_lower(text);
    static const std::array<const char*, 12> names = {"january",   "february", "march",    "april",
                                                      "may",       "june",     "july",     "august",
                                                      "september", "october",  "november", "december"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string name = names[i];
        if (text == name || (text.size() == 3 && name.starts_with(text)))
            return static_cast<int>(i + 1);
    }
    throw std::invalid_argument("Not a month: '" + text + "'");
}

long number(const std::string& text)
{
    std::size_t used = 0;
    long value = 0;
    try {
        value = std::stol(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // stol stops quietly at the first odd character, so "12x" is caught by used = 2 against a size
    // of 3. Signs are refused because the callers strip and apply them. The empty test must
    // precede front().
    if (used != text.size() || text.empty() || text.front() == '-' || text.front() == '+')
        throw std::invalid_argument("Not a number: '" + text + "'");
    return value;
}

// "[-]h[h][:mm][:ss[.fraction]]" as microseconds.
std::int64_t parseDuration(std::string text)
{
    if (text.empty())
        return 0;
    const bool negative = text.front() == '-';
    if (negative)
        text.erase(0, 1);
    std::vector<std::string> fields;
    boost::algorithm::split(fields, text, boost::is_any_of(":"));
    if (fields.size() > 3)
        throw std::invalid_argument("Not a duration: '" + text + "'");
    // The first field is always hours: "2" is two hours and "1:30" is 5400 s. Later fields may
    // exceed 59.
    std::int64_t micros = number(fields[0]) * HOUR * 1000000;
    if (fields.size() > 1)
        micros += number(fields[1]) * 60 * 1000000;
    if (fields.size() > 2) {
        const auto dot = fields[2].find('.');
        micros += number(fields[2].substr(0, dot)) * 1000000;
        if (dot != std::string::npos) {
            auto fraction = fields[2].substr(dot + 1);
            // Padding to six digits turns ".5" into 500000 microseconds; digits after the sixth
            // are dropped.
            fraction = (fraction + "000000").substr(0, 6);
            micros += number(fraction);
        }
    }
    return negative ? -micros : micros;
}

} // namespace

std::time_t nextStart(NextStartScheduleTypes::NextStartScheduleType type, std::time_t last,
                      std::time_t scheduled, unsigned window, std::time_t now)
{
    using namespace NextStartScheduleTypes;
    // Zero stands for "use the current time".
    if (now == 0)
        now = nowUTC();
    const Acceptance accepted{last, now, static_cast<std::time_t>(window)};
    const std::time_t timeOfDay = scheduled - dayStart(scheduled);
    std::time_t candidate = dayStart(now) + timeOfDay;
    switch (type) {
    case DAILY:
        return accepted(candidate) ? candidate : candidate + DAY;
    case WEEKLY:
        // Moves at most six days on, to the weekday of `scheduled`.
        while (dateOf(candidate).day_of_week() != dateOf(scheduled).day_of_week())
            candidate += DAY;
        return accepted(candidate) ? candidate : candidate + 7 * DAY;
    case MONTHLY:
        return monthly(now, scheduled, timeOfDay, accepted);
    case HOURLY:
        return hourly(candidate, accepted);
    default:
        return scheduled;
    }
}

TimePoint nextStart(NextStartScheduleTypes::NextStartScheduleType type, std::optional<TimePoint> last,
                    std::optional<TimePoint> scheduled, std::chrono::microseconds window,
                    std::optional<TimePoint> now)
{
    // A missing time becomes 0: no last run then holds a candidate back, and a missing `now` makes
    // the call below read the clock.
    const auto seconds = [](const std::optional<TimePoint>& t) { return t ? toTimeT(*t) : std::time_t(0); };
    const auto windowSeconds = std::chrono::duration_cast<std::chrono::seconds>(window).count();
    return toTimePoint(nextStart(type, seconds(last), seconds(scheduled),
                                 static_cast<unsigned>(windowSeconds), seconds(now)));
}

std::int64_t parseDelimitedTime(const std::string& text)
{
    const auto blank = text.find(' ');
    std::string datePart = text.substr(0, blank);
    const std::string timePart = blank == std::string::npos ? "" : text.substr(blank + 1);

    int sign = 1;
    // The sign must go before the split, as '-' is also a separator and would shift the fields. It
    // covers years, months and days together; the time part has its own sign.
    if (!datePart.empty() && (datePart.front() == '-' || datePart.front() == '+')) {
        sign = datePart.front() == '-' ? -1 : 1;
        datePart.erase(0, 1);
    }
    std::vector<std::string> fields;
    if (!datePart.empty())
        boost::algorithm::split(fields, datePart, boost::is_any_of(",-./ "));
    // Missing fields become empty and count as zero; fields past the third are dropped.
    fields.resize(3);
    const long years = fields[0].empty() ? 0 : number(fields[0]);
    long months = 0;
    if (!fields[1].empty())
        months = std::isdigit(static_cast<unsigned char>(fields[1].front())) ? number(fields[1])
                                                                             : monthNumber(fields[1]);
    const long days = fields[2].empty() ? 0 : number(fields[2]);

    const pt::ptime start = pt::from_time_t(nowUTC());
    pt::ptime moved = start;
    // Calendar steps depend on the current date, so a month may be 28 to 31 days long. "0-0-1
    // 1:30" gives 86400 + 5400 = 91800.
    moved += greg::years(sign * years);
    moved += greg::months(sign * months);
    moved += greg::days(sign * days);
    moved += pt::microseconds(parseDuration(timePart));
    return (moved - start).total_seconds();
}

} // namespace qv::util
