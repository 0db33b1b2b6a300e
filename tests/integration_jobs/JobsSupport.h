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

// A device of its own for one test, so that other tests' configurations and reports do not meet
// it; its default job folders ("Documents", "Pictures") lie in a private folder.
class OwnDevice {
public:
    explicit OwnDevice(const std::string& name);
    ~OwnDevice();
    OwnDevice(const OwnDevice&) = delete;
    OwnDevice& operator=(const OwnDevice&) = delete;

    std::int64_t id() const { return m_id; }
    std::string configPath(const char* kind) const;

private:
    std::int64_t m_previous;
    std::int64_t m_id = 0;
    std::string m_root;
};

} // namespace qv::test
