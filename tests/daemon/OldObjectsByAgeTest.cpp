#include <atomic>
#include <cstdint>
#include <ctime>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include "DaemonTestSupport.h"
#include "daemon/BackupConfiguration.h"
#include "daemon/OldObjectsByAgeHandler.h"
#include "utils/Time.h"

namespace qv::test {

namespace {

constexpr std::time_t NOW = 1'000'000'000;
constexpr std::int64_t INT64_LIMIT = std::numeric_limits<std::int64_t>::max();

struct CutoffRow {
    std::string what;
    std::int64_t days;
    std::time_t cutoff;
};

std::ostream& operator<<(std::ostream& out, const CutoffRow& row)
{
    return out << row.what;
}

const std::vector<CutoffRow> cutoffRows = {
    {"0 days reaches past now, so everything qualifies", 0, NOW + 86400},
    {"1 day", 1, NOW - 86400},
    {"30 days", 30, NOW - 30 * 86400},
    {"as far back as the epoch allows", NOW / 86400, NOW % 86400},
    {"one day further gives the epoch", NOW / 86400 + 1, 0},
    {"a length whose seconds overflow gives the epoch", INT64_LIMIT, 0},
};

struct KeptRow {
    std::int64_t count;
    std::uint32_t kept;
};

std::ostream& operator<<(std::ostream& out, const KeptRow& row)
{
    return out << row.count;
}

// A count beyond 32 bits must not wrap to a small number, which would purge versions kept.
const std::vector<KeptRow> keptRows = {
    {0, 0},
    {1, 1},
    {3, 3},
    {4'294'967'295, 4'294'967'295u},
    {4'294'967'296, 4'294'967'295u},
    {4'294'967'297, 4'294'967'295u},
    {INT64_LIMIT, 4'294'967'295u},
};

} // namespace

BOOST_AUTO_TEST_SUITE(old_objects_by_age)

BOOST_DATA_TEST_CASE(an_age_rule_purges_what_changed_before_its_cutoff,
                     boost::unit_test::data::make(cutoffRows), row)
{
    BOOST_TEST(purge::cutoffTime(row.days, NOW).time_since_epoch().count() ==
               util::toTimePoint(row.cutoff).time_since_epoch().count());
}

BOOST_DATA_TEST_CASE(a_count_rule_keeps_that_many_versions, boost::unit_test::data::make(keptRows), row)
{
    BOOST_TEST(purge::versionsKept(row.count) == row.kept);
}

// The clock stands still but for the test's steps; the default delay after a creation or a reset
// is 60 s and the default interval one day.
BOOST_AUTO_TEST_CASE(a_pass_starts_once_due_never_beside_another_nor_while_a_job_scans)
{
    FrozenClock clock("2024-03-15T12:00:00Z");
    const auto configuration = newBackupConfiguration(nullptr);
    const auto scanning = configuration->addNewJob(
        {{"name", "scanning"}, {"includePath", "/srv/a"}, {"enabled", false}, {"schedule", 1}});
    scanning->started();
    // Every due run() reads the job list to see whether a job scans, and a pass reads it again.
    std::atomic<int> reads{0};
    std::promise<void> release;
    const auto released = release.get_future().share();
    OldObjectsByAgeHandler handler([&] {
        // The first pass's own read holds it until the test lets it go.
        if (++reads == 3)
            released.wait();
        return configuration->jobs();
    });
    // Let go before the handler waits for its pass, whatever the test's outcome.
    std::unique_ptr<std::promise<void>, void (*)(std::promise<void>*)> letGo(
        &release, [](std::promise<void>* p) { p->set_value(); });

    clock.advance(60);
    handler.run();
    BOOST_TEST(reads == 0);
    clock.advance(1);
    handler.run();
    BOOST_TEST(reads == 1);
    // Postponed by the delay from the check, as long as the job scans.
    clock.advance(60);
    handler.run();
    BOOST_TEST(reads == 1);
    scanning->completed();
    clock.advance(1);
    handler.run();
    BOOST_REQUIRE(waitUntil([&] { return reads == 3; }));
    // A pass under way: however late it is, no second one starts.
    clock.advance(7 * 86400);
    handler.run();
    BOOST_TEST(reads == 3);
    letGo.reset();
    // Once it ended, a reset brings the next one to the delay.
    BOOST_TEST(waitUntil([&] {
        handler.reset();
        clock.advance(61);
        handler.run();
        return reads >= 5;
    }));
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
