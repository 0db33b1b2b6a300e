// A continuous backup job in the real daemon against the emulator: changes in the watched folder
// reach the cloud once they settle (one upload per burst, renames as moves, deletions archived),
// a large folder moved in makes the job scan again, and a lost include path restarts the job; the
// polling watcher serves as well.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/test/data/monomorphic.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "common/ClientTestSupport.h"
#include "integration_daemon/DaemonProcess.h"
#include "integration_watch/ClosedFolders.h"
#include "integration_watch/WatchingDaemon.h"

namespace qv::test {

BOOST_AUTO_TEST_SUITE(continuous_job)

BOOST_AUTO_TEST_CASE(changes_reach_the_cloud_once_they_settle)
{
    WatchingDaemon run("watch-changes");
    auto& home = run.home;
    BOOST_TEST(home.logCount("Too less maximum number of directory watches: 8192") == 1, home.log());
    BOOST_TEST(run.announced("seed.txt") == 1u);

    // A burst of writes to a new file: one upload, once the file is quiet.
    for (int i = 0; i < 10; ++i) {
        writeFile(run.folder / "burst.txt", fmt::format("part {}\n", i), true);
        std::this_thread::sleep_for(100ms);
    }
    BOOST_TEST(run.announced("burst.txt") == 0u);
    BOOST_REQUIRE_MESSAGE(run.waitAnnounced("burst.txt"), home.log());
    // Past another cut-off nothing more is sent.
    std::this_thread::sleep_for(5s);
    BOOST_TEST(run.announced("burst.txt") == 1u);

    // A rename is a cloud move: the content is not sent again.
    const auto beforeMove = emulator().lastSeq();
    BOOST_REQUIRE_MESSAGE(run.renamedAsMove("burst.txt", "renamed.txt"), home.log());
    BOOST_TEST(run.announced("renamed.txt") == 0u);
    std::int64_t movedId = 0;
    for (const auto& call : emulator().callsSince(beforeMove))
        if (call.at("method") == "PUT" && call.at("path").get<std::string>().rfind("/files/metadata/name/", 0) == 0)
            movedId = idFromPath(call.at("path").get<std::string>());
    BOOST_REQUIRE(movedId != 0);
    BOOST_TEST(emulator().control("GET", fmt::format("/objects/{}", movedId)).at("name") == "renamed.txt");

    // A deletion archives the object.
    fs::remove(run.folder / "renamed.txt");
    BOOST_TEST(eventually(
        [&] { return emulator().control("GET", fmt::format("/objects/{}", movedId)).at("state") == 175; }, WATCH_WAIT));

    // The include path lost and made again with content, quicker than the periodic check of
    // lost paths: the job starts again.
    fs::remove_all(run.folder);
    std::this_thread::sleep_for(200ms);
    fs::create_directories(run.folder);
    writeFile(run.folder / "again.txt", "again");
    BOOST_TEST(home.waitForLog("Starting backup job", 2, WATCH_WAIT), home.log());
    BOOST_TEST(run.waitAnnounced("again.txt"), home.log());
}

// A file moved to another folder, then edited or deleted there before its move settled: the object
// at the old place is archived (restorable) and the edited file goes up at its new place. The old
// object never stays active beside the file sent up as new, nor outlives its file.
BOOST_DATA_TEST_CASE(a_file_moved_and_changed_before_its_move_settled_leaves_nothing_at_its_old_place,
                     boost::unit_test::data::make({false, true}), deleted)
{
    // Each row's own text: the same bytes would be stored once, by reference, with no upload to see.
    const std::string name = deleted ? "watch-moved-deleted" : "watch-moved-edited";
    const std::string first = "first words of " + name;
    auto settings = RETRY_SETTINGS;
    settings["FSLogEvents"] = "yes";
    settings["LogLevel"] = "TRACE";
    WatchingDaemon run(name, settings, [&](const fs::path& folder) {
        fs::create_directories(folder / "Q");
        fs::create_directories(folder / "P");
        writeFile(folder / "P" / "a.txt", first);
    });
    BOOST_REQUIRE_MESSAGE(waitCommitted(run.start, {"a.txt"}, 60s), run.home.log());
    const auto old = run.folder / "P" / "a.txt";
    const auto moved = run.folder / "Q" / "b.txt";
    bool active = false;
    const auto folderId = cloudObjectAt(run, old.parent_path(), active).at("objectId").get<std::int64_t>();
    BOOST_TEST_REQUIRE(active);

    const auto since = emulator().lastSeq();
    fs::rename(old, moved);
    // The move is taken in and waits to settle when the change comes.
    BOOST_REQUIRE_MESSAGE(
        run.home.waitForLog(fmt::format("Adding FS event Moved path {} ", moved.string()), 1, WATCH_WAIT),
        run.home.log());
    if (deleted)
        fs::remove(moved);
    else
        writeFile(moved, ", edited after the move", true);
    // Written last, settled last: once it is sent, the changes before it were handled.
    writeFile(run.folder / "marker.txt", "after all of " + name);
    BOOST_REQUIRE_MESSAGE(waitCommitted(since, {"marker.txt"}, 60s), run.home.log());

    BOOST_TEST(!activeInCloud(run, old), run.home.log());
    BOOST_TEST(activeInCloud(run, moved) == !deleted, run.home.log());
    run.stop();
    if (deleted)
        return;
    const auto [found, bytes] = restored(run, moved);
    BOOST_TEST(found, bytes);
    BOOST_TEST(bytes == first + ", edited after the move");
}

// A folder moved right after a file in it was edited, and written into while its move settles: what
// is made in it follows the move, so the folder and its file move in the cloud as themselves; the
// edit, whose own event names the old place, goes up at the new one, and nothing stays active at
// the old place.
BOOST_AUTO_TEST_CASE(a_folder_moved_and_written_into_while_its_move_settles_carries_an_edit_made_before)
{
    const std::string name = "watch-moved-folder";
    const std::string first = "first words of " + name;
    auto settings = RETRY_SETTINGS;
    settings["FSLogEvents"] = "yes";
    settings["LogLevel"] = "TRACE";
    WatchingDaemon run(name, settings, [&](const fs::path& folder) {
        fs::create_directories(folder / "P");
        writeFile(folder / "P" / "a.txt", first);
    });
    BOOST_REQUIRE_MESSAGE(waitCommitted(run.start, {"a.txt"}, 60s), run.home.log());
    const auto old = run.folder / "P" / "a.txt";
    const auto moved = run.folder / "M" / "a.txt";
    bool active = false;
    const auto folderId = cloudObjectAt(run, old.parent_path(), active).at("objectId").get<std::int64_t>();
    BOOST_TEST_REQUIRE(active);

    const auto since = emulator().lastSeq();
    const auto taken = [&](const std::string& what, const fs::path& path) {
        return run.home.waitForLog(fmt::format("Adding FS event {} path {} ", what, path.string()), 1, WATCH_WAIT);
    };
    // The edit's event names the old place.
    const std::string edited = first + ", edited before the move";
    writeFile(old, ", edited before the move", true);
    BOOST_REQUIRE_MESSAGE(taken("Modified", old), run.home.log());
    // Event times count whole seconds: the new folder and the late file each fall into a second of
    // their own before the move settles, so that the move's event finds its folder written since
    // and waits anew, later than the new folder's.
    const auto nextSecond = [] {
        const auto now = std::time(nullptr);
        return eventually([&] { return std::time(nullptr) > now; }, 5s);
    };
    fs::rename(run.folder / "P", run.folder / "M");
    BOOST_REQUIRE_MESSAGE(taken("Moved", run.folder / "M"), run.home.log());
    BOOST_REQUIRE(nextSecond());
    fs::create_directories(run.folder / "M" / "sub");
    BOOST_REQUIRE(nextSecond());
    writeFile(run.folder / "M" / "late.txt", "written while the move settles, " + name);
    writeFile(run.folder / "marker.txt", "after all of " + name);
    BOOST_REQUIRE_MESSAGE(waitCommitted(since, {"late.txt", "marker.txt"}, 60s), run.home.log());
    // The moved file is active at its new place as soon as the move is sent; the edit follows.
    BOOST_REQUIRE_MESSAGE(eventually([&] { return activeInCloud(run, moved, edited.size()); }, WATCH_WAIT),
                          run.home.log());

    BOOST_TEST(!activeInCloud(run, old), run.home.log());
    // The folder moved as itself, with its files' versions: not made anew beside an archived one.
    const auto movedFolder = cloudObjectAt(run, moved.parent_path(), active);
    BOOST_TEST((!movedFolder.is_null() && active && movedFolder.at("objectId").get<std::int64_t>() == folderId),
               run.home.log());
    run.stop();
    const auto [found, bytes] = restored(run, moved);
    BOOST_TEST(found, bytes);
    BOOST_TEST(bytes == edited);
}

// The polling watcher in place of inotify: a new file, one in a new sub-folder and a rename all
// reach the cloud, and the inotify limit is left alone.
BOOST_AUTO_TEST_CASE(with_the_generic_watcher_changes_reach_the_cloud_too)
{
    WatchingDaemon run("watch-generic", {{"FSGenericWatcher", "yes"}});
    auto& home = run.home;
    BOOST_TEST(home.logCount("Too less maximum number of directory watches") == 0, home.log());
    BOOST_TEST(home.logCount("Watched folders are polled for changes") == 1, home.log());
    writeFile(run.folder / "polled.txt", "polled");
    BOOST_REQUIRE_MESSAGE(run.waitAnnounced("polled.txt"), home.log());
    fs::create_directories(run.folder / "sub");
    writeFile(run.folder / "sub" / "deeper.txt", "deeper");
    BOOST_TEST(run.waitAnnounced("deeper.txt"), home.log());
    BOOST_TEST(run.renamedAsMove("polled.txt", "renamed.txt"), home.log());
    BOOST_TEST(run.announced("renamed.txt") == 0u);
}

// Files written into a folder made a moment before: the first of them can come before the folder
// is watched, and the uploads of later ones put the folder into the mirror before the folder's own
// event settles. Still every one reaches the cloud.
BOOST_AUTO_TEST_CASE(files_written_at_once_into_a_new_folder_all_reach_the_cloud)
{
    WatchingDaemon run("watch-fresh-folder", {{"FSCutoffInterval", "3"}});
    const auto fresh = run.folder / "fresh";
    fs::create_directories(fresh);
    const auto names = writeNumbered(fresh, "fresh", 1500);
    const auto missing = [&] {
        std::set<std::string> left = names;
        for (const auto& name : announcedNames(run.start))
            left.erase(name);
        return left;
    };
    BOOST_TEST(eventually([&] { return missing().empty(); }, 120s), run.home.log());
    const auto left = missing();
    BOOST_TEST(left.empty(), left.size() << " never sent, the first " << (left.empty() ? "" : *left.begin()));
}

// Watches follow the scans' rule: a folder link made in a watched folder is not followed, not
// for what lies behind it at once, nor for what is written there later.
BOOST_AUTO_TEST_CASE(a_folder_link_made_while_watched_is_not_followed)
{
    WatchingDaemon run("watch-link", RETRY_SETTINGS);
    const auto behind = run.outside / "behind";
    fs::create_directories(behind);
    writeFile(behind / "behind-early.txt", "outside the job");
    fs::create_directory_symlink(behind, run.folder / "link");
    writeFile(run.folder / "marker-one.txt", "inside, first");
    BOOST_REQUIRE_MESSAGE(waitCommitted(run.start, {"marker-one.txt"}, 60s), run.home.log());
    writeFile(behind / "behind-later.txt", "outside the job too");
    std::this_thread::sleep_for(2s);
    writeFile(run.folder / "marker-two.txt", "inside, second");
    BOOST_REQUIRE_MESSAGE(waitCommitted(run.start, {"marker-two.txt"}, 60s), run.home.log());
    // Past another settling time.
    std::this_thread::sleep_for(5s);
    BOOST_TEST(run.announced("behind-early.txt") == 0u, run.home.log());
    BOOST_TEST(run.announced("behind-later.txt") == 0u, run.home.log());
}

// A continuous job whose folder lies on a network file system (as the mounts table says) gets no
// watch: the user is told once, in the log and as a job error, and the job's scan still backs the
// folder up.
BOOST_AUTO_TEST_CASE(a_folder_on_a_network_file_system_is_reported_once)
{
    const auto mounts = fs::current_path() / fs::unique_path("mounts-%%%%-%%%%");
    auto settings = RETRY_SETTINGS;
    settings["FSMountsFile"] = mounts.string();
    WatchingDaemon run("watch-network", settings, [&](const fs::path& folder) {
        fs::create_directories(folder / "inner");
        writeFile(folder / "inner" / "deep.txt", "deep");
        writeFile(mounts, fmt::format("/dev/root / ext4 rw 0 0\nserver:/export {} nfs4 rw,relatime 0 0\n",
                                      folder.string()));
    });
    // Announced, not necessarily sent: earlier tests may have sent the same bytes.
    BOOST_TEST(run.waitAnnounced("seed.txt"), run.home.log());
    BOOST_TEST(run.waitAnnounced("deep.txt"), run.home.log());
    const std::string warning = fmt::format("folder {} lies on a network file system", run.folder.string());
    BOOST_REQUIRE_MESSAGE(run.home.waitForLog(warning, 1, WATCH_WAIT), run.home.log());
    const auto errors = [&] {
        std::size_t count = 0;
        for (const auto& report : emulator().control("GET", fmt::format("/devices/{}/reports", run.home.deviceId())))
            count += report.at("kind") == "error" &&
                     report.at("doc").value("description", "") ==
                         "The folder lies on a network file system: its changes are not watched" &&
                     report.at("doc").value("localPath", "") == run.folder.string();
        return count;
    };
    BOOST_TEST(eventually([&] { return errors() >= 1u; }, WATCH_WAIT));
    // Once, however many of the job's folders lie there.
    std::this_thread::sleep_for(5s);
    BOOST_TEST(run.home.logCount(warning) == 1, run.home.log());
    BOOST_TEST(errors() == 1u);
    boost::system::error_code ignored;
    fs::remove(mounts, ignored);
}

// A folder made unreadable while the job watches it is the job's error, named, as the scan reports
// one; changes elsewhere still reach the cloud. The include path itself made unreadable is too,
// and once it may be read again the job scans it and sends what was written meanwhile.
BOOST_AUTO_TEST_CASE(a_folder_made_unreadable_while_watched_is_the_jobs_error)
{
    const std::string refused = "Filesystem object access error: Permission denied";
    WatchingDaemon run("watch-unreadable", asTheJobsUser(RETRY_SETTINGS), [](const fs::path& folder) {
        fs::create_directories(folder / "inner");
        writeFile(folder / "inner" / "before.txt", "there before");
    });
    BOOST_REQUIRE_MESSAGE(run.waitAnnounced("before.txt"), run.home.log());
    const auto inner = run.folder / "inner";
    // Open again however the case ends, so that the folders can be removed.
    struct Reopened {
        std::vector<fs::path> folders;
        ~Reopened()
        {
            boost::system::error_code ignored;
            for (const auto& folder : folders)
                fs::permissions(folder, fs::perms(0755), ignored);
        }
    } reopened{{inner, run.folder}};

    fs::permissions(inner, fs::no_perms);
    writeFile(run.folder / "beside.txt", "written beside it");
    BOOST_TEST(eventually([&] { return jobErrorsAt(run.home, inner, refused) >= 1u; }, WATCH_WAIT), run.home.log());
    BOOST_TEST(run.waitAnnounced("beside.txt"), run.home.log());

    fs::permissions(run.folder, fs::no_perms);
    BOOST_TEST(eventually([&] { return jobErrorsAt(run.home, run.folder, refused) >= 1u; }, WATCH_WAIT),
               run.home.log());
    writeFile(run.folder / "while-shut.txt", "written while shut");
    fs::permissions(run.folder, fs::perms(0755));
    BOOST_TEST(run.waitAnnounced("while-shut.txt"), run.home.log());
    BOOST_TEST(run.daemon->running());
}

BOOST_AUTO_TEST_SUITE_END()

// Large and interrupted runs: a whole folder moved in, a kill in the middle of the uploads, a large
// file.
BOOST_AUTO_TEST_SUITE(continuous_job_scans)

BOOST_AUTO_TEST_CASE(a_folder_of_1001_files_moved_in_is_scanned_whole)
{
    WatchingDaemon run("watch-bigfolder");
    const auto big = run.outside / "big";
    fs::create_directories(big);
    // One content for all: the service stores it once, so the run waits on announcements, not transfers.
    for (int i = 0; i <= 1000; ++i)
        writeFile(big / fmt::format("big-{:04}.txt", i), "same");
    fs::rename(big, run.folder / "big");
    BOOST_TEST(run.home.waitForLog("Starting backup job", 2, WATCH_WAIT), run.home.log());
    BOOST_TEST(eventually(
                   [&] {
                       std::size_t count = 0;
                       for (const auto& name : announcedNames(run.start))
                           count += name.rfind("big-", 0) == 0;
                       return count >= 1001;
                   },
                   120s),
               run.home.log());
    std::set<std::string> distinct;
    std::size_t total = 0;
    for (const auto& name : announcedNames(run.start)) {
        if (name.rfind("big-", 0) == 0) {
            distinct.insert(name);
            ++total;
        }
    }
    BOOST_TEST(distinct.size() == 1001u);
    BOOST_TEST(total == 1001u);
}

// A folder renamed away and made again with a file in it, and the job started by hand while the
// rename waits to settle: the scan leaves the new folder to the change monitor, which takes it once
// the rename has gone. The old folder's files move with it in the cloud as themselves (none is
// archived and sent again), and the new file goes up into a folder of its own.
BOOST_AUTO_TEST_CASE(a_scan_while_a_folder_started_afresh_waits_for_its_rename_leaves_the_new_folder_to_it)
{
    WatchingDaemon run("watch-afresh-scan", {{"FSLogEvents", "yes"}, {"LogLevel", "TRACE"}, {"FSCutoffInterval", "30"}},
                       [](const fs::path& folder) {
                           fs::create_directories(folder / "D");
                           writeFile(folder / "D" / "a.txt", "a of the folder started afresh");
                           writeFile(folder / "D" / "b.txt", "b of the folder started afresh");
                       });
    auto& home = run.home;
    BOOST_REQUIRE_MESSAGE(waitCommitted(run.start, {"a.txt", "b.txt"}, WATCH_WAIT), home.log());
    const auto jobId = watchedJobId(run);
    std::map<std::string, std::int64_t> ids;
    for (const std::string name : {"a.txt", "b.txt"}) {
        bool active = false;
        ids[name] = cloudObjectAt(run, run.folder / "D" / name, active).at("objectId").get<std::int64_t>();
        BOOST_TEST_REQUIRE(active);
    }

    fs::rename(run.folder / "D", run.folder / "D.old");
    fs::create_directory(run.folder / "D");
    writeFile(run.folder / "D" / "new.txt", "new in the folder made again");
    home.queueAction(ACTION_START_BACKUP, jobId);
    BOOST_REQUIRE_MESSAGE(home.waitForLog("scan complete. Switched to monitoring", 2, WATCH_WAIT), home.log());
    // The scan ended before the rename settled: the rename still waits.
    BOOST_TEST(home.logCount(fmt::format("Object moved {} -> ", (run.folder / "D").string())) == 0, home.log());

    BOOST_TEST(eventually([&] { return activeInCloud(run, run.folder / "D" / "new.txt"); }, 2 * WATCH_WAIT),
               home.log());
    for (const auto& [name, id] : ids) {
        bool active = false;
        const auto moved = cloudObjectAt(run, run.folder / "D.old" / name, active);
        BOOST_TEST((!moved.is_null() && active && moved.at("objectId").get<std::int64_t>() == id), name);
        BOOST_TEST(!activeInCloud(run, run.folder / "D" / name), name);
    }
    run.stop();
    const auto [found, bytes] = restored(run, run.folder / "D" / "new.txt");
    BOOST_TEST(found, bytes);
    BOOST_TEST(bytes == "new in the folder made again");
}

// A kill may fall between the service's commit of an upload and the local mirror's record of it;
// the restarted scan then finds the committed copy in the cloud instead of sending the file again.
BOOST_AUTO_TEST_CASE(a_daemon_killed_in_a_burst_sends_every_file_once_after_its_restart)
{
    WatchingDaemon run("watch-killed");
    for (int i = 0; i < 200; ++i)
        writeFile(run.folder / fmt::format("kill-{:03}.txt", i), fmt::format("file {}", i));
    BOOST_REQUIRE_MESSAGE(eventually([&] { return run.home.logCount("Uploaded new file") >= 20; }, WATCH_WAIT),
                          run.home.log());
    // In the middle of the transfers, not in step with any one of them.
    std::this_thread::sleep_for(150ms);
    ::kill(run.daemon->pid(), SIGKILL);
    run.daemon->waitForExit();
    run.launch(2);

    // The folder of the files: the parent of the first committed upload.
    std::map<std::string, int> stored;
    std::int64_t folderId = 0;
    for (const auto& call : emulator().callsSince(run.start)) {
        const auto path = call.at("path").get<std::string>();
        if (call.at("method") == "PUT" && path.rfind("/files/", 0) == 0 && path.find("/metadata/") == std::string::npos) {
            folderId = emulator().control("GET", "/objects/" + path.substr(7)).at("parentId").get<std::int64_t>();
            break;
        }
    }
    BOOST_REQUIRE(folderId != 0);
    BOOST_TEST(eventually(
                   [&] {
                       stored.clear();
                       const auto children = emulator().control(
                           "GET", fmt::format("/accounts/{}/children/{}?all=1", DAEMON_USER, folderId));
                       // Every finished object of a name counts: a second upload would show as a
                       // version or a second row. An upload cut by the kill stays pending.
                       for (const auto& child : children)
                           if (child.at("name").get<std::string>().rfind("kill-", 0) == 0 && !child.at("pending"))
                               ++stored[child.at("name").get<std::string>()];
                       return stored.size() == 200u;
                   },
                   WATCH_WAIT * 2),
               run.home.log());
    for (const auto& [name, count] : stored)
        BOOST_TEST(count == 1, name);
}

// The local database cleared while the daemon was stopped: the start-up scan finds every file as
// the cloud already holds it and records it, without a new version of any.
BOOST_AUTO_TEST_CASE(a_cleared_database_adds_no_version_of_an_unchanged_file)
{
    const std::map<std::string, std::string> files = {{"top.txt", "at the top"}, {"inner/deep.txt", "one folder down"}};
    WatchingDaemon run("watch-cleared", RETRY_SETTINGS, [&](const fs::path& folder) {
        fs::create_directories(folder / "inner");
        for (const auto& [name, text] : files)
            writeFile(folder / name, text);
    });
    BOOST_REQUIRE_MESSAGE(waitCommitted(run.start, {"top.txt", "deep.txt"}, 60s), run.home.log());
    std::map<std::string, std::int64_t> ids;
    for (const auto& call : emulator().callsSince(run.start)) {
        const auto path = call.at("path").get<std::string>();
        if (call.at("method") != "PUT" || path.rfind("/files/", 0) != 0 || path.find('/', 7) != std::string::npos)
            continue;
        const auto object = emulator().control("GET", "/objects/" + path.substr(7));
        ids[object.at("name").get<std::string>()] = object.at("objectId").get<std::int64_t>();
    }
    BOOST_REQUIRE(ids.count("top.txt") == 1 && ids.count("deep.txt") == 1);
    const auto versions = [&](const std::string& name) {
        return emulator().control("GET", fmt::format("/objects/{}/versions", ids.at(name))).size();
    };
    const std::map<std::string, std::size_t> before = {{"top.txt", versions("top.txt")},
                                                       {"deep.txt", versions("deep.txt")}};
    ::kill(run.daemon->pid(), SIGTERM);
    run.daemon->waitForExit(60s);
    run.daemon.reset();
    for (const auto& entry : fs::directory_iterator(run.home.varDir()))
        if (entry.path().filename().string().find(".db") != std::string::npos)
            fs::remove(entry.path());

    const auto restart = emulator().lastSeq();
    run.launch(2);
    for (const auto& [name, count] : before)
        BOOST_TEST(versions(name) == count, name);
    BOOST_TEST(run.announced("top.txt") == 1u, run.home.log());
    BOOST_TEST(announcedNames(restart).empty(), run.home.log());

    run.daemon.reset();
    const auto restored = run.data / "restored";
    fs::create_directories(restored);
    for (const auto& [name, text] : files) {
        const auto cloudPath = fmt::format("qvfs:///Devices/{}{}", run.home.hostName(), (run.folder / name).string());
        const auto [code, output] =
            runToEnd(run.home, {"-c", run.home.configDir().string(), "cli", "cp", cloudPath, restored.string()});
        BOOST_TEST(code == 0, output);
        BOOST_TEST(fileText(restored / fs::path(name).filename()) == text, name);
    }
}

// A file dated an hour ahead of the clock (another machine's time, an archive's) goes up once it
// settles, not once the clock reaches its date, and restores as written.
BOOST_AUTO_TEST_CASE(a_file_dated_ahead_of_the_clock_goes_up_once_it_settles)
{
    WatchingDaemon run("watch-ahead");
    const auto since = emulator().lastSeq();
    const std::string text = "dated an hour ahead";
    writeFile(run.folder / "ahead.txt", text);
    fs::last_write_time(run.folder / "ahead.txt", std::time(nullptr) + 3600);
    BOOST_REQUIRE_MESSAGE(waitCommitted(since, {"ahead.txt"}, WATCH_WAIT), run.home.log());

    run.daemon.reset();
    const auto restored = run.data / "restored";
    fs::create_directories(restored);
    const auto cloudPath = fmt::format("qvfs:///Devices/{}{}", run.home.hostName(), (run.folder / "ahead.txt").string());
    const auto [code, output] =
        runToEnd(run.home, {"-c", run.home.configDir().string(), "cli", "cp", cloudPath, restored.string()});
    BOOST_TEST(code == 0, output);
    BOOST_TEST(fileText(restored / "ahead.txt") == text);
}

// The upload speed the throttle measured reaches the device record.
BOOST_AUTO_TEST_CASE(the_measured_upload_speed_reaches_the_device_record)
{
    WatchingDaemon run("watch-speed", RETRY_SETTINGS);
    const auto before = emulator().lastSeq();
    std::string bytes(3 * 1024 * 1024, '\0');
    std::mt19937 engine(7);
    for (auto& byte : bytes)
        byte = char(engine());
    writeFile(run.folder / "large.bin", bytes);
    BOOST_REQUIRE_MESSAGE(waitCommitted(before, {"large.bin"}, 60s), run.home.log());
    const auto path = fmt::format("/devices/{}", run.home.deviceId());
    BOOST_TEST(eventually(
                   [&] {
                       for (const auto& call : callsOf(before, "PUT", path))
                           if (call.value("json", nlohmann::json()).value("averageUploadSpeed", 0) > 0)
                               return true;
                       return false;
                   },
                   30s),
               run.home.log());
}

BOOST_AUTO_TEST_SUITE_END()

// The service refuses or limits some calls: no file is lost.
BOOST_AUTO_TEST_SUITE(continuous_job_faults)

// One over-limit answer while the job's cloud folders are made: the run does not call itself
// complete with nothing sent; the root is tried again on the over-limit schedule and every file
// reaches the cloud while the daemon keeps running.
BOOST_AUTO_TEST_CASE(one_over_limit_answer_at_the_start_loses_no_file)
{
    FaultsCleared cleared;
    std::set<std::string> names;
    WatchingDaemon run("watch-overlimit", RETRY_SETTINGS, [&](const fs::path& folder) {
        names = writeNumbered(folder, "limit", 40);
        emulator().control("POST", "/faults/upload", {{"kind", "over-limit"}, {"count", 1}});
    });
    BOOST_TEST(answered(run.start, "POST", "/files", 507) == 1u);
    BOOST_TEST(waitCommitted(run.start, names, 90s), run.home.log());
    BOOST_TEST(run.daemon->running());
}

// A share of the uploads is refused by the service: each failed file is tried again, with a
// growing delay, until every file is in the cloud, while the daemon keeps running.
BOOST_AUTO_TEST_CASE(uploads_that_fail_are_tried_again_until_every_file_is_up)
{
    FaultsCleared cleared;
    const nlohmann::json refusal = {{"method", "POST"}, {"path", "/files"}, {"status", 403},
                                    {"body", {{"errorMessage", "Refused for a while"}, {"misc", ""}}}};
    std::set<std::string> names;
    auto scanFaults = refusal;
    scanFaults["count"] = 6;
    scanFaults["skip"] = 12;
    WatchingDaemon run("watch-refused", RETRY_SETTINGS, [&](const fs::path& folder) {
        names = writeNumbered(folder, "flaky", 40);
        emulator().control("POST", "/faults", scanFaults);
    });
    BOOST_TEST(waitCommitted(run.start, names, 120s), run.home.log());
    BOOST_TEST(answered(run.start, "POST", "/files", 403) == 6u);
    BOOST_TEST(run.daemon->running());

    // Changes seen by the monitor get the same care.
    const auto before = emulator().lastSeq();
    auto monitorFaults = refusal;
    monitorFaults["count"] = 3;
    emulator().control("POST", "/faults", monitorFaults);
    const auto later = writeNumbered(run.folder, "later", 5);
    BOOST_TEST(waitCommitted(before, later, 120s), run.home.log());
    BOOST_TEST(answered(before, "POST", "/files", 403) == 3u);
    BOOST_TEST(run.daemon->running());
}

// A change whose processing keeps failing (its cloud folder refused) is given up for the moment
// only: a scan of its folder follows later and the file reaches the cloud.
BOOST_AUTO_TEST_CASE(a_change_that_keeps_failing_is_backed_up_by_a_later_scan)
{
    FaultsCleared cleared;
    WatchingDaemon run("watch-giveup", RETRY_SETTINGS);
    const auto before = emulator().lastSeq();
    emulator().control("POST", "/faults",
                       {{"method", "POST"}, {"path", "/files"}, {"count", 8}, {"status", 403},
                        {"body", {{"errorMessage", "Refused for a while"}, {"misc", ""}}}});
    fs::create_directories(run.folder / "during-outage");
    writeFile(run.folder / "during-outage" / "late.txt", "written while the service refused");
    BOOST_TEST(waitCommitted(before, {"late.txt"}, 120s), run.home.log());
    BOOST_TEST(answered(before, "POST", "/files", 403) == 8u);
    BOOST_TEST(run.daemon->running());
}

// After an unclean stop the start-up scan lists every cloud folder again; one refused listing
// costs its folder's new files nothing: the run ends failed, the job scans again on its retry
// schedule, and the files reach the cloud and come back byte for byte.
BOOST_AUTO_TEST_CASE(a_refused_folder_listing_in_the_scan_is_tried_again_and_loses_no_file)
{
    FaultsCleared cleared;
    WatchingDaemon run("watch-listing", RETRY_SETTINGS, [](const fs::path& folder) {
        fs::create_directories(folder / "inner");
        writeFile(folder / "inner" / "old.txt", "there before the stop");
    });
    BOOST_REQUIRE_MESSAGE(waitCommitted(run.start, {"old.txt"}, 60s), run.home.log());
    std::int64_t innerId = 0;
    for (const auto& call : emulator().callsSince(run.start)) {
        const auto path = call.at("path").get<std::string>();
        if (call.at("method") != "PUT" || path.rfind("/files/", 0) != 0 || path.find('/', 7) != std::string::npos)
            continue;
        const auto object = emulator().control("GET", "/objects/" + path.substr(7));
        if (object.at("name") == "old.txt")
            innerId = object.at("parentId").get<std::int64_t>();
    }
    BOOST_REQUIRE(innerId != 0);
    ::kill(run.daemon->pid(), SIGKILL);
    run.daemon->waitForExit();

    const std::map<std::string, std::string> fresh = {{"new-a.txt", "first file written while stopped"},
                                                      {"new-b.txt", "second file written while stopped"}};
    for (const auto& [name, text] : fresh)
        writeFile(run.folder / "inner" / name, text);
    const auto listing = fmt::format("/files/{}", innerId);
    emulator().control("POST", "/faults",
                       {{"method", "GET"}, {"path", listing}, {"count", 2}, {"status", 403},
                        {"body", {{"errorMessage", "Forbidden"}, {"misc", ""}}}});
    const auto before = emulator().lastSeq();
    run.daemon = std::make_unique<Process>(run.home, std::vector<std::string>{"-b", "-c", run.home.configDir().string()});
    BOOST_TEST(waitCommitted(before, {"new-a.txt", "new-b.txt"}, 90s), run.home.log());
    BOOST_TEST(answered(before, "GET", listing, 403) == 2u);
    BOOST_TEST(run.home.logCount("did not reach the cloud; the job tries them again") >= 1, run.home.log());
    BOOST_TEST(run.daemon->running());

    run.daemon.reset();
    const auto restored = run.data / "restored";
    fs::create_directories(restored);
    for (const auto& [name, text] : fresh) {
        const auto cloudPath =
            fmt::format("qvfs:///Devices/{}{}", run.home.hostName(), (run.folder / "inner" / name).string());
        const auto [code, output] =
            runToEnd(run.home, {"-c", run.home.configDir().string(), "cli", "cp", cloudPath, restored.string()});
        BOOST_TEST(code == 0, output);
        BOOST_TEST(fileText(restored / name) == text, name);
    }
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
