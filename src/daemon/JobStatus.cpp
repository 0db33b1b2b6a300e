/*
 * Turns job statuses and schedule kinds into text and back through small name tables, and tells
 * which statuses mean a run under way. A status is the index of its own name, so one table serves
 * both directions. Unknown input is no error: it falls back to an empty name, Disabled or
 * Continuous.
 */
#include "daemon/JobStatus.h"

#include <array>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>

namespace qv {

namespace {

// Entry n names the enumerator of value n, so 7 gives "Finished with errors"; a new status must
// keep both in step.
constexpr std::array<const char*, 14> jobStatusNames = {
    "Started",  "Restarted",            "Paused",  "Scanning", "Running",   "Monitoring", "Finished",
    "Finished with errors", "Stopped", "Disabled", "Scheduled", "Failed", "Empty", "Preparing"};

} // namespace

std::string JobStatus::toString(JobStatus status)
{
    if (status < 0 || std::size_t(status) >= jobStatusNames.size())
        return {};
    return jobStatusNames[std::size_t(status)];
}

JobStatus::JobStatus JobStatus::fromString(const std::string& text)
{
    for (std::size_t i = 0; i < jobStatusNames.size(); ++i)
        if (boost::algorithm::iequals(text, jobStatusNames[i]))
            return JobStatus(i);
    return Disabled;
}

bool JobStatus::isActive(JobStatus status)
{
    switch (status) {
    case Started:
    case Restarted:
    case Paused:
    case Scanning:
    case Running:
    case Preparing:
        return true;
    default:
        return false;
    }
}

ScheduleTypes::ScheduleType stringToScheduleType(const std::string& text)
{
    using namespace ScheduleTypes;
    static const std::array<std::pair<const char*, ScheduleType>, 5> names = {
        {{"Continuous", Continuous}, {"Hourly", Hourly}, {"Daily", Daily}, {"Weekly", Weekly}, {"Monthly", Monthly}}};
    for (const auto& [name, type] : names)
        if (boost::algorithm::iequals(text, name))
            return type;
    return Continuous;
}

} // namespace qv
