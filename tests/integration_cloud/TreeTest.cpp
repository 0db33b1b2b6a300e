/*
 * Checks how cloud objects are listed, looked up, created, changed in state and trimmed by
 * version, against an emulated cloud service. A typical case builds a tree with makeTree, notes
 * emulator().lastSeq(), runs one operation, then judges it by the requests recorded since that
 * mark and by the rows in the local mirror. Faults posted to the emulator replace its normal
 * answers, so a case can force endless pages, circular parents or refusals. The emulator's content
 * carries over between cases: one_page_when_the_end_is_given lists the /big folder that
 * listing_pages_until_the_total makes, and must run after it.
 */
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <boost/signals2/connection.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "cloud/CloudTestSupport.h"
#include "cloud/TestJob.h"
#include "common/CommitRefusal.h"
#include "core/AccountInfo.h"
#include "core/DAOService.h"
#include "core/QFSDAO.h"
#include "core/QFSObjectSource.h"
#include "core/QvRestClientAccount.h"
#include "core/Signals.h"
#include "integration_cloud/CloudSupport.h"
#include "utils/SQLiteHelper.h"

using namespace qv;
using namespace qv::test;

namespace {

// at() throws when the record has no objectId, so a malformed answer ends the test instead of
// passing for id 0.
std::int64_t idOf(const nlohmann::json& record)
{
    return record.at("objectId").get<std::int64_t>();
}

// The metadata answer holds the objects along the path, and the last one is the object the path
// names. It works for files too, as with /st/doc00000.
QFSObject cloudFolder(const std::string& path)
{
    const auto along = rest::getFileMetadata(path);
    BOOST_REQUIRE(!along.empty());
    return along.back();
}

void ensureDevice()
{
    svc<AccountInfo>()->updateHost();
    BOOST_REQUIRE(svc<AccountInfo>()->getDeviceId() != 0);
}

// Whether another thread could start its database work now (the connection lock is free).
bool databaseFreeForOtherThreads()
{
    // The attempt needs a thread of its own: the calling thread may hold the mutex itself, and its
    // own try_lock would then say nothing about other threads. try_to_lock answers at once instead
    // of waiting, and the lock is released when the lambda returns.
    return std::async(std::launch::async,
                      [] {
                          const auto connection = svc<db::DAOService>()->getConnection();
                          std::unique_lock lock(connection->mutex(), std::try_to_lock);
                          return lock.owns_lock();
                      })
        .get();
}

// The next `count` GETs of a path answer 200 with this body and these headers.
void answerNext(const std::string& path, int count, const nlohmann::json& body,
                const nlohmann::json& headers = {})
{
    nlohmann::json fault{
        {"method", "GET"}, {"path", path}, {"count", count}, {"status", 200}, {"body", body}};
    // The defaulted argument is a null json, and the field is then left out of the fault rather
    // than sent as null.
    if (!headers.is_null())
        fault["headers"] = headers;
    emulator().control("POST", "/faults", fault);
}

// The service's form of an object whose parent is `parentId`.
nlohmann::json objectJson(std::int64_t id, std::int64_t parentId, const std::string& name)
{
    return {{"objectId", id},
            {"parentId", parentId},
            {"type", 100},
            {"state", 110},
            {"name", name},
            {"size", 0},
            {"lastModified", "2021-03-04T05:06:07Z"},
            {"lastChanged", "2021-03-04T05:06:07Z"},
            {"uploaded", "2021-03-04T05:06:07Z"}};
}

// A listing whose announced next page never moves on.
struct StuckListing {
    std::string name;
    // A function rather than a string, because two of the paths contain the folder's id, known
    // only once the test has made the folder.
    std::function<std::string(const QFSObject& folder)> path;
    // The unit that starts the Content-Range header, which differs between objects and devices.
    std::string rangeUnit;
    std::function<void(const QFSObject& folder)> walk;
};

// Boost prints the sample of a data test case, and the std::function members cannot be printed, so
// the name stands for the whole entry.
std::ostream& operator<<(std::ostream& out, const StuckListing& listing)
{
    return out << listing.name;
}

const std::vector<StuckListing> stuckListings{
    {"folder children", [](const QFSObject& f) { return fmt::format("/files/{}", f.getId()); }, "objects",
     [](const QFSObject& f) {
         for (const QFSObject& child : rest::getFiles<QFSObject>(f, ForEachFilesParams{}))
             (void)child;
     }},
    {"file versions", [](const QFSObject& f) { return fmt::format("/files/versions/{}", f.getId()); },
     "objects", [](const QFSObject& f) { rest::forEachVersions(f, [](const QFSObject&) {}); }},
    {"devices", [](const QFSObject&) { return std::string("/devices"); }, "devices",
     [](const QFSObject&) { rest::getDevices(); }},
};

} // namespace

BOOST_AUTO_TEST_SUITE(cloud_tree)

BOOST_DATA_TEST_CASE(listing_whose_next_page_does_not_move_on_fails, stuckListings, listing)
{
    makeTree("/stuck");
    const QFSObject folder = cloudFolder("/stuck");
    const std::string path = listing.path(folder);
    // The same single object and the range 0-0 come back for every page, and the * leaves the
    // total unknown. The second answer therefore makes no progress over the first, and the listing
    // must throw there, after exactly two GETs. The limit of 30 keeps a listing that went on from
    // looping on this fault forever.
    answerNext(path, 30, nlohmann::json::array({objectJson(folder.getId() + 100000, folder.getId(), "same")}),
               {{"Content-Range", listing.rangeUnit + " 0-0/*"}});
    const auto since = emulator().lastSeq();
    BOOST_CHECK_THROW(listing.walk(folder), std::runtime_error);
    // Two GETs use up only 2 of the 30 prepared answers; the rest would go to later requests for
    // the same path.
    emulator().control("DELETE", "/faults");
    BOOST_TEST(callsOf(since, "GET", path).size() == 2u);
}

// A parent chain that comes back to where it started: each object names the other as its parent.
BOOST_AUTO_TEST_CASE(parent_chain_in_a_circle_fails)
{
    // Resolving 880001 leads to parent 880002, whose parent is 880001 again, so following parents
    // never reaches a root.
    answerNext("/files/metadata/880001", 50, objectJson(880001, 880002, "one"));
    answerNext("/files/metadata/880002", 50, objectJson(880002, 880001, "two"));
    const auto since = emulator().lastSeq();
    BOOST_CHECK_THROW(svc<QFSObjectSource>()->getObject(880001, {}, QFSObject()), std::runtime_error);
    emulator().control("DELETE", "/faults");
    // Two requests are allowed, since the lookup may come back to its starting object once before
    // it notices the circle.
    BOOST_TEST(callsOf(since, "GET", "/files/metadata/880001").size() <= 2u);
    // An object whose ancestors cannot be resolved must not be left in the mirror.
    BOOST_TEST(!svc<db::QFSDAO>()->getQFSDataByObjID(880001).has_value());
}

BOOST_AUTO_TEST_CASE(listing_keeps_no_transaction_across_page_fetches_and_visitors)
{
    // With pages of 1000, 1500 entries take two pages, so there is a page fetch in the middle of
    // the listing.
    makeTree("/paged", 1500, "entry");
    QFSObject folder = cloudFolder("/paged");
    // The second page is refused for a while, so that its fetch lasts.
    emulator().control("POST", "/faults",
                       {{"method", "GET"},
                        {"path", fmt::format("/files/{}", folder.getId())},
                        {"skip", 1},
                        {"count", 20},
                        {"status", 503}});
    const auto since = emulator().lastSeq();
    std::atomic<int> visits{0};
    std::atomic<int> visitsWithDatabaseLocked{0};
    // The lambda borrows folder and both counters, so this future must be declared after them. A
    // future from std::async waits in its destructor, which keeps them alive until the thread
    // ends, even if a failed BOOST_REQUIRE leaves the test early.
    auto listing = std::async(std::launch::async, [&] {
        return svc<QFSObjectSource>()->forEachDirectChildren(folder, false, [&](const QFSObject&) {
            const int visit = ++visits;
            // Only the first and last visits probe the lock, one for each end of the listing,
            // because every probe starts a thread.
            if ((visit == 1 || visit == 1500) && !databaseFreeForOtherThreads())
                ++visitsWithDatabaseLocked;
        });
    });
    // The fault skips one GET, so the three are the first page, the refused second page and one
    // retry. From then on the listing is busy with its second page, which is when the lock must be
    // free.
    BOOST_REQUIRE(eventually(
        [&] { return callsOf(since, "GET", fmt::format("/files/{}", folder.getId())).size() >= 3; }));
    BOOST_TEST(databaseFreeForOtherThreads());
    // get() waits for the listing to finish, so the counters below are final.
    BOOST_TEST(listing.get());
    BOOST_TEST(visits == 1500);
    BOOST_TEST(visitsWithDatabaseLocked == 0);
}

// The listing stores what it lists in batches and visits a batch once it is committed: a refused
// commit fails the listing, and the visitor sees nothing of the batch the mirror does not hold.
BOOST_AUTO_TEST_CASE(a_refused_commit_of_a_listed_batch_fails_the_listing_before_its_visits)
{
    makeTree("/refusedbatch", 5, "entry");
    QFSObject folder = cloudFolder("/refusedbatch");
    // Counts rows by SQL, independently of the DAO. The pattern ends in /% and so leaves out the
    // folder's own row.
    const auto mirrored = [] {
        auto statement = svc<db::DAOService>()->getConnection()->getNewStatement(
            "count", "SELECT count(*) FROM QFSDATA WHERE cloudPath LIKE '/refusedbatch/%'");
        statement->step();
        return statement->column_int(0);
    };
    int visits = 0;
    const auto visit = [&](const QFSObject&) { ++visits; };
    // Creates the DAO before commits on QFSDATA are refused, so its own setup stays out of the
    // refusal.
    svc<db::QFSDAO>().instantiate();
    {
        // The refusal lives only in this block, because the second listing below must be able to
        // commit. A count of 1 also shows that the listing does not try the commit again.
        CommitRefusal refusal(*svc<db::DAOService>()->getConnection(), "QFSDATA");
        BOOST_CHECK_THROW(svc<QFSObjectSource>()->forEachDirectChildren(folder, false, visit), std::runtime_error);
        BOOST_TEST(refusal.refused() == 1);
    }
    BOOST_TEST(visits == 0);
    BOOST_TEST(mirrored() == 0);
    // The failed run left nothing behind, so the same folder now lists in full: visits goes from 0
    // to 5, with no entry visited twice.
    BOOST_TEST(svc<QFSObjectSource>()->forEachDirectChildren(folder, false, visit));
    BOOST_TEST(visits == 5);
    BOOST_TEST(mirrored() == 5);
}

BOOST_AUTO_TEST_CASE(listing_pages_until_the_total)
{
    makeTree("/big", 2500, "child");
    const QFSObject folder = cloudFolder("/big");
    const auto since = emulator().lastSeq();
    std::size_t count = 0;
    std::string last;
    for (const QFSObject& child : rest::getFiles<QFSObject>(folder, ForEachFilesParams{})) {
        ++count;
        last = child.getTrunkPath().string();
    }
    BOOST_TEST(count == 2500u);
    // The numbers are padded to five digits and count from 0, so in name order the last of 2500
    // children is child02499.
    BOOST_TEST(last == "/big/child02499");
    // callsOf is given the bare path, while the recorded path checked below also carries the query
    // string.
    const auto calls = callsOf(since, "GET", fmt::format("/files/{}", folder.getId()));
    BOOST_REQUIRE(calls.size() == 3u);
    BOOST_TEST(calls[0].at("path") ==
               fmt::format("/files/{}?include=all&order=asc&orderBy=name", folder.getId()));
    // Requests start 1000 further on each time, at 0, 1000 and 2000. The third page brings the
    // last 500 children, which reaches the total, so no fourth request follows.
    BOOST_TEST(calls[0].at("headers").at("Range") == "objects=0-1000");
    BOOST_TEST(calls[1].at("headers").at("Range") == "objects=1000-2000");
    BOOST_TEST(calls[2].at("headers").at("Range") == "objects=2000-3000");
}

BOOST_AUTO_TEST_CASE(one_page_when_the_end_is_given)
{
    const QFSObject folder = cloudFolder("/big");
    const auto since = emulator().lastSeq();
    ForEachFilesParams params{};
    // The end is inclusive: positions 0 to 49 make 50 children. A given end also stops the paging,
    // hence a single GET although /big holds 2500.
    params.rangeEnd = 49;
    std::size_t count = 0;
    for (const nlohmann::json& child : rest::getFiles<nlohmann::json>(folder, params))
        count += child.contains("objectId");
    BOOST_TEST(count == 50u);
    BOOST_TEST(callsOf(since, "GET", fmt::format("/files/{}", folder.getId())).size() == 1u);
}

BOOST_AUTO_TEST_CASE(deep_lookup_fills_the_mirror_then_answers_from_it)
{
    ensureDevice();
    makeTree("/deep/a/b/c");
    const auto since = emulator().lastSeq();
    const auto found = svc<QFSObjectSource>()->findInCloud("/deep/a/b/c", {}, true);
    BOOST_REQUIRE(found);
    BOOST_TEST(found->getTrunkPath().string() == "/deep/a/b/c");
    // The parents on the way must be stored as well, not just the object that was asked for.
    for (const std::string path : {"/deep", "/deep/a", "/deep/a/b", "/deep/a/b/c"})
        BOOST_TEST(svc<db::QFSDAO>()->getByTrunkPath(path, SelectionTypes::PREFER_DIR).has_value(), path);
    // Proves that the first lookup did go to the cloud; otherwise the silence of the second one
    // would show nothing.
    BOOST_TEST(!emulator().callsSince(since).empty());

    const auto again = emulator().lastSeq();
    const auto cached = svc<QFSObjectSource>()->findInCloud("/deep/a/b/c", {}, true);
    BOOST_REQUIRE(cached);
    BOOST_TEST(cached->getId() == found->getId());
    BOOST_TEST(emulator().callsSince(again).empty());
}

BOOST_AUTO_TEST_CASE(lookup_by_path_without_listing_leaves_the_mirror_alone)
{
    makeTree("/direct/x");
    // Without the third argument, passed as true in the deep lookup above, the object is returned
    // but not stored.
    const auto found = svc<QFSObjectSource>()->findInCloud("/direct/x");
    BOOST_REQUIRE(found);
    BOOST_TEST(found->getTrunkPath().string() == "/direct/x");
    BOOST_TEST(!svc<db::QFSDAO>()->getByTrunkPath("/direct/x", SelectionTypes::PREFER_DIR).has_value());
}

BOOST_AUTO_TEST_CASE(creating_a_path_asks_the_cloud_once_per_missing_level)
{
    ensureDevice();
    const auto a = makeTree("/mk");
    const auto since = emulator().lastSeq();
    auto job = std::make_shared<TestJob>();
    const auto created = svc<QFSObjectSource>()->createDirectoryAndParents("/mk/b/c", true, job);
    BOOST_REQUIRE(created);
    BOOST_TEST(created->getTrunkPath().string() == "/mk/b/c");
    BOOST_TEST(created->getId() != 0);

    // The existing folder /mk is listed once, to learn that b is missing.
    BOOST_TEST(callsOf(since, "GET", fmt::format("/files/{}", idOf(a))).size() == 1u);
    const auto posts = callsOf(since, "POST", "/files");
    BOOST_REQUIRE(posts.size() == 2u);
    BOOST_TEST(posts[0].at("json").at("qfsObject").at("name") == "b");
    BOOST_TEST(posts[1].at("json").at("qfsObject").at("name") == "c");
    const auto b = svc<db::QFSDAO>()->getByTrunkPath("/mk/b", SelectionTypes::PREFER_DIR);
    BOOST_REQUIRE(b);
    // A folder that was just created cannot hold c yet, so listing b would be a wasted request.
    BOOST_TEST(callsOf(since, "GET", fmt::format("/files/{}", b->getId())).empty());
    BOOST_TEST(objectRecord(created->getId()).at("path") == "/mk/b/c");

    const auto repeat = emulator().lastSeq();
    // The trailing slash must not matter: the path resolves to the same object, and nothing is
    // created a second time.
    BOOST_TEST(svc<QFSObjectSource>()->createDirectoryAndParents("/mk/b/c/", true, job)->getId() ==
               created->getId());
    BOOST_TEST(callsOf(repeat, "POST", "/files").empty());
}

BOOST_AUTO_TEST_CASE(state_change_reaches_the_cloud_and_its_signal)
{
    makeTree("/st", 1, "doc");
    QFSObject file = cloudFolder("/st/doc00000");
    file.setLocalPath("/home/u/st/doc00000");
    file.setSize(10);
    svc<db::QFSDAO>()->store(file);
    auto job = std::make_shared<TestJob>();
    // Starts equal to the file's size of 10 and must be 0 after the state change.
    job->transferred = 10;

    std::vector<QFSObjectEvent> events;
    // The signal outlives this test while the handler refers to its locals, so the scoped
    // connection has to disconnect on leaving. The handler keeps only events for this file that
    // come without a reason.
    boost::signals2::scoped_connection connection = signalQfsObjectChanged.connect(
        [&](JobSetPtr, const QFSObject& object, QFSObjectEvent event, const std::string& reason) {
            if (object.getId() == file.getId() && reason.empty())
                events.push_back(event);
        });
    LogCapture log;
    const auto since = emulator().lastSeq();
    // The returned error converts to false on success.
    BOOST_TEST(!svc<QFSObjectSource>()->changeObjectState(job, file, QFSObject::LOCAL_DELETED));

    const auto puts = callsOf(since, "PUT", fmt::format("/files/metadata/state/{}", file.getId()));
    BOOST_REQUIRE(puts.size() == 1u);
    BOOST_TEST(puts[0].at("json").at("newState") == 175);
    BOOST_TEST(objectRecord(file.getId()).at("state") == 175);
    BOOST_REQUIRE(events.size() == 1u);
    BOOST_TEST(int(events[0]) == int(QFSObject::deleted));
    BOOST_TEST(job->transferred == 0);
    BOOST_TEST(log.count(logs::INFO, "File \"/home/u/st/doc00000\" archived in the cloud") == 1);
    // The mirror must follow the state that the cloud accepted.
    BOOST_TEST(svc<db::QFSDAO>()->getQFSDataByObjID(file.getId())->getState() == QFSObject::LOCAL_DELETED);
}

BOOST_AUTO_TEST_CASE(refused_state_change_keeps_the_mirror)
{
    // This object is stored only in the mirror. The emulator knows no such id, so it refuses the
    // state change.
    QFSObject ghost = folderAt("/ghost", "/home/u/ghost", QFSObject::FILE);
    ghost.setId(99999001);
    ghost.setParentId(1);
    ghost.setState(QFSObject::SUPER_COMPLETE);
    svc<db::QFSDAO>()->store(ghost);
    LogCapture log;
    const auto error = svc<QFSObjectSource>()->changeObjectState(std::make_shared<TestJob>(), ghost,
                                                                 QFSObject::LOCAL_DELETED);
    BOOST_TEST(bool(error));
    BOOST_TEST(error.message() ==
               "Post File Metadata State for \"/home/u/ghost\" failed: Object not found in cloud");
    BOOST_TEST(log.count(logs::ERROR, error.message()) == 1);
    // The old state must survive: a change the cloud refused may not show in the mirror.
    BOOST_TEST(svc<db::QFSDAO>()->getQFSDataByObjID(ghost.getId())->getState() == QFSObject::SUPER_COMPLETE);
}

BOOST_AUTO_TEST_CASE(version_limit_trims_the_oldest_versions)
{
    const auto folderRecord = makeTree("/ver");
    QFSObject folder = cloudFolder("/ver");
    folder.setLocalPath("/home/u/ver");
    // Starts as a copy of the folder, so fields not set below keep the folder's values. The parent
    // must be set, because the copy still names the folder's own parent.
    QFSObject file = folder;
    file.setType(QFSObject::FILE);
    file.setTrunkPath("/ver/v.txt");
    file.setLocalPath("/home/u/ver/v.txt");
    file.setParentId(folder.getId());
    // Posting the same path five times leaves one current file and four older versions.
    for (int i = 0; i < 5; ++i)
        BOOST_REQUIRE(rest::postFile(rest::CreateInfo(file)).objectId != 0);

    std::vector<QFSObject> versions;
    for (const QFSObject& child : rest::getFiles<QFSObject>(folder, ForEachFilesParams{})) {
        if (child.getState() == QFSObject::VERSION)
            versions.push_back(child);
    }
    BOOST_REQUIRE(versions.size() == 4u);
    std::int64_t uploaded = 1000;
    for (auto& version : versions) {
        // Gives the versions distinct upload times of 1010, 1020, 1030 and 1040 seconds in the
        // mirror, so which ones are oldest is beyond doubt.
        version.setUploaded(QFSObject::TimePoint(std::chrono::seconds(uploaded += 10)));
        svc<db::QFSDAO>()->store(version);
    }

    auto job = std::make_shared<TestJob>();
    // With a cutoff of 2, the versions from 1010 and 1020 must go, and those from 1030 and 1040
    // stay.
    job->versionCutoff = 2;
    svc<QFSObjectSource>()->handleChildVersionsNumber(job, "/home/u/ver/v.txt");

    int purged = 0;
    for (std::size_t i = 0; i < versions.size(); ++i) {
        const bool kept = svc<db::QFSDAO>()->getQFSDataByObjID(versions[i].getId()).has_value();
        const int state = objectRecord(versions[i].getId()).at("state").get<int>();
        // A trimmed version loses its mirror row, but its cloud record remains with state 850; a
        // kept one has both its row and state 300.
        if (i < 2) {
            BOOST_TEST(!kept);
            BOOST_TEST(state == 850);
            ++purged;
        } else {
            BOOST_TEST(kept);
            BOOST_TEST(state == 300);
        }
    }
    BOOST_TEST(purged == 2);
    BOOST_TEST(idOf(folderRecord) == folder.getId());
}

BOOST_AUTO_TEST_CASE(fifty_second_refused_state_change_restarts)
{
    QFSObject ghost = folderAt("/ghost2", "/home/u/ghost2", QFSObject::FILE);
    ghost.setId(99999002);
    // The code under test ends its process, so it runs through exitCodeOf, which hands back the
    // exit code.
    const int code = exitCodeOf([&] {
        // Refusals 1 to 51 must arrive as exceptions and are swallowed. If a call returned
        // normally, exit code 97 would tell that apart from the expected 0.
        for (int i = 0; i < 51; ++i) {
            try {
                rest::putFileMetadataState(ghost);
                ::_exit(97);
            } catch (const std::runtime_error&) {
            }
        }
        // The 52nd refusal is one too many: here the process must end with code 0.
        rest::putFileMetadataState(ghost);
    });
    BOOST_TEST(code == 0);
}

BOOST_AUTO_TEST_SUITE_END()
