// Shared by the race suites of real daemons: what the cloud holds active, a request of a device held
// at the emulator until the other side of a race has landed, and trees shown in failure messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "integration_sync/devices/SyncDaemons.h"

namespace qv::test {

using Tree = std::map<std::string, std::string>;

// Bounds that only end a hung race: the devices settle within seconds, a held request comes soon.
inline constexpr auto SETTLE_WAIT = 6 * SYNC_WAIT;
inline constexpr auto HELD_WAIT = std::chrono::seconds(180);

// The state the service gives a file's copy that a newer one replaced.
inline constexpr int OLDER_VERSION_STATE = 300;

// The paths the cloud holds active below the folder (folders end in "/"), each with an empty text:
// every folder above them is active too.
Tree activeCloudTree(const std::string& email, std::int64_t folder);
// The tree's paths, each with an empty text: what a folder and the cloud's active tree share.
Tree namesOf(const Tree& tree);
std::string show(const Tree& tree);
// The named file of the folder has a version older than its active copy: an edit landed.
bool editLanded(const std::string& email, std::int64_t folder, const std::string& name);
// A call of the method to the path whose JSON body holds the text came after `since`, held or not.
bool arrived(std::int64_t since, const std::string& method, const std::string& path, const std::string& text);
// The next call the fault matches waits at the emulator until it is released by name.
void hold(const std::string& name, const nlohmann::json& fault);
void release(const std::string& name);
// The size and modification time (whole seconds, as `isoTime` writes it) of every copy of the file's name in its cloud folder: the active
// one, its versions and its deleted copies.
std::set<std::pair<std::int64_t, std::string>> cloudCopies(std::int64_t file);
// The time as the service writes it, in whole seconds.
std::string isoTime(std::time_t when);

} // namespace qv::test
