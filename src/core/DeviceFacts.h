// Device facts and platform checks: the device description sent to the cloud service, the
// periodic check of the mount table and memory (first heartbeat listener, main thread), the
// mount-point test (any thread), the CPU share sampler (one caller) and the service's command that
// disables the client on this host. Free functions of qv::platform; the hook run and disableHost
// block.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "core/Processes.h"
#include "core/SystemInfo.h"

namespace qv::platform {

std::optional<sysinfo::OsInfo> getOsInfo();

using DeviceInfoCallback = std::function<void(const std::string& key, const std::string& value)>;
void fillDeviceInfo(const DeviceInfoCallback& callback);

// Never throws.
void checkChanges();
bool isMountPoint(const Path& path);
// The mount point whose file system holds the path (the longest one of the table above it or
// equal; the path as given, links not resolved), read from the table as it stands now; none when
// the table cannot be read. Any thread.
std::optional<Path> mountPointHolding(const Path& path);

// The share of CPU time this process used since the previous call; 0 on the first, -1 on failure.
double getProcCPUUsage();

Path getDisabledFileName();
// Runs the edition's stop commands, leaves the disabled marker and ends the process with code 10.
[[noreturn]] void disableHost();

// The argument vectors disableHost runs for an edition tag; none outside the NAS edition.
std::vector<std::vector<std::string>> disableHostCommands(const std::string& envTag);
// "+2", "-4", "+0": the local offset in whole hours, truncated toward zero.
std::string timeZoneText(long offsetSeconds);

// Seams for test programs: the mount table read by checkChanges (the kernel's "/proc/self/mounts"
// when empty; a plain file is read once after each call), the /proc files of
// the CPU sampler, and how disableHost runs its commands and how long it waits after them (5 s).
void setMountTablePath(const Path& path);
void setCpuStatPaths(const Path& processStat, const Path& systemStat);
void setDisableHostRunner(CommandRunner runner, std::chrono::milliseconds pause);

} // namespace qv::platform
