// The cloud-to-device side of the sync folder in the process, against the emulator: changes that
// another device makes in the account's sync folder come through the event feed into this device's
// sync folder; hostile names change nothing outside it; shares of another account come and go; a
// restart in the middle of a batch loses no event and applies none twice.
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/filesystem.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "core/QFSDAO.h"
#include "core/QvRestClientAccount.h"
#include "core/Signals.h"
#include "core/SyncDAO.h"
#include "db/DbTestSupport.h"
#include "integration_sync/SyncSupport.h"
#include "utils/FileUtil.h"

namespace qv::test {

namespace {

namespace fs = boost::filesystem;

std::int64_t idOf(const nlohmann::json& object)
{
    return object.at("objectId").get<std::int64_t>();
}

std::size_t filesIn(const fs::path& folder)
{
    boost::system::error_code error;
    std::size_t count = 0;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        count += fs::is_regular_file(it->path()) ? 1 : 0;
    return count;
}

void queueEvent(std::int64_t objectId, std::int64_t parentId, int type)
{
    emulator().control("POST", fmt::format("/accounts/{}/sync-events", SYNC_EMAIL),
                       {{"objectId", objectId}, {"parentId", parentId}, {"type", type}});
}

} // namespace

BOOST_FIXTURE_TEST_SUITE(sync_restorer, SyncDevice)

BOOST_AUTO_TEST_CASE(a_device_without_events_restores_the_whole_folder_and_starts_the_feed_after_the_newest)
{
    cloudPut("/first/inner", "a.txt", "alpha");
    cloudPut("/first", "b.txt", "bravo");
    const auto latest = rest::getDevicesEventsSyncLatest();
    BOOST_REQUIRE(latest);
    svc<sync::DAO>()->deleteAllEvents();

    pollAndApply();

    BOOST_TEST(readText(folder() / "first" / "inner" / "a.txt") == "alpha");
    BOOST_TEST(readText(folder() / "first" / "b.txt") == "bravo");
    BOOST_TEST(svc<sync::DAO>()->getLastEventID() == latest->id);
    BOOST_TEST(!restorer().isRun());
    BOOST_TEST(restorer().isBackupAllowed());
}

BOOST_AUTO_TEST_CASE(a_file_made_on_another_device_appears_changes_is_renamed_and_goes)
{
    cloudPut("/life", "note.txt", "first");
    pollAndApply();
    BOOST_TEST(readText(folder() / "life" / "note.txt") == "first");

    const auto changed = cloudPut("/life", "note.txt", "second version");
    pollAndApply();
    BOOST_TEST(readText(folder() / "life" / "note.txt") == "second version");

    cloudRename(idOf(changed), "renamed.txt");
    pollAndApply();
    BOOST_TEST(!fs::exists(folder() / "life" / "note.txt"));
    BOOST_TEST(readText(folder() / "life" / "renamed.txt") == "second version");

    cloudDelete(idOf(changed));
    pollAndApply();
    BOOST_TEST(!fs::exists(folder() / "life" / "renamed.txt"));
    BOOST_TEST(fs::is_directory(folder() / "life"));
    BOOST_TEST(svc<sync::DAO>()->empty());
    BOOST_TEST(restorer().isBackupAllowed());
}

BOOST_AUTO_TEST_CASE(a_file_brought_down_was_counted_as_remaining_before)
{
    LogCapture log;
    cloudPut("/counted", "first.txt", "by the first run");
    pollAndApply();
    cloudPut("/counted", "event.txt", "by an event");
    pollAndApply();
    BOOST_TEST(readText(folder() / "counted" / "event.txt") == "by an event");
    BOOST_TEST(log.count("report counter error") == 0);
}

BOOST_AUTO_TEST_CASE(a_rename_this_device_made_itself_is_already_in_place)
{
    const auto made = cloudPut("/renamed-here", "before.txt", "renamed here");
    pollAndApply();
    // This device renamed it and sent the rename up: its folder and mirror show the new name, and
    // the feed brings the rename back.
    const fs::path after = folder() / "renamed-here" / "after.txt";
    fs::rename(folder() / "renamed-here" / "before.txt", after);
    auto object = svc<db::QFSDAO>()->getQFSDataByObjID(idOf(made));
    BOOST_REQUIRE(object);
    object->setTrunkPath(object->getTrunkPath().parent_path() / "after.txt");
    object->setLocalPath(after);
    svc<db::QFSDAO>()->store(*object);
    cloudRename(idOf(made), "after.txt");
    LogCapture log;
    pollAndApply();
    BOOST_TEST(readText(after) == "renamed here");
    BOOST_TEST(log.count("Rename sync event") == 0);
    BOOST_TEST(svc<sync::DAO>()->empty());
}

// The feed may bring an event for a file after the user deleted it here and before the delete went
// up (the device's own upload coming back, for one): the delete stands. A file the mirror only
// knows from a listing of the cloud still comes down.
BOOST_AUTO_TEST_CASE(a_late_event_does_not_bring_back_a_file_deleted_here)
{
    const auto gone = cloudPut("/late", "gone.txt", "deleted here");
    const auto listed = cloudPut("/late", "listed.txt", "never came down");
    pollAndApply();
    fs::remove(folder() / "late" / "gone.txt");
    fs::remove(folder() / "late" / "listed.txt");
    auto& mirror = *svc<db::QFSDAO>();
    auto row = mirror.getQFSDataByObjID(idOf(listed));
    BOOST_REQUIRE(row);
    row->setWaitForDownload(true);
    mirror.store(*row);
    for (const auto& object : {gone, listed})
        queueEvent(idOf(object), object.at("parentId").get<std::int64_t>(), SyncEvent::Download);

    pollAndApply();

    BOOST_TEST(!fs::exists(folder() / "late" / "gone.txt"));
    BOOST_TEST(readText(folder() / "late" / "listed.txt") == "never came down");
    BOOST_TEST(svc<sync::DAO>()->empty());
}

BOOST_AUTO_TEST_CASE(a_delete_keeps_a_local_copy_that_is_newer_than_the_cloud)
{
    const auto kept = cloudPut("/keep", "mine.txt", "cloud copy");
    const auto gone = cloudPut("/keep", "other.txt", "cloud copy");
    pollAndApply();
    const fs::path mine = folder() / "keep" / "mine.txt";
    BOOST_REQUIRE(fs::exists(mine));
    std::ofstream(mine.string(), std::ios::trunc) << "edited here";
    util::lastWriteTime(mine, util::lastWriteTime(mine) + std::chrono::minutes(2));

    cloudDelete(idOf(kept));
    cloudDelete(idOf(gone));
    pollAndApply();

    BOOST_TEST(readText(mine) == "edited here");
    BOOST_TEST(!fs::exists(folder() / "keep" / "other.txt"));
}

BOOST_AUTO_TEST_CASE(hostile_names_and_objects_outside_the_folder_change_nothing)
{
    const auto good = cloudPut("/hostile", "good.txt", "fine");
    pollAndApply();
    const std::string listing = scratchListing();
    BOOST_REQUIRE(listing.find("Sync/hostile/good.txt") != std::string::npos);

    for (const char* name : {"..", "a/b", ".", ""})
        cloudPut("/hostile", name, "evil");
    cloudPut("/..", "escape.txt", "evil");
    cloudRename(idOf(good), "..");
    const auto account = emulator().control("GET", fmt::format("/accounts/{}", SYNC_EMAIL));
    const auto rootId = account.at("rootId").get<std::int64_t>();
    const auto syncId = account.at("syncId").get<std::int64_t>();
    queueEvent(rootId, rootId, 99);
    queueEvent(syncId, rootId, 99);
    queueEvent(syncId, rootId, 3);
    pollAndApply();

    BOOST_TEST(scratchListing() == listing);
    BOOST_TEST(readText(scratch() / "outside.txt") == "must stay");
    BOOST_TEST(readText(folder() / "hostile" / "good.txt") == "fine");
    BOOST_TEST(svc<sync::DAO>()->empty());
}

BOOST_AUTO_TEST_CASE(a_share_of_another_account_is_added_accepted_and_revoked_and_only_its_files_go)
{
    std::mutex lock;
    std::vector<std::string> lifecycle;
    boost::signals2::scoped_connection slot =
        lifecycleEventSuccess.connect([&](const std::string& event, const std::string&) {
            std::lock_guard guard(lock);
            if (event.rfind("syncShare", 0) == 0)
                lifecycle.push_back(event);
        });
    cloudPut("/own", "own.txt", "mine");
    const auto team = emulator().control("POST", fmt::format("/accounts/{}/sync/files", SYNC_OWNER_EMAIL),
                                         {{"path", "/"}, {"name", "team"}, {"type", 100}});
    cloudPut("/team", "plan.txt", "shared plan", SYNC_OWNER_EMAIL);
    cloudPut("/team/deep", "x.txt", "deep", SYNC_OWNER_EMAIL);
    pollAndApply();

    const auto share = emulator().control(
        "POST", "/sync-shares", {{"ownerEmail", SYNC_OWNER_EMAIL}, {"objectId", idOf(team)}, {"shareeEmail", SYNC_EMAIL}});
    pollAndApply();
    BOOST_TEST(!fs::exists(folder() / "team"));

    emulator().control("POST", fmt::format("/sync-shares/{}/accept", share.at("id").get<std::int64_t>()));
    pollAndApply();
    BOOST_TEST(readText(folder() / "team" / "plan.txt") == "shared plan");
    BOOST_TEST(readText(folder() / "team" / "deep" / "x.txt") == "deep");

    emulator().control("POST", fmt::format("/sync-shares/{}/revoke", share.at("id").get<std::int64_t>()));
    pollAndApply();
    BOOST_TEST(!fs::exists(folder() / "team"));
    BOOST_TEST(readText(folder() / "own" / "own.txt") == "mine");
    BOOST_TEST(readText(scratch() / "outside.txt") == "must stay");
    std::lock_guard guard(lock);
    BOOST_TEST(lifecycle == (std::vector<std::string>{"syncShareAdded", "syncShareAccepted", "syncShareRevoked"}),
               boost::test_tools::per_element());
}

BOOST_AUTO_TEST_CASE(a_download_left_waiting_by_a_stop_is_made_again_only_when_the_file_is_not_in_place)
{
    const auto inPlace = idOf(cloudPut("/waiting", "written.txt", "written before the stop"));
    const auto missing = idOf(cloudPut("/waiting", "lost.txt", "lost in the stop"));
    pollAndApply();
    // The stop came after each file was written and before its row was marked done; one of the
    // files did not survive it.
    auto& mirror = *svc<db::QFSDAO>();
    for (const auto id : {inPlace, missing}) {
        auto row = mirror.getQFSDataByObjID(id);
        BOOST_REQUIRE(row);
        row->setWaitForDownload(true);
        mirror.store(*row);
    }
    fs::remove(folder() / "waiting" / "lost.txt");
    std::map<std::int64_t, int> downloads;
    boost::signals2::scoped_connection slot =
        signalQfsObjectChanged.connect([&](JobSetPtr, const QFSObject& object, QFSObjectEvent event, const std::string&) {
            if (event == QFSObjectEvent::downloaded)
                ++downloads[object.getId()];
        });

    restart();
    pollAndApply();

    BOOST_TEST(downloads[inPlace] == 0);
    BOOST_TEST(downloads[missing] == 1);
    BOOST_TEST(readText(folder() / "waiting" / "lost.txt") == "lost in the stop");
    BOOST_TEST(!svc<db::QFSDAO>()->hasDownloads());
}

BOOST_AUTO_TEST_CASE(a_restart_in_the_middle_of_a_batch_loses_no_event_and_applies_none_twice)
{
    constexpr int files = 100;
    std::mutex lock;
    std::map<std::int64_t, int> downloads;
    boost::signals2::scoped_connection slot =
        signalQfsObjectChanged.connect([&](JobSetPtr, const QFSObject& object, QFSObjectEvent event, const std::string&) {
            if (event != QFSObjectEvent::downloaded)
                return;
            std::lock_guard guard(lock);
            ++downloads[object.getId()];
        });
    std::set<std::int64_t> made;
    for (int index = 0; index < files; ++index)
        made.insert(idOf(cloudPut("/batch", fmt::format("f{:03}.txt", index), fmt::format("content {}", index))));

    std::thread first([this] { pollAndApply(); });
    const fs::path batch = folder() / "batch";
    const bool someArrived = eventually([&] { return filesIn(batch) >= 20; }, std::chrono::seconds(120));
    job()->setStopImmediately(true);
    first.join();
    BOOST_REQUIRE(someArrived);
    BOOST_TEST(filesIn(batch) < std::size_t(files));

    restart();
    pollAndApply();

    BOOST_TEST(filesIn(batch) == std::size_t(files));
    BOOST_TEST(readText(batch / "f042.txt") == "content 42");
    BOOST_TEST(svc<sync::DAO>()->empty());
    std::lock_guard guard(lock);
    BOOST_TEST(downloads.size() == made.size());
    for (const auto& [id, count] : downloads) {
        BOOST_TEST_CONTEXT("object " << id)
        {
            BOOST_TEST(made.count(id) == 1u);
            BOOST_TEST(count == 1);
        }
    }
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
