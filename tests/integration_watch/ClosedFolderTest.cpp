// A continuous job's folders closed to it for a while, moved out of its tree or swapped for a link,
// in the real daemon against the emulator: what changed in a folder while the job could not list
// it reaches the cloud once it opens, whatever its times say; what happens in a folder after it
// left the tree stays out of the cloud and of the log. Each case restores what it sent and
// compares the bytes.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sched.h>
#include <sys/mount.h>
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

namespace {

namespace bdata = boost::unit_test::data;

const std::vector<ClosedRow> closedRows{{"user-inotify", false, false},
                                       {"user-polling", false, true},
                                       {"service-inotify", true, false},
                                       {"service-polling", true, true}};

// Both identities a job may have, each with one watcher.
const std::vector<ClosedRow> keptRows{{"user-inotify", false, false}, {"service-polling", true, true}};

std::string ofRowText(const ClosedRow& row, const std::string& text)
{
    return fmt::format("{} ({})", text, row.name);
}

// The test program and the daemons it starts mount in a namespace of their own: nothing of it
// reaches another process of the machine, and it goes with the program.
struct CanMount {
    boost::test_tools::assertion_result operator()(boost::unit_test::test_unit_id) const
    {
        static const bool able = ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
                                 ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        boost::test_tools::assertion_result result(able);
        if (!able)
            result.message() << "no private mount namespace: this process may not mount";
        return result;
    }
};

// A mount at the path (what the path held is hidden below it until it goes): a file system of its
// own, or a file bound over it.
struct Mounted {
    Mounted(const char* source, fs::path at, const char* type, unsigned long flags) : target(std::move(at))
    {
        BOOST_TEST_REQUIRE(::mount(source, target.c_str(), type, flags, type ? "mode=0755" : nullptr) == 0, target);
    }
    Mounted(const Mounted&) = delete;
    Mounted& operator=(const Mounted&) = delete;
    ~Mounted() { ::umount2(target.c_str(), MNT_DETACH); }

    fs::path target;
};

} // namespace

BOOST_AUTO_TEST_SUITE(continuous_job_closed_folders, *boost::unit_test::precondition(RunsAsRoot()))

// Below the include path, folders are closed to the job, changed by root meanwhile (a file edited
// in place, a new file, a rename, the user's own file moved in from elsewhere in the tree, a new
// file below a parent closed two levels up) and opened again: every change reaches the cloud,
// though no folder's own time says so, and the old places hold nothing.
BOOST_DATA_TEST_CASE(a_change_made_while_its_folder_was_closed_reaches_the_cloud_once_it_opens,
                     bdata::make(closedRows), row)
{
    const LocalUser user(JOBS_USER);
    const auto settings = closedRowSettings(row, RETRY_SETTINGS);
    // Each row's bytes its own: the cloud commits a content it holds already without an upload.
    const auto ofRow = [&](const std::string& text) { return fmt::format("{} ({})", text, row.name); };
    const auto before = ofRow("twelve bytes");
    const auto after = ofRow("forty bytes, written over the twelve ...");
    WatchingDaemon run(
        fmt::format("watch-closed-{}", row.name), settings,
        [&](const fs::path& folder) {
            for (const auto* sub : {"edit", "fresh", "rename", "movein", "source", "deep/A/B/C"})
                fs::create_directories(folder / sub);
            writeFile(folder / "edit" / "e.txt", before);
            writeFile(folder / "fresh" / "keep.txt", ofRow("kept"));
            writeFile(folder / "rename" / "old.txt", ofRow("renamed while closed"));
            writeFile(folder / "movein" / "keep-in.txt", ofRow("kept in"));
            writeFile(folder / "source" / "mine.txt", ofRow("the user's own file, moved in while closed"));
            writeFile(folder / "deep" / "A" / "B" / "C" / "keep-deep.txt", ofRow("kept deep"));
            chownTree(folder.parent_path(), user);
        },
        closedRowDaemonUser(row, user));
    Reopened reopened;
    const auto& top = run.folder;
    BOOST_REQUIRE_MESSAGE(
        waitCommitted(run.start, {"e.txt", "keep.txt", "old.txt", "keep-in.txt", "mine.txt", "keep-deep.txt"}, 60s),
        run.home.log());

    const std::vector<fs::path> closed{top / "edit", top / "fresh", top / "rename", top / "movein", top / "deep" / "A"};
    reopened.folders = closed;
    for (const auto& folder : closed)
        closeFolder(folder);
    writeInPlace(top / "edit" / "e.txt", after, user);
    writeInPlace(top / "fresh" / "new.txt", ofRow("new while closed"), user);
    fs::rename(top / "rename" / "old.txt", top / "rename" / "renamed.txt");
    fs::rename(top / "source" / "mine.txt", top / "movein" / "mine.txt");
    writeInPlace(top / "deep" / "A" / "B" / "C" / "deep-new.txt", ofRow("new below a closed grandparent"), user);
    // The job saw its folders closed: each is its error.
    const std::string refused = "Filesystem object access error: Permission denied";
    BOOST_TEST(eventually(
                   [&] {
                       return std::all_of(closed.begin(), closed.end(),
                                          [&](const fs::path& folder) { return jobErrorsAt(run.home, folder, refused) > 0; });
                   },
                   WATCH_WAIT),
               run.home.log());

    for (const auto& folder : closed)
        openFolder(folder, user);
    // Each file at its place with its new size, and nothing at the old places.
    const std::vector<std::pair<fs::path, std::string>> expected{
        {top / "edit" / "e.txt", after},
        {top / "fresh" / "new.txt", ofRow("new while closed")},
        {top / "rename" / "renamed.txt", ofRow("renamed while closed")},
        {top / "movein" / "mine.txt", ofRow("the user's own file, moved in while closed")},
        {top / "deep" / "A" / "B" / "C" / "deep-new.txt", ofRow("new below a closed grandparent")}};
    const std::vector<fs::path> left{top / "rename" / "old.txt", top / "source" / "mine.txt"};
    const auto caughtUp = [&] {
        for (const auto& [file, text] : expected)
            if (!activeInCloud(run, file, text.size()))
                return false;
        return std::none_of(left.begin(), left.end(), [&](const fs::path& file) { return activeInCloud(run, file); });
    };
    BOOST_TEST(eventually(caughtUp, WATCH_WAIT), run.home.log());
    // Whatever the folders' times said, nothing else was scanned for it.
    BOOST_TEST(run.home.logCount("Starting backup job") == 1, run.home.log());
    run.stop();

    for (const auto& [file, text] : expected) {
        const auto [found, bytes] = restored(run, file);
        BOOST_TEST(found, file << ": " << bytes);
        BOOST_TEST(bytes == text, file);
    }
    for (const auto& file : left)
        BOOST_TEST(!activeInCloud(run, file), file << " still in the cloud");
}

// A file system's root as the include path: its lost+found, root's own and closed to everyone
// else, is nothing of the user's. The job leaves it out without an error, its first scan ends
// clean and is not tried again, and the rest goes up; a folder the user closed beside it still is
// the job's error.
BOOST_TEST_DECORATOR(*boost::unit_test::precondition(CanMount()))
BOOST_DATA_TEST_CASE(a_file_systems_lost_and_found_is_left_out_without_an_error, bdata::make(keptRows), row)
{
    const LocalUser user(JOBS_USER);
    std::optional<Mounted> mounted;
    WatchingDaemon run(
        fmt::format("watch-lost-found-{}", row.name), closedRowSettings(row, RETRY_SETTINGS),
        [&](const fs::path& folder) {
            mounted.emplace("tmpfs", folder, "tmpfs", 0);
            writeFile(folder / "seed.txt", "seed");
            writeFile(folder / "kept.txt", ofRowText(row, "beside lost+found"));
            fs::create_directories(folder / "lost+found");
            chownTree(folder.parent_path(), user);
            closeFolder(folder / "lost+found");
        },
        closedRowDaemonUser(row, user));
    BOOST_TEST(waitCommitted(run.start, {"kept.txt"}, WATCH_WAIT), run.home.log());
    BOOST_TEST(jobErrorsAt(run.home, run.folder / "lost+found", ACCESS_REFUSED) == 0u);
    BOOST_TEST(run.home.logCount("did not reach the cloud") == 0, run.home.log());
    BOOST_TEST(!activeInCloud(run, run.folder / "lost+found"), run.home.log());

    // A folder closed by hand, whatever its name, below the top, is the job's error as before.
    const auto closedByHand = run.folder / "sub" / "lost+found";
    fs::create_directories(closedByHand);
    chownTree(run.folder / "sub", user);
    Reopened reopened;
    reopened.folders = {closedByHand};
    closeFolder(closedByHand);
    BOOST_TEST(eventually([&] { return jobErrorsAt(run.home, closedByHand, ACCESS_REFUSED) > 0; }, WATCH_WAIT),
               run.home.log());
    run.stop();
    const auto [found, text] = restored(run, run.folder / "kept.txt");
    BOOST_TEST(found, text);
    BOOST_TEST(text == ofRowText(row, "beside lost+found"));
    mounted.reset();
}

// A file the scan finds in place whose content cannot be read (a kernel attribute bound over it:
// it stands, opens and says 4096 bytes, and its read fails) does not reach the cloud: the run ends
// failed, and the job's error for it names the file and why.
BOOST_TEST_DECORATOR(*boost::unit_test::precondition(CanMount()))
BOOST_AUTO_TEST_CASE(a_file_whose_read_fails_is_the_jobs_error_by_its_name)
{
    WatchingDaemon run("watch-read-fails", RETRY_SETTINGS);
    run.stop();
    const auto broken = run.folder / "broken.bin";
    writeFile(broken, "");
    Mounted bound("/sys/class/net/lo/speed", broken, nullptr, MS_BIND);
    const auto since = emulator().lastSeq();
    run.startDaemon();
    BOOST_TEST_REQUIRE(
        run.home.waitForLog("1 files, 0 folders and 0 backup paths did not reach the cloud", 1, WATCH_WAIT),
        run.home.log());
    std::vector<std::string> named;
    for (const auto& report : emulator().control("GET", fmt::format("/devices/{}/reports", run.home.deviceId())))
        if (report.at("kind") == "error" && report.at("doc").value("localPath", "") == broken.string())
            named.push_back(report.at("doc").value("description", ""));
    BOOST_TEST_REQUIRE(named.size() == 1u, run.home.log());
    BOOST_TEST(named[0].find("Invalid argument") != std::string::npos, named[0]);
    BOOST_TEST(announcedNames(since).count("broken.bin") == 0u);
    run.stop();
}

BOOST_AUTO_TEST_SUITE_END()

BOOST_AUTO_TEST_SUITE(continuous_job_folders, *boost::unit_test::precondition(RunsAsRoot()))

// A watched folder moved out of the tree just after a file was written into it, and written into
// where it went once its going was taken in: the watches follow the folder, so those changes come
// with its old path, after its deletion. The cloud folder goes and stays gone with its old files,
// and nothing written there reaches the cloud.
BOOST_AUTO_TEST_CASE(a_folder_moved_out_of_the_tree_and_written_into_stays_deleted)
{
    auto settings = RETRY_SETTINGS;
    settings["FSLogEvents"] = "yes";
    settings["LogLevel"] = "TRACE";
    WatchingDaemon run("watch-moved-out", settings, [](const fs::path& folder) {
        fs::create_directories(folder / "leaving" / "sub");
        writeFile(folder / "leaving" / "a.txt", "in the folder that leaves");
        writeFile(folder / "leaving" / "sub" / "b.txt", "below it");
    });
    BOOST_REQUIRE_MESSAGE(waitCommitted(run.start, {"a.txt", "b.txt"}, 60s), run.home.log());
    const auto leaving = run.folder / "leaving";
    BOOST_TEST_REQUIRE(activeInCloud(run, leaving / "a.txt"));

    const auto movedAt = emulator().lastSeq();
    writeFile(leaving / "late.txt", "written just before the move");
    const auto gone = run.outside / "leaving";
    fs::rename(leaving, gone);
    // Its going is taken in first: what is written there next comes with the folder's old path
    // and is looked at after the going.
    BOOST_REQUIRE_MESSAGE(run.home.waitForLog(fmt::format("Adding FS event Delete path {} ", leaving.string()), 1,
                                              WATCH_WAIT),
                          run.home.log());
    writeFile(gone / "after.txt", "written after the move");
    writeFile(gone / "a.txt", ", edited after the move", true);
    writeFile(gone / "sub" / "after-below.txt", "written below after the move");
    fs::rename(gone / "sub" / "b.txt", gone / "sub" / "b-renamed.txt");
    // Written last, settled last: once it is sent, what came before it was done.
    writeFile(run.folder / "marker.txt", "after all of it");
    BOOST_REQUIRE_MESSAGE(waitCommitted(movedAt, {"marker.txt"}, 60s), run.home.log());

    BOOST_TEST(!activeInCloud(run, leaving), run.home.log());
    for (const auto* name : {"a.txt", "sub/b.txt"})
        BOOST_TEST(!activeInCloud(run, leaving / name), name);
    for (const auto* name : {"late.txt", "after.txt", "after-below.txt", "b-renamed.txt"})
        BOOST_TEST(announcedNames(movedAt).count(name) == 0u, name);
    run.stop();
    const auto [found, bytes] = restored(run, run.folder / "marker.txt");
    BOOST_TEST(found, bytes);
    BOOST_TEST(bytes == "after all of it");
}

// Service mode: root takes a watched folder of the user's, the user moves its parent out of the
// tree and puts a link of their own at its name, leading to a folder of theirs with the same
// names, and root renames a file in its folder meanwhile. Root's names stay out of the log and the
// cloud: the change belongs to the folder the watch is on, which the user may not list.
BOOST_AUTO_TEST_CASE(a_link_at_a_watched_folders_name_shows_nothing_of_the_folder_it_left)
{
    const LocalUser user(JOBS_USER);
    WatchingDaemon run("watch-link-swap", asTheJobsUser(RETRY_SETTINGS), [&](const fs::path& folder) {
        fs::create_directories(folder / "parent" / "taken");
        writeFile(folder / "parent" / "taken" / "keep.txt", "the user's, before root took it");
        chownTree(folder.parent_path(), user);
    });
    BOOST_REQUIRE_MESSAGE(waitCommitted(run.start, {"keep.txt"}, 60s), run.home.log());
    const auto taken = run.folder / "parent" / "taken";
    closeFolder(taken);
    writeFile(taken / "root-secret-old.txt", "root's");
    const auto decoy = run.outside / "decoy";
    fs::create_directories(decoy / "taken");
    chownTree(decoy, user);

    const auto swappedAt = emulator().lastSeq();
    const auto away = run.outside / "parent";
    fs::rename(run.folder / "parent", away);
    fs::create_directory_symlink(decoy, run.folder / "parent");
    fs::rename(away / "taken" / "root-secret-old.txt", away / "taken" / "root-secret-new.txt");
    writeFile(run.folder / "marker.txt", "after the swap");
    BOOST_REQUIRE_MESSAGE(waitCommitted(swappedAt, {"marker.txt"}, 60s), run.home.log());

    BOOST_TEST(run.home.logCount("root-secret") == 0, run.home.log());
    for (const auto& name : announcedNames(run.start))
        BOOST_TEST(name.find("root-secret") == std::string::npos, name);
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
