/*
 * Checks the persistent queue of sync events: the order in which events are handed out, how
 * duplicates are refused, and what remains after clean-up or a restart. An event goes in as
 * pending, becomes held when it is peeked, and is finished when it is deleted, while its row can
 * stay to remember the feed position. The tests drive the store through its methods and compare
 * the rows in the database file with the expected state.
 */
#include <boost/test/unit_test.hpp>

#include "DbTestSupport.h"
#include "core/DAOService.h"
#include "core/SyncDAO.h"

using namespace qv;
using namespace qv::test;

namespace {

// Members are built in the order written, and each of the later ones needs the one before it. They
// are destroyed in reverse, so the directory outlives the database in it.
struct SyncStoreFixture {
    TempDir dir;
    std::shared_ptr<db::DatabaseSettings> settings = std::make_shared<db::DatabaseSettings>(settingsIn(dir.path()));
    std::shared_ptr<db::DAOService> service = makeService(settings);
    std::unique_ptr<sync::DAO> store = std::make_unique<sync::DAO>(service);

    static SyncEvent event(std::int64_t id, std::int64_t objectId = 7, SyncEvent::Type type = SyncEvent::Download)
    {
        SyncEvent made;
        made.id = id;
        made.objectId = objectId;
        made.parentId = 3;
        made.type = type;
        // Odd ids get a token and even ids an empty one, so a run of events covers both.
        made.xShareToken = id % 2 ? "token" : "";
        return made;
    }
    std::string rows()
    {
        // Gives a line such as "5:1" per row. The second number is 0 for a pending event, 2 for a
        // held one and 1 for a finished one.
        return sqliteCli(service->getConnection()->getDatabaseLocation(),
                         "select id || ':' || finished from SyncEvents order by id");
    }
};

} // namespace

BOOST_FIXTURE_TEST_SUITE(sync_dao, SyncStoreFixture)

BOOST_AUTO_TEST_CASE(an_empty_store_has_no_position_and_nothing_pending)
{
    BOOST_TEST(store->getLastEventID() == 0);
    BOOST_TEST(store->empty());
    BOOST_TEST(!store->peekEventAfter(0));
}

BOOST_AUTO_TEST_CASE(events_come_out_in_id_order_whole_and_each_once)
{
    for (const auto id : {30, 10, 20})
        BOOST_TEST(store->insertEvent(event(id, id + 100, SyncEvent::Rename)));
    std::vector<std::int64_t> taken;
    // The argument stays 0 and the loop still ends, because a peeked event becomes held and is not
    // offered again.
    while (const auto next = store->peekEventAfter(0)) {
        taken.push_back(next->id);
        BOOST_TEST(next->objectId == next->id + 100);
        BOOST_TEST(next->parentId == 3);
        BOOST_TEST(next->type == SyncEvent::Rename);
        BOOST_TEST(next->xShareToken == (next->id % 2 ? "token" : ""));
    }
    BOOST_TEST(taken == (std::vector<std::int64_t>{10, 20, 30}), boost::test_tools::per_element());
    // Held events do not count here: nothing was deleted, yet the store reports itself empty.
    BOOST_TEST(store->empty());
}

BOOST_AUTO_TEST_CASE(an_event_stored_twice_is_refused_in_any_state)
{
    BOOST_TEST(store->insertEvent(event(5)));
    BOOST_TEST(!store->insertEvent(event(5)));
    store->peekEventAfter(0);
    BOOST_TEST(!store->insertEvent(event(5)));
    store->deleteEvent(event(5));
    // Deleting marks the row as finished instead of removing it, and that row is what lets the
    // store refuse the event again.
    BOOST_TEST(!store->insertEvent(event(5)));
    BOOST_TEST(rows() == "5:1\n");
    // The same id for another object is another event.
    BOOST_TEST(store->insertEvent(event(5, 8)));
}

BOOST_AUTO_TEST_CASE(the_highest_id_survives_the_clean_up_of_finished_events)
{
    for (const auto id : {1, 2, 3})
        store->insertEvent(event(id));
    while (const auto next = store->peekEventAfter(0))
        store->deleteEvent(*next);
    BOOST_TEST(store->getLastEventID() == 3);
    // Finished rows 1 and 2 are gone, but 3 stays because it carries the highest id. Without it
    // the next call would lose the position.
    BOOST_TEST(rows() == "3:1\n");
    BOOST_TEST(store->getLastEventID() == 3);
    BOOST_TEST(store->empty());
}

BOOST_AUTO_TEST_CASE(the_clean_up_keeps_pending_and_held_events)
{
    for (const auto id : {1, 2, 3, 4})
        store->insertEvent(event(id));
    // Leaves event 1 finished and, after the next peek, event 2 held. The clean-up may then remove
    // row 1 alone.
    store->deleteEvent(*store->peekEventAfter(0));
    store->peekEventAfter(0);
    BOOST_TEST(store->getLastEventID() == 4);
    BOOST_TEST(rows() == "2:2\n3:0\n4:0\n");
}

BOOST_AUTO_TEST_CASE(an_event_held_when_the_daemon_stopped_is_offered_again_after_the_start)
{
    store->insertEvent(event(1));
    store->insertEvent(event(2));
    BOOST_TEST(store->peekEventAfter(0)->id == 1);
    BOOST_TEST(store->peekEventAfter(0)->id == 2);
    BOOST_TEST(!store->peekEventAfter(0));
    // The old store is destroyed before the new one is built, as in a restart. A plain assignment
    // would build the new one first.
    store.reset();
    store = std::make_unique<sync::DAO>(service);
    BOOST_TEST(!store->empty());
    BOOST_TEST(store->peekEventAfter(0)->id == 1);
    // The argument is an exclusive lower bound, so passing 1 yields event 2.
    BOOST_TEST(store->peekEventAfter(1)->id == 2);
}

BOOST_AUTO_TEST_CASE(delete_all_empties_the_store_and_the_feed_position)
{
    store->insertEvent(event(9));
    store->deleteAllEvents();
    // Unlike finishing events, this also forgets the position: 0 comes back, not 9.
    BOOST_TEST(store->getLastEventID() == 0);
    BOOST_TEST(rows().empty());
}

BOOST_AUTO_TEST_SUITE_END()
