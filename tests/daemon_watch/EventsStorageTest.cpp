#include <algorithm>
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

// Changes the watcher told in one second, in its order (a move has an old place), and the order in
// which they must go: whatever their paths, and also when the scheduler took them in reversed.
struct Burst {
    std::string name;
    std::vector<std::pair<std::string, std::string>> changes;
    std::vector<std::string> order;
};

std::ostream& operator<<(std::ostream& out, const Burst& row)
{
    return out << row.name;
}

const std::vector<Burst> bursts{
    {"a folder started afresh", {{"/s/D.old", "/s/D"}, {"/s/D", ""}, {"/s/D/new.txt", ""}},
     {"/s/D.old", "/s/D", "/s/D/new.txt"}},
    {"a file started afresh", {{"/s/z.txt", "/s/a.txt"}, {"/s/a.txt", ""}}, {"/s/z.txt", "/s/a.txt"}},
    {"a folder moved down and made again", {{"/s/old/D", "/s/D"}, {"/s/D", ""}, {"/s/D/a", ""}},
     {"/s/old/D", "/s/D", "/s/D/a"}},
    {"two folders swapped", {{"/s/t", "/s/b"}, {"/s/b", "/s/a"}, {"/s/a", "/s/t"}}, {"/s/t", "/s/b", "/s/a"}},
    {"names in their order", {{"/s/c", ""}, {"/s/b", ""}, {"/s/a", ""}}, {"/s/c", "/s/b", "/s/a"}},
};

struct TakenIn {
    std::string name;
    bool reversed;
};

std::ostream& operator<<(std::ostream& out, const TakenIn& row)
{
    return out << row.name;
}

const std::vector<TakenIn> intakeOrders{{"in order", false}, {"reversed", true}};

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

// Times are whole seconds: the numbers the watcher gave keep a burst in its order. Sorted by path,
// a folder made again after its rename (and the file written into it) went before the rename, and
// the mirror's old folder took what was new.
BOOST_DATA_TEST_CASE_F(Jobs, the_changes_of_one_second_go_in_the_order_they_happened,
                       boost::unit_test::data::make(bursts) * boost::unit_test::data::make(intakeOrders), burst, intake)
{
    one->setSync(true);
    std::vector<FSEvent> told;
    for (const auto& [path, oldName] : burst.changes) {
        FSEvent change = event(path, oldName.empty() ? FileAction::Add : FileAction::Moved, 10s, one);
        change.oldName = oldName;
        change.sequence = store.nextSequence();
        told.push_back(change);
    }
    if (intake.reversed)
        std::reverse(told.begin(), told.end());
    for (const auto& change : told)
        store.store(change, true);
    std::vector<std::string> order;
    while (const auto path = next(true))
        order.push_back(*path);
    BOOST_TEST(order == burst.order, boost::test_tools::per_element());
}

// A change made after a rename or move, at or below its old or new place, waits for that move even
// when its own time is older (a walk gives a file's write time; a move is put back with a later
// time while its folder still changes). A change made before the move is not held by it.
struct HeldCase {
    std::string name;
    std::string path;
    FileAction action;
    bool afterTheMove;
    bool held;
};

std::ostream& operator<<(std::ostream& out, const HeldCase& row)
{
    return out << row.name;
}

const std::vector<HeldCase> heldCases{
    {"the folder made again", "/s/D", FileAction::Add, true, true},
    {"a file in it", "/s/D/new.txt", FileAction::Add, true, true},
    {"a file deeper in it", "/s/D/E/deep.txt", FileAction::Modified, true, true},
    {"a delete in it", "/s/D/gone.txt", FileAction::Delete, true, true},
    {"a file in the moved folder", "/s/D.old/later.txt", FileAction::Add, true, true},
    {"a delete made before the move", "/s/D/gone.txt", FileAction::Delete, false, false},
    {"a file beside it", "/s/Dx/f.txt", FileAction::Add, true, false},
    {"a file above it", "/s/f.txt", FileAction::Add, true, false},
};

BOOST_DATA_TEST_CASE_F(Jobs, a_change_at_a_place_a_waiting_move_left_or_took_goes_after_that_move,
                       boost::unit_test::data::make(heldCases), row)
{
    one->setSync(true);
    FSEvent change = event(row.path, row.action, 20s, one);
    FSEvent move = event("/s/D.old", FileAction::Moved, 1s, one);
    move.oldName = "/s/D";
    if (row.afterTheMove) {
        store.store(move, true);
        store.store(change, true);
    } else {
        store.store(change, true);
        store.store(move, true);
    }
    // The move has not settled yet: a change it holds waits with it.
    BOOST_TEST(next(false).has_value() == !row.held);
    now += 5s;
    std::vector<std::string> order;
    while (const auto path = next(true))
        order.push_back(*path);
    const auto expected = row.held ? std::vector<std::string>{"/s/D.old", row.path}
                                   : std::vector<std::string>{row.path, "/s/D.old"};
    BOOST_TEST(order == expected, boost::test_tools::per_element());
}

// Another job's move holds nothing of this job.
BOOST_AUTO_TEST_CASE(a_move_holds_only_its_own_jobs_changes)
{
    one->setSync(true);
    two->setSync(true);
    FSEvent move = event("/s/D.old", FileAction::Moved, 1s, one);
    move.oldName = "/s/D";
    store.store(move, true);
    store.store(event("/s/D/f", FileAction::Add, 20s, two), true);
    BOOST_TEST(next(true).value_or("") == "/s/D/f");
}

// The scheduler may take the watcher's changes in out of their order: at one path the change that
// happened later stands, and the going from a rename's old place is kept.
BOOST_AUTO_TEST_CASE(a_change_taken_in_late_does_not_replace_the_one_that_happened_after_it)
{
    FSEvent modified = event("/w/f", FileAction::Modified, 2s, one);
    modified.sequence = store.nextSequence();
    FSEvent deleted = event("/w/f", FileAction::Delete, 1s, one);
    deleted.sequence = store.nextSequence();
    store.store(deleted, true);
    store.store(modified, true);
    BOOST_TEST(store.find("/w/f")->action == FileAction::Delete);

    FSEvent renamed = event("/w/b", FileAction::Moved, 2s, one);
    renamed.oldName = "/w/a";
    renamed.sequence = store.nextSequence();
    FSEvent edited = event("/w/b", FileAction::Modified, 1s, one);
    edited.sequence = store.nextSequence();
    store.store(edited, true);
    store.store(renamed, true);
    BOOST_TEST(store.find("/w/b")->action == FileAction::Modified);
    BOOST_TEST(store.find("/w/b")->oldName.empty());
    BOOST_REQUIRE(store.find("/w/a"));
    BOOST_TEST(store.find("/w/a")->action == FileAction::Delete);
}

BOOST_AUTO_TEST_CASE(a_place_is_left_by_a_move_away_from_it_or_from_a_folder_above)
{
    FSEvent move = event("/s/D.old", FileAction::Moved, 1s, one);
    move.oldName = "/s/D";
    store.store(move, true);
    for (const std::string left : {"/s/D", "/s/D/f", "/s/D/E/g"})
        BOOST_TEST(store.leftByMove(left), left);
    for (const std::string kept : {"/s", "/s/D.old", "/s/Dx", "/s/Dx/f", "/t/D"})
        BOOST_TEST(!store.leftByMove(kept), kept);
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
