// The real daemon against the emulator: the sync folder's cloud tree is every device's, so nothing
// this device runs may archive or purge it by mistake. A new device's first run and the sync job's
// own scan never overlap; a backup job whose folder holds the sync folder leaves it alone whether
// sync runs or not, wildcard include paths too; a folder the service keeps refusing is reported and
// tried again while the daemon runs on and brings the rest down; an account without a cloud sync
// folder gets one from its first syncing device.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "common/ClientTestSupport.h"
#include "integration_sync/devices/SyncDaemons.h"
#include "utils/CryptoAlgorithms.h"

namespace qv::test {

namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

constexpr auto FIRST_RUN_WAIT = 120s;
constexpr int SYNC_STATE = 125;
constexpr int SYNC_ROOT_TYPE = 125;
constexpr int FOLDERS = 4;
constexpr int FILES_PER_FOLDER = 2;

nlohmann::json putSyncFile(const std::string& email, const std::string& path, const std::string& name)
{
    return emulator().control(
        "POST", fmt::format("/accounts/{}/sync/files", email),
        {{"path", path}, {"name", name}, {"content", crypto::base64(path + "/" + name)}});
}

// Folders with a subfolder each, and files at both levels: what a new device brings down.
int putSyncTree(const std::string& email)
{
    int files = 0;
    for (int folder = 0; folder < FOLDERS; ++folder) {
        for (int file = 0; file < FILES_PER_FOLDER; ++file) {
            putSyncFile(email, fmt::format("/f{}", folder), fmt::format("top-{}.txt", file));
            putSyncFile(email, fmt::format("/f{}/sub", folder), fmt::format("inner-{}.txt", file));
            files += 2;
        }
    }
    return files;
}

bool allInState(const std::map<std::string, int>& tree, int state)
{
    for (const auto& [path, found] : tree)
        if (found != state)
            return false;
    return true;
}

std::string describe(const std::map<std::string, int>& tree)
{
    std::string text;
    for (const auto& [path, state] : tree)
        text += fmt::format("{} {}\n", path, state);
    return text;
}

int scansEnded(const SyncDaemon& device, const std::string& job)
{
    return device.home.logCount(fmt::format("Backup job '{}' scan complete", job)) +
           device.home.logCount(fmt::format("Backup job '{}' complete", job));
}

// The backup job's scan of its folder has ended more than `before` times.
bool scanEnded(const SyncDaemon& device, const std::string& job, int before)
{
    return scansEnded(device, job) > before;
}

} // namespace

BOOST_AUTO_TEST_SUITE(sync_safety)

// The first run places folders before it lists them and downloads slowly here: a scan running
// beside it would find cloud folders that have not come down yet.
BOOST_AUTO_TEST_CASE(a_new_device_archives_nothing_while_its_first_run_brings_the_folder_down)
{
    const auto email = newAccount("sync-first-run");
    const int files = putSyncTree(email);
    const auto root = syncRootId(email);
    const auto before = cloudTree(email, root);
    BOOST_REQUIRE_EQUAL(before.size(), std::size_t(files + 2 * FOLDERS));
    const auto start = emulator().lastSeq();
    emulator().control(
        "POST", "/faults",
        {{"method", "GET"}, {"pathRegex", "^/files/downloadinfo/"}, {"delayMs", 1500}, {"count", files}});

    SyncDaemon device("sync-first-run", email);
    const bool allDown = eventually([&] { return countFilesBelow(device.folder) == files; }, FIRST_RUN_WAIT);
    // The sync job's own scan has looked at the folder once the first run let it.
    const bool scanned = eventually([&] { return scanEnded(device, "Sync Job", 0); }, SYNC_WAIT);
    emulator().control("DELETE", "/faults");

    BOOST_TEST(allDown, device.log());
    BOOST_TEST(scanned, device.log());
    BOOST_TEST(archivingCalls(start) == "");
    const auto after = cloudTree(email, root);
    BOOST_TEST(after.size() == before.size(), describe(after));
    BOOST_TEST(allInState(after, SYNC_STATE), describe(after));
}

// Sync stopped by the setting: no sync backup job is in memory, and the scan of a job that holds
// the sync folder reaches the folder the mirror knows as the sync root.
BOOST_AUTO_TEST_CASE(a_backup_job_holding_the_sync_folder_leaves_it_alone_while_sync_is_stopped)
{
    const auto email = newAccount("sync-stopped");
    putSyncFile(email, "/kept", "kept.txt");
    const auto root = syncRootId(email);
    SyncDaemon device("sync-stopped", email,
                      {{"DefaultJobNames", "Holder"}, {"DefaultJobDirsEnabled", "yes"}}, false);
    const auto holder = device.folder.parent_path();
    device.home.writeSettings({{"SyncDir", device.folder.string()}, {"DefaultJobDirs", holder.string()}});
    device.launch();
    BOOST_REQUIRE_MESSAGE(
        eventually([&] { return holds(device.folder / "kept" / "kept.txt", "/kept/kept.txt"); },
                   FIRST_RUN_WAIT),
        device.log());
    BOOST_REQUIRE_MESSAGE(eventually([&] { return scanEnded(device, "Holder", 0); }, SYNC_WAIT),
                          device.log());
    device.stop();
    const int scansBefore = scansEnded(device, "Holder");
    const auto start = emulator().lastSeq();

    device.home.writeSettings(
        {{"SyncDir", device.folder.string()}, {"DefaultJobDirs", holder.string()}, {"SyncStop", "yes"}});
    device.launch();
    BOOST_REQUIRE_MESSAGE(
        eventually([&] { return scanEnded(device, "Holder", scansBefore); }, FIRST_RUN_WAIT), device.log());

    BOOST_TEST(archivingCalls(start) == "");
    BOOST_TEST(emulator().control("GET", fmt::format("/objects/{}", root)).at("state").get<int>() ==
               SYNC_STATE);
    const auto tree = cloudTree(email, root);
    BOOST_TEST(allInState(tree, SYNC_STATE), describe(tree));
    BOOST_TEST(holds(device.folder / "kept" / "kept.txt", "/kept/kept.txt"));
}

// A wildcard include path makes the scan skip the rule check that would have left the sync folder
// out before its relocation step.
BOOST_AUTO_TEST_CASE(a_wildcard_backup_job_leaves_the_running_sync_folder_alone)
{
    const auto email = newAccount("sync-wildcard");
    putSyncFile(email, "/kept", "kept.txt");
    const auto root = syncRootId(email);
    SyncDaemon device("sync-wildcard", email,
                      {{"DefaultJobNames", "Wildcard"}, {"DefaultJobDirsEnabled", "yes"}}, false);
    const auto holder = device.folder.parent_path();
    writeFile(holder / "o.txt", "backed up");
    device.home.writeSettings(
        {{"SyncDir", device.folder.string()}, {"DefaultJobDirs", (holder / "*").string()}});
    const auto start = emulator().lastSeq();
    device.launch();
    BOOST_REQUIRE_MESSAGE(
        eventually([&] { return holds(device.folder / "kept" / "kept.txt", "/kept/kept.txt"); },
                   FIRST_RUN_WAIT),
        device.log());
    BOOST_REQUIRE_MESSAGE(eventually([&] { return scanEnded(device, "Wildcard", 0); }, FIRST_RUN_WAIT),
                          device.log());
    BOOST_REQUIRE_MESSAGE(eventually([&] { return scanEnded(device, "Sync Job", 0); }, SYNC_WAIT),
                          device.log());

    BOOST_TEST(archivingCalls(start) == "");
    BOOST_TEST(emulator().control("GET", fmt::format("/objects/{}", root)).at("state").get<int>() ==
               SYNC_STATE);
    const auto tree = cloudTree(email, root);
    BOOST_TEST(allInState(tree, SYNC_STATE), describe(tree));
    BOOST_TEST(announced(start, "o.txt") == 1);
}

// A folder of the sync tree whose listing the service refuses for good (a revoked share's folder).
BOOST_AUTO_TEST_CASE(a_lasting_refusal_of_one_folder_leaves_the_daemon_running_and_the_rest_comes_down)
{
    const auto email = newAccount("sync-refused");
    putSyncFile(email, "/open-a", "a.txt");
    const auto refused = putSyncFile(email, "/refused", "r.txt").at("parentId").get<std::int64_t>();
    putSyncFile(email, "/open-b", "b.txt");
    emulator().control("POST", "/faults",
                       {{"method", "GET"},
                        {"path", fmt::format("/files/{}", refused)},
                        {"status", 403},
                        {"body", {{"errorMessage", "Access denied"}, {"misc", ""}}},
                        {"count", 100000}});

    SyncDaemon device("sync-refused", email);
    const bool restDown = eventually(
        [&] {
            return holds(device.folder / "open-a" / "a.txt", "/open-a/a.txt") &&
                   holds(device.folder / "open-b" / "b.txt", "/open-b/b.txt");
        },
        FIRST_RUN_WAIT);
    const bool reported = device.home.waitForLog("Sync folder could not be listed", 2, SYNC_WAIT);
    const bool running = device.daemon->running();
    emulator().control("DELETE", "/faults");

    BOOST_TEST(restDown, device.log());
    BOOST_TEST(reported, device.log());
    BOOST_REQUIRE_MESSAGE(running, device.log());
    // Tried again on a later pass, once the service lets it.
    BOOST_TEST(eventually([&] { return holds(device.folder / "refused" / "r.txt", "/refused/r.txt"); },
                          FIRST_RUN_WAIT),
               device.log());
    BOOST_TEST(device.daemon->running());
}

// An account made before sync existed has no cloud sync folder: its first syncing device makes it.
BOOST_AUTO_TEST_CASE(the_first_syncing_device_of_an_account_without_a_sync_root_makes_it)
{
    const std::string email = "sync-no-root@example.com";
    const auto made = emulator().control(
        "POST", "/accounts", {{"email", email}, {"password", SYNC_DEVICE_PASSWORD}, {"syncRoot", false}});
    BOOST_REQUIRE(made.at("syncId").is_null());
    SyncDaemon device("sync-no-root", email);
    writeFile(device.folder / "first.txt", "made here");

    const bool rootMade = eventually(
        [&] { return !emulator().control("GET", "/accounts/" + email).at("syncId").is_null(); }, SYNC_WAIT);
    BOOST_REQUIRE_MESSAGE(rootMade, device.log());
    const auto root = syncRootId(email);
    BOOST_TEST(emulator().control("GET", fmt::format("/objects/{}", root)).at("type").get<int>() ==
               SYNC_ROOT_TYPE);
    BOOST_TEST(eventually([&] { return syncChildState(email, root, "first.txt") == SYNC_STATE; }, SYNC_WAIT),
               device.log());
    BOOST_TEST(device.home.logCount("Created Sync root") == 1);
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
