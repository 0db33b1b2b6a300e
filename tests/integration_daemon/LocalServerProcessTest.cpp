// The local REST server inside the working daemon, seen from a client on this machine: it starts
// on a free port, serves its routes and refuses a page of another origin.
#include <cstdio>
#include <regex>
#include <string>

#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "common/ClientTestSupport.h"
#include "integration_daemon/DaemonProcess.h"

namespace qv::test {

namespace {

int localServerPortIn(const std::string& output)
{
    static const std::regex line(R"((?:^|\n)PORT=(\d+)\n)");
    std::smatch match;
    return std::regex_search(output, match, line) ? std::stoi(match[1]) : 0;
}

// The status code curl gets for the route, with extra curl arguments.
int localServerStatus(int port, const std::string& route, const std::string& extra = {})
{
    const auto command = fmt::format("curl -s -o /dev/null -w '%{{http_code}}' {} 'http://127.0.0.1:{}{}'", extra,
                                     port, route);
    std::FILE* pipe = ::popen(command.c_str(), "r");
    BOOST_TEST_REQUIRE(pipe != nullptr);
    char text[16] = {};
    const auto read = std::fread(text, 1, sizeof text - 1, pipe);
    ::pclose(pipe);
    return read > 0 ? std::atoi(text) : 0;
}

} // namespace

BOOST_AUTO_TEST_SUITE(local_server_process)

BOOST_AUTO_TEST_CASE(the_daemon_serves_its_local_routes_on_a_free_port)
{
    DaemonHome home("localserver", {{"WebUIPort", "0"}});
    Process daemon(home, {"-b", "-c", home.configDir().string()});
    int port = 0;
    BOOST_TEST_REQUIRE(eventually(
                           [&] {
                               port = localServerPortIn(fileText(home.outputFile()));
                               return port > 0;
                           },
                           PROCESS_WAIT),
                       fileText(home.outputFile()));
    BOOST_TEST(localServerStatus(port, "/rest") == 200);
    BOOST_TEST(localServerStatus(port, "/rest/nosuchroute") == 404);
    BOOST_TEST(localServerStatus(port, "/rest/events", "-H 'Origin: http://pages.example'") == 403);
    BOOST_TEST(localServerStatus(port, "/rest/events", "-0") == 200);
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
