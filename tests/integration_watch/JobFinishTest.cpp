// When the real daemon finishes a continuous job's round of changes (its counts reset, its status
// Monitoring again, "Filesystem events queue parsed and processed" in the log): only once none of
// its changes waits to settle and none of its files goes up. The monitor looks whenever it has
// nothing to do (every second, right after it handed a file on, at the end of each of its uploads),
// so each part of the rule has its windows here: a change that settles while nothing is sent and
// then goes up, and a file whose upload the service holds at its create while another change comes,
// settles and goes up beside it.
#include <string>

#include <boost/filesystem.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ClientTestSupport.h"
#include "integration_daemon/DaemonProcess.h"
#include "integration_watch/WatchingDaemon.h"

namespace qv::test {

namespace {

const std::string JOB_FINISHED_LINE = "Filesystem events queue parsed and processed";

// The next create (POST /files) of the file of that name waits until the hold is released.
void holdCreate(const std::string& hold, const std::string& name)
{
    emulator().control("POST", "/faults",
                       {{"method", "POST"},
                        {"path", "/files"},
                        {"bodyContains", fmt::format(R"("{}")", name)},
                        {"count", 1},
                        {"hold", hold}});
}

// Whether the create held by holdCreate has come: a held call has met its fault.
bool createHeld()
{
    return emulator().control("GET", "/faults").empty();
}

std::string uploadedLine(const fs::path& file)
{
    return fmt::format("Uploaded new file {} ->", file.string());
}

// The daemon's log from `offset` (its length before the round began) up to the round's end: the
// first finish after the offset. Empty when the round has not finished within the wait.
std::string roundUntilFinished(const DaemonHome& home, std::size_t offset)
{
    std::string round;
    eventually(
        [&] {
            const auto log = home.log();
            const auto finished = log.find(JOB_FINISHED_LINE, offset);
            if (finished == std::string::npos)
                return false;
            round = log.substr(offset, finished - offset);
            return true;
        },
        WATCH_WAIT);
    return round;
}

} // namespace

BOOST_AUTO_TEST_SUITE(continuous_job_progress)

BOOST_AUTO_TEST_CASE(a_job_is_finished_only_once_none_of_its_changes_waits_or_goes_up)
{
    FaultsCleared cleared;
    WatchingDaemon run("watch-finish", {{"FSLogEvents", "yes"}, {"LogLevel", "TRACE"}});
    auto& home = run.home;

    // A change settles while no upload runs: the monitor looks meanwhile and finds it waiting.
    const auto waiting = run.folder / "settles-first.txt";
    auto offset = home.log().size();
    writeFile(waiting, fmt::format("{} settles while nothing goes up\n", waiting.string()));
    auto round = roundUntilFinished(home, offset);
    BOOST_TEST_REQUIRE(!round.empty(), "the job was never finished:\n" << home.log());
    BOOST_TEST(round.find(uploadedLine(waiting)) != std::string::npos,
               "finished before " << waiting.filename() << " was up:\n" << round);

    // A file goes up, held at its create, while another change comes, settles and goes up: the
    // monitor looks when it has handed each on and while the second settles.
    const auto held = run.folder / "held-at-create.txt";
    const auto beside = run.folder / "sent-beside.txt";
    holdCreate("held", held.filename().string());
    offset = home.log().size();
    writeFile(held, fmt::format("{} goes up slowly\n", held.string()));
    BOOST_REQUIRE_MESSAGE(eventually(createHeld, WATCH_WAIT), home.log());
    writeFile(beside, fmt::format("{} goes up beside it\n", beside.string()));
    BOOST_REQUIRE_MESSAGE(home.waitForLog(uploadedLine(beside), 1, WATCH_WAIT), home.log());
    emulator().control("POST", "/faults/release", {{"hold", "held"}});
    round = roundUntilFinished(home, offset);
    BOOST_TEST_REQUIRE(!round.empty(), "the job was never finished:\n" << home.log());
    BOOST_TEST(round.find(uploadedLine(held)) != std::string::npos,
               "finished before " << held.filename() << " was up:\n" << round);
    BOOST_TEST(waitCommitted(run.start, {waiting.filename().string(), held.filename().string(),
                                         beside.filename().string()},
                             WATCH_WAIT),
               home.log());
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
