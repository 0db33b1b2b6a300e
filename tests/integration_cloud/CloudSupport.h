// Shared by the cloud routes' integration tests: one emulator per test program with an account,
// the client's settings and local database pointed at it, waits shortened, and small helpers
// around the emulator's control API.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <nlohmann/json.hpp>

#include "common/ClientTestSupport.h"

namespace qv::test {

inline constexpr const char* CLOUD_EMAIL = "cloud@example.com";
inline constexpr const char* CLOUD_PASSWORD = "cloud secret";

const boost::filesystem::path& scratchDir();
void setSetting(const std::string& key, const std::string& value);
std::string getSetting(const std::string& key);

// Makes the folders of a cloud path, with `files` children when given; returns the folder.
nlohmann::json makeTree(const std::string& path, int files = 0, const std::string& prefix = "file");
// The emulator's record of an object (with "path" and "state").
nlohmann::json objectRecord(std::int64_t id);

} // namespace qv::test
