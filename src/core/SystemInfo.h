// SystemInfo: what the daemon reads about its machine and its processes from /proc, uname,
// /etc/os-release, getifaddrs and /sys/class/net. Free functions without state; every root path is
// a parameter so tests can point them at prepared files. Callable from any thread; reads only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace qv::platform::sysinfo {

using Path = boost::filesystem::path;

struct ProcessMemory {
    std::uint64_t size = 0;     // virtual size, bytes
    std::uint64_t resident = 0; // resident set, bytes
};

struct SystemMemory {
    std::uint64_t total = 0;
    std::uint64_t free = 0; // what programs can still get without swapping (MemAvailable)
};

struct OsInfo {
    std::string name;           // "Linux"
    std::string release;        // kernel release
    std::string architecture;   // machine
    std::string vendor;         // distribution NAME
    std::string vendorVersion;  // VERSION_ID
    std::string vendorName;     // PRETTY_NAME
    std::string vendorCodeName; // VERSION_CODENAME
    std::string serial;
    std::string model;
    std::string hardwareVendor;
};

struct NetworkInterface {
    std::string name;
    std::string address; // numeric IPv4 or IPv6 text, empty for link-only entries
    std::string mac;     // from /sys/class/net/<name>/address
    bool up = false;
    bool loopback = false;
};

struct ProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    uid_t uid = 0;
};

std::vector<ProcessEntry> processList(const Path& procRoot = "/proc");
std::optional<ProcessMemory> processMemory(pid_t pid, const Path& procRoot = "/proc");
std::optional<SystemMemory> systemMemory(const Path& procRoot = "/proc");
// Parses the text of /proc/meminfo.
std::optional<SystemMemory> parseMeminfo(const std::string& text);

std::optional<OsInfo> osInfo(const Path& osRelease = "/etc/os-release");
// KEY=value lines of os-release, quotes removed.
std::optional<std::string> osReleaseValue(const std::string& text, const std::string& key);

std::vector<NetworkInterface> networkInterfaces(const Path& sysClassNet = "/sys/class/net");

// The mount directories of a mount table (fstab format), empty when it cannot be opened.
std::optional<std::vector<Path>> mountPoints(const Path& mountTable);

// CPU tick sums: of /proc/<pid>/stat text, fields 14 to 17 (read after the last ")", since a
// process name may hold blanks and parentheses); of /proc/stat's first line, all its numbers.
std::optional<std::uint64_t> processTicks(const std::string& statLine);
std::optional<std::uint64_t> systemTicks(const std::string& statLine);

} // namespace qv::platform::sysinfo
