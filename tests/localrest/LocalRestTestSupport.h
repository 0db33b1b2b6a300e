// Helpers of the local server tests: requests for the raw HTTP client, the suite's settings and the process-wide server it starts, and a
// capture of log lines.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/signals2/connection.hpp>
#include <nlohmann/json.hpp>

#include "common/RawHttpClient.h"
#include "core/Log.h"

namespace qv::test {

// "METHOD target HTTP/1.1" with a Host of this server, the given headers and a body (a
// Content-Length is added when there is one).
std::string requestText(const std::string& method, const std::string& target, const std::string& body = {},
                        const std::vector<std::string>& headers = {}, std::uint16_t port = 0);

// One request on a new connection.
HttpReply roundTrip(const std::string& method, const std::string& target, const std::string& body = {},
                   const std::vector<std::string>& headers = {});

// The suite's folders and the port of the process-wide server.
boost::filesystem::path suiteDir();
std::uint16_t serverPort();

// Sets a run argument for the rest of the process.
void setRunArg(const std::string& key, const std::string& value);

// Every queued UI event, read and removed through GET /rest/events?delete=true.
nlohmann::json takeEvents();
// Waits up to ten seconds until at least `count` events are queued, then takes every event.
nlohmann::json takeEventsWhen(std::size_t count);

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::pair<int, std::string>> lines() const;
    int count(const std::string& fragment) const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<int, std::string>> m_lines;
    boost::signals2::scoped_connection m_connection;
};

} // namespace qv::test
