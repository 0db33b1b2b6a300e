// A file rewritten while its own upload runs reaches the backup with its new content. The real
// daemon's upload of a new file is held by the service at its commit, after the uploader's last
// look at the file; the file is rewritten meanwhile as a copy that keeps times does it (same size,
// the modification time put back), so that the uploader, which compares size and time, sees no
// change and its upload ends well with the old content. Only the file's change time tells of the
// rewrite: the watcher's request for it waits behind the upload and must go once that ends.
#include <sys/stat.h>

#include <fcntl.h>

#include <map>
#include <string>

#include <boost/filesystem.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "common/ClientTestSupport.h"
#include "integration_daemon/DaemonProcess.h"
#include "integration_watch/WatchingDaemon.h"

namespace qv::test {

namespace {

// The next commit of an upload (PUT /files/<id>) waits until the hold is released.
void holdCommit(const std::string& hold)
{
    emulator().control("POST", "/faults",
                       {{"method", "PUT"}, {"pathRegex", R"(^/files/\d+$)"}, {"count", 1}, {"hold", hold}});
}

// Whether the commit held by holdCommit has come: a held call has met its fault.
bool commitHeld()
{
    return emulator().control("GET", "/faults").empty();
}

struct timespec modificationTime(const fs::path& file)
{
    struct stat facts {};
    BOOST_TEST_REQUIRE(::stat(file.c_str(), &facts) == 0, file);
    return facts.st_mtim;
}

// The file of the job's folder as the cloud holds it, restored by the command line (its output
// when the command fails).
std::string restoredText(const WatchingDaemon& run, const fs::path& file)
{
    const auto target = run.data / "restored";
    fs::create_directories(target);
    const auto cloudPath = fmt::format("qvfs:///Devices/{}{}", run.home.hostName(), file.string());
    const auto [code, output] =
        runToEnd(run.home, {"-c", run.home.configDir().string(), "cli", "cp", cloudPath, target.string()});
    BOOST_TEST(code == 0, output);
    return code == 0 ? fileText(target / file.filename()) : output;
}

} // namespace

BOOST_AUTO_TEST_SUITE(continuous_job_upload_once)

BOOST_AUTO_TEST_CASE(a_file_rewritten_in_place_while_it_is_sent_goes_again_with_its_new_content)
{
    FaultsCleared cleared;
    WatchingDaemon run("watch-rewritten", {{"FSLogEvents", "yes"}, {"LogLevel", "TRACE"}});
    auto& home = run.home;
    const auto file = run.folder / "rewritten-while-sent.txt";
    // Text no other file of the suite holds, so that the service never finds it as a twin; both
    // contents have the same size.
    const auto before = fmt::format("{}: written first\n", file.string());
    const auto after = fmt::format("{}: written again\n", file.string());
    BOOST_TEST_REQUIRE(before.size() == after.size());

    holdCommit("commit");
    writeFile(file, before);
    BOOST_REQUIRE_MESSAGE(eventually(commitHeld, WATCH_WAIT), home.log());

    const auto written = modificationTime(file);
    writeFile(file, after);
    const struct timespec times[2] = {{0, UTIME_OMIT}, written};
    BOOST_TEST_REQUIRE(::utimensat(AT_FDCWD, file.c_str(), times, 0) == 0);
    BOOST_REQUIRE_MESSAGE(
        home.waitForLog(fmt::format("Upload of {} waits for its upload under way", file.string()), 1, WATCH_WAIT),
        home.log());

    emulator().control("POST", "/faults/release", {{"hold", "commit"}});
    const auto sentAgain = fmt::format("Uploaded replacement for file {} ->", file.string());
    const auto notSent = fmt::format("Upload of {} not sent again", file.string());
    BOOST_REQUIRE_MESSAGE(eventually([&] { return home.logCount(sentAgain) + home.logCount(notSent) > 0; },
                                     WATCH_WAIT),
                          home.log());
    BOOST_TEST(home.logCount(notSent) == 0, "the rewrite was left out:\n" << home.log());

    run.stop();
    BOOST_TEST(restoredText(run, file) == after);
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
