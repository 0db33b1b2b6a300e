// A job's status codes and names, and the schedule kinds of its rule set. Plain enumerations and
// pure functions; safe from any thread.
#pragma once

#include <string>

namespace qv {

namespace JobStatus {
// Travels in job reports as its name. The signals forward-declare it with this underlying type.
enum JobStatus : int {
    NONE = -1, // never set; has no name
    Started = 0,
    Restarted = 1,
    Paused = 2,
    Scanning = 3,
    Running = 4,
    Monitoring = 5,
    Finished = 6,
    FinishedWithErrors = 7,
    Stopped = 8,
    Disabled = 9,
    Scheduled = 10,
    Failed = 11,
    Empty = 12,
    Preparing = 13,
};

// The name of the status; "" for NONE and every value past Preparing.
std::string toString(JobStatus status);
// The first status whose name equals the text ignoring case; Disabled when none does.
JobStatus fromString(const std::string& text);
// True while a run is under way: Started, Restarted, Paused, Scanning, Running, Preparing.
bool isActive(JobStatus status);
} // namespace JobStatus

namespace ScheduleTypes {
// Travels in rule sets as an integer. Once has no text form; any other value is accepted and
// runs when its "dtStart" falls in the start window.
enum ScheduleType : int {
    Continuous = 0,
    Daily = 1,
    Weekly = 2,
    Monthly = 3,
    Once = 7,
    Hourly = 10,
};
} // namespace ScheduleTypes

// Ignoring case: "Continuous", "Hourly", "Daily", "Weekly", "Monthly"; any other text is Continuous.
ScheduleTypes::ScheduleType stringToScheduleType(const std::string& text);

} // namespace qv
