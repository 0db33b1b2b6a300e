// Shared by the cloud client's integration tests: one emulator per test program, an account on
// it, the client's settings pointed at it, and waits shortened to milliseconds.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/ClientTestSupport.h"

namespace qv::test {

inline constexpr const char* USER_EMAIL = "user@example.com";
inline constexpr const char* USER_PASSWORD = "correct horse";

void setSetting(const std::string& key, const std::string& value);
// The process's run arguments: the program name, then key=value words.
void fillSettings(const std::vector<std::string>& words);

} // namespace qv::test
