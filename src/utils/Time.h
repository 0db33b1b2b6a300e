// The program's notion of the current time, conversions between the local clock, this device's
// clock and the service's clock, and the text forms of times. Free functions, safe from any
// thread; only sleep and usleep block.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>
#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

namespace qv {

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

namespace util {

using TimePoint = qv::TimePoint;

// How far the service's clock is ahead of this device's clock, in seconds; set by the clock check.
inline std::atomic<std::int64_t> wrongTimezoneShift{0};
// Test offset added to the program's current time, in seconds; set at start-up.
inline std::atomic<std::int64_t> fakeTimeShift{0};
// The account's time zone against this device's, in seconds; set by the dispatcher from the
// account information. Job start times typed as local wall-clock times are moved by it.
inline std::atomic<std::int64_t> userTimezoneShift{0};

// Replaces the system clock's seconds (tests freeze time with it); nullptr restores the real clock.
using SystemSeconds = std::time_t (*)();
void setSystemClock(SystemSeconds clock);

std::time_t getClientUTCTimeOffset();
// Seconds from UTC to local wall-clock time now, or at UTC second t (daylight saving included).
std::time_t getLocalTimeOffset();
std::time_t getLocalTimeOffset(std::time_t t);

std::time_t nowRealUTC();
// The program's current time: service time plus the test shift.
std::time_t nowUTC();
TimePoint now();
std::time_t nowLocalTime();
std::time_t toLocalTime(std::time_t t);
// Service time to device clock, and back.
std::time_t toClientUTC(std::time_t t);
std::time_t toRealUTC(std::time_t t);

TimePoint toTimePoint(std::time_t t);
std::time_t toTimeT(TimePoint t);

boost::posix_time::ptime local_ptime_from_utc_time_t(std::time_t t);
std::time_t to_time_t(const boost::posix_time::ptime& t);
std::int64_t toEpochMilliseconds(const boost::posix_time::ptime& t);
TimePoint addTimeZoneOffset(TimePoint t, std::int64_t seconds);
// True when t lies strictly between now minus window and now.
bool isRoughlyNow(TimePoint t, std::chrono::seconds window);

void sleep(unsigned seconds);
void usleep(std::uint64_t microseconds);

// "%Y-%m-%dT%H:%M:%SZ" of UTC second t.
std::string toIsoString(std::time_t t);
// Boost date-time output format (the time facet's % flags) of a UTC time.
std::string toFormattedString(std::time_t t, const std::string& format);
std::string toFormattedString(const boost::posix_time::ptime& t, const std::string& format);
// Seconds of the time the Boost input format reads from the start of the text; 0 when none.
std::time_t fromFormattedString(const std::string& text, const std::string& format);
std::time_t fromHttpString(const std::string& text);
// ISO-like text: date and time ("T", local unless it ends in "Z"), date and time with a blank
// (UTC), a time of day, or a date; 0 when unreadable.
std::time_t fromIsoString(const std::string& text);

// The time as "%Y-%m-%dT%H:%M:%SZ" in UTC, or as "%Y-%m-%d %H:%M:%S" in local wall-clock time.
std::string formatTimePoint(TimePoint t, bool local);

} // namespace util
} // namespace qv

// "{}" prints a time point in the ISO form (UTC), "{:l}" in local wall-clock time.
template <> struct fmt::formatter<qv::TimePoint> {
    bool local = false;

    // "g" (the default) for UTC, "l" for local time; any other format text is refused.
    constexpr auto parse(fmt::format_parse_context& ctx)
    {
        auto it = ctx.begin();
        if (it != ctx.end() && (*it == 'l' || *it == 'g')) {
            local = *it == 'l';
            ++it;
        }
        if (it != ctx.end() && *it != '}')
            FMT_THROW(fmt::format_error("invalid format"));
        return it;
    }

    template <typename FormatContext> auto format(const qv::TimePoint& t, FormatContext& ctx) const
    {
        const std::string text = qv::util::formatTimePoint(t, local);
        return std::copy(text.begin(), text.end(), ctx.out());
    }
};

namespace nlohmann {
template <> struct adl_serializer<qv::TimePoint> {
    static void to_json(json& j, const qv::TimePoint& t);
    static void from_json(const json& j, qv::TimePoint& t);
};
} // namespace nlohmann
