// Calls of a working daemon's local server as the desktop application makes them (through curl),
// and waits on its UI events.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "integration_daemon/DaemonProcess.h"

namespace qv::test {

struct LocalReply {
    int status = 0;
    std::string body;
    std::string headers;

    nlohmann::json parsed() const { return nlohmann::json::parse(body); }
};

// The standard output of a shell command.
std::string routesRun(const std::string& command);

// One call of the local server; the body goes through a file, never the shell.
LocalReply localCall(const DaemonHome& home, int port, const std::string& method, const std::string& target,
                     const std::string& body = {}, const std::string& extra = {});

// The port the daemon announced on its "PORT=" line.
int routesPort(const DaemonHome& home);

// Polls the UI events queue (taking what it reads) until, for each entry of `wanted`, an event
// has its key values; the first such event of each, or nullopt.
std::vector<std::optional<nlohmann::json>> routesWaitForEvents(const DaemonHome& home, int port,
                                                               const std::vector<nlohmann::json>& wanted,
                                                               std::chrono::milliseconds limit = std::chrono::seconds(60));
std::optional<nlohmann::json> routesWaitForEvent(const DaemonHome& home, int port, const nlohmann::json& wanted,
                                                 std::chrono::milliseconds limit = std::chrono::seconds(60));

} // namespace qv::test
