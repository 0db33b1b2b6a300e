// The settings the runtime layer reads (dump mode, shutdown mode, parent watch, thread counts),
// gathered here so the scheduler, executor, watchdog and lifecycle code share one reading rule.
// Values can be overridden for a process (test programs); callable from any thread, never blocks
// for long.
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

// A value that wins over the settings service for the rest of the process.
void setOverride(const std::string& key, const std::string& value);

} // namespace qv::runtime
