#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

#include "daemon/BackupConfiguration.h"
#include "daemon/EventsStorage.h"

namespace qv::test {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto STORE_CUTOFF = 30s;
constexpr auto STORE_SYNC_CUTOFF = 3s;

json ruleSet(const std::string& name, const std::string& id)
{
    json rules = json::object();
    rules["name"] = name;
    rules["enabled"] = true;
    rules["scheduleType"] = 0;
    rules["jobId"] = id;
    rules["brs"] = json::array();
    return rules;
}

json configurationOf(const std::vector<json>& ruleSets)
{
    json document = json::object();
    document["generation"] = 1;
    document["backupRuleSets"] = ruleSets;
    return document;
}

struct Jobs {
    Jobs()
        : configuration(newBackupConfiguration(configurationOf({ruleSet("One", "job-one"), ruleSet("Two", "job-two")})))
    {
        auto at = configuration->begin();
        one = *at;
        two = *++at;
    }

    FSEvent event(const std::string& path, FileAction action, std::chrono::seconds age, const BackupSet::Ptr& job) const
    {
        return {path, action, now - age, 7, job, {}};
    }

    std::optional<std::string> next(bool take)
    {
        const auto found = store.next(take, now, STORE_CUTOFF, STORE_SYNC_CUTOFF);
        return found ? std::optional(found->path.string()) : std::nullopt;
    }

    BackupConfiguration::Ptr configuration;
    BackupSet::Ptr one;
    BackupSet::Ptr two;
    EventsStorage store;
    TimePoint now = util::now();
};

struct SettleCase {
    FileAction action;
    int ageSeconds;
    bool sync;
    bool settled;
};

std::ostream& operator<<(std::ostream& out, const SettleCase& row)
{
    return out << fileActionName(row.action) << " age " << row.ageSeconds << (row.sync ? " sync" : "");
}

const std::vector<SettleCase> settleCases{
    {FileAction::Modified, 29, false, false}, {FileAction::Modified, 31, false, true},
    {FileAction::Add, 5, false, false},       {FileAction::Moved, 40, false, true},
    {FileAction::Delete, 0, false, true},     {FileAction::Modified, 4, true, true},
    {FileAction::Modified, 2, true, false},
};

struct LaterChange {
    FileAction action;
};

std::ostream& operator<<(std::ostream& out, const LaterChange& row)
{
    return out << fileActionName(row.action);
}

const std::vector<LaterChange> laterChanges{{FileAction::Modified}, {FileAction::Delete}};

} // namespace

BOOST_FIXTURE_TEST_SUITE(events_storage, Jobs)

BOOST_DATA_TEST_CASE_F(Jobs, an_event_settles_after_the_cut_off_a_delete_at_once_a_sync_event_sooner,
                       boost::unit_test::data::make(settleCases), row)
{
    one->setSync(row.sync);
    store.store(event("/w/f", row.action, std::chrono::seconds(row.ageSeconds), one), true);
    BOOST_TEST(next(false).has_value() == row.settled);
    BOOST_TEST(store.size() == 1u);
}

BOOST_AUTO_TEST_CASE(one_event_per_path_a_newer_one_replaces_and_restarts_the_settling)
{
    store.store(event("/w/f", FileAction::Add, 60s, one), true);
    store.store(event("/w/f", FileAction::Modified, 1s, one), true);
    BOOST_TEST(store.size() == 1u);
    BOOST_TEST(store.find("/w/f")->action == FileAction::Modified);
    BOOST_TEST(!next(true));
    // A put-back copy does not win over what arrived meanwhile.
    store.store(event("/w/f", FileAction::Add, 60s, one), false);
    BOOST_TEST(store.find("/w/f")->action == FileAction::Modified);
    BOOST_TEST(!next(true));
}

// A file renamed or moved, then changed or deleted at its new place before its event settled: the
// later event takes the path, and the going from the old place is an event of its own. Without it
// the object there stays active beside the file sent up as new, or outlives its file.
BOOST_DATA_TEST_CASE_F(Jobs, a_change_after_a_rename_keeps_where_the_item_came_from,
                       boost::unit_test::data::make(laterChanges), row)
{
    FSEvent moved = event("/w/Q/b", FileAction::Moved, 2s, one);
    moved.oldName = "/w/P/a";
    store.store(moved, true);
    store.store(event("/w/Q/b", row.action, 1s, one), true);
    const auto atNewPlace = store.find("/w/Q/b");
    BOOST_REQUIRE(atNewPlace);
    BOOST_TEST(atNewPlace->action == row.action);
    const auto atOldPlace = store.find("/w/P/a");
    BOOST_REQUIRE(atOldPlace);
    BOOST_TEST(atOldPlace->action == FileAction::Delete);
}

BOOST_AUTO_TEST_CASE(the_oldest_event_comes_first_and_taking_it_removes_it)
{
    store.store(event("/w/b", FileAction::Modified, 40s, one), true);
    store.store(event("/w/a", FileAction::Modified, 50s, one), true);
    store.store(event("/w/c", FileAction::Modified, 45s, two), true);
    std::vector<std::string> order;
    while (const auto path = next(true))
        order.push_back(*path);
    BOOST_TEST(order == (std::vector<std::string>{"/w/a", "/w/c", "/w/b"}));
    BOOST_TEST(store.size() == 0u);
}

BOOST_AUTO_TEST_CASE(a_delete_waits_behind_an_older_unsettled_event)
{
    store.store(event("/w/busy", FileAction::Modified, 10s, one), true);
    store.store(event("/w/gone", FileAction::Delete, 1s, one), true);
    BOOST_TEST(!next(true));
    store.removeBackupSet(one);
    BOOST_TEST(store.size() == 0u);
}

// The sync folder's save settles in seconds: a backup job's change that settles for half a minute
// never holds it, while each job's own events keep their order.
BOOST_AUTO_TEST_CASE(a_job_waits_only_behind_its_own_unsettled_events)
{
    two->setSync(true);
    store.store(event("/w/backup", FileAction::Modified, 10s, one), true);
    store.store(event("/s/save", FileAction::Modified, 5s, two), true);
    store.store(event("/s/later", FileAction::Modified, 1s, two), true);
    store.store(event("/w/gone", FileAction::Delete, 1s, one), true);
    BOOST_TEST(next(true).value_or("") == "/s/save");
    BOOST_TEST(!next(true));
    BOOST_TEST(store.size() == 3u);
}

BOOST_AUTO_TEST_CASE(events_of_a_scanning_or_disallowed_job_are_passed_over_and_kept)
{
    store.store(event("/w/scanning", FileAction::Modified, 90s, one), true);
    store.store(event("/w/idle", FileAction::Modified, 60s, two), true);
    one->started();
    BOOST_TEST(next(true).value_or("") == "/w/idle");
    BOOST_TEST(!next(false));
    BOOST_TEST(store.size() == 1u);
    one->completed();
    one->setAllowed(false);
    BOOST_TEST(!next(false));
    one->setAllowed(true);
    BOOST_TEST(next(true).value_or("") == "/w/scanning");
}

BOOST_AUTO_TEST_CASE(removing_a_job_keeps_the_other_jobs_events)
{
    store.store(event("/w/1", FileAction::Modified, 60s, one), true);
    store.store(event("/w/2", FileAction::Modified, 60s, two), true);
    store.store(event("/w/3", FileAction::Modified, 60s, one), true);
    store.removeBackupSet(one);
    BOOST_TEST(store.size() == 1u);
    BOOST_TEST(store.find("/w/2").has_value());
    store.reset();
    BOOST_TEST(store.size() == 0u);
}

// A change waiting for its retry after a failed upload is no first try: the sync reconciliation
// runs beside it (what held the upload back may be what the pass mends), never beside a first try.
BOOST_AUTO_TEST_CASE(a_change_waiting_for_its_retry_is_no_first_try)
{
    auto retry = event("/w/retried", FileAction::Modified, -60s, one);
    retry.rounds = 1;
    store.store(retry, true);
    BOOST_TEST(store.holdsJob(one));
    BOOST_TEST(!store.holdsFirstTry(one));
    store.store(event("/w/fresh", FileAction::Modified, 0s, one), true);
    BOOST_TEST(store.holdsFirstTry(one));
    BOOST_TEST(!store.holdsFirstTry(two));
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
