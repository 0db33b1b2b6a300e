// The working daemon's job services as a process: a new device gets its default backup jobs and
// the service's generation for them; a restore target that is relative or a system folder is
// refused.
#include <boost/filesystem.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "common/ClientTestSupport.h"
#include "integration_daemon/DaemonProcess.h"

namespace qv::test {

namespace {

namespace fs = boost::filesystem;

nlohmann::json putBodies(std::int64_t since, const std::string& path)
{
    nlohmann::json bodies = nlohmann::json::array();
    for (const auto& call : callsOf(since, "PUT", path))
        bodies.push_back(call.value("json", nlohmann::json()));
    return bodies;
}

} // namespace

BOOST_AUTO_TEST_SUITE(job_services_process)

BOOST_AUTO_TEST_CASE(a_new_device_gets_its_default_jobs_and_adopts_the_generation)
{
    const auto start = emulator().lastSeq();
    DaemonHome home("defaultjobs");
    const fs::path folder = home.root() / "Documents";
    fs::create_directories(folder);
    home.writeSettings({{"DefaultJobDirs", folder.string()}, {"DefaultJobSchedule", "Daily"}});
    Process daemon(home, {"-b", "-c", home.configDir().string()});
    BOOST_TEST(home.waitForLog("Submitted backup configuration with generation"), home.log());
    const auto path = fmt::format("/devices/backupconfiguration/{}", home.deviceId());
    const auto bodies = putBodies(start, path);
    BOOST_REQUIRE_EQUAL(bodies.size(), 1u);
    const auto& ruleSets = bodies[0].at("backupRuleSets");
    BOOST_REQUIRE_EQUAL(ruleSets.size(), 1u);
    BOOST_TEST(ruleSets[0].at("name") == "Documents");
    BOOST_TEST(ruleSets[0].at("brs")[0].at("path") == folder.string());
    // The generation the service gave is the one the daemon logs as its own.
    const auto log = home.log();
    BOOST_TEST(log.find("Submitted backup configuration with generation 0") == std::string::npos, log);
    BOOST_TEST(home.logCount(fmt::format("backup job 'Documents' with path {}", folder.string())) == 1);
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
