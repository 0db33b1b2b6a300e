// The service's temporary network log: the stored end time and the flag across starts.
#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

#include "core/Logger.h"
#include "daemon/TemporaryNetlog.h"
#include "daemon_entry/EntryFixture.h"
#include "utils/Time.h"

namespace qv::test {

namespace {

namespace fs = boost::filesystem;

// Runs around each case. The flag is process-wide and the file has one fixed place, so both are
// reset first; otherwise a case could read the end time an earlier one left. A file still there at
// the end goes with the next case's constructor.
struct NetlogState {
    NetlogState()
    {
        logs::isServiceTemporaryNetlog = false;
        fs::remove(serviceTemporaryNetlogFile());
    }
    ~NetlogState() { logs::isServiceTemporaryNetlog = false; }
};

void storeEnd(std::time_t end)
{
    // Dumping a JSON string adds the quotes, which gives the same form the service itself writes.
    writeFile(serviceTemporaryNetlogFile(), nlohmann::json(util::toIsoString(end)).dump());
}

} // namespace

BOOST_FIXTURE_TEST_SUITE(temporary_netlog, NetlogState)

BOOST_AUTO_TEST_CASE(enable_stores_a_quoted_time_a_week_ahead)
{
    configureServiceTemporaryNetlog(true);
    BOOST_TEST(logs::isServiceTemporaryNetlog.load());
    const auto text = readFile(serviceTemporaryNetlogFile());
    // Twenty characters of time and two quotes. It is a required check because front() on an empty
    // text would be undefined.
    BOOST_TEST_REQUIRE(text.size() == 22u);
    BOOST_TEST(text.front() == '"');
    const auto end = util::fromIsoString(nlohmann::json::parse(text).get<std::string>());
    const auto expected = util::nowUTC() + 168 * 3600;
    // The clock may tick between the call and this reading, hence the two seconds of play around
    // 604800.
    BOOST_TEST(std::abs(end - expected) <= 2);
}

BOOST_AUTO_TEST_CASE(start_with_a_future_end_switches_the_log_on_again)
{
    storeEnd(util::nowUTC() + 3600);
    // False does not switch the log off here: the stored end, an hour ahead, decides.
    configureServiceTemporaryNetlog(false);
    BOOST_TEST(logs::isServiceTemporaryNetlog.load());
    BOOST_TEST(fs::exists(serviceTemporaryNetlogFile()));
}

BOOST_AUTO_TEST_CASE(start_after_the_end_deletes_the_file)
{
    storeEnd(util::nowUTC() - 60);
    configureServiceTemporaryNetlog(false);
    BOOST_TEST(!logs::isServiceTemporaryNetlog.load());
    BOOST_TEST(!fs::exists(serviceTemporaryNetlogFile()));
}

BOOST_AUTO_TEST_CASE(unreadable_file_stays_and_the_log_stays_off)
{
    writeFile(serviceTemporaryNetlogFile(), "not json");
    configureServiceTemporaryNetlog(false);
    BOOST_TEST(!logs::isServiceTemporaryNetlog.load());
    BOOST_TEST(fs::exists(serviceTemporaryNetlogFile()));
}

BOOST_AUTO_TEST_CASE(a_text_that_is_no_time_reads_as_expired)
{
    // Valid JSON, unlike "not json" above, so it gets past the parser and fails only as a time;
    // that difference decides whether the file is deleted or kept.
    writeFile(serviceTemporaryNetlogFile(), "\"soon\"");
    configureServiceTemporaryNetlog(false);
    BOOST_TEST(!logs::isServiceTemporaryNetlog.load());
    BOOST_TEST(!fs::exists(serviceTemporaryNetlogFile()));
}

BOOST_AUTO_TEST_CASE(null_means_no_end)
{
    writeFile(serviceTemporaryNetlogFile(), "null");
    configureServiceTemporaryNetlog(false);
    BOOST_TEST(!logs::isServiceTemporaryNetlog.load());
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
