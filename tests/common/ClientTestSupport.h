// What the integration suites share beside the emulator itself: short client waits, the emulator's
// call log filtered by route, and running a body that ends the process in a child.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/EmulatorFixture.h"

namespace qv::test {

// The waits every client retry and back-off makes, shortened for tests.
inline constexpr auto WAIT_UNIT = std::chrono::milliseconds(20);

// Points the client's retry pauses, back-off and maintenance sleeps at WAIT_UNIT.
void useShortWaits();

// The suite's emulator; each integration suite starts one for its whole run.
Emulator& emulator();

// The calls of one method to one path (query left out) that the emulator received after `since`.
nlohmann::json callsOf(std::int64_t since, const std::string& method, const std::string& path);

// Polls the condition every 20 ms until it holds or the time is up.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Leaves a bound Unix socket at the path: a file type backups refuse.
void makeSocket(const std::string& path);

// Runs the body in a forked child and returns its exit code (98: it threw, 99: it returned).
int exitCodeOf(const std::function<void()>& body);

} // namespace qv::test
