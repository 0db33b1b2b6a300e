// Next start times of scheduled jobs and the signed calendar offsets of the fake-time test
// setting. Pure calendar arithmetic on the UTC calendar; safe from any thread.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>

#include "utils/Time.h"

namespace qv::util {

namespace NextStartScheduleTypes {
// The job model's schedule types, passed through unchanged.
enum NextStartScheduleType : int {
    CONTINUOUS = 0,
    DAILY = 1,
    WEEKLY = 2,
    MONTHLY = 3,
    HOURLY = 10,
};
} // namespace NextStartScheduleTypes

// last: end of the previous run (0 when none); scheduled: the schedule's start, whose time of day
// is the start time and whose date gives the weekday or the day of the month; window: seconds
// during which a start that has come is still due; now: 0 for the program's now.
std::time_t nextStart(NextStartScheduleTypes::NextStartScheduleType type, std::time_t last,
                      std::time_t scheduled, unsigned window, std::time_t now = 0);
TimePoint nextStart(NextStartScheduleTypes::NextStartScheduleType type, std::optional<TimePoint> last,
                    std::optional<TimePoint> scheduled, std::chrono::microseconds window,
                    std::optional<TimePoint> now = std::nullopt);

// Seconds from now to now moved by the signed offset "[-|+]Y-M-D [[-]h[:mm[:ss[.f]]]]"; the month may
// be an English month name. Throws std::invalid_argument for a field that cannot be read.
std::int64_t parseDelimitedTime(const std::string& text);

} // namespace qv::util
