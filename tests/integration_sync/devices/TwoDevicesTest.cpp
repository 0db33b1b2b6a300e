// Two real daemons, two devices of one account, each with its own settings, sync folder and
// database: what one device does in its sync folder reaches the other's, what a device brought down
// is not sent up again, and a restart in the middle of a batch of events loses and repeats none.
#include <chrono>
#include <map>
#include <string>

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
    const auto batch = b.folder / "batch";
    BOOST_REQUIRE_MESSAGE(eventually([&] { return countFiles(batch) >= BATCH / 5; }, SYNC_WAIT), b.log());
    b.stop();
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

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
