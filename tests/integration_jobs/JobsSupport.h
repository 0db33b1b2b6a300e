// Shared by the job model's integration tests: the suite's emulator with this device signed in, a
// client clock that moves only when told, and the reports the emulator stored.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

#include "common/ClientTestSupport.h"

namespace qv::test {

inline constexpr const char* JOBS_EMAIL = "jobs@example.com";
inline constexpr const char* JOBS_PASSWORD = "jobs secret";

// Moves the client's frozen clock on.
void advanceClock(std::time_t seconds);
std::int64_t deviceId();
// What the emulator stored of one kind ("job", "current", "error"), oldest first, each with
// "job" and its body as "doc".
nlohmann::json storedReports(const std::string& kind);

} // namespace qv::test
