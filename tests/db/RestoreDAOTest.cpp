#include <chrono>
#include <ctime>
#include <vector>

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include "DbTestSupport.h"
#include "core/QFSDAO.h"
#include "core/RestoreDAO.h"
#include "utils/SQLiteHelper.h"

using namespace qv;
using namespace qv::db;
using namespace qv::test;

namespace {

constexpr char JOB_A[] = "0f6a7c1e-2b1d-4e8a-9a11-000000000001";
constexpr char JOB_B[] = "0f6a7c1e-2b1d-4e8a-9a11-000000000002";

struct RestoreStoreFixture {
    TempDir dir;
    std::shared_ptr<DatabaseSettings> settings = std::make_shared<DatabaseSettings>(settingsIn(dir.path()));
    std::shared_ptr<DAOService> service = makeService(settings);
    std::shared_ptr<QFSDAO> mirror = std::make_shared<QFSDAO>(service);
    RestoreDAO store{service, mirror};

    QFSObject pending(std::int64_t id, std::int64_t parentId, const std::string& name = "f.txt",
                      const std::string& jobId = JOB_A)
    {
        QFSObject object = makeObject(id, parentId, "/Backup/" + name);
        object.setLocalPath("/restore/" + name);
        object.setWaitForDownload(true);
        store.store(jobId, object);
        return object;
    }

    // downloadTime of a row, seconds since the epoch, through the sqlite3 tool.
    std::int64_t retryTime(std::int64_t id)
    {
        const auto text = sqliteCli(service->getConnection()->getDatabaseLocation(),
                                    "select downloadTime from RestoredObjects2 where id = " + std::to_string(id));
        return std::stoll(text);
    }
};

std::int64_t nowSeconds()
{
    return std::time(nullptr);
}

} // namespace

BOOST_FIXTURE_TEST_SUITE(restore_dao, RestoreStoreFixture)

BOOST_AUTO_TEST_CASE(get_next_prefers_objects_that_never_failed_and_skips_downloads_under_way)
{
    const QFSObject failed = pending(1, 10, "a");
    const QFSObject fresh = pending(2, 10, "b");
    const QFSObject inFlight = pending(3, 10, "c");
    store.markTempUnavailabale(JOB_A, failed, std::chrono::minutes(0));
    store.clearAllTempUnavailabaleFlag(JOB_A);
    mirror->insertDownload(inFlight);

    auto [next, retry] = store.getNext(JOB_A);
    BOOST_REQUIRE(next);
    BOOST_TEST(next->getId() == 2);
    BOOST_TEST(retry.time_since_epoch().count() == 0);

    store.store(JOB_A, [&] { QFSObject done = fresh; done.setWaitForDownload(false); return done; }());
    std::tie(next, retry) = store.getNext(JOB_A);
    BOOST_REQUIRE(next);
    BOOST_TEST(next->getId() == 1);
    BOOST_TEST(std::chrono::duration_cast<std::chrono::seconds>(retry.time_since_epoch()).count() >= nowSeconds() - 5);

    BOOST_TEST(!store.getNextByParent(JOB_B, failed));
    mirror->removeDownload(inFlight);
    QFSObject parent = makeObject(10, 0, "/Backup");
    BOOST_TEST(store.getNextByParent(JOB_A, parent).has_value());
}

BOOST_AUTO_TEST_CASE(recorded_time_is_found_only_once_the_object_is_done)
{
    QFSObject object = pending(5, 1);
    BOOST_TEST(!store.findLocalFileLastModified(JOB_A, object));
    store.markTempUnavailabale(JOB_A, object, std::nullopt);
    BOOST_TEST(!store.findLocalFileLastModified(JOB_A, object));

    object.setWaitForDownload(false);
    object.setLastModified(seconds(1'700'000'123));
    store.store(JOB_A, object);
    const auto recorded = store.findLocalFileLastModified(JOB_A, object);
    BOOST_REQUIRE(recorded);
    BOOST_TEST(recorded->time_since_epoch().count() == seconds(1'700'000'123).time_since_epoch().count());
}

BOOST_AUTO_TEST_CASE(attempts_count_failures_and_a_store_starts_them_again)
{
    QFSObject object = makeObject(7, 1, "/Backup/x");
    BOOST_TEST(store.getAttempts(JOB_A, object) == 0);
    object = pending(7, 1, "x");
    BOOST_TEST(store.getAttempts(JOB_A, object) == 1);
    for (int i = 0; i < 3; ++i)
        store.markTempUnavailabale(JOB_A, object, std::nullopt);
    BOOST_TEST(store.getAttempts(JOB_A, object) == 4);
    store.store(JOB_A, object);
    BOOST_TEST(store.getAttempts(JOB_A, object) == 1);
    BOOST_TEST(retryTime(7) == 0);
}

// Minutes until the next try after the n-th failure, with a given delay of 2 minutes.
BOOST_DATA_TEST_CASE(retry_schedule_follows_the_attempt_count,
                     boost::unit_test::data::make({1, 2, 3, 6, 7, 20}) ^
                         boost::unit_test::data::make({2, 2, 10, 10, 30, 30}),
                     failure, minutes)
{
    RestoreStoreFixture fixture;
    const QFSObject object = fixture.pending(9, 1);
    for (int i = 1; i < failure; ++i)
        fixture.store.markTempUnavailabale(JOB_A, object, std::chrono::minutes(2));
    const auto before = nowSeconds();
    fixture.store.markTempUnavailabale(JOB_A, object, std::chrono::minutes(2));
    const auto wait = fixture.retryTime(9) - before;
    BOOST_TEST(wait >= minutes * 60 - 1);
    BOOST_TEST(wait <= minutes * 60 + 2);
}

// Seconds until the next try after the n-th failure when the schedule's minute lasts 1 second.
BOOST_DATA_TEST_CASE(a_shorter_minute_shortens_every_step_of_the_schedule,
                     boost::unit_test::data::make({1, 3, 7}) ^ boost::unit_test::data::make({2, 10, 30}), failure,
                     seconds)
{
    RestoreStoreFixture fixture;
    const QFSObject object = fixture.pending(10, 1);
    const std::chrono::seconds minute(1);
    for (int i = 1; i < failure; ++i)
        fixture.store.markTempUnavailabale(JOB_A, object, std::chrono::minutes(2), minute);
    const auto before = nowSeconds();
    fixture.store.markTempUnavailabale(JOB_A, object, std::chrono::minutes(2), minute);
    const auto wait = fixture.retryTime(10) - before;
    BOOST_TEST(wait >= seconds - 1);
    BOOST_TEST(wait <= seconds + 1);
}

BOOST_DATA_TEST_CASE(delay_is_bound_in_whole_minutes_rounded_down,
                     boost::unit_test::data::make({90, 59, 600}) ^ boost::unit_test::data::make({1, 0, 10}),
                     delaySeconds, minutes)
{
    RestoreStoreFixture fixture;
    const QFSObject object = fixture.pending(11, 1);
    const auto before = nowSeconds();
    fixture.store.markTempUnavailabale(JOB_A, object, std::chrono::seconds(delaySeconds));
    const auto wait = fixture.retryTime(11) - before;
    BOOST_TEST(wait >= minutes * 60 - 1);
    BOOST_TEST(wait <= minutes * 60 + 2);
}

BOOST_AUTO_TEST_CASE(no_delay_waits_five_minutes_and_an_object_without_row_is_left_alone)
{
    const QFSObject object = pending(12, 1);
    const auto before = nowSeconds();
    store.markTempUnavailabale(JOB_A, object, std::nullopt);
    BOOST_TEST(retryTime(12) - before >= 299);
    store.markTempUnavailabale(JOB_B, object, std::nullopt);
    BOOST_TEST(!store.getById(JOB_B, 12));
}

BOOST_AUTO_TEST_CASE(jobs_keep_their_own_rows)
{
    pending(20, 1, "shared", JOB_A);
    pending(20, 1, "shared", JOB_B);
    store.restoreComplete(JOB_A);
    BOOST_TEST(!store.getById(JOB_A, 20));
    const auto other = store.getById(JOB_B, 20);
    BOOST_REQUIRE(other);
    BOOST_TEST(other->getLocalPath().string() == "/restore/shared");
    BOOST_TEST(other->isWaitForDownload());
}

BOOST_AUTO_TEST_CASE(table_and_indexes_exist_again_after_a_reset)
{
    pending(30, 1);
    service->internalReset();
    BOOST_TEST(!store.getById(JOB_A, 30));
    pending(31, 1);
    BOOST_TEST(store.getById(JOB_A, 31).has_value());
    const auto indexes = sqliteCli(service->getConnection()->getDatabaseLocation(),
                                   "select count(*) from sqlite_master where type = 'index' and tbl_name = "
                                   "'RestoredObjects2' and name like 'RestoredObjects_%'");
    BOOST_TEST(std::stoi(indexes) == 5);
}

// A listing's rows stored together: every row lands, each as a single store leaves it (a failed
// one's retry and attempts start again), in one commit, read back by the sqlite3 tool.
BOOST_AUTO_TEST_CASE(rows_stored_together_all_land_in_one_commit)
{
    QFSObject earlier = pending(5, 1, "again");
    store.markTempUnavailabale(JOB_A, earlier, std::nullopt);
    std::vector<QFSObject> rows;
    for (std::int64_t id = 1000; id < 1300; ++id) {
        QFSObject object = makeObject(id, id % 3 == 0 ? 1 : 2, "/Backup/f" + std::to_string(id));
        object.setLocalPath("/restore/f" + std::to_string(id));
        object.setWaitForDownload(true);
        rows.push_back(object);
    }
    rows.push_back(earlier);
    int commits = 0;
    sqlite3_commit_hook(
        service->getConnection()->getDb(),
        [](void* counter) {
            ++*static_cast<int*>(counter);
            return 0;
        },
        &commits);
    store.storeAll(JOB_A, rows);
    store.storeAll(JOB_A, {});
    sqlite3_commit_hook(service->getConnection()->getDb(), nullptr, nullptr);
    BOOST_TEST(commits == 1);
    BOOST_TEST(sqliteCli(service->getConnection()->getDatabaseLocation(),
                         "select count(*), min(id), max(id), sum(parentId = 1), sum(download), "
                         "count(distinct localPath || '') from RestoredObjects2 where jobId = '" +
                             std::string(JOB_A) + "' and id >= 1000") == "300|1000|1299|100|300|300\n");
    BOOST_TEST(store.getAttempts(JOB_A, earlier) == 1);
    BOOST_TEST(retryTime(5) == 0);
    const auto row = store.getById(JOB_A, 1234);
    BOOST_REQUIRE(row);
    BOOST_TEST(row->getTrunkPath().string() == "/Backup/f1234");
    BOOST_TEST(row->isWaitForDownload());
}

BOOST_AUTO_TEST_SUITE_END()
