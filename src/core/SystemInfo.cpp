/*
 * Turns text published by the kernel and the distribution into plain structs, and wraps uname,
 * getifaddrs and the mount table calls. Functions that take a path fetch text through readFile or
 * firstLine and pick it apart with small helpers; parseMeminfo, osReleaseValue, processTicks and
 * systemTicks take text the caller already holds. A source that cannot be read shows up as
 * nullopt, an empty string, a skipped entry or an empty list, so callers have to check for these.
 */
#include "core/SystemInfo.h"

#include <ifaddrs.h>
#include <mntent.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>

#include <boost/filesystem/operations.hpp>

namespace qv::platform::sysinfo {
namespace {

std::optional<std::string> readFile(const Path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    // Streams to the end of the file instead of sizing a buffer first, because files under /proc
    // report a size of 0. An empty file gives an empty string, not nullopt.
    text << in.rdbuf();
    return text.str();
}

std::optional<std::string> firstLine(const Path& path)
{
    std::ifstream in(path.string());
    std::string line;
    // Unlike readFile, an empty file counts as a failure here, since getline finds nothing to
    // read; an empty first line still gives an empty string.
    if (!in || !std::getline(in, line))
        return std::nullopt;
    return line;
}

std::string trim(const std::string& text)
{
    auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return {};
    return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

bool isNumber(const std::string& text)
{
    // A sign makes the text no number, so processTicks strips a minus itself. The lambda takes
    // unsigned char because isdigit is undefined for negative values.
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::vector<std::string> fieldsAfterName(const std::string& statLine)
{
    // After the cut, index n holds field n + 3: "7 (a) b) S 1" yields "S" at 0 and the parent pid
    // "1" at 1.
    auto close = statLine.rfind(')');
    if (close == std::string::npos)
        return {};
    std::istringstream in(statLine.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string field; in >> field;)
        fields.push_back(field);
    return fields;
}

std::optional<uid_t> realUid(const std::string& status)
{
    std::istringstream in(status);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Uid:", 0) != 0)
            continue;
        // The line lists the real, effective, saved and filesystem uid in this order, so the first
        // number is the real one. It is read as a signed long to refuse a negative value before
        // the cast to uid_t.
        std::istringstream values(line.substr(4));
        long uid = -1;
        if (values >> uid && uid >= 0)
            return uid_t(uid);
    }
    return std::nullopt;
}

std::string unquote(std::string value)
{
    // The size check keeps a lone quote as it is; without it the one character would serve as both
    // opening and closing quote. Unpaired quotes stay too, and backslash escapes inside are not
    // resolved.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

} // namespace

std::vector<ProcessEntry> processList(const Path& procRoot)
{
    std::vector<ProcessEntry> list;
    boost::system::error_code ec;
    // With the error_code overloads an unreadable root gives an empty list, and an error midway
    // ends the loop with the entries gathered so far.
    for (boost::filesystem::directory_iterator it(procRoot, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        if (!isNumber(name))
            continue;
        auto stat = firstLine(it->path() / "stat");
        auto status = readFile(it->path() / "status");
        // A process can exit between the listing and these two reads, so a missing file means
        // skipping the entry, not failing the whole list.
        if (!stat || !status)
            continue;
        auto fields = fieldsAfterName(*stat);
        auto uid = realUid(*status);
        if (fields.size() < 2 || !uid)
            continue;
        list.push_back({pid_t(std::stol(name)), pid_t(std::stol(fields[1])), *uid});
    }
    return list;
}

std::optional<ProcessMemory> processMemory(pid_t pid, const Path& procRoot)
{
    auto line = firstLine(procRoot / std::to_string(pid) / "statm");
    if (!line)
        return std::nullopt;
    // statm counts in pages: with 4096-byte pages "2500 300" becomes 10240000 bytes of size and
    // 1228800 resident.
    std::istringstream in(*line);
    std::uint64_t size = 0, resident = 0;
    if (!(in >> size >> resident))
        return std::nullopt;
    auto page = std::uint64_t(::sysconf(_SC_PAGESIZE));
    return ProcessMemory{size * page, resident * page};
}

std::optional<SystemMemory> parseMeminfo(const std::string& text)
{
    std::map<std::string, std::uint64_t> kib;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::istringstream value(line.substr(colon + 1));
        std::uint64_t number = 0;
        // The unit after the number is ignored: "MemFree: 100 kB" stores 100 under "MemFree".
        // Lines without a number are left out.
        if (value >> number)
            kib[line.substr(0, colon)] = number;
    }
    if (!kib.count("MemTotal") || !kib.count("MemFree"))
        return std::nullopt;
    // Kernels without MemAvailable get an estimate, in which operator[] makes an absent Buffers or
    // Cached count as 0. MemFree 100, Buffers 20 and Cached 50 give 170 KiB, returned as 174080
    // bytes.
    auto available =
        kib.count("MemAvailable") ? kib["MemAvailable"] : kib["MemFree"] + kib["Buffers"] + kib["Cached"];
    return SystemMemory{kib["MemTotal"] * 1024, available * 1024};
}

std::optional<SystemMemory> systemMemory(const Path& procRoot)
{
    auto text = readFile(procRoot / "meminfo");
    return text ? parseMeminfo(*text) : std::nullopt;
}

std::optional<std::string> osReleaseValue(const std::string& text, const std::string& key)
{
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        auto equals = line.find('=');
        // Splits at the first "=", so a value may contain more of them. A commented-out "#NAME=x"
        // has the key "#NAME" and does not match; of duplicate keys the first wins.
        if (equals == std::string::npos || trim(line.substr(0, equals)) != key)
            continue;
        return unquote(trim(line.substr(equals + 1)));
    }
    return std::nullopt;
}

std::optional<OsInfo> osInfo(const Path& osRelease)
{
    utsname names{};
    if (::uname(&names) != 0)
        return std::nullopt;
    OsInfo info;
    info.name = names.sysname;
    info.release = names.release;
    info.architecture = names.machine;
    // A missing os-release file leaves the vendor fields empty while the uname part is still
    // returned.
    auto release = readFile(osRelease).value_or("");
    info.vendor = osReleaseValue(release, "NAME").value_or("");
    info.vendorVersion = osReleaseValue(release, "VERSION_ID").value_or("");
    info.vendorName = osReleaseValue(release, "PRETTY_NAME").value_or("");
    info.vendorCodeName = osReleaseValue(release, "VERSION_CODENAME").value_or("");
    return info;
}

std::vector<NetworkInterface> networkInterfaces(const Path& sysClassNet)
{
    std::vector<NetworkInterface> list;
    ifaddrs* addresses = nullptr;
    if (::getifaddrs(&addresses) != 0)
        return list;
    // getifaddrs yields one entry per address, so an interface with an IPv4 and an IPv6 address
    // appears twice in the list, with the same name and mac.
    for (auto* entry = addresses; entry; entry = entry->ifa_next) {
        NetworkInterface item;
        item.name = entry->ifa_name ? entry->ifa_name : "";
        item.up = entry->ifa_flags & IFF_UP;
        item.loopback = entry->ifa_flags & IFF_LOOPBACK;
        // ifa_addr may be null for an interface without an address; AF_UNSPEC then skips the
        // conversion and leaves the address empty.
        auto family = entry->ifa_addr ? entry->ifa_addr->sa_family : AF_UNSPEC;
        if (family == AF_INET || family == AF_INET6) {
            char host[NI_MAXHOST] = {};
            auto length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
            // NI_NUMERICHOST formats the address itself, so no name lookup can block here.
            if (::getnameinfo(entry->ifa_addr, socklen_t(length), host, sizeof host, nullptr, 0,
                              NI_NUMERICHOST) == 0)
                item.address = host;
        }
        item.mac = trim(firstLine(sysClassNet / item.name / "address").value_or(""));
        list.push_back(std::move(item));
    }
    ::freeifaddrs(addresses);
    return list;
}

std::optional<std::vector<Path>> mountPoints(const Path& mountTable)
{
    FILE* table = ::setmntent(mountTable.c_str(), "r");
    if (!table)
        return std::nullopt;
    std::vector<Path> points;
    mntent entry{};
    char buffer[4096];
    // mnt_dir points into buffer, which the next call overwrites; each path is therefore copied
    // into the vector at once.
    while (::getmntent_r(table, &entry, buffer, sizeof buffer))
        points.emplace_back(entry.mnt_dir);
    ::endmntent(table);
    return points;
}

std::optional<std::uint64_t> processTicks(const std::string& statLine)
{
    // Field 3 (the state) is the first one after the name; fields 14 to 17 follow at 11 to 14.
    auto fields = fieldsAfterName(statLine);
    if (fields.size() < 15)
        return std::nullopt;
    std::uint64_t sum = 0;
    for (std::size_t i = 11; i <= 14; ++i) {
        // Fields 16 and 17, the times of waited-for children, are signed in the kernel's format,
        // so a minus is accepted. Its cast to unsigned wraps, and the addition then subtracts: 10,
        // 5, -1 and 2 sum to 16.
        if (!isNumber(fields[i]) && !(fields[i][0] == '-' && isNumber(fields[i].substr(1))))
            return std::nullopt;
        sum += std::uint64_t(std::stoll(fields[i]));
    }
    return sum;
}

std::optional<std::uint64_t> systemTicks(const std::string& statLine)
{
    std::istringstream in(statLine);
    std::string label;
    // The prefix test also accepts the per-processor lines such as "cpu0".
    if (!(in >> label) || label.rfind("cpu", 0) != 0)
        return std::nullopt;
    std::uint64_t sum = 0;
    for (std::string field; in >> field;) {
        if (!isNumber(field))
            return std::nullopt;
        sum += std::stoull(field);
    }
    return sum;
}

} // namespace qv::platform::sysinfo
