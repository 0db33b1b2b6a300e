// Two real daemons, two devices of one account, each with its own settings, sync folder and
// database: what one device does in its sync folder reaches the other's, what a device brought down
// is not sent up again, a restart in the middle of a batch of events loses and repeats none, and a
// folder moved out of one sync folder stays gone from the cloud and the other device whatever is
// written into it at its new place.
#include <chrono>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "common/ClientTestSupport.h"
#include "db/DbTestSupport.h"
#include "integration_sync/devices/SyncDaemons.h"
#include "utils/CryptoAlgorithms.h"

namespace qv::test {

namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

constexpr auto BATCH_WAIT = 180s;
constexpr int BATCH = 100;
constexpr int SYNC_OBJECT_STATE = 125;

// The devices' requests since `since` that made the object an active sync object again, one line
// each.
std::string madeActive(std::int64_t since, std::int64_t objectId)
{
    std::string found;
    for (const auto& call : callsOf(since, "PUT", fmt::format("/files/metadata/state/{}", objectId))) {
        const auto body = call.value("json", nlohmann::json());
        if (body.is_object() && body.value("newState", 0) == SYNC_OBJECT_STATE)
            found +=
                fmt::format("{} {} {} from {}\n", call.at("seq").get<std::int64_t>(),
                            call.at("path").get<std::string>(), call.value("status", nlohmann::json()).dump(),
                            call.value("headers", nlohmann::json()).dump());
    }
    return found;
}

} // namespace

BOOST_AUTO_TEST_SUITE(two_devices)

BOOST_AUTO_TEST_CASE(changes_in_one_sync_folder_reach_the_other_and_go_up_once)
{
    const auto email = newAccount("sync-pair");
    const auto start = emulator().lastSeq();
    SyncDaemon a("sync-a", email, {{"FSLogEvents", "yes"}});
    SyncDaemon b("sync-b", email, {{"FSLogEvents", "yes"}});
    BOOST_REQUIRE_MESSAGE(a.waitUntilSyncing() && b.waitUntilSyncing(), a.log() + b.log());

    writeFile(a.folder / "a.txt", "made on a");
    BOOST_REQUIRE_MESSAGE(eventually([&] { return holds(b.folder / "a.txt", "made on a"); }, SYNC_WAIT),
                          a.log() + b.log());
    // It went up into the account's sync root, as a sync object.
    const auto syncRoot = syncRootId(email);
    BOOST_TEST(emulator().control("GET", fmt::format("/objects/{}", syncRoot)).at("type") == 125);
    BOOST_TEST(syncChildState(email, syncRoot, "a.txt") == 125);

    fs::rename(a.folder / "a.txt", a.folder / "b.txt");
    BOOST_REQUIRE_MESSAGE(
        eventually([&] { return holds(b.folder / "b.txt", "made on a") && !fs::exists(b.folder / "a.txt"); },
                   SYNC_WAIT),
        a.log() + b.log());

    writeFile(a.folder / "b.txt", "changed on a");
    BOOST_REQUIRE_MESSAGE(eventually([&] { return holds(b.folder / "b.txt", "changed on a"); }, SYNC_WAIT),
                          a.log() + b.log());

    // Deleted on a: b's copy goes, unless b changed it since.
    writeFile(a.folder / "kept.txt", "older on a");
    // b's copy is finished once it carries the cloud's time, which the download sets after the file
    // is in place: a change made before that would be undone by it.
    BOOST_REQUIRE_MESSAGE(eventually(
                              [&] {
                                  return holds(b.folder / "kept.txt", "older on a") &&
                                         fs::last_write_time(b.folder / "kept.txt") ==
                                             fs::last_write_time(a.folder / "kept.txt");
                              },
                              SYNC_WAIT),
                          a.log() + b.log());
    fs::last_write_time(b.folder / "kept.txt", std::time(nullptr) + 3600);
    fs::remove(a.folder / "b.txt");
    fs::remove(a.folder / "kept.txt");
    BOOST_REQUIRE_MESSAGE(eventually([&] { return !fs::exists(b.folder / "b.txt"); }, SYNC_WAIT),
                          a.log() + b.log());
    // b's newer copy either meets a's delete, or goes up first as the newest version, so that the
    // delete no longer reaches it: either way it stays.
    const auto keptDelete = fmt::format("Delete sync event for {}", (b.folder / "kept.txt").string());
    BOOST_REQUIRE_MESSAGE(
        eventually([&] { return b.home.logCount(keptDelete) >= 1 || announced(start, "kept.txt") >= 2; },
                   SYNC_WAIT),
        b.log());
    BOOST_TEST(holds(b.folder / "kept.txt", "older on a"), "kept.txt announced:\n"
                                                              << announcements(start, "kept.txt") << a.log() << b.log());

    // Each content went up once, from a: b sent nothing it brought down.
    for (const auto* name : {"a.txt", "b.txt"})
        BOOST_TEST(announced(start, name) == 1, name << " announced:\n" << announcements(start, name) << a.log() << b.log());
}

BOOST_AUTO_TEST_CASE(a_restart_in_a_batch_of_events_loses_none_and_applies_none_twice)
{
    const auto email = newAccount("sync-restart");
    SyncDaemon b("sync-restarted", email);
    const auto start = emulator().lastSeq();
    // The first run is over once the device polls the feed after the event it stored.
    BOOST_REQUIRE_MESSAGE(eventually([&] { return polledAfterEvent(start); }, SYNC_WAIT), b.log());
    std::map<std::int64_t, std::string> names;
    for (int i = 0; i < BATCH; ++i) {
        const auto name = fmt::format("batch-{:03}.txt", i);
        const auto put =
            emulator().control("POST", fmt::format("/accounts/{}/sync/files", email),
                               {{"path", "/batch"}, {"name", name}, {"content", crypto::base64(name)}});
        names[put.at("objectId").get<std::int64_t>()] = name;
    }
    // The files come down one at a time in the feed's order: the one in the middle comes slowly, so
    // that the stop finds the batch half done however fast the machine is.
    const auto middle = std::next(names.begin(), BATCH / 2)->first;
    emulator().control("POST", "/faults",
                       {{"method", "GET"}, {"path", fmt::format("/files/downloadinfo/{}", middle)}, {"delayMs", 30000}});
    const auto batch = b.folder / "batch";
    BOOST_REQUIRE_MESSAGE(eventually([&] { return countFiles(batch) >= BATCH / 5; }, SYNC_WAIT), b.log());
    b.stop();
    emulator().control("DELETE", "/faults");
    BOOST_REQUIRE(countFiles(batch) < BATCH);
    const auto restarted = emulator().lastSeq();
    b.launch();
    BOOST_REQUIRE_MESSAGE(eventually([&] { return countFiles(batch) == BATCH; }, BATCH_WAIT), b.log());

    // Each file is written once. Only a download the stop cut short may be asked for again.
    std::size_t fetchedAgain = 0;
    for (const auto& [id, name] : names) {
        BOOST_TEST(holds(batch / name, name));
        BOOST_TEST(b.home.logCount(fmt::format("Downloaded file /Zevuvivazo/batch/{} ", name)) == 1, name);
        const auto fetched = callsOf(start, "GET", fmt::format("/files/downloadinfo/{}", id)).size();
        BOOST_TEST((fetched == 1u || fetched == 2u), name << " fetched " << fetched << " times");
        fetchedAgain += fetched == 2u;
    }
    BOOST_TEST(fetchedAgain <= 1u);
    // The restarted device went on from the feed position it kept, and left no event behind.
    BOOST_TEST(callsOf(restarted, "GET", "/devices/events/sync/latest").empty());
    BOOST_TEST(polledAfterEvent(restarted));
    BOOST_TEST(eventually([&] {
        return sqliteCli(database(b.home), "select count(*) from SyncEvents where finished != 1") == "0\n";
    }));
}

// A folder that came down from the other device is known here without children, so the sync
// job's scan after a restart lists it in the cloud. One refused listing fails that run: the scan is
// tried again on the retry schedule and the files written here while stopped reach the other device.
BOOST_AUTO_TEST_CASE(a_refused_listing_in_the_sync_scan_is_tried_again_and_the_files_reach_the_other_device)
{
    const auto email = newAccount("sync-listing");
    SyncDaemon a("sync-listing-a", email, {{"BackupRetryMinute", "1"}});
    SyncDaemon b("sync-listing-b", email);
    BOOST_REQUIRE_MESSAGE(a.waitUntilSyncing() && b.waitUntilSyncing(), a.log() + b.log());
    fs::create_directories(b.folder / "shared");
    BOOST_REQUIRE_MESSAGE(eventually([&] { return fs::is_directory(a.folder / "shared"); }, SYNC_WAIT),
                          a.log() + b.log());
    std::int64_t sharedId = 0;
    for (const auto& child :
         emulator().control("GET", fmt::format("/accounts/{}/children/{}", email, syncRootId(email))))
        if (child.at("name") == "shared")
            sharedId = child.at("objectId").get<std::int64_t>();
    BOOST_REQUIRE(sharedId != 0);
    a.stop();

    const std::map<std::string, std::string> fresh = {{"new-a.txt", "first, written while a was stopped"},
                                                      {"new-b.txt", "second, written while a was stopped"}};
    for (const auto& [name, text] : fresh)
        writeFile(a.folder / "shared" / name, text);
    const auto listing = fmt::format("/files/{}", sharedId);
    emulator().control("POST", "/faults",
                       {{"method", "GET"}, {"path", listing}, {"count", 2}, {"status", 403},
                        {"body", {{"errorMessage", "Forbidden"}, {"misc", ""}}}});
    const auto before = emulator().lastSeq();
    a.launch();
    const bool arrived = eventually(
        [&] {
            for (const auto& [name, text] : fresh)
                if (!holds(b.folder / "shared" / name, text))
                    return false;
            return true;
        },
        2 * SYNC_WAIT);
    emulator().control("DELETE", "/faults");
    BOOST_TEST(arrived, a.log() + b.log());
    std::size_t refused = 0;
    for (const auto& call : callsOf(before, "GET", listing))
        refused += call.at("status") == 403;
    BOOST_TEST(refused == 2u);
    BOOST_TEST(a.daemon->running());
}

// A folder deleted on one device just after a file in it was changed on the other: the upload into
// the folder the cloud has just trashed is refused ("Invalid Parent"). That costs the one file only:
// the daemon runs on with its database, the delete removes the file this device did not change and
// sends nothing of it up again, and the changed one is kept here and sent up again.
BOOST_AUTO_TEST_CASE(a_folder_deleted_elsewhere_just_after_a_local_edit_keeps_the_edit_and_removes_the_rest)
{
    const auto email = newAccount("sync-gone");
    SyncDaemon a("sync-gone-a", email, {{"BackupRetryMinute", "1"}, {"FSCutoffInterval", "3"}});
    // Not empty at its start, so that its sync job watches the folder from the first scan.
    SyncDaemon b("sync-gone-b", email, {{"FSCutoffInterval", "3"}}, false);
    writeFile(b.folder / "from-b.txt", "made on b");
    b.launch();
    BOOST_REQUIRE_MESSAGE(a.waitUntilSyncing() && b.waitUntilSyncing(), a.log() + b.log());
    const auto doomedA = a.folder / "doomed";
    const auto doomedB = b.folder / "doomed";
    fs::create_directories(doomedA);
    writeFile(doomedA / "edited.txt", "first words");
    writeFile(doomedA / "unchanged.txt", "left alone");
    BOOST_REQUIRE_MESSAGE(eventually(
                              [&] {
                                  return holds(doomedB / "edited.txt", "first words") &&
                                         holds(doomedB / "unchanged.txt", "left alone") &&
                                         fs::last_write_time(doomedB / "unchanged.txt") ==
                                             fs::last_write_time(doomedA / "unchanged.txt");
                              },
                              SYNC_WAIT),
                          a.log() + b.log());

    const auto start = emulator().lastSeq();
    // The edit's create request is held until the cloud has answered the delete made on b, and
    // the devices' polls of the sync events until the edit was refused: a's restorer cannot take
    // the delete in first and bring the folder back before its own edit reaches the cloud.
    emulator().control("POST", "/faults",
                       {{"method", "POST"}, {"path", "/files"}, {"count", 1}, {"hold", "edit"},
                        {"bodyContains", "edited.txt"}});
    const std::string edit = "second words, written on a";
    writeFile(doomedA / "edited.txt", edit);
    const auto editStarts = fmt::format("Starting upload file \"{}\"", (doomedA / "edited.txt").string());
    BOOST_REQUIRE_MESSAGE(a.home.waitForLog(editStarts, 2), a.log());
    const auto doomedId = syncChildId(email, syncRootId(email), "doomed");
    emulator().control("POST", "/faults",
                       {{"method", "GET"}, {"pathRegex", "^/devices/events/sync/latest"}, {"count", 1000},
                        {"hold", "feed"}});
    fs::remove_all(doomedB);
    const bool deleted = eventually([&] { return archiveAnswered(start, doomedId); }, 60s);
    emulator().control("POST", "/faults/release", {{"hold", "edit"}});
    const bool refused = deleted && eventually(
                                        [&] {
                                            for (const auto& call : callsOf(start, "POST", "/files"))
                                                if (call.at("status") == 409)
                                                    return true;
                                            return false;
                                        },
                                        60s);
    emulator().control("POST", "/faults/release", {{"hold", "feed"}});
    emulator().control("DELETE", "/faults");
    BOOST_REQUIRE_MESSAGE(deleted, b.log());
    BOOST_REQUIRE_MESSAGE(refused, a.log() + b.log());

    BOOST_TEST(eventually([&] { return !fs::exists(doomedA / "unchanged.txt"); }, 2 * SYNC_WAIT), a.log());
    BOOST_TEST(holds(doomedA / "edited.txt", edit));
    BOOST_TEST(!fs::exists(doomedB / "unchanged.txt"));
    BOOST_TEST(announced(start, "unchanged.txt") == 0, announcements(start, "unchanged.txt"));
    BOOST_REQUIRE_MESSAGE(a.daemon->running(), a.log());
    BOOST_TEST(a.home.logCount("Local DB outdated") == 0);

    // The edit is all that is left of the folder: it goes up again, brings the folder back in the
    // cloud and reaches b's sync folder, without the file that the delete removed.
    BOOST_TEST(eventually([&] { return holds(doomedB / "edited.txt", edit); }, 2 * SYNC_WAIT), a.log() + b.log());
    BOOST_TEST(!fs::exists(doomedB / "unchanged.txt"));
    BOOST_TEST(!fs::exists(doomedA / "unchanged.txt"));
    BOOST_TEST(announced(start, "unchanged.txt") == 0, announcements(start, "unchanged.txt"));
}

// A folder moved out of the sync folder leaves its watch behind, still named by the old path: what
// is written into the folder at its new place within the settle time comes as changes at the old
// path, taken after the folder's delete. None of them may make the folder again: a deleted sync
// folder the cloud has back is every device's again.
BOOST_AUTO_TEST_CASE(a_folder_moved_out_of_the_sync_folder_and_written_into_stays_gone_on_both_devices)
{
    const auto email = newAccount("sync-moved-out");
    const std::map<std::string, std::string> settings = {{"FSLogEvents", "yes"}, {"FSCutoffInterval", "10"}};
    // Not empty at its start, so that its sync job watches the folder from the first scan.
    SyncDaemon a("sync-moved-out-a", email, settings, false);
    const auto leaving = a.folder / "leaving";
    fs::create_directories(leaving / "sub");
    writeFile(leaving / "a.txt", "in the folder that leaves");
    writeFile(leaving / "sub" / "b.txt", "below it");
    a.launch();
    // So is the other's: a sync job that found its folder empty scans it again once the folder
    // came down, and that scan would meet the folder's delete there halfway.
    SyncDaemon b("sync-moved-out-b", email, settings, false);
    writeFile(b.folder / "from-b.txt", "made on b");
    b.launch();
    BOOST_REQUIRE_MESSAGE(a.waitUntilSyncing() && b.waitUntilSyncing(), a.log() + b.log());
    BOOST_REQUIRE_MESSAGE(eventually(
                              [&] {
                                  return holds(b.folder / "leaving" / "a.txt", "in the folder that leaves") &&
                                         holds(b.folder / "leaving" / "sub" / "b.txt", "below it") &&
                                         holds(a.folder / "from-b.txt", "made on b");
                              },
                              SYNC_WAIT),
                          a.log() + b.log());
    const auto root = syncRootId(email);
    BOOST_REQUIRE(syncChildState(email, root, "leaving") == SYNC_OBJECT_STATE);
    const auto leavingId = syncChildId(email, root, "leaving");
    const auto subId = syncChildId(email, leavingId, "sub");
    BOOST_REQUIRE(subId != 0);

    const auto movedAt = emulator().lastSeq();
    writeFile(leaving / "late.txt", "written just before the move");
    const auto gone = a.folder.parent_path() / "leaving";
    fs::rename(leaving, gone);
    // Its going is taken in first: what is written there next comes with the folder's old path
    // and is looked at after the going.
    BOOST_REQUIRE_MESSAGE(
        a.home.waitForLog(fmt::format("Adding FS event Delete path {} ", leaving.string()), 1, SYNC_WAIT),
        a.log());
    writeFile(gone / "after.txt", "written after the move");
    writeFile(gone / "a.txt", "edited after the move");
    writeFile(gone / "sub" / "after-below.txt", "written below after the move");
    fs::rename(gone / "sub" / "b.txt", gone / "sub" / "b-renamed.txt");
    // Written last, settled last: once the other device has it, what came before it was done on
    // both devices.
    writeFile(a.folder / "marker.txt", "after all of it");
    BOOST_REQUIRE_MESSAGE(
        eventually([&] { return holds(b.folder / "marker.txt", "after all of it"); }, 2 * SYNC_WAIT),
        a.log() + b.log());

    std::vector<std::string> duplicates;
    const auto active = activeCloudSizes(email, root, duplicates);
    std::string activeText;
    for (const auto& [path, size] : active)
        activeText += fmt::format("{} {}\n", path, size);
    // Not even for a moment, whatever archives it again later.
    for (const auto id : {leavingId, subId}) {
        const auto calls = madeActive(movedAt, id);
        BOOST_TEST(calls.empty(), "object " << id << " made active again by:\n"
                                            << calls << "a:\n"
                                            << syncLogTail(a.home, 60) << "b:\n"
                                            << syncLogTail(b.home, 60));
    }
    BOOST_TEST(syncChildState(email, root, "leaving") != SYNC_OBJECT_STATE, activeText);
    for (const auto& [path, size] : active)
        BOOST_TEST(path.rfind("leaving/", 0) != 0, path << " is active in the cloud");
    BOOST_TEST(duplicates.empty());
    for (const auto* name : {"late.txt", "after.txt", "after-below.txt", "b-renamed.txt"})
        BOOST_TEST(announced(movedAt, name) == 0, name << " announced:\n" << announcements(movedAt, name));
    BOOST_TEST(a.home.logCount("is back in the cloud") == 0);
    BOOST_TEST(!fs::exists(a.folder / "leaving"));
    // The other device took the delete in before the marker, and has nothing of the folder since.
    BOOST_TEST(eventually([&] { return !fs::exists(b.folder / "leaving"); }), syncLogTail(b.home, 40));
    // The folder at its new place is the user's, untouched.
    BOOST_TEST(holds(gone / "after.txt", "written after the move"));
    BOOST_TEST(holds(gone / "sub" / "b-renamed.txt", "below it"));
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
