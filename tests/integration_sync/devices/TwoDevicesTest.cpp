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

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
