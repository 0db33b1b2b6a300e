// A continuous job whose folder is a drive's mount point, in the real daemon against the emulator:
// the mount point's own folder holds a file (as a system leaves one there), the drive is taken away
// and mounted again. While it is away the folder is out of reach, never deleted: nothing of the
// drive is archived, also across a restart of the daemon; once it is back the job scans it, and
// every file (those written on the drive meanwhile too) is restored and compared byte for byte.
// The drive is a bind mount in a private mount namespace of the test process, which the daemon
// shares; where the machine makes none, the suite says so and ctest reports it skipped.
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <set>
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

const char OUT_OF_REACH[] =
    "The folder or device selected for backup is out of reach: its drive is not mounted";

// Whether a private mount namespace with a mount in it can be made here (root, or a container
// that allows it), tried in a child that then ends. When not, the suite is skipped and says so in
// words ctest looks for.
struct CanMountDrives {
    boost::test_tools::assertion_result operator()(boost::unit_test::test_unit_id) const
    {
        const auto point = fs::current_path() / fs::unique_path("qv-mount-probe-%%%%-%%%%");
        fs::create_directories(point);
        const pid_t child = ::fork();
        if (child == 0) {
            const bool ok = ::unshare(CLONE_NEWNS) == 0 &&
                            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                            ::mount("qv-probe", point.c_str(), "tmpfs", 0, nullptr) == 0;
            ::_exit(ok ? 0 : 1);
        }
        int status = 0;
        if (child > 0)
            ::waitpid(child, &status, 0);
        boost::system::error_code ignored;
        fs::remove(point, ignored);
        boost::test_tools::assertion_result result(child > 0 && WIFEXITED(status) &&
                                                   WEXITSTATUS(status) == 0);
        if (!result) {
            result.message() << "no file system can be mounted here";
            std::cout << "The drive suite mounts no file system here (it needs root and a private mount "
                         "namespace): skipped"
                      << std::endl;
        }
        return result;
    }
};

// This process, and every daemon it starts from now on, in a mount namespace of its own: the
// drives come and go there only.
void enterPrivateMounts()
{
    static const bool entered =
        ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    BOOST_TEST_REQUIRE(entered, "no private mount namespace: " << std::strerror(errno));
}

// Lines that number themselves: a larger file whose every part differs.
std::string numberedLines(int count)
{
    std::string text;
    for (int line = 0; line < count; ++line)
        text += fmt::format("{:09}\n", line);
    return text;
}

// The drive: a folder of its own (a tmpfs, or a folder of the test's file system), mounted on the
// job's folder and taken away again. Everything is unmounted at the end, whatever happened.
struct Drive {
    Drive(const fs::path& store, const fs::path& point, bool ownFileSystem) : store(store), point(point)
    {
        fs::create_directories(store);
        if (ownFileSystem) {
            BOOST_TEST_REQUIRE(::mount("qv-drive", store.c_str(), "tmpfs", 0, "size=64m") == 0,
                               std::strerror(errno));
            mounted.push_back(store);
        }
    }
    ~Drive()
    {
        for (auto at = mounted.rbegin(); at != mounted.rend(); ++at)
            ::umount2(at->c_str(), MNT_DETACH);
    }

    void plugIn()
    {
        BOOST_TEST_REQUIRE(::mount(store.c_str(), point.c_str(), nullptr, MS_BIND, nullptr) == 0,
                           std::strerror(errno));
        mounted.push_back(point);
    }
    void takeAway()
    {
        BOOST_TEST_REQUIRE(::umount2(point.c_str(), MNT_DETACH) == 0, std::strerror(errno));
        mounted.pop_back();
    }

    fs::path store;
    fs::path point;
    std::vector<fs::path> mounted;
};

struct DriveRow {
    const char* name;
    bool polling;
    // A file system of its own (another device), or a folder bound from the test's (another inode).
    bool ownFileSystem;
};

std::ostream& operator<<(std::ostream& out, const DriveRow& row)
{
    return out << row.name;
}

const std::vector<DriveRow> driveRows{{"inotify, a folder bound there", false, false},
                                      {"polling, a file system of its own", true, true}};

} // namespace

BOOST_AUTO_TEST_SUITE(continuous_job_drives, *boost::unit_test::precondition(CanMountDrives()))

BOOST_DATA_TEST_CASE(a_drive_taken_away_is_out_of_reach_and_backed_up_again_once_it_is_back,
                     bdata::make(driveRows), row)
{
    enterPrivateMounts();
    FaultsCleared cleared;
    auto settings = RETRY_SETTINGS;
    if (row.polling)
        settings["FSGenericWatcher"] = "yes";
    // The drive's files: at its top, two levels down, and a large one; contents of this run only,
    // which the cloud holds nowhere else (no copy from a twin).
    const std::string mark = fmt::format("{} {}: ", row.name, ::getpid());
    const std::map<std::string, std::string> first{{"top.txt", mark + "the drive's top file"},
                                                   {"photos/2024/beach.jpg", mark + numberedLines(30000)},
                                                   {"notes/today.txt", mark + "written before the drive went away"}};
    std::unique_ptr<Drive> drive;
    // The drive's mounts go before the daemon's folders are removed, however the case ends.
    struct DriveGone {
        std::unique_ptr<Drive>& drive;
        ~DriveGone() { drive.reset(); }
    };
    WatchingDaemon run(
        fmt::format("drive-{}", row.polling ? "polling" : "inotify"), settings, [&](const fs::path& folder) {
            // The mount point's own folder keeps its seed file, which only shows while the drive is away.
            drive = std::make_unique<Drive>(folder.parent_path() / "Drive", folder, row.ownFileSystem);
            for (const auto& [name, text] : first) {
                fs::create_directories((drive->store / name).parent_path());
                writeFile(drive->store / name, text);
            }
            drive->plugIn();
        });
    DriveGone gone{drive};
    std::set<std::string> names;
    for (const auto& entry : first)
        names.insert(fs::path(entry.first).filename().string());
    BOOST_TEST_REQUIRE(waitCommitted(run.start, names, WATCH_WAIT), run.home.log());
    // The drive's files the daemon archived in the cloud (the seed file may come and go).
    const auto archived = [&] {
        int count = 0;
        for (const auto& entry : first)
            count += run.home.logCount(
                fmt::format("File \"{}\" archived in the cloud", (run.folder / entry.first).string()));
        return count;
    };

    // Away: the job says so, and archives nothing; the drive gets a file elsewhere meanwhile.
    const auto errorsAt = [&] { return jobErrorsAt(run.home, run.folder, OUT_OF_REACH); };
    drive->takeAway();
    writeFile(drive->store / "notes" / "elsewhere.txt", mark + "written while the drive was away");
    BOOST_TEST(eventually([&] { return errorsAt() >= 1 || archived() > 0; }, WATCH_WAIT), run.home.log());
    BOOST_TEST(archived() == 0, run.home.log());

    // A daemon started while the drive is away knows that its folder is out of reach.
    run.stop();
    const auto before = errorsAt();
    run.startDaemon();
    BOOST_TEST(eventually([&] { return errorsAt() > before || archived() > 0; }, WATCH_WAIT), run.home.log());
    BOOST_TEST(archived() == 0, run.home.log());
    for (const auto& entry : first)
        BOOST_TEST(activeInCloud(run, run.folder / entry.first, entry.second.size()), entry.first);

    // Back: what was written on the drive meanwhile goes up, and so does what is written now.
    drive->plugIn();
    writeFile(run.folder / "notes" / "after.txt", mark + "written once the drive was back");
    BOOST_TEST_REQUIRE(waitCommitted(run.start, {"elsewhere.txt", "after.txt"}, WATCH_WAIT), run.home.log());
    BOOST_TEST(archived() == 0, run.home.log());
    auto all = first;
    all["notes/elsewhere.txt"] = mark + "written while the drive was away";
    all["notes/after.txt"] = mark + "written once the drive was back";
    for (const auto& [name, text] : all) {
        BOOST_TEST_CONTEXT(name)
        {
            BOOST_TEST(activeInCloud(run, run.folder / name, text.size()));
            const auto [ok, content] = restored(run, run.folder / name);
            BOOST_TEST_REQUIRE(ok, content);
            BOOST_TEST((content == text));
        }
    }
    run.stop();
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
