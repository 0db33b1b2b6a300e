// A file a continuous job cannot look at, in the real daemon against the emulator: its folder
// closed to the job while its upload runs, or while a scan meets it. Such a file is unreadable, not
// deleted: the run ends failed, to be tried again, and once the folder opens the monitor walks it,
// long before the job's retry. Each case restores what it sent and compares the bytes.
#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/test/data/monomorphic.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "common/ClientTestSupport.h"
#include "integration_daemon/DaemonProcess.h"
#include "integration_daemon/LocalRoutes.h"
#include "integration_watch/ClosedFolders.h"
#include "integration_watch/WatchingDaemon.h"

namespace qv::test {

namespace {

namespace bdata = boost::unit_test::data;

// Both watchers, and both identities a job may have.
const std::vector<ClosedRow> unreadableRows{{"user-inotify", false, false}, {"service-polling", true, true}};

// A failed run is tried again a minute after it ended (the first step of the back-off), by a new
// scan whose start shows in the log: what reaches the cloud before that came by the monitor's walk,
// whose events the log shows too. A service request the emulator holds waits as long as the test
// holds it (the client's socket time-out at its longest): one that timed out would end the scan
// the case holds before the case has done what it must do meanwhile.
const std::map<std::string, std::string> WALK_LOG_SETTINGS = {
    {"SyncDefaultJobEnabled", "no"}, {"FSLogEvents", "yes"}, {"LogLevel", "TRACE"}, {"SocketTimeout", "300"}};
const char RETRY_LOG[] = "did not reach the cloud; the job tries them again in 60 s";
const char REFUSED[] = "Filesystem object access error: Permission denied";

std::string randomBytes(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    std::mt19937 engine(seed);
    for (auto& byte : bytes)
        byte = char(engine());
    return bytes;
}

// The descriptions of the job errors of the daemon's device that name the path.
std::vector<std::string> jobErrorTexts(const DaemonHome& home, const fs::path& path)
{
    std::vector<std::string> texts;
    for (const auto& report : emulator().control("GET", fmt::format("/devices/{}/reports", home.deviceId())))
        if (report.at("kind") == "error" && report.at("doc").value("localPath", "") == path.string())
            texts.push_back(report.at("doc").value("description", ""));
    return texts;
}

// The object store's bucket: a file's content goes there, as one object or in parts.
const std::string STORE_BUCKET = "/qv-emulator-objects/";

// The contents (or parts of one) the store received since `since`, held ones included.
std::size_t contentsSent(std::int64_t since)
{
    std::size_t count = 0;
    for (const auto& call : emulator().callsSince(since))
        count += call.at("method") == "PUT" && call.at("path").get<std::string>().rfind(STORE_BUCKET, 0) == 0;
    return count;
}

// Whether the monitor walks the folder as one that opened after a refusal: a walk whose events wait
// for the end of a scan under way.
bool walked(const WatchingDaemon& run, const fs::path& folder)
{
    return run.home.waitForLog(fmt::format("Adding FS event Add path {} ", folder.string()), 1, WATCH_WAIT);
}

// Both watchers and both identities: the watcher's own upload, not a scan's, meets the closure.
const std::vector<ClosedRow> watcherRows{{"user-inotify", false, false},
                                         {"user-polling", false, true},
                                         {"service-inotify", true, false},
                                         {"service-polling", true, true}};

// Changes go up only after they settled: a folder closed and opened within that time has both its
// rights' changes in one event, which the folder's own time says nothing about. The desktop's
// events are kept, to be read off the local server.
std::map<std::string, std::string> slowSettling(const ClosedRow& row)
{
    auto settings = closedRowSettings(row, WALK_LOG_SETTINGS);
    settings["FSCutoffInterval"] = "10";
    settings["RichUI"] = "yes";
    return settings;
}

// The states the daemon's events give the file, as the desktop reads them off the local server's
// queue, until one of them is `last`.
std::vector<std::string> statesUntil(const DaemonHome& home, int port, const fs::path& file, const std::string& last)
{
    std::vector<std::string> states;
    eventually(
        [&] {
            const auto events = localCall(home, port, "GET", "/rest/events?delete=true").parsed();
            for (const auto& [id, event] : events.items()) {
                if (event.value("type", "") != "fileChanged")
                    continue;
                if (event.at("file").value("localPath", "") == file.string())
                    states.push_back(event.at("file").value("state", ""));
            }
            return std::find(states.begin(), states.end(), last) != states.end();
        },
        WATCH_WAIT);
    return states;
}

// The text a file's content begins with, by which the store tells its upload from any other: the
// walk of a folder opened before may send another file again meanwhile.
std::string contentMark(const fs::path& file)
{
    return fmt::format("content of {}\n", file.string());
}

// Whether the store met the held fault's call: a taken fault leaves the list.
bool holdTaken(const std::string& hold)
{
    for (const auto& fault : emulator().control("GET", "/faults"))
        if (fault.value("hold", "") == hold)
            return false;
    return true;
}

// The watcher sends `bytes` (beginning with the file's content mark) written to `file` while its
// content waits at the store; `closed` (the file's folder or one above it) closes meanwhile and
// opens once the job has said why the file did not go up. The file reaches the cloud by the
// monitor's walk of its folder, never by a later try of the upload.
void sentWhileClosed(const WatchingDaemon& run, const LocalUser& user, std::optional<int> port, const fs::path& file,
                     const fs::path& closed, const std::string& bytes)
{
    BOOST_TEST_REQUIRE(bytes.rfind(contentMark(file), 0) == 0u);
    const auto hold = file.filename().string();
    emulator().control("POST", "/faults",
                       {{"method", "PUT"},
                        {"pathRegex", "^" + STORE_BUCKET},
                        {"bodyContains", contentMark(file)},
                        {"count", 1},
                        {"hold", hold}});
    const auto since = emulator().lastSeq();
    writeInPlace(file, bytes, user);
    BOOST_REQUIRE_MESSAGE(eventually([&] { return holdTaken(hold); }, WATCH_WAIT), run.home.log());

    Reopened reopened;
    reopened.folders = {closed};
    closeFolder(closed);
    emulator().control("POST", "/faults/release", {{"hold", hold}});
    BOOST_REQUIRE_MESSAGE(eventually([&] { return jobErrorsAt(run.home, file, REFUSED) > 0; }, WATCH_WAIT),
                          run.home.log());
    // The monitor notes the folder before it opens: a folder open again before the monitor looked
    // (the job's error is told as the upload ends) leaves the file to the upload's own later try.
    BOOST_REQUIRE_MESSAGE(
        run.home.waitForLog(fmt::format("Upload of {} could not look at the file", file.string()), 1, WATCH_WAIT),
        run.home.log());
    // The desktop (and the file's history) hear of a failed upload, not of a deletion.
    if (port) {
        const auto states = statesUntil(run.home, *port, file, "uploadingError");
        BOOST_TEST(std::count(states.begin(), states.end(), "uploadingError") == 1, run.home.log());
        BOOST_TEST(std::count(states.begin(), states.end(), "deleted") == 0, run.home.log());
    }
    openFolder(closed, user);

    BOOST_TEST(waitCommitted(since, {file.filename().string()}, WATCH_WAIT), run.home.log());
    BOOST_TEST(run.home.logCount(fmt::format("Upload of {} failed; tried again", file.string())) == 0,
               run.home.log());
}

} // namespace

BOOST_AUTO_TEST_SUITE(continuous_job_unreadable_files, *boost::unit_test::precondition(RunsAsRoot()))

// The start-up scan hands a file on; its folder is closed while its content waits at the store,
// and opened again while another upload keeps the scan running, before the run ends. The upload's
// change check cannot look at the file: that is the file's access error, not its deletion, the
// run ends failed (no clean "switched to monitoring"), and the folder's opening brings the file in.
BOOST_DATA_TEST_CASE(a_file_whose_folder_closes_while_it_is_sent_reaches_the_cloud_once_it_opens,
                     bdata::make(unreadableRows), row)
{
    const LocalUser user(JOBS_USER);
    FaultsCleared cleared;
    WatchingDaemon run(
        fmt::format("watch-unreadable-sent-{}", row.name), closedRowSettings(row, WALK_LOG_SETTINGS),
        [&](const fs::path& folder) {
            fs::create_directories(folder / "sub");
            writeFile(folder / "sub" / "keep.txt", fmt::format("kept ({})", row.name));
            chownTree(folder.parent_path(), user);
        },
        closedRowDaemonUser(row, user));
    BOOST_REQUIRE_MESSAGE(waitCommitted(run.start, {"keep.txt"}, 60s), run.home.log());
    run.stop();

    const auto sub = run.folder / "sub";
    const auto sent = sub / "sent.bin";
    // Each row's bytes its own: the cloud commits a content it holds already without an upload.
    const auto bytes = randomBytes(300 * 1024, row.service ? 11 : 12);
    // The folder's time stays as the first run saw it, as for a file that run itself met: nothing
    // but its upload's end says that the folder holds something new.
    const auto folderTime = fs::last_write_time(sub);
    writeInPlace(sent, bytes, user);
    fs::last_write_time(sub, folderTime);
    writeInPlace(run.folder / "later.txt", fmt::format("sent after the folder opened ({})", row.name), user);
    // The file's content waits at the store until its folder is closed; the other file's create waits
    // until the folder is open again, and with it the end of the run.
    emulator().control(
        "POST", "/faults",
        {{"method", "PUT"}, {"pathRegex", "^" + STORE_BUCKET}, {"count", 1}, {"hold", "sent"}});
    emulator().control(
        "POST", "/faults",
        {{"method", "POST"}, {"path", "/files"}, {"bodyContains", "later.txt"}, {"hold", "later"}});
    const auto since = emulator().lastSeq();
    run.startDaemon();
    BOOST_REQUIRE_MESSAGE(
        eventually([&] { return contentsSent(since) == 1 && announcedNames(since).count("later.txt") == 1; },
                   WATCH_WAIT),
        run.home.log());

    Reopened reopened;
    reopened.folders = {sub};
    closeFolder(sub);
    emulator().control("POST", "/faults/release", {{"hold", "sent"}});
    BOOST_REQUIRE_MESSAGE(eventually([&] { return !jobErrorTexts(run.home, sent).empty(); }, WATCH_WAIT),
                          run.home.log());
    BOOST_TEST(jobErrorTexts(run.home, sent) == std::vector<std::string>{REFUSED},
               boost::test_tools::per_element());
    openFolder(sub, user);
    BOOST_TEST(walked(run, sub), run.home.log());
    emulator().control("POST", "/faults/release", {{"hold", "later"}});

    BOOST_TEST(run.home.waitForLog(fmt::format("1 files, 0 folders and 0 backup paths {}", RETRY_LOG), 1, WATCH_WAIT),
               run.home.log());
    BOOST_TEST(waitCommitted(since, {"sent.bin", "later.txt"}, WATCH_WAIT), run.home.log());
    BOOST_TEST(run.home.logCount("scan complete. Switched to monitoring") == 1, run.home.log());
    // The first run and the start-up scan: no retry scanned it.
    BOOST_TEST(run.home.logCount("Starting backup job") == 2, run.home.log());
    run.stop();
    const auto [found, restoredBytes] = restored(run, sent);
    BOOST_TEST(found, restoredBytes);
    BOOST_TEST((restoredBytes == bytes), "sent.bin restored other bytes");
}

// The start-up scan meets two folders closed while the daemon was down, in each of which a file was
// edited in place (the folders' own times say nothing). One opens while the scan still runs (another
// file's create holds it), the other after the run ended failed, to be tried again a minute later.
// Both edits reach the cloud by the monitor's walks, without that retry.
BOOST_DATA_TEST_CASE(a_folder_the_scan_meets_closed_is_walked_once_it_opens, bdata::make(unreadableRows), row)
{
    const LocalUser user(JOBS_USER);
    FaultsCleared cleared;
    const auto ofRow = [&](const std::string& text) { return fmt::format("{} ({})", text, row.name); };
    const std::vector<std::string> names{"early", "late"};
    // Each file's bytes its own: the cloud commits a content it holds already without an upload.
    const auto before = [&](const std::string& name) { return ofRow(name + ", short"); };
    const auto after = [&](const std::string& name) {
        return ofRow(name + ", longer, written over the short one");
    };
    WatchingDaemon run(
        fmt::format("watch-unreadable-scan-{}", row.name), closedRowSettings(row, WALK_LOG_SETTINGS),
        [&](const fs::path& folder) {
            for (const auto& name : names) {
                fs::create_directories(folder / name);
                writeFile(folder / name / (name + ".txt"), before(name));
            }
            chownTree(folder.parent_path(), user);
        },
        closedRowDaemonUser(row, user));
    BOOST_REQUIRE_MESSAGE(waitCommitted(run.start, {"early.txt", "late.txt"}, 60s), run.home.log());
    run.stop();

    Reopened reopened;
    for (const auto& name : names) {
        const auto folder = run.folder / name;
        reopened.folders.push_back(folder);
        closeFolder(folder);
        writeInPlace(folder / (name + ".txt"), after(name), user);
    }
    writeInPlace(run.folder / "later.txt", ofRow("sent after the first folder opened"), user);
    emulator().control(
        "POST", "/faults",
        {{"method", "POST"}, {"path", "/files"}, {"bodyContains", "later.txt"}, {"hold", "later"}});
    const auto since = emulator().lastSeq();
    run.startDaemon();
    BOOST_REQUIRE_MESSAGE(eventually(
                              [&] {
                                  return announcedNames(since).count("later.txt") == 1 &&
                                         std::all_of(
                                             names.begin(), names.end(), [&](const std::string& name) {
                                                 return jobErrorsAt(run.home, run.folder / name, REFUSED) > 0;
                                             });
                              },
                              WATCH_WAIT),
                          run.home.log());

    // Opened while the scan runs (the held create keeps it running): walked, its events waiting for
    // the scan's end.
    BOOST_TEST_REQUIRE(run.home.logCount(RETRY_LOG) == 0, run.home.log());
    openFolder(run.folder / "early", user);
    BOOST_TEST(walked(run, run.folder / "early"), run.home.log());
    emulator().control("POST", "/faults/release", {{"hold", "later"}});
    // Each folder the scan could not list counts as a folder, not as a file.
    BOOST_REQUIRE_MESSAGE(
        run.home.waitForLog(fmt::format("0 files, 2 folders and 0 backup paths {}", RETRY_LOG), 1, WATCH_WAIT),
        run.home.log());
    openFolder(run.folder / "late", user);

    const auto caughtUp = [&] {
        return std::all_of(names.begin(), names.end(), [&](const std::string& name) {
            return activeInCloud(run, run.folder / name / (name + ".txt"), after(name).size());
        });
    };
    BOOST_TEST(eventually(caughtUp, WATCH_WAIT), run.home.log());
    // The first run and the start-up scan: no retry scanned them.
    BOOST_TEST(run.home.logCount("Starting backup job") == 2, run.home.log());
    run.stop();
    for (const auto& name : names) {
        const auto [found, text] = restored(run, run.folder / name / (name + ".txt"));
        BOOST_TEST(found, text);
        BOOST_TEST(text == after(name), name);
    }
}

// A file edited in place whose folder closes while the watcher sends it, and a new file two levels
// below a folder that closes while it is sent: neither folder's time says that it holds a change
// the cloud lacks.
BOOST_DATA_TEST_CASE(a_change_the_watcher_sends_reaches_the_cloud_once_its_closed_folder_opens,
                     bdata::make(watcherRows), row)
{
    const LocalUser user(JOBS_USER);
    FaultsCleared cleared;
    // Each row's bytes its own: the cloud commits a content it holds already without an upload.
    const auto seed = unsigned(std::hash<std::string>()(row.name));
    // Plain objects: the store tells each file's content by its mark.
    auto settings = slowSettling(row);
    settings["EncryptionKeyType"] = "NO";
    WatchingDaemon run(
        fmt::format("watch-unreadable-watcher-{}", row.name), settings,
        [&](const fs::path& folder) {
            fs::create_directories(folder / "edit");
            fs::create_directories(folder / "deep" / "A" / "B");
            writeFile(folder / "edit" / "edited.bin", randomBytes(200 * 1024, seed));
            writeFile(folder / "deep" / "A" / "B" / "keep.txt", fmt::format("kept two levels down ({})", row.name));
            chownTree(folder.parent_path(), user);
        },
        closedRowDaemonUser(row, user));
    BOOST_REQUIRE_MESSAGE(waitCommitted(run.start, {"edited.bin", "keep.txt"}, WATCH_WAIT), run.home.log());
    // Service mode's local server answers root, as it answers the desktop.
    const auto port = row.service ? std::optional<int>(routesPort(run.home)) : std::nullopt;

    const auto edited = run.folder / "edit" / "edited.bin";
    const auto added = run.folder / "deep" / "A" / "B" / "new.bin";
    const std::vector<std::pair<fs::path, std::string>> sent{
        {edited, contentMark(edited) + randomBytes(200 * 1024, seed + 1)},
        {added, contentMark(added) + randomBytes(100 * 1024, seed + 2)}};
    sentWhileClosed(run, user, port, sent[0].first, run.folder / "edit", sent[0].second);
    sentWhileClosed(run, user, port, sent[1].first, run.folder / "deep" / "A", sent[1].second);
    run.stop();
    for (const auto& [file, bytes] : sent) {
        const auto [found, restoredBytes] = restored(run, file);
        BOOST_TEST(found, restoredBytes);
        BOOST_TEST((restoredBytes == bytes), file.filename().string() + " restored other bytes");
    }
}

// A file whose own rights close it to the job when the start-up scan meets it is skipped, and the
// scan ends clean. Opened later with nothing else changed (the polling watcher sees no change of
// size or time), it reaches the cloud without another scan, with either watcher.
BOOST_DATA_TEST_CASE(a_file_the_scan_skipped_unopened_is_sent_once_it_opens, bdata::make(watcherRows), row)
{
    const LocalUser user(JOBS_USER);
    const auto bytes = randomBytes(50 * 1024, unsigned(std::hash<std::string>()(row.name)) + 3);
    WatchingDaemon run(
        fmt::format("watch-unreadable-skipped-{}", row.name), closedRowSettings(row, WALK_LOG_SETTINGS),
        [&](const fs::path& folder) {
            writeFile(folder / "closed.bin", bytes);
            writeFile(folder / "open.txt", fmt::format("beside the closed file ({})", row.name));
            chownTree(folder.parent_path(), user);
            fs::permissions(folder / "closed.bin", fs::perms::no_perms);
        },
        closedRowDaemonUser(row, user));
    const auto file = run.folder / "closed.bin";
    BOOST_REQUIRE_MESSAGE(waitCommitted(run.start, {"open.txt"}, WATCH_WAIT), run.home.log());
    BOOST_TEST_REQUIRE(committedNames(run.start).count("closed.bin") == 0u);

    fs::permissions(file, fs::perms(0644));
    BOOST_TEST(waitCommitted(run.start, {"closed.bin"}, WATCH_WAIT), run.home.log());
    BOOST_TEST(run.home.logCount("Starting backup job") == 1, run.home.log());
    run.stop();
    const auto [found, restoredBytes] = restored(run, file);
    BOOST_TEST(found, restoredBytes);
    BOOST_TEST((restoredBytes == bytes), "closed.bin restored other bytes");
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
