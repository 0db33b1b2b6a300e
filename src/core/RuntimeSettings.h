// The settings the runtime layer reads (dump mode, shutdown mode, parent watch, thread counts),
// with the reading rule each needs, in one place. Callable from any thread once the settings
// service can be reached; never blocks for long.
#pragma once

#include <optional>
#include <string>

#include <boost/filesystem/path.hpp>

namespace qv::runtime {

bool dumpable();
bool softShutdown();
bool batchMode();
bool heartbeatTest();
bool logMemoryUsage();
// Empty when the setting has no valid value.
std::optional<long> parentPid();
int parallelTasks();
std::string envTag();
boost::filesystem::path varDir();
std::optional<boost::filesystem::path> hook(const std::string& name);

} // namespace qv::runtime
