/*
 * Checks the conversions between status codes, status names and schedule names, which are plain
 * functions without shared state. Tables feed the parsers, and loops over the numeric codes cover
 * naming and the active check.
 */
#include <string>
#include <vector>

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include "daemon/JobStatus.h"

namespace qv::test {

namespace {

struct StatusText {
    std::string text;
    JobStatus::JobStatus status;
};

// The quotes keep the row with the empty text visible in the test log.
std::ostream& operator<<(std::ostream& out, const StatusText& row)
{
    return out << "'" << row.text << "'";
}

// Parsing ignores case, and a text that matches no status, the empty one included, gives Disabled
// instead of an error.
const std::vector<StatusText> statusTexts = {
    {"FINISHED WITH ERRORS", JobStatus::FinishedWithErrors},
    {"preparing", JobStatus::Preparing},
    {"Monitoring", JobStatus::Monitoring},
    {"Finished", JobStatus::Finished},
    {"no such status", JobStatus::Disabled},
    {"", JobStatus::Disabled},
};

struct ScheduleText {
    std::string text;
    ScheduleTypes::ScheduleType type;
};

std::ostream& operator<<(std::ostream& out, const ScheduleText& row)
{
    return out << "'" << row.text << "'";
}

// Once is no known schedule name, so like the empty text it falls back to Continuous.
const std::vector<ScheduleText> scheduleTexts = {
    {"monthly", ScheduleTypes::Monthly}, {"HOURLY", ScheduleTypes::Hourly}, {"Weekly", ScheduleTypes::Weekly},
    {"daily", ScheduleTypes::Daily},     {"Once", ScheduleTypes::Continuous}, {"", ScheduleTypes::Continuous},
};

} // namespace

BOOST_AUTO_TEST_SUITE(JobStatusNames)

BOOST_DATA_TEST_CASE(StatusTextsParse, boost::unit_test::data::make(statusTexts), row)
{
    BOOST_TEST(JobStatus::fromString(row.text) == row.status);
}

BOOST_AUTO_TEST_CASE(EveryStatusNameParsesBackAndOnlyStatusesHaveNames)
{
    for (int status = 0; status <= 13; ++status) {
        const auto name = JobStatus::toString(JobStatus::JobStatus(status));
        // An empty name parses as Disabled, so without this check a missing name for that status
        // would pass the round trip below.
        BOOST_TEST(!name.empty());
        BOOST_TEST(JobStatus::fromString(name) == status);
    }
    BOOST_TEST(JobStatus::toString(JobStatus::JobStatus(14)).empty());
    BOOST_TEST(JobStatus::toString(JobStatus::NONE).empty());
    BOOST_TEST(JobStatus::toString(JobStatus::FinishedWithErrors) == "Finished with errors");
}

BOOST_AUTO_TEST_CASE(ActiveStatusesAreTheRunningOnes)
{
    std::vector<int> active;
    // The loop starts one below and ends one above the named codes 0 to 13, so that a range check
    // that is off by one shows up. Code 13 is active although it lies apart from 0 to 4.
    for (int status = -1; status <= 14; ++status)
        if (JobStatus::isActive(JobStatus::JobStatus(status)))
            active.push_back(status);
    BOOST_TEST(active == (std::vector<int>{0, 1, 2, 3, 4, 13}), boost::test_tools::per_element());
}

BOOST_DATA_TEST_CASE(ScheduleTextsParse, boost::unit_test::data::make(scheduleTexts), row)
{
    BOOST_TEST(stringToScheduleType(row.text) == row.type);
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
