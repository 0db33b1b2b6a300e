// A file a continuous job cannot look at, in the real daemon against the emulator: its folder
// closed to the job while its upload runs, or while a scan meets it. Such a file is unreadable, not
// deleted: the run ends failed, to be tried again, and once the folder opens the monitor walks it,
// long before the job's retry. Each case restores what it sent and compares the bytes.
#include <random>
#include <string>
#include <vector>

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

namespace {

namespace bdata = boost::unit_test::data;

// Both watchers, and both identities a job may have.
const std::vector<ClosedRow> unreadableRows{{"user-inotify", false, false}, {"service-polling", true, true}};

// A failed run is tried again a minute after it ended (the first step of the back-off), by a new
// scan whose start shows in the log: what reaches the cloud before that came by the monitor's walk.
const std::map<std::string, std::string> JOB_SETTINGS = {{"SyncDefaultJobEnabled", "no"}};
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
        fmt::format("watch-unreadable-sent-{}", row.name), closedRowSettings(row, JOB_SETTINGS),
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
    emulator().control("POST", "/faults/release", {{"hold", "later"}});

    BOOST_TEST(run.home.waitForLog(RETRY_LOG, 1, WATCH_WAIT), run.home.log());
    BOOST_TEST(waitCommitted(since, {"sent.bin", "later.txt"}, WATCH_WAIT), run.home.log());
    BOOST_TEST(run.home.logCount("scan complete. Switched to monitoring") == 1, run.home.log());
    // The first run and the start-up scan: no retry scanned it.
    BOOST_TEST(run.home.logCount("Starting backup job") == 2, run.home.log());
    run.stop();
    const auto [found, restoredBytes] = restored(run, sent);
    BOOST_TEST(found, restoredBytes);
    BOOST_TEST((restoredBytes == bytes), "sent.bin restored other bytes");
}

// The start-up scan meets a folder closed while the daemon was down, in which a file was edited in
// place (the folder's own time says nothing). The run ends failed and is tried again a minute
// later; the folder's opening brings the edit in without that retry.
BOOST_DATA_TEST_CASE(a_folder_the_scan_meets_closed_is_walked_once_it_opens, bdata::make(unreadableRows), row)
{
    const LocalUser user(JOBS_USER);
    const auto ofRow = [&](const std::string& text) { return fmt::format("{} ({})", text, row.name); };
    const auto before = ofRow("twelve bytes");
    const auto after = ofRow("forty bytes, written over the twelve ...");
    WatchingDaemon run(
        fmt::format("watch-unreadable-scan-{}", row.name), closedRowSettings(row, JOB_SETTINGS),
        [&](const fs::path& folder) {
            fs::create_directories(folder / "sub");
            writeFile(folder / "sub" / "e.txt", before);
            chownTree(folder.parent_path(), user);
        },
        closedRowDaemonUser(row, user));
    BOOST_REQUIRE_MESSAGE(waitCommitted(run.start, {"e.txt"}, 60s), run.home.log());
    run.stop();

    const auto sub = run.folder / "sub";
    Reopened reopened;
    reopened.folders = {sub};
    closeFolder(sub);
    writeInPlace(sub / "e.txt", after, user);
    run.startDaemon();
    BOOST_REQUIRE_MESSAGE(run.home.waitForLog(RETRY_LOG, 1, WATCH_WAIT), run.home.log());
    BOOST_TEST(jobErrorsAt(run.home, sub, REFUSED) >= 1u, run.home.log());

    openFolder(sub, user);
    BOOST_TEST(eventually([&] { return activeInCloud(run, sub / "e.txt", after.size()); }, WATCH_WAIT),
               run.home.log());
    // The first run and the start-up scan: no retry scanned it.
    BOOST_TEST(run.home.logCount("Starting backup job") == 2, run.home.log());
    run.stop();
    const auto [found, text] = restored(run, sub / "e.txt");
    BOOST_TEST(found, text);
    BOOST_TEST(text == after);
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
