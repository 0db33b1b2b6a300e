// Shared by the cloud client's integration tests: one emulator per test program, an account on
// it, the client's settings pointed at it, and waits shortened to milliseconds.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/EmulatorFixture.h"

namespace qv::test {

inline constexpr const char* USER_EMAIL = "user@example.com";
inline constexpr const char* USER_PASSWORD = "correct horse";

Emulator& emulator();
void setSetting(const std::string& key, const std::string& value);
// The process's run arguments: the program name, then key=value words.
void fillSettings(const std::vector<std::string>& words);

// The calls of one route received after a sequence number.
nlohmann::json callsOf(std::int64_t since, const std::string& method, const std::string& path);

// Runs the body in a child process and returns its exit code (-1 when it did not exit).
int exitCodeOf(const std::function<void()>& body);

// Waits up to about ten seconds for the condition.
bool eventually(const std::function<bool()>& condition);

} // namespace qv::test
