// A file is created in the cloud once however many times the real daemon hands it on while its
// upload runs. The upload is held by the service at its create request while the other hand-over
// comes: a manual start of the continuous job, whose scan finds the file the watcher is sending, or
// a second walk of a folder moved in, which finds its files again once their own events were taken.
// Each file restores byte for byte.
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include <boost/filesystem.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "common/ClientTestSupport.h"
#include "integration_daemon/DaemonProcess.h"
#include "integration_daemon/LocalRoutes.h"
#include "integration_watch/WatchingDaemon.h"

namespace qv::test {

namespace {

constexpr int MOVED_FILES = 5;
// The daemon logs what its watcher and scans do, and the uploads' waits.
const std::map<std::string, std::string> TRACED = {{"FSLogEvents", "yes"}, {"LogLevel", "TRACE"}};

// The next `count` creates (POST /files) whose body holds the text wait until the hold is released.
void holdCreates(const std::string& hold, const std::string& bodyText, int count)
{
    emulator().control("POST", "/faults",
                       {{"method", "POST"},
                        {"path", "/files"},
                        {"bodyContains", bodyText},
                        {"count", count},
                        {"hold", hold}});
}

// The files the backup job's report counts as remaining; -1 while the daemon lists no backup job.
std::int64_t remainingFiles(const DaemonHome& home, int port)
{
    const auto reply = localCall(home, port, "GET", "/rest/jobs");
    if (reply.status != 200)
        return -1;
    for (const auto& job : reply.parsed())
        if (job.value("jobType", "") == "backup" && job.contains("report"))
            return job["report"].value("remaining", std::int64_t(-1));
    return -1;
}

// Whether every queued fault has met its call: each held one waits for its release.
bool faultsMet()
{
    return emulator().control("GET", "/faults").empty();
}

// Text no other file of the suite holds, so that the service never finds it as a twin.
std::string ownText(const WatchingDaemon& run, const std::string& name)
{
    return fmt::format("{} of {}\n", name, run.folder.string());
}

// With the daemon stopped, each file comes back from the cloud as it was written.
void checkRestored(WatchingDaemon& run, const fs::path& folder,
                   const std::map<std::string, std::string>& files)
{
    run.stop();
    const auto restored = run.data / "restored";
    fs::create_directories(restored);
    for (const auto& [name, text] : files) {
        const auto cloudPath =
            fmt::format("qvfs:///Devices/{}{}", run.home.hostName(), (folder / name).string());
        const auto [code, output] = runToEnd(
            run.home, {"-c", run.home.configDir().string(), "cli", "cp", cloudPath, restored.string()});
        BOOST_TEST(code == 0, output);
        BOOST_TEST(fileText(restored / name) == text, name);
    }
}

} // namespace

BOOST_AUTO_TEST_SUITE(continuous_job_upload_once)

// The watcher's upload of a new file is held at its create; the job is started by hand meanwhile
// and its scan finds the file, which the mirror does not hold yet.
BOOST_AUTO_TEST_CASE(a_file_the_scan_finds_while_the_watcher_sends_it_is_created_once)
{
    FaultsCleared cleared;
    WatchingDaemon run("watch-once-scan", TRACED);
    auto& home = run.home;
    const auto jobId = watchedJobId(run);
    const std::string name = "scanned-while-sent.txt";
    const std::map<std::string, std::string> files = {{name, ownText(run, name)}};
    holdCreates("watcher", name, 1);
    const auto since = emulator().lastSeq();
    writeFile(run.folder / name, files.at(name));
    BOOST_REQUIRE_MESSAGE(eventually(faultsMet, WATCH_WAIT), home.log());

    home.queueAction(ACTION_START_BACKUP, jobId);
    BOOST_REQUIRE_MESSAGE(home.waitForLog("Starting backup job", 2, WATCH_WAIT), home.log());
    // The scan has handed the file on: a second create went out, or the hand-over waits for the
    // upload under way.
    const auto handedOnAgain = [&] {
        return announcedNames(since).count(name) >= 2 || home.logCount("waits for its upload under way") >= 1;
    };
    BOOST_REQUIRE_MESSAGE(eventually(handedOnAgain, WATCH_WAIT), home.log());

    emulator().control("POST", "/faults/release", {{"hold", "watcher"}});
    BOOST_REQUIRE_MESSAGE(home.waitForLog("scan complete. Switched to monitoring", 2, WATCH_WAIT),
                          home.log());
    BOOST_REQUIRE_MESSAGE(waitCommitted(since, {name}, WATCH_WAIT), home.log());
    const auto creates = announcedNames(since).count(name);
    BOOST_TEST(creates == 1u, name << " created " << creates << " times");
    checkRestored(run, run.folder, files);
}

// The files of a folder moved in are older than the folder's last change: the folder's first walk
// hands them to the watcher, their events come before the folder's own again, and the folder's
// second walk finds them while their uploads are held at their creates.
BOOST_AUTO_TEST_CASE(a_file_its_folders_second_walk_finds_while_it_is_sent_is_created_once)
{
    FaultsCleared cleared;
    auto settings = TRACED;
    settings["WebUIPort"] = "0";
    WatchingDaemon run("watch-once-walk", settings);
    auto& home = run.home;
    const int port = routesPort(home);
    const auto moved = run.outside / "moved";
    fs::create_directories(moved);
    std::map<std::string, std::string> files;
    for (int i = 0; i < MOVED_FILES; ++i) {
        const auto name = fmt::format("walked-{}.txt", i);
        files[name] = ownText(run, name);
        writeFile(moved / name, files[name]);
        fs::last_write_time(moved / name, fs::last_write_time(moved / name) - 3600);
    }
    holdCreates("first", "walked-", MOVED_FILES);
    const auto since = emulator().lastSeq();
    const auto target = run.folder / "moved";
    fs::rename(moved, target);

    const auto queuedTwice = [&] {
        for (const auto& [name, text] : files)
            if (home.logCount(fmt::format("Added to upload queue {}", (target / name).string())) < 2)
                return false;
        return true;
    };
    BOOST_REQUIRE_MESSAGE(eventually(queuedTwice, WATCH_WAIT), home.log());
    BOOST_REQUIRE_MESSAGE(eventually(faultsMet, WATCH_WAIT), home.log());

    emulator().control("POST", "/faults/release", {{"hold", "first"}});
    std::set<std::string> names;
    for (const auto& [name, text] : files)
        names.insert(name);
    BOOST_REQUIRE_MESSAGE(waitCommitted(since, names, WATCH_WAIT), home.log());
    // Every hand-over of the files counted them as remaining until it ended.
    BOOST_REQUIRE_MESSAGE(eventually([&] { return remainingFiles(home, port) == 0; }, WATCH_WAIT),
                          home.log());
    const auto created = announcedNames(since);
    for (const auto& name : names)
        BOOST_TEST(created.count(name) == 1u, name << " created " << created.count(name) << " times");
    checkRestored(run, target, files);
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
