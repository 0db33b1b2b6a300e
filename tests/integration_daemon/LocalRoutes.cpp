/*
 * Builds curl command lines, runs them in a shell and splits what curl prints into a status, a
 * body and headers. The port comes first, read from the daemon's captured output, and each call
 * then takes it as an argument. The event waits repeat one such call and compare what it returns
 * with the wanted values. The request body and the reply headers pass through two fixed files
 * below the home's root, so calls on one home must run one after the other.
 */
#include "integration_daemon/LocalRoutes.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>

#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "common/ClientTestSupport.h"

namespace qv::test {

using nlohmann::json;

std::string routesRun(const std::string& command)
{
    // Only standard output comes back: the command's exit status is dropped, so a caller must
    // judge success from the text.
    std::FILE* pipe = ::popen(command.c_str(), "r");
    BOOST_TEST_REQUIRE(pipe != nullptr);
    std::string out;
    char buffer[4096];
    while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

LocalReply localCall(const DaemonHome& home, int port, const std::string& method, const std::string& target,
                     const std::string& body, const std::string& extra)
{
    const auto bodyFile = home.root() / "request-body.json";
    const auto headerFile = home.root() / "reply-headers.txt";
    std::ofstream(bodyFile.string(), std::ios::binary) << body;
    // A call without a body sends no content type. With one, --data-binary keeps the file's line
    // breaks, which curl's plain --data would strip.
    const auto data = body.empty() ? std::string() : fmt::format("-H 'Content-Type: application/json' --data-binary @'{}'", bodyFile.string());
    const auto out = routesRun(fmt::format("curl -s -X {} {} {} -D '{}' -w '\\n%{{http_code}}' 'http://127.0.0.1:{}{}'", method,
                                           data, extra, headerFile.string(), port, target));
    LocalReply reply;
    // The -w option puts a newline and the status after the body, so "{}" answered with 200
    // arrives as "{}\n200". The search runs from the end because the body may hold newlines of its
    // own.
    const auto newline = out.rfind('\n');
    reply.body = out.substr(0, newline);
    reply.status = std::atoi(out.c_str() + newline + 1);
    reply.headers = fileText(headerFile);
    return reply;
}

int routesPort(const DaemonHome& home)
{
    // The closing newline is part of the pattern, so a line still being written is not taken for a
    // shorter port.
    static const std::regex line(R"((?:^|\n)PORT=(\d+)\n)");
    int port = 0;
    BOOST_TEST_REQUIRE(eventually(
                           [&] {
                               std::smatch match;
                               const auto output = fileText(home.outputFile());
                               port = std::regex_search(output, match, line) ? std::stoi(match[1]) : 0;
                               return port > 0;
                           },
                           PROCESS_WAIT),
                       fileText(home.outputFile()));
    return port;
}

std::vector<std::optional<json>> routesWaitForEvents(const DaemonHome& home, int port, const std::vector<json>& wanted,
                                                     std::chrono::milliseconds limit)
{
    std::vector<std::optional<json>> found(wanted.size());
    eventually(
        [&] {
            const auto events = localCall(home, port, "GET", "/rest/events?delete=true").parsed();
            for (const auto& [id, event] : events.items())
                for (std::size_t i = 0; i < wanted.size(); ++i) {
                    // Keys the wanted entry does not name are ignored, and a key the event lacks
                    // compares as null.
                    bool matches = true;
                    for (const auto& [key, value] : wanted[i].items())
                        matches = matches && event.value(key, json()) == value;
                    // Matches are kept across polls, since each poll removes the events it reads.
                    // One event may satisfy several entries.
                    if (matches && !found[i])
                        found[i] = event;
                }
            return std::all_of(found.begin(), found.end(), [](const auto& event) { return event.has_value(); });
        },
        limit);
    return found;
}

std::optional<json> routesWaitForEvent(const DaemonHome& home, int port, const json& wanted,
                                       std::chrono::milliseconds limit)
{
    return routesWaitForEvents(home, port, std::vector<json>(1, wanted), limit)[0];
}

} // namespace qv::test
