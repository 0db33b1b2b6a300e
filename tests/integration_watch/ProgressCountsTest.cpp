// What the desktop shows of a continuous job: the transferred and remaining files of its report on
// the local server. A file copied into the watched folder counts as remaining from the moment the
// daemon knows it must go up, while its change still settles, so that the two counts add up to the
// files of the run; once everything went up nothing remains.
#include <chrono>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "common/ClientTestSupport.h"
#include "integration_daemon/DaemonProcess.h"
#include "integration_daemon/LocalRoutes.h"
#include "integration_watch/WatchingDaemon.h"

namespace qv::test {

namespace {

constexpr int COPIED_FILES = 1000;

struct JobCounts {
    std::int64_t transferred = -1;
    std::int64_t remaining = -1;

    std::int64_t sum() const { return transferred + remaining; }
};

std::ostream& operator<<(std::ostream& out, const JobCounts& counts)
{
    return out << counts.transferred << " transferred, " << counts.remaining << " remaining";
}

// The backup job's counts as the desktop reads them; none while the daemon lists no backup job.
JobCounts backupCounts(const DaemonHome& home, int port)
{
    JobCounts counts;
    const auto reply = localCall(home, port, "GET", "/rest/jobs");
    if (reply.status != 200)
        return counts;
    for (const auto& job : reply.parsed()) {
        if (job.value("jobType", "") != "backup" || !job.contains("report"))
            continue;
        counts.transferred = job["report"].value("transferred", std::int64_t(-1));
        counts.remaining = job["report"].value("remaining", std::int64_t(-1));
    }
    return counts;
}

// The job's counts once its first run sent the folder's seed file and nothing remains.
JobCounts firstRunCounts(const DaemonHome& home, int port)
{
    JobCounts counts;
    BOOST_TEST_REQUIRE(eventually(
                           [&] {
                               counts = backupCounts(home, port);
                               return counts.remaining == 0 && counts.transferred >= 1;
                           },
                           WATCH_WAIT),
                       counts);
    return counts;
}

// The next call of the method whose path matches (and whose body holds the text, when one is
// given) waits until the hold of that name is released.
void holdCall(const std::string& name, const std::string& method, const std::string& pathRegex,
              const std::string& bodyText)
{
    nlohmann::json fault = {{"method", method}, {"pathRegex", pathRegex}, {"count", 1}, {"hold", name}};
    if (!bodyText.empty())
        fault["bodyContains"] = bodyText;
    emulator().control("POST", "/faults", fault);
}

// The queued faults that have not met their call yet; a held call has met its fault.
std::size_t faultsLeft()
{
    return emulator().control("GET", "/faults").size();
}

// The daemon's warnings and errors, which tell what went wrong with a count.
std::string troubles(const DaemonHome& home)
{
    std::istringstream lines(home.log());
    std::string kept;
    for (std::string line; std::getline(lines, line);)
        if (line.find("| WARNING |") != std::string::npos || line.find("| ERROR   |") != std::string::npos)
            kept += line + "\n";
    return kept;
}

} // namespace

BOOST_AUTO_TEST_SUITE(continuous_job_progress)

BOOST_AUTO_TEST_CASE(copied_files_count_as_remaining_until_they_are_transferred)
{
    WatchingDaemon run("watch-progress", {{"WebUIPort", "0"}});
    auto& home = run.home;
    const int port = routesPort(home);
    const JobCounts before = firstRunCounts(home, port);
    const auto total = before.transferred + COPIED_FILES;

    // Paused, the daemon takes the changes in but sends nothing: every copied file waits.
    BOOST_TEST_REQUIRE(localCall(home, port, "PUT", "/rest/pause", R"({"forTime": 60})").status == 204);
    const auto since = emulator().lastSeq();
    const auto names = writeNumbered(run.folder, "copied", COPIED_FILES);
    JobCounts waiting;
    BOOST_TEST(eventually(
                   [&] {
                       waiting = backupCounts(home, port);
                       return waiting.sum() == total;
                   },
                   WATCH_WAIT),
               waiting << " of " << total);
    BOOST_TEST(waiting.remaining == COPIED_FILES, waiting);

    BOOST_TEST_REQUIRE(localCall(home, port, "DELETE", "/rest/pause").status == 204);
    JobCounts last;
    std::vector<JobCounts> overCounted;
    BOOST_TEST(eventually(
                   [&] {
                       last = backupCounts(home, port);
                       if (last.sum() > total)
                           overCounted.push_back(last);
                       return last.remaining == 0 && last.transferred == total;
                   },
                   std::chrono::seconds(240)),
               last << " of " << total << "\n" << troubles(home));
    BOOST_TEST(overCounted.empty(), overCounted.size() << " reports counted more than " << total << ", the first "
                                                       << (overCounted.empty() ? JobCounts{} : overCounted.front())
                                                       << "\n" << troubles(home));
    BOOST_TEST(waitCommitted(since, names, WATCH_WAIT), home.log());
}

// The monitor's uploads may all end while it is still taking in a later change (here a rename
// whose cloud request is slow, of a file edited just before): the job is finished only when none
// of its changes waits or goes up, so the edited file counts as remaining until it is up, and no
// counter goes wrong when it is.
BOOST_AUTO_TEST_CASE(a_file_sent_after_the_uploads_ran_dry_stays_remaining_until_it_is_up)
{
    FaultsCleared cleared;
    WatchingDaemon run("watch-dry", {{"WebUIPort", "0"}});
    auto& home = run.home;
    const int port = routesPort(home);
    const JobCounts before = firstRunCounts(home, port);
    holdCall("first", "POST", "/files", R"("first.txt")");
    holdCall("rename", "PUT", "^/files/metadata/name/", "");
    holdCall("edited", "POST", "/files", R"("moved.txt")");

    BOOST_TEST_REQUIRE(localCall(home, port, "PUT", "/rest/pause", R"({"forTime": 60})").status == 204);
    const auto since = emulator().lastSeq();
    writeFile(run.folder / "first.txt", "goes up while the rename waits");
    writeFile(run.folder / "seed.txt", "edited just before its rename");
    fs::rename(run.folder / "seed.txt", run.folder / "moved.txt");
    const auto total = before.transferred + 1;
    JobCounts waiting;
    BOOST_TEST_REQUIRE(eventually(
                           [&] {
                               waiting = backupCounts(home, port);
                               return waiting.remaining >= 1;
                           },
                           WATCH_WAIT),
                       waiting);

    BOOST_TEST_REQUIRE(localCall(home, port, "DELETE", "/rest/pause").status == 204);
    BOOST_TEST_REQUIRE(eventually([] { return faultsLeft() == 1; }, WATCH_WAIT), home.log());
    emulator().control("POST", "/faults/release", {{"hold", "first"}});
    BOOST_TEST_REQUIRE(home.waitForLog(fmt::format("Uploaded new file {}", (run.folder / "first.txt").string())),
                       home.log());
    emulator().control("POST", "/faults/release", {{"hold", "rename"}});
    BOOST_TEST_REQUIRE(eventually([] { return faultsLeft() == 0; }, WATCH_WAIT), home.log());
    // The edit's own event, under the name gone since, may still count until it is dropped.
    JobCounts whileHeld;
    BOOST_TEST(eventually(
                   [&] {
                       whileHeld = backupCounts(home, port);
                       return whileHeld.transferred == total && whileHeld.remaining == 1;
                   },
                   WATCH_WAIT),
               whileHeld << " while the edited file goes up");

    emulator().control("POST", "/faults/release", {{"hold", "edited"}});
    JobCounts last;
    BOOST_TEST(eventually(
                   [&] {
                       last = backupCounts(home, port);
                       return last.remaining == 0 && last.transferred == total;
                   },
                   WATCH_WAIT),
               last << " of " << total);
    BOOST_TEST(waitCommitted(since, {"first.txt", "moved.txt"}, WATCH_WAIT), home.log());
    BOOST_TEST(home.logCount("report counter error") == 0, home.log());
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
