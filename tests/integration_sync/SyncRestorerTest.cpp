// The cloud-to-device side of the sync folder in the process, against the emulator: changes that
// another device makes in the account's sync folder come through the event feed into this device's
// sync folder; hostile names change nothing outside it; shares of another account come and go; a
// restart in the middle of a batch loses no event and applies none twice; a failed request or
// download never removes or overwrites what the user changed here, and is tried again later.
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/filesystem.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "core/AccountInfo.h"
#include "core/Downloader.h"
#include "core/LocalCopy.h"
#include "core/QFSDAO.h"
#include "core/QFSObjectSource.h"
#include "core/QvRestClientAccount.h"
#include "core/Signals.h"
#include "core/SyncDAO.h"
#include "daemon/SyncGate.h"
#include "db/DbTestSupport.h"
#include "integration_sync/Reconciling.h"
#include "integration_sync/SyncSupport.h"
#include "utils/CryptoAlgorithms.h"
#include "utils/FileUtil.h"

namespace qv::test {

namespace {

namespace fs = boost::filesystem;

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

// The next `count` calls of the route are refused with 403, as for an object no longer reachable.
void refuse(const std::string& path, int count = 1)
{
    emulator().control("POST", "/faults",
                       {{"method", "GET"},
                        {"path", path},
                        {"status", 403},
                        {"count", count},
                        {"body", {{"errorMessage", "Access denied"}, {"misc", ""}}}});
}

void writeNewer(const fs::path& file, const std::string& text)
{
    std::ofstream(file.string(), std::ios::trunc) << text;
    util::lastWriteTime(file, util::lastWriteTime(file) + std::chrono::minutes(2));
}

// The errors the restorer reported for its job (AccountInfo::sendJobError).
struct JobErrors {
    std::mutex lock;
    std::vector<std::string> messages;
    boost::signals2::scoped_connection slot = signalQfsObjectError.connect(
        [this](const JobSetPtr&, const QFSObject&, const std::string& message, logs::LogLevel) {
            std::lock_guard guard(lock);
            messages.push_back(message);
        });
    std::size_t count()
    {
        std::lock_guard guard(lock);
        return messages.size();
    }
};

// Another device moves the folder into another one and then deletes (archives) that one.
void moveIntoAndArchive(std::int64_t folder, std::int64_t into)
{
    QFSObject moved;
    moved.setId(folder);
    moved.setParentId(into);
    rest::putFileMetadataParent(moved);
    QFSObject archived;
    archived.setId(into);
    archived.setState(QFSObject::LOCAL_DELETED);
    rest::putFileMetadataState(archived);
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

// Renamed here while another device deleted it: the rename was accepted on the deleted object and
// its event comes after the delete, which found nothing at the old name. The delete wins here too.
BOOST_AUTO_TEST_CASE(a_rename_sent_from_here_that_lands_on_an_object_deleted_elsewhere_removes_it_here)
{
    const auto made = cloudPut("/renamed-gone", "before.txt", "renamed here");
    pollAndApply();
    const fs::path after = folder() / "renamed-gone" / "after.txt";
    fs::rename(folder() / "renamed-gone" / "before.txt", after);
    cloudDelete(idOf(made));
    pollAndApply();
    BOOST_REQUIRE(fs::exists(after));
    auto object = svc<db::QFSDAO>()->getQFSDataByObjID(idOf(made));
    BOOST_REQUIRE(object);
    object->setTrunkPath(object->getTrunkPath().parent_path() / "after.txt");
    object->setLocalPath(after);
    svc<db::QFSDAO>()->store(*object);
    // As the change monitor does with the rename: the file is still the copy the mirror knows.
    followKnownCopy(*object, sync::localStamp(after));
    cloudRename(idOf(made), "after.txt");

    pollAndApply();

    BOOST_TEST(!fs::exists(after));
    BOOST_TEST(!fs::exists(folder() / "renamed-gone" / "before.txt"));
    BOOST_TEST(svc<sync::DAO>()->empty());
}

// The rename of a file deleted here has nothing to rename: it is settled at once, and the event
// behind it comes down in the same run.
BOOST_AUTO_TEST_CASE(a_rename_of_a_file_deleted_here_is_settled_at_once_and_holds_nothing_behind_it)
{
    const auto gone = cloudPut("/renamed-deleted", "gone.txt", "deleted here");
    pollAndApply();
    fs::remove(folder() / "renamed-deleted" / "gone.txt");
    cloudRename(idOf(gone), "renamed.txt");
    cloudPut("/renamed-deleted", "after.txt", "behind the rename");

    pollAndApply();

    BOOST_TEST(readText(folder() / "renamed-deleted" / "after.txt") == "behind the rename");
    BOOST_TEST(!fs::exists(folder() / "renamed-deleted" / "renamed.txt"));
    BOOST_TEST(svc<sync::DAO>()->empty());
}

// An event whose handler keeps failing waits for a later run; the events of other objects behind it
// are applied meanwhile.
BOOST_AUTO_TEST_CASE(an_event_that_keeps_failing_never_holds_the_events_behind_it)
{
    cloudPut("/stuck", "first.txt", "first");
    pollAndApply();
    const auto stuck = cloudPut("/stuck", "stuck.txt", "refused for a while");
    cloudPut("/stuck", "next.txt", "behind it");
    refuse(fmt::format("/files/metadata/{}", idOf(stuck)), 1000);

    pollAndApply();
    const bool next = readText(folder() / "stuck" / "next.txt") == "behind it";
    const bool held = !fs::exists(folder() / "stuck" / "stuck.txt") && !svc<sync::DAO>()->empty();
    emulator().control("DELETE", "/faults");
    BOOST_TEST(next);
    BOOST_TEST(held);

    pollAndApply();
    BOOST_TEST(readText(folder() / "stuck" / "stuck.txt") == "refused for a while");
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

// Another device's newer copy is deleted before it came down here: the delete names the newer
// object, the copy here is the older version, unchanged since, and goes with the delete.
BOOST_AUTO_TEST_CASE(a_delete_of_a_newer_copy_not_here_yet_removes_the_older_one)
{
    cloudPut("/later", "x.txt", "first");
    pollAndApply();
    const fs::path local = folder() / "later" / "x.txt";
    BOOST_REQUIRE(readText(local) == "first");
    const auto newer = cloudPut("/later", "x.txt", "edited elsewhere");
    cloudDelete(idOf(newer));
    pollAndApply();
    BOOST_TEST(!fs::exists(local));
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

// A failed request is no answer: a folder that cannot be listed is reported and tried again, the
// rest of the first run goes on, and the feed position is still taken.
BOOST_AUTO_TEST_CASE(a_first_run_reports_a_folder_it_cannot_list_and_brings_it_down_later)
{
    cloudPut("/listed", "l.txt", "listed");
    const auto refusedFolder = cloudPut("/unlisted", "u.txt", "unlisted").at("parentId").get<std::int64_t>();
    cloudPut("/listed-too", "t.txt", "listed too");
    svc<sync::DAO>()->deleteAllEvents();
    refuse(fmt::format("/files/{}", refusedFolder));
    JobErrors errors;

    BOOST_CHECK_NO_THROW(pollAndApply());

    emulator().control("DELETE", "/faults");
    BOOST_TEST(readText(folder() / "listed" / "l.txt") == "listed");
    BOOST_TEST(readText(folder() / "listed-too" / "t.txt") == "listed too");
    BOOST_TEST(!fs::exists(folder() / "unlisted" / "u.txt"));
    BOOST_TEST(errors.count() == 1u);
    BOOST_TEST(svc<sync::DAO>()->getLastEventID() > 0);
    BOOST_TEST(svc<db::QFSDAO>()->hasDownloads());

    pollAndApply();
    BOOST_TEST(readText(folder() / "unlisted" / "u.txt") == "unlisted");
    BOOST_TEST(!svc<db::QFSDAO>()->hasDownloads());
}

BOOST_AUTO_TEST_CASE(a_download_that_fails_in_the_first_run_waits_and_comes_down_on_the_next_run)
{
    cloudPut("/flaky", "fine.txt", "fine");
    const auto failing = idOf(cloudPut("/flaky", "failing.txt", "failed once"));
    svc<sync::DAO>()->deleteAllEvents();
    refuse(fmt::format("/files/downloadinfo/{}", failing));

    pollAndApply();

    emulator().control("DELETE", "/faults");
    BOOST_TEST(readText(folder() / "flaky" / "fine.txt") == "fine");
    BOOST_TEST(!fs::exists(folder() / "flaky" / "failing.txt"));
    const auto row = svc<db::QFSDAO>()->getQFSDataByObjID(failing);
    BOOST_REQUIRE(row);
    BOOST_TEST(row->isWaitForDownload());

    pollAndApply();
    BOOST_TEST(readText(folder() / "flaky" / "failing.txt") == "failed once");
    BOOST_TEST(!svc<db::QFSDAO>()->hasDownloads());
}

// The cloud's copy stands in place before the mirror knows it: all that time its path is marked as
// being placed, so that the sync job's monitor and scan never send it up again as a change made here.
BOOST_AUTO_TEST_CASE(a_file_coming_down_is_marked_as_being_placed_until_the_mirror_knows_it)
{
    cloudPut("/placing", "p.txt", "first");
    pollAndApply();
    const auto changed = idOf(cloudPut("/placing", "p.txt", "second version"));
    const auto path = folder() / "placing" / "p.txt";
    std::mutex lock;
    int placed = 0;
    bool marked = false;
    bool mirrorBehind = false;
    boost::signals2::scoped_connection slot =
        signalQfsObjectChanged.connect([&](JobSetPtr, const QFSObject& object, QFSObjectEvent event, const std::string&) {
            if (event != QFSObjectEvent::downloaded || object.getLocalPath() != path)
                return;
            const auto row = svc<db::QFSDAO>()->getByLocalPath(path, SelectionTypes::FILE_ONLY, true);
            std::lock_guard guard(lock);
            ++placed;
            marked = sync::isBeingPlaced(path) && readText(path) == "second version";
            // A new object's row may already stand as waiting for its download: that is the
            // mirror not knowing the copy yet, as much as the old row is.
            mirrorBehind = !row || row->getId() != changed || row->isWaitForDownload();
        });

    pollAndApply();

    std::lock_guard guard(lock);
    BOOST_TEST(placed == 1);
    BOOST_TEST(mirrorBehind);
    BOOST_TEST(marked);
    BOOST_TEST(!sync::isBeingPlaced(path));
    const auto row = svc<db::QFSDAO>()->getByLocalPath(path, SelectionTypes::FILE_ONLY, true);
    BOOST_REQUIRE(row);
    BOOST_TEST(row->getId() == changed);
}

// Another process swaps a folder of the sync folder for a link to a folder outside it while a file
// comes down into it, after every check of the path: nothing is written outside.
BOOST_AUTO_TEST_CASE(a_folder_swapped_for_a_link_while_a_file_comes_down_leads_nothing_outside)
{
    cloudPut("/swapped", "first.txt", "first");
    pollAndApply();
    BOOST_REQUIRE(readText(folder() / "swapped" / "first.txt") == "first");
    cloudPut("/swapped", "second.txt", "from the cloud");
    const auto outside = folder().parent_path() / "swap-outside";
    const auto moved = folder().parent_path() / "swap-moved";
    fs::remove_all(outside);
    fs::remove_all(moved);
    fs::create_directories(outside);
    const auto swapped = folder() / "swapped";
    std::atomic<bool> ran{false};
    Downloader::setPlacingHook([&](const fs::path& local) {
        if (local.filename() != "second.txt" || ran.exchange(true))
            return;
        fs::rename(swapped, moved);
        fs::create_directory_symlink(outside, swapped);
    });

    pollAndApply();

    Downloader::setPlacingHook({});
    BOOST_TEST(ran.load());
    BOOST_TEST(fs::is_empty(outside));
    BOOST_TEST(!fs::exists(moved / "second.txt"));
    fs::remove(swapped);
    fs::rename(moved, swapped);
}

// A file left waiting whose object then leaves the cloud (deleted on another device, its content
// gone) can never come down: it is forgotten, not asked for again and again.
BOOST_AUTO_TEST_CASE(a_waiting_file_whose_object_left_the_cloud_is_forgotten)
{
    cloudPut("/leaving", "stays.txt", "stays");
    const auto leaving = idOf(cloudPut("/leaving", "gone.txt", "never came down"));
    svc<sync::DAO>()->deleteAllEvents();
    refuse(fmt::format("/files/downloadinfo/{}", leaving));
    pollAndApply();
    emulator().control("DELETE", "/faults");
    const auto row = svc<db::QFSDAO>()->getQFSDataByObjID(leaving);
    BOOST_REQUIRE(row && row->isWaitForDownload());

    cloudDelete(leaving);
    emulator().control("POST", "/faults",
                       {{"method", "GET"},
                        {"path", fmt::format("/files/downloadinfo/{}", leaving)},
                        {"status", 404},
                        {"count", 1000},
                        {"body", {{"errorMessage", "Object not found"}, {"misc", ""}}}});
    const auto start = emulator().lastSeq();
    for (int run = 0; run < 3; ++run)
        pollAndApply();
    emulator().control("DELETE", "/faults");

    BOOST_TEST(readText(folder() / "leaving" / "stays.txt") == "stays");
    BOOST_TEST(!fs::exists(folder() / "leaving" / "gone.txt"));
    BOOST_TEST(!svc<db::QFSDAO>()->hasDownloads());
    BOOST_TEST(callsOf(start, "GET", fmt::format("/files/downloadinfo/{}", leaving)).size() <= 1u);
}


// A folder's delete leaves what it held active in the cloud, below a folder that is not: such a
// file can never come down, and a row waiting for it held the reconciliation back for good. The
// folder's own delete event, which would take the row along, is missed: the waiting file is asked
// about by itself, and then about the folders above it.
BOOST_AUTO_TEST_CASE(a_waiting_file_whose_folder_left_the_cloud_is_forgotten)
{
    const auto put = cloudPut("/away", "inside.txt", "never came down");
    const auto inside = idOf(put);
    svc<sync::DAO>()->deleteAllEvents();
    refuse(fmt::format("/files/downloadinfo/{}", inside), 1000);
    pollAndApply();
    BOOST_REQUIRE(svc<db::QFSDAO>()->hasDownloads());

    // Another device archives the folder, as a device deletes one: the file stays marked active.
    QFSObject archived;
    archived.setId(put.at("parentId").get<std::int64_t>());
    archived.setState(QFSObject::LOCAL_DELETED);
    rest::putFileMetadataState(archived);
    missEvents();
    for (int run = 0; run < 3; ++run)
        pollAndApply();
    emulator().control("DELETE", "/faults");

    BOOST_TEST(!fs::exists(folder() / "away" / "inside.txt"));
    BOOST_TEST(!svc<db::QFSDAO>()->hasDownloads());
}

// Another account revokes its share: its files go, but a file made or changed here since stays
// (it goes up into this account's own sync folder).
BOOST_AUTO_TEST_CASE(a_foreign_share_revoke_keeps_the_files_made_or_changed_here)
{
    const auto team = emulator().control("POST", fmt::format("/accounts/{}/sync/files", SYNC_OWNER_EMAIL),
                                         {{"path", "/"}, {"name", "crew"}, {"type", 100}});
    cloudPut("/crew", "plan.txt", "shared plan", SYNC_OWNER_EMAIL);
    cloudPut("/crew", "notes.txt", "shared notes", SYNC_OWNER_EMAIL);
    pollAndApply();
    const auto share = emulator().control(
        "POST", "/sync-shares", {{"ownerEmail", SYNC_OWNER_EMAIL}, {"objectId", idOf(team)}, {"shareeEmail", SYNC_EMAIL}});
    emulator().control("POST", fmt::format("/sync-shares/{}/accept", share.at("id").get<std::int64_t>()));
    pollAndApply();
    BOOST_REQUIRE(readText(folder() / "crew" / "plan.txt") == "shared plan");
    fs::create_directories(folder() / "crew" / "mine");
    std::ofstream((folder() / "crew" / "mine" / "draft.txt").string()) << "made here";
    writeNewer(folder() / "crew" / "notes.txt", "changed here");

    emulator().control("POST", fmt::format("/sync-shares/{}/revoke", share.at("id").get<std::int64_t>()));
    pollAndApply();

    BOOST_TEST(!fs::exists(folder() / "crew" / "plan.txt"));
    BOOST_TEST(readText(folder() / "crew" / "mine" / "draft.txt") == "made here");
    BOOST_TEST(readText(folder() / "crew" / "notes.txt") == "changed here");
    // Nothing of the revoked share is left in the mirror: what stays is new to this account.
    for (const auto* name : {"plan.txt", "notes.txt"})
        BOOST_TEST(!svc<db::QFSDAO>()->getByLocalPath(folder() / "crew" / name, SelectionTypes::FILE_ONLY, false), name);
    BOOST_TEST(readText(scratch() / "outside.txt") == "must stay");
    BOOST_TEST(svc<sync::DAO>()->empty());
}

// The owner revokes its own share: the folder stays. A request that fails says nothing about the
// owner, so it must not make the folder look like another account's share that goes.
BOOST_AUTO_TEST_CASE(a_failed_request_never_turns_the_revoke_of_an_own_share_into_a_delete)
{
    const auto mine = cloudPut("/mine", "m.txt", "my own").at("parentId").get<std::int64_t>();
    pollAndApply();
    const auto share = emulator().control(
        "POST", "/sync-shares",
        {{"ownerEmail", SYNC_EMAIL}, {"objectId", mine}, {"shareeEmail", SYNC_OWNER_EMAIL}});
    emulator().control("POST", fmt::format("/sync-shares/{}/accept", share.at("id").get<std::int64_t>()));
    pollAndApply();
    BOOST_REQUIRE(readText(folder() / "mine" / "m.txt") == "my own");

    emulator().control("POST", fmt::format("/sync-shares/{}/revoke", share.at("id").get<std::int64_t>()));
    refuse(fmt::format("/files/metadata/{}", mine));
    LogCapture log;
    pollAndApply();
    BOOST_TEST(readText(folder() / "mine" / "m.txt") == "my own");
    BOOST_TEST(!svc<sync::DAO>()->empty());

    pollAndApply();
    BOOST_TEST(readText(folder() / "mine" / "m.txt") == "my own");
    BOOST_TEST(log.count("Revoked own Sync Share") == 1);
    BOOST_TEST(log.count("Revoked foreign Sync Share") == 0);
    BOOST_TEST(svc<sync::DAO>()->empty());
}

// A folder deleted on another device: what this device changed or made in it since stays, with or
// without an answer from the service about the folder.
BOOST_AUTO_TEST_CASE(a_folder_delete_keeps_the_local_files_changed_here_since)
{
    for (const bool metadataFails : {false, true}) {
        BOOST_TEST_CONTEXT("metadata request fails: " << metadataFails)
        {
            const std::string name = metadataFails ? "gone-unanswered" : "gone";
            const auto unchanged = cloudPut("/" + name + "/deep", "unchanged.txt", "cloud copy");
            cloudPut("/" + name, "edited.txt", "cloud copy");
            pollAndApply();
            const fs::path gone = folder() / name;
            writeNewer(gone / "edited.txt", "edited here");
            writeNewer(gone / "deep" / "made-here.txt", "made here");
            const auto folderId = svc<db::QFSDAO>()
                                      ->getQFSDataByObjID(unchanged.at("parentId").get<std::int64_t>())
                                      ->getParentId();
            // The unchanged copy went up well before the delete: one sent in the delete's own
            // second would be kept.
            auto row = svc<db::QFSDAO>()->getQFSDataByObjID(idOf(unchanged));
            BOOST_REQUIRE(row);
            row->setUploaded(row->getUploaded() - std::chrono::minutes(1));
            svc<db::QFSDAO>()->store(*row);
            cloudDelete(folderId);
            if (metadataFails)
                refuse(fmt::format("/files/metadata/{}", folderId));

            pollAndApply();
            pollAndApply();

            BOOST_TEST(readText(gone / "edited.txt") == "edited here");
            BOOST_TEST(readText(gone / "deep" / "made-here.txt") == "made here");
            BOOST_TEST(!fs::exists(gone / "deep" / "unchanged.txt"));
            BOOST_TEST(svc<sync::DAO>()->empty());
        }
    }
}

// This device's edit reached the cloud in the same second as another device's delete of the folder
// around it: the service's whole seconds cannot tell which came first, and the edit is kept.
BOOST_AUTO_TEST_CASE(a_folder_delete_keeps_a_file_sent_from_here_in_the_second_of_the_delete)
{
    const auto sent = cloudPut("/same-second/sub", "sent-here.txt", "sent from here");
    const auto unchanged = cloudPut("/same-second/sub", "unchanged.txt", "cloud copy");
    pollAndApply();
    auto& mirror = *svc<db::QFSDAO>();
    const auto folderId = mirror.getQFSDataByObjID(sent.at("parentId").get<std::int64_t>())->getParentId();
    cloudDelete(folderId);
    const auto deletedAt =
        emulator().control("GET", fmt::format("/objects/{}", folderId)).at("lastChanged").get<QFSObject::TimePoint>();
    // The unchanged file went up a minute before the delete, the sent one in its second.
    const std::vector<std::pair<nlohmann::json, QFSObject::TimePoint>> uploads{
        {sent, deletedAt}, {unchanged, deletedAt - std::chrono::minutes(1)}};
    for (const auto& [object, uploaded] : uploads) {
        auto row = mirror.getQFSDataByObjID(idOf(object));
        BOOST_REQUIRE(row);
        row->setUploaded(uploaded);
        mirror.store(*row);
    }

    pollAndApply();

    const fs::path gone = folder() / "same-second";
    BOOST_TEST(readText(gone / "sub" / "sent-here.txt") == "sent from here");
    BOOST_TEST(!fs::exists(gone / "sub" / "unchanged.txt"));
    BOOST_TEST(svc<sync::DAO>()->empty());
}

// The mirror recorded the file as deleted here; the user has since put a newer file at its path,
// an empty one too. The restorer leaves it without even fetching the cloud copy.
BOOST_AUTO_TEST_CASE(a_download_event_never_overwrites_a_newer_file_at_a_path_deleted_here)
{
    for (const std::string written : {"written here after the delete", ""}) {
        BOOST_TEST_CONTEXT("written: \"" << written << "\"")
        {
            const auto object = cloudPut("/revived", written.empty() ? "empty.txt" : "r.txt", "cloud copy");
            pollAndApply();
            auto& mirror = *svc<db::QFSDAO>();
            auto row = mirror.getQFSDataByObjID(idOf(object));
            BOOST_REQUIRE(row);
            row->setState(QFSObject::LOCAL_DELETED);
            mirror.store(*row);
            const fs::path file = row->getLocalPath();
            writeNewer(file, written);
            queueEvent(idOf(object), object.at("parentId").get<std::int64_t>(), SyncEvent::Download);
            const auto since = emulator().lastSeq();

            pollAndApply();

            BOOST_TEST(readText(file) == written);
            BOOST_TEST(callsOf(since, "GET", fmt::format("/files/downloadinfo/{}", idOf(object))).empty());
            BOOST_TEST(svc<sync::DAO>()->empty());
        }
    }
}

// What a scan lists from the cloud before the restorer has placed it is waiting to come down, not
// deleted here: a folder as much as a file.
BOOST_AUTO_TEST_CASE(a_listing_marks_cloud_folders_not_yet_placed_as_waiting)
{
    const auto file = cloudPut("/fresh/not-yet/inner", "n.txt", "not yet");
    const auto parentOf = [](std::int64_t id) {
        return emulator().control("GET", fmt::format("/objects/{}", id)).at("parentId").get<std::int64_t>();
    };
    const auto notYet = parentOf(file.at("parentId").get<std::int64_t>());
    const auto root = svc<AccountInfo>()->getSyncRoot();
    BOOST_REQUIRE(root);
    QFSObject syncRoot = *root;
    syncRoot.setLocalPath(folder());
    auto fresh = rest::getFileMetadata(parentOf(notYet), "", syncRoot);
    BOOST_REQUIRE(fresh);
    // The folder itself is in place; what it holds has not come down yet.
    fs::create_directory(fresh->getLocalPath());
    svc<db::QFSDAO>()->store(*fresh);

    svc<QFSObjectSource>()->forEachDirectChildren(*fresh, false, [](const QFSObject&) {});

    const auto listed = svc<db::QFSDAO>()->getQFSDataByObjID(notYet);
    BOOST_REQUIRE(listed);
    BOOST_TEST(listed->isWaitForDownload());
    pollAndApply();
    BOOST_TEST(readText(folder() / "fresh" / "not-yet" / "inner" / "n.txt") == "not yet");
    BOOST_TEST(!svc<db::QFSDAO>()->hasDownloads());
}

// Another device moved a file to another folder: it comes to that folder here, and leaves the old.
BOOST_AUTO_TEST_CASE(a_file_moved_to_another_folder_elsewhere_comes_to_that_folder)
{
    const auto file = cloudPut("/moves/P", "m.txt", "moved");
    const auto other = cloudPut("/moves/Q", "q.txt", "stays");
    pollAndApply();
    BOOST_REQUIRE(readText(folder() / "moves" / "P" / "m.txt") == "moved");
    QFSObject moved;
    moved.setId(idOf(file));
    moved.setParentId(other.at("parentId").get<std::int64_t>());
    rest::putFileMetadataParent(moved);

    pollAndApply();

    BOOST_TEST(readText(folder() / "moves" / "Q" / "m.txt") == "moved");
    BOOST_TEST(!fs::exists(folder() / "moves" / "P" / "m.txt"));
    BOOST_TEST(svc<sync::DAO>()->empty());
    // A restart brings nothing back at the old place.
    restart();
    pollAndApply();
    BOOST_TEST(!fs::exists(folder() / "moves" / "P" / "m.txt"));
}

// Another device brought a deleted file back into another folder (it moved it out of the folder it
// was deleted with): the copy that comes down is the one the mirror knows, not one changed here, so
// a later delete elsewhere takes it too. It kept the stamp of the file removed at the old place.
BOOST_AUTO_TEST_CASE(a_file_brought_back_at_another_place_is_the_known_copy_there)
{
    const auto file = cloudPut("/back/P", "b.txt", "brought back");
    const auto other = cloudPut("/back/Q", "q.txt", "stays");
    pollAndApply();
    BOOST_REQUIRE(readText(folder() / "back" / "P" / "b.txt") == "brought back");
    cloudDelete(idOf(file));
    pollAndApply();
    BOOST_REQUIRE(!fs::exists(folder() / "back" / "P" / "b.txt"));
    QFSObject revived;
    revived.setId(idOf(file));
    revived.setState(QFSObject::SYNC);
    rest::putFileMetadataState(revived);
    revived.setParentId(other.at("parentId").get<std::int64_t>());
    rest::putFileMetadataParent(revived);

    pollAndApply();

    const fs::path back = folder() / "back" / "Q" / "b.txt";
    BOOST_REQUIRE(readText(back) == "brought back");
    const auto row = svc<db::QFSDAO>()->getQFSDataByObjID(idOf(file));
    BOOST_REQUIRE(row);
    BOOST_TEST(isKnownCopy(sync::localStamp(back), *row));
    cloudDelete(idOf(file));
    pollAndApply();
    BOOST_TEST(!fs::exists(back));
    BOOST_TEST(svc<sync::DAO>()->empty());
}

// Another device moved a file into a folder whose contents the mirror never listed, and the sync
// job's scan lists that folder before the move's events are applied (as after a restart). The
// listing leaves the file's row where this device holds the copy: the move's events take the copy
// along. It used to place the row at the new path, waiting, so that the file came down there and
// the copy at the old place, without a row, stayed until the next scan sent it up again.
BOOST_AUTO_TEST_CASE(a_scan_listing_a_file_moved_elsewhere_leaves_the_move_to_the_restorer)
{
    const auto file = cloudPut("/scanned/P", "m.txt", "moved elsewhere");
    const auto empty = emulator().control("POST", fmt::format("/accounts/{}/sync/files", SYNC_EMAIL),
                                          {{"path", "/scanned"}, {"name", "Q"}, {"type", 100}});
    pollAndApply();
    const fs::path base = folder() / "scanned";
    BOOST_REQUIRE(readText(base / "P" / "m.txt") == "moved elsewhere");
    BOOST_REQUIRE(fs::is_directory(base / "Q"));
    QFSObject moved;
    moved.setId(idOf(file));
    moved.setParentId(idOf(empty));
    rest::putFileMetadataParent(moved);
    auto q = svc<db::QFSDAO>()->getQFSDataByObjID(idOf(empty));
    BOOST_REQUIRE(q);
    svc<QFSObjectSource>()->forEachDirectChildren(*q, false, [](const QFSObject&) {});

    pollAndApply();

    BOOST_TEST(readText(base / "Q" / "m.txt") == "moved elsewhere");
    BOOST_TEST(!fs::exists(base / "P" / "m.txt"));
    BOOST_TEST(svc<sync::DAO>()->empty());
}

// A stop between the service's commit of this device's upload and the mirror's record of it: the
// committed object is the file here, and whatever learns of it first (the scan's listing after the
// restart, or the restorer's event of the upload) records it where the row of the copy it replaced
// stood. That row used to stay placed beside it: two rows at one path, for good.
BOOST_AUTO_TEST_CASE(a_copy_committed_before_a_stop_takes_the_place_of_the_row_it_replaced)
{
    for (const std::string way : {"listing", "event"}) {
        BOOST_TEST_CONTEXT(way)
        {
            const auto first = cloudPut("/committed-" + way, "c.txt", "first words");
            pollAndApply();
            const fs::path file = folder() / ("committed-" + way) / "c.txt";
            BOOST_REQUIRE(readText(file) == "first words");
            std::ofstream(file.string(), std::ios::trunc) << "second words";
            util::lastWriteTime(file, util::TimePoint(std::chrono::seconds(1767323045)));
            const auto second = emulator().control(
                "POST", fmt::format("/accounts/{}/sync/files", SYNC_EMAIL),
                {{"path", "/committed-" + way},
                 {"name", "c.txt"},
                 {"content", crypto::base64(std::string("second words"))},
                 {"lastModified", "2026-01-02T03:04:05Z"}});
            if (way == "listing") {
                auto& mirror = *svc<db::QFSDAO>();
                auto parent = mirror.getQFSDataByObjID(second.at("parentId").get<std::int64_t>());
                BOOST_REQUIRE(parent);
                // A scan lists a cloud folder the mirror holds no children of (one made anew, the
                // row of the copy replaced still naming the folder's earlier object), and the
                // version limit purged that copy meanwhile, so that no listed object names it: the
                // listing alone records the committed copy, before any event could.
                QFSObject purged;
                purged.setId(idOf(first));
                purged.setState(QFSObject::LOCAL_DELETED_PURGED);
                rest::putFileMetadataState(purged);
                const auto replacedRow = mirror.getQFSDataByObjID(idOf(first));
                BOOST_REQUIRE(replacedRow);
                QFSObject earlier = *replacedRow;
                earlier.setParentId(parent->getParentId());
                mirror.move(*replacedRow, earlier);
                svc<QFSObjectSource>()->forEachDirectChildren(*parent, false, [](const QFSObject&) {});
                const auto replaced = mirror.getQFSDataByObjID(idOf(first));
                BOOST_TEST((!replaced || replaced->getState() != QFSObject::SYNC));
            }
            pollAndApply();

            const auto kept = svc<db::QFSDAO>()->getPlacedFileByLocalPath(file);
            BOOST_TEST((kept && kept->getId() == idOf(second)));
            const auto replaced = svc<db::QFSDAO>()->getQFSDataByObjID(idOf(first));
            BOOST_TEST((!replaced || replaced->getState() != QFSObject::SYNC));
            BOOST_TEST(readText(file) == "second words");
        }
    }
    BOOST_TEST(svc<sync::DAO>()->empty());
}

// This device renamed a file (the change is not sent yet) while another device renamed its folder.
// The folder follows; the file's old name, which the cloud still holds, does not come down in it
// again beside the renamed copy: the rename goes up from here and carries the object along.
BOOST_AUTO_TEST_CASE(a_folder_renamed_elsewhere_brings_back_no_file_renamed_here_since)
{
    const auto file = cloudPut("/renamed-in-folder/P", "f.txt", "one text");
    pollAndApply();
    const fs::path base = folder() / "renamed-in-folder";
    BOOST_REQUIRE(readText(base / "P" / "f.txt") == "one text");
    fs::rename(base / "P" / "f.txt", base / "P" / "g.txt");
    cloudRename(file.at("parentId").get<std::int64_t>(), "Q");

    pollAndApply();

    BOOST_TEST(readText(base / "Q" / "g.txt") == "one text");
    BOOST_TEST(!fs::exists(base / "Q" / "f.txt"));
    BOOST_TEST(!fs::exists(base / "P"));
}

// Another device renamed a file this device changed since: the changed copy stays under the name it
// has here (it goes up there), and the renamed object comes down under its new name.
BOOST_AUTO_TEST_CASE(a_rename_from_elsewhere_never_renames_a_file_changed_here_since)
{
    const auto file = cloudPut("/crossing", "x.txt", "first words");
    pollAndApply();
    writeNewer(folder() / "crossing" / "x.txt", "changed here");
    cloudRename(idOf(file), "xr.txt");

    pollAndApply();

    BOOST_TEST(readText(folder() / "crossing" / "x.txt") == "changed here");
    BOOST_TEST(readText(folder() / "crossing" / "xr.txt") == "first words");
    BOOST_TEST(svc<sync::DAO>()->empty());
}

// A file comes back into two levels of folders deleted here and brought back in the cloud by
// another device, whose own events this device has already passed: both are made again.
BOOST_AUTO_TEST_CASE(a_file_brought_back_makes_every_level_of_its_folders_again)
{
    const auto file = cloudPut("/levels/a/b", "f.txt", "kept elsewhere");
    pollAndApply();
    const auto b = file.at("parentId").get<std::int64_t>();
    const auto a = emulator().control("GET", fmt::format("/objects/{}", b)).at("parentId").get<std::int64_t>();
    // The file went up well before the delete: one sent in the delete's own second would be kept.
    auto row = svc<db::QFSDAO>()->getQFSDataByObjID(idOf(file));
    BOOST_REQUIRE(row);
    row->setUploaded(row->getUploaded() - std::chrono::minutes(1));
    svc<db::QFSDAO>()->store(*row);
    cloudDelete(a);
    pollAndApply();
    BOOST_REQUIRE(!fs::exists(folder() / "levels" / "a"));
    for (const auto id : {a, b, idOf(file)}) {
        QFSObject revived;
        revived.setId(id);
        revived.setState(QFSObject::SYNC);
        rest::putFileMetadataState(revived);
    }
    auto& store = *svc<sync::DAO>();
    for (const auto& event : rest::getDevicesEventsSync(store.getLastEventID())) {
        store.insertEvent(event);
        if (event.objectId != idOf(file))
            store.deleteEvent(event);
    }

    restorer().run();

    BOOST_TEST(readText(folder() / "levels" / "a" / "b" / "f.txt") == "kept elsewhere");
    BOOST_TEST(store.empty());
}

// Another device archived a folder (its objects stay as they were below it) while this device
// changed a file in it: the folder comes back for that file, and what the delete covered and is
// no longer here is archived in the cloud too, else it would show again below the folder.
BOOST_AUTO_TEST_CASE(a_folder_brought_back_for_a_kept_file_archives_what_its_delete_covered)
{
    const auto unchanged = cloudPut("/covered/deep", "unchanged.txt", "cloud copy");
    const auto edited = cloudPut("/covered", "edited.txt", "cloud copy");
    pollAndApply();
    const fs::path covered = folder() / "covered";
    writeNewer(covered / "edited.txt", "edited here");
    auto& mirror = *svc<db::QFSDAO>();
    const auto deep = unchanged.at("parentId").get<std::int64_t>();
    const auto folderId = edited.at("parentId").get<std::int64_t>();
    auto row = mirror.getQFSDataByObjID(idOf(unchanged));
    BOOST_REQUIRE(row);
    row->setUploaded(row->getUploaded() - std::chrono::minutes(1));
    mirror.store(*row);
    QFSObject archived;
    archived.setId(folderId);
    archived.setState(QFSObject::LOCAL_DELETED);
    rest::putFileMetadataState(archived);

    pollAndApply();
    pollAndApply();

    const auto stateOf = [](std::int64_t id) {
        return emulator().control("GET", fmt::format("/objects/{}", id)).at("state").get<int>();
    };
    BOOST_TEST(readText(covered / "edited.txt") == "edited here");
    BOOST_TEST(!fs::exists(covered / "deep"));
    BOOST_TEST(stateOf(folderId) == int(QFSObject::SYNC));
    // The folder that held the unchanged file is gone here: archived in the cloud, with what it holds.
    BOOST_TEST(stateOf(deep) == int(QFSObject::LOCAL_DELETED));
}

// Another device moved a folder into one this device deleted meanwhile, so the cloud kept that one
// and it waits to come down here again. When it comes down, before the move's own events, the
// moved folder is taken there from its old place, not brought down a second time beside it.
BOOST_AUTO_TEST_CASE(a_folder_moved_into_one_deleted_here_leaves_its_old_place_when_that_one_comes_back)
{
    const auto kept = cloudPut("/revival/d3", "n.txt", "in the folder deleted here");
    const auto inner = cloudPut("/revival/d1", "x.txt", "in the folder moved elsewhere");
    pollAndApply();
    const fs::path base = folder() / "revival";
    BOOST_REQUIRE(readText(base / "d1" / "x.txt") == "in the folder moved elsewhere");
    const auto d3 = kept.at("parentId").get<std::int64_t>();
    const auto d1 = inner.at("parentId").get<std::int64_t>();

    QFSObject moved;
    moved.setId(d1);
    moved.setParentId(d3);
    rest::putFileMetadataParent(moved);
    cloudRename(d1, "M7");
    // Deleted here; the cloud kept the folder for what came into it meanwhile, and the mirror
    // waits for it to come down again, as the change monitor leaves it.
    fs::remove_all(base / "d3");
    auto& mirror = *svc<db::QFSDAO>();
    auto row = mirror.getQFSDataByObjID(d3);
    BOOST_REQUIRE(row);
    row->setWaitForDownload(true);
    mirror.store(*row);

    pollAndApply();

    BOOST_TEST(readText(base / "d3" / "M7" / "x.txt") == "in the folder moved elsewhere");
    BOOST_TEST(!fs::exists(base / "d1"));
    BOOST_TEST(svc<sync::DAO>()->empty());
}

// This device moved a folder into another one while another device deleted it; the delete landed
// first, and the move of the deleted folder went up after it. The delete wins over the move: what
// it covered goes from the folder's new place here, and a file made in it since stays.
BOOST_AUTO_TEST_CASE(a_folder_moved_here_while_deleted_elsewhere_goes_from_its_new_place)
{
    const auto inner = cloudPut("/crossed/F", "x.txt", "unchanged here");
    const auto target = cloudPut("/crossed/G", "g.txt", "stays");
    pollAndApply();
    const fs::path base = folder() / "crossed";
    BOOST_REQUIRE(readText(base / "F" / "x.txt") == "unchanged here");
    // The file came down well before the delete: one sent in the delete's own second would be kept.
    auto row = svc<db::QFSDAO>()->getQFSDataByObjID(idOf(inner));
    BOOST_REQUIRE(row);
    row->setUploaded(row->getUploaded() - std::chrono::minutes(1));
    svc<db::QFSDAO>()->store(*row);
    const auto f = inner.at("parentId").get<std::int64_t>();
    cloudDelete(f);
    fs::rename(base / "F", base / "G" / "F");
    const auto g = svc<db::QFSDAO>()->getQFSDataByObjID(target.at("parentId").get<std::int64_t>());
    BOOST_REQUIRE(g);
    BOOST_REQUIRE(svc<QFSObjectSource>()->move(base / "F", base / "G" / "F", *g));
    std::ofstream((base / "G" / "F" / "new.txt").string()) << "made here";

    pollAndApply();

    BOOST_TEST(!fs::exists(base / "G" / "F" / "x.txt"));
    BOOST_TEST(readText(base / "G" / "F" / "new.txt") == "made here");
    BOOST_TEST(readText(base / "G" / "g.txt") == "stays");
    BOOST_TEST(svc<sync::DAO>()->empty());
}

// This device renames a folder while another device's new file lands in it, and the file's event
// is taken while the rename goes up: the file's place was read from the folder's old row, the
// download finds no folder there and the file waits. Once the rename went up, the file comes down
// into the folder where it is now; it used to be asked for at the folder's old path for good.
BOOST_AUTO_TEST_CASE(a_file_waiting_while_its_folder_is_renamed_here_comes_down_into_the_renamed_folder)
{
    cloudPut("/renamed-while-waiting/F", "f.txt", "f");
    pollAndApply();
    const fs::path base = folder() / "renamed-while-waiting";
    BOOST_REQUIRE(readText(base / "F" / "f.txt") == "f");
    auto& mirror = *svc<db::QFSDAO>();
    const auto f = mirror.getByLocalPath(base / "F", SelectionTypes::DIR_ONLY, true);
    const auto above = mirror.getByLocalPath(base, SelectionTypes::DIR_ONLY, true);
    BOOST_REQUIRE((f && above));
    fs::rename(base / "F", base / "G");
    const auto written = idOf(cloudPut("/renamed-while-waiting/F", "new.txt", "written elsewhere into the folder"));
    const auto route = fmt::format("/files/metadata/{}", written);
    const auto since = emulator().lastSeq();
    emulator().control("POST", "/faults",
                       {{"method", "GET"}, {"path", route}, {"hold", "renamed-while-waiting"}, {"count", 1}});
    std::thread events([this] { pollAndApply(); });
    const bool held = eventually([&] { return !callsOf(since, "GET", route).empty(); }, std::chrono::seconds(60));
    // The change monitor sends the rename meanwhile: the cloud and the mirror move the folder.
    const bool renamed = held && svc<QFSObjectSource>()->move(base / "F", base / "G", *above);
    emulator().control("POST", "/faults/release", {{"hold", "renamed-while-waiting"}});
    events.join();
    BOOST_REQUIRE(held);
    BOOST_REQUIRE(renamed);
    const auto waiting = mirror.getQFSDataByObjID(written);
    BOOST_REQUIRE((waiting && waiting->isWaitForDownload()));

    for (int run = 0; run < 2; ++run)
        pollAndApply();

    BOOST_TEST(readText(base / "G" / "new.txt") == "written elsewhere into the folder");
    BOOST_TEST(readText(base / "G" / "f.txt") == "f");
    BOOST_TEST(!fs::exists(base / "F"));
    BOOST_TEST(!mirror.hasDownloads());
    BOOST_TEST(svc<sync::DAO>()->empty());
}

// A file and a folder left waiting here, and the file moved into that folder elsewhere meanwhile
// (its event missed): the folder comes down first, with what it holds now, the file in it. The
// file's own retry, read before, used to bring a second copy to its old place, which then went up
// from there as a new file.
BOOST_AUTO_TEST_CASE(a_waiting_file_moved_into_a_waiting_folder_comes_down_once)
{
    const auto kept = cloudPut("/moved-while-waiting/R", "keep.txt", "keeps the folder");
    const auto moved = cloudPut("/moved-while-waiting", "n.txt", "moved into the folder elsewhere");
    pollAndApply();
    const fs::path base = folder() / "moved-while-waiting";
    BOOST_REQUIRE(readText(base / "n.txt") == "moved into the folder elsewhere");
    const auto folderId = kept.at("parentId").get<std::int64_t>();
    auto& mirror = *svc<db::QFSDAO>();
    for (const auto id : {folderId, idOf(moved)}) {
        auto row = mirror.getQFSDataByObjID(id);
        BOOST_REQUIRE(row);
        row->setWaitForDownload(true);
        mirror.store(*row);
    }
    fs::remove(base / "n.txt");
    fs::remove_all(base / "R");
    QFSObject into;
    into.setId(idOf(moved));
    into.setParentId(folderId);
    rest::putFileMetadataParent(into);
    missEvents();

    pollAndApply();

    BOOST_TEST(readText(base / "R" / "n.txt") == "moved into the folder elsewhere");
    BOOST_TEST(!fs::exists(base / "n.txt"));
    BOOST_TEST(!mirror.hasDownloads());
}

// Another device deleted a folder while this device's rename of the folder above it still settled:
// the mirror knows the old place, the disk the new one. The delete waits until the rename went up,
// then covers the folder at its new place. Applied at once, it found nothing at the old place and
// left the folder's rows to the deleted object, so that the cloud refused what was written in it.
BOOST_AUTO_TEST_CASE(a_delete_arriving_while_a_rename_above_it_settles_here_waits_for_the_rename)
{
    const auto inner = cloudPut("/settling/P/d", "x.txt", "unchanged here");
    pollAndApply();
    const fs::path base = folder() / "settling";
    BOOST_REQUIRE(readText(base / "P" / "d" / "x.txt") == "unchanged here");
    auto& mirror = *svc<db::QFSDAO>();
    // The file came down well before the delete: one sent in the delete's own second would be kept.
    auto row = mirror.getQFSDataByObjID(idOf(inner));
    BOOST_REQUIRE(row);
    row->setUploaded(row->getUploaded() - std::chrono::minutes(1));
    mirror.store(*row);
    const auto d = inner.at("parentId").get<std::int64_t>();
    const auto p = mirror.getQFSDataByObjID(d)->getParentId();
    const auto settling = mirror.getQFSDataByObjID(mirror.getQFSDataByObjID(p)->getParentId());
    BOOST_REQUIRE(settling);
    fs::rename(base / "P", base / "Q");
    cloudDelete(d);

    pollAndApply();

    BOOST_TEST(readText(base / "Q" / "d" / "x.txt") == "unchanged here");
    // The change monitor sends the rename.
    BOOST_REQUIRE(svc<QFSObjectSource>()->move(base / "P", base / "Q", *settling));
    pollAndApply();
    BOOST_TEST(!fs::exists(base / "Q" / "d"));
    BOOST_TEST(fs::exists(base / "Q"));
    BOOST_TEST(svc<sync::DAO>()->empty());
}

// Another device made a folder, moved a folder of this device's into it and deleted it, all before
// this device heard of any of it. The moved folder comes back nowhere: its cloud folder is not
// here, and its old place is not where the cloud holds it.
BOOST_AUTO_TEST_CASE(a_folder_moved_into_one_deleted_before_it_came_here_does_not_come_back_at_its_old_place)
{
    const auto inner = cloudPut("/vanishing/d4", "x.txt", "in the moved folder");
    pollAndApply();
    const fs::path base = folder() / "vanishing";
    BOOST_REQUIRE(readText(base / "d4" / "x.txt") == "in the moved folder");
    const auto d4 = inner.at("parentId").get<std::int64_t>();
    const auto made = cloudPut("/vanishing/d3", "y.txt", "in the folder made and deleted elsewhere");
    const auto d3 = made.at("parentId").get<std::int64_t>();
    moveIntoAndArchive(d4, d3);

    pollAndApply();

    BOOST_TEST(!fs::exists(base / "d4"));
    BOOST_TEST(!fs::exists(base / "d3"));
    BOOST_TEST(svc<sync::DAO>()->empty());
}

// The same with a folder this device never had: made, moved into another new folder and that one
// deleted, all before this device heard of any of it. Nothing of them comes here, least of all
// the moved folder at the place of its making.
BOOST_AUTO_TEST_CASE(a_folder_made_and_moved_into_one_deleted_before_it_came_here_never_comes)
{
    cloudPut("/unheard", "kept.txt", "stays");
    pollAndApply();
    const auto inner = cloudPut("/unheard/d4", "x.txt", "in the moved folder");
    const auto made = cloudPut("/unheard/d3", "y.txt", "in the folder made and deleted elsewhere");
    const auto d4 = inner.at("parentId").get<std::int64_t>();
    const auto d3 = made.at("parentId").get<std::int64_t>();
    moveIntoAndArchive(d4, d3);

    pollAndApply();

    const fs::path base = folder() / "unheard";
    BOOST_TEST(readText(base / "kept.txt") == "stays");
    BOOST_TEST(!fs::exists(base / "d4"));
    BOOST_TEST(!fs::exists(base / "d3"));
    BOOST_TEST(svc<sync::DAO>()->empty());
}

// Another device moves a file into a folder this device deleted and has not sent yet: the folder is
// not here, and is not made again (its delete goes up). The unchanged copy leaves its old place with
// its row, and comes down into the folder once it is back; it never stays behind as a copy no row
// knows, which would go up as a second object of the text.
BOOST_AUTO_TEST_CASE(a_file_moved_into_a_folder_deleted_here_leaves_its_old_place)
{
    const auto file = cloudPut("/into-deleted-here/P", "x.txt", "moved elsewhere");
    const auto kept = cloudPut("/into-deleted-here/Q", "q.txt", "in the folder");
    pollAndApply();
    const fs::path base = folder() / "into-deleted-here";
    BOOST_REQUIRE(readText(base / "P" / "x.txt") == "moved elsewhere");
    fs::remove_all(base / "Q");
    QFSObject moved;
    moved.setId(idOf(file));
    moved.setParentId(kept.at("parentId").get<std::int64_t>());
    rest::putFileMetadataParent(moved);

    pollAndApply();

    BOOST_TEST(!fs::exists(base / "P" / "x.txt"));
    BOOST_TEST(!svc<db::QFSDAO>()->getByLocalPath(base / "P" / "x.txt", SelectionTypes::FILE_ONLY, true));
    BOOST_TEST(!fs::exists(base / "Q"));
}

// Another device made a folder and moved a file into it. This device's scan lists the new folder's
// parent (known here without children) while the restorer runs, after the folder's own event
// failed: the mirror knows the folder, the disk does not have it yet. The file's move still takes
// the copy along and leaves none behind, where nothing would send it and a later scan would bring
// it back as new.
BOOST_AUTO_TEST_CASE(a_file_moved_into_a_folder_not_here_yet_leaves_no_copy_behind)
{
    const auto file = cloudPut("/into-new/P", "m.txt", "moved elsewhere");
    const auto listed = emulator().control("POST", fmt::format("/accounts/{}/sync/files", SYNC_EMAIL),
                                           {{"path", "/into-new"}, {"name", "Q"}, {"type", 100}});
    pollAndApply();
    const fs::path base = folder() / "into-new";
    BOOST_REQUIRE(readText(base / "P" / "m.txt") == "moved elsewhere");
    BOOST_REQUIRE(fs::is_directory(base / "Q"));
    const auto made = emulator().control("POST", fmt::format("/accounts/{}/sync/files", SYNC_EMAIL),
                                         {{"path", "/into-new/Q"}, {"name", "N"}, {"type", 100}});
    cloudPut("/into-new", "first.txt", "comes down before the move");
    QFSObject moved;
    moved.setId(idOf(file));
    moved.setParentId(idOf(made));
    rest::putFileMetadataParent(moved);
    refuse(fmt::format("/files/metadata/{}", idOf(made)));
    std::atomic<bool> scanned{false};
    Downloader::setPlacingHook([&](const fs::path& local) {
        if (local.filename() != "first.txt" || scanned.exchange(true))
            return;
        if (auto row = svc<db::QFSDAO>()->getQFSDataByObjID(idOf(listed)))
            svc<QFSObjectSource>()->forEachDirectChildren(*row, false, [](const QFSObject&) {});
    });

    pollAndApply();

    Downloader::setPlacingHook({});
    emulator().control("DELETE", "/faults");
    BOOST_REQUIRE(scanned.load());
    pollAndApply();
    BOOST_TEST(readText(base / "Q" / "N" / "m.txt") == "moved elsewhere");
    BOOST_TEST(!fs::exists(base / "P" / "m.txt"));
    BOOST_TEST(svc<sync::DAO>()->empty());
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
