/*
 * Collects facts about the host and this process from the kernel and a hook, and watches the mount
 * table and memory for change. The mount table, the CPU sampler and the command seam each live in
 * a function-local static with a mutex of its own, built on first use. checkChanges refreshes the
 * cached mount points and isMountPoint reads them as they are, so its answer is as old as the last
 * refresh, while mountPointHolding refreshes first. The setters swap the paths or commands used
 * and drop readings that belong to the old ones.
 */
#include "core/DeviceFacts.h"

#include <cmath>
#include <ctime>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <poll.h>

#include <boost/filesystem/operations.hpp>
#include <fmt/format.h>

#include "core/Lifecycle.h"
#include "core/Log.h"
#include "core/RuntimeSettings.h"
#include "utils/Error.h"
#include "utils/FileDescriptor.h"
#include "utils/FileUtil.h"
#include "utils/TextUtil.h"

namespace qv::platform {
namespace {

// The kernel's mount table of this process's namespace. Its write time never moves (and /etc/mtab
// is a link to it): a change shows as POLLPRI on a descriptor kept open on it.
constexpr char KERNEL_MOUNT_TABLE[] = "/proc/self/mounts";

struct MountTable {
    // Recursive because mountPointHolding holds it while calling checkMountTable, which locks it
    // again; a plain mutex would lock up there.
    std::recursive_mutex mutex;
    std::set<Path> points;
    // Open on the table read last; empty before the first reading.
    std::optional<util::FileDescriptor> watch;
    Path path = KERNEL_MOUNT_TABLE;
};

MountTable& mountTable()
{
    static MountTable table;
    return table;
}

struct MemoryCheck {
    // Zero until the first message is logged, which makes the first check report whatever the free
    // memory is.
    std::time_t lastMessage = 0;
    // Set by a failed check and not cleared again, so a system without readable figures gets one
    // warning instead of one per check.
    bool disabled = false;
};

// The ticks are those of the previous sample; a systemTicks of zero means there is none yet.
struct CpuSampler {
    std::mutex mutex;
    Path processStat = "/proc/self/stat";
    Path systemStat = "/proc/stat";
    std::uint64_t processTicks = 0;
    std::uint64_t systemTicks = 0;
};

CpuSampler& cpuSampler()
{
    static CpuSampler sampler;
    return sampler;
}

struct DisableHostSeam {
    // Held only while the fields are copied or replaced, not while the commands run.
    std::mutex mutex;
    CommandRunner runner = runCommand;
    std::chrono::milliseconds pause = std::chrono::seconds(5);
};

DisableHostSeam& disableHostSeam()
{
    static DisableHostSeam seam;
    return seam;
}

// Yields none for a file that cannot be opened, an empty file, or a first line longer than 1023
// characters, since getline then fails; an empty first line is a valid result.
std::optional<std::string> firstLine(const Path& path)
{
    std::ifstream in(path.string());
    char line[1024] = {};
    if (!in || !in.getline(line, sizeof line))
        return std::nullopt;
    return std::string(line);
}

// True when the kernel reports a change of the mount table since the descriptor was opened or
// last polled (a plain file never reports one).
bool mountTableChanged(const util::FileDescriptor& watch)
{
    // The zero timeout makes this a question, not a wait, so the table's lock is not held for
    // long. POLLERR need not be asked for; poll reports it anyway.
    pollfd event{watch.get(), POLLPRI, 0};
    return ::poll(&event, 1, 0) > 0 && (event.revents & (POLLPRI | POLLERR)) != 0;
}

// Reads the table again only when no descriptor is open (first call, or the last reading failed)
// or the open one reports a change. Otherwise the cached points stand.
void checkMountTable()
{
    auto& table = mountTable();
    std::lock_guard lock(table.mutex);
    if (table.watch && !mountTableChanged(*table.watch))
        return;
    // Opened before the reading, so that a change during it is reported at the next check.
    table.watch.emplace(::open(table.path.c_str(), O_RDONLY | O_CLOEXEC));
    auto points = *table.watch ? sysinfo::mountPoints(table.path) : std::nullopt;
    if (!points) {
        // Without a descriptor the next check tries again, and mountPointHolding knows that the
        // reading failed. The points of the last good reading stay for isMountPoint.
        table.watch.reset();
        return;
    }
    table.points = std::set<Path>(points->begin(), points->end());
}

// Logs once as information on the first call, then stays silent until free memory falls below
// 1048576, when it warns with a pause between warnings. With logMemoryUsage on, it logs as
// information on every call and never warns. Throws when either figure cannot be read, which makes
// checkChanges give up on later checks.
void checkMemory(MemoryCheck& state)
{
    auto process = sysinfo::processMemory(::getpid());
    if (!process)
        QV_THROW(std::runtime_error("Unable to read the memory of this process"));
    auto system = sysinfo::systemMemory();
    if (!system)
        QV_THROW(std::runtime_error("Unable to read the system's memory"));
    bool logAlways = runtime::logMemoryUsage();
    if (state.lastMessage != 0 && system->free >= 1048576 && !logAlways)
        return;
    auto message = fmt::format("Free memory available: {}, Memory used: {}",
                               util::humanReadableSize(double(system->free)),
                               util::humanReadableSize(double(process->resident)));
    auto now = std::time(nullptr);
    if (state.lastMessage == 0 || logAlways) {
        QV_INFO("{}", message);
        // Setting this to now also keeps the warning below from firing in the same call, as the
        // difference is then 0.
        state.lastMessage = now;
    }
    // With the last message at 100, a check at 130 stays silent (30) and one at 131 warns (31).
    if (now - state.lastMessage >= 31 && !logAlways) {
        QV_WARNING("Low on memory. {}", message);
        state.lastMessage = now;
    }
}

} // namespace

// Keeps the first successful answer for the life of the process; a failed one leaves the cache
// empty, so the next call asks again. The caller gets a copy, made while the lock is held.
std::optional<sysinfo::OsInfo> getOsInfo()
{
    static std::mutex mutex;
    static std::optional<sysinfo::OsInfo> info;
    std::lock_guard lock(mutex);
    if (!info)
        info = sysinfo::osInfo();
    return info;
}

std::string timeZoneText(long offsetSeconds)
{
    // Integer division drops the part of an hour: 19800 gives "+5", -12600 gives "-3".
    return fmt::format("{:+}", offsetSeconds / 3600);
}

// Passes the built-in facts first and the hook's lines after them, so a hook line that repeats a
// key reaches the callback later than the built-in value. Unknown system facts are passed on with
// the values of a default OsInfo.
void fillDeviceInfo(const DeviceInfoCallback& callback)
{
    auto info = getOsInfo().value_or(sysinfo::OsInfo{});
    std::tm local{};
    auto now = std::time(nullptr);
    ::localtime_r(&now, &local);
    callback("operatingSystem", info.name);
    callback("operatingRelease", info.release);
    callback("operatingSystemVersion", info.vendorVersion);
    callback("architecture", info.architecture);
    callback("vendor", info.vendor);
    callback("vendorOperatingSystemName", info.vendorName);
    callback("vendorCodeName", info.vendorCodeName);
    callback("locale", getLocale());
    callback("timeZone", timeZoneText(local.tm_gmtoff));
    callback("serial", info.serial);
    callback("model", info.model);
    callback("vendor", info.hardwareVendor);
    // A failing hook costs only its own lines: the facts above have been delivered by now. An
    // exception the callback throws for a hook line ends the loop here too.
    try {
        auto hook = runtime::hook("deviceinfo");
        if (!hook)
            return;
        for (const auto& line : runHook(*hook)) {
            auto [key, value] = util::parseKeyValue(line, true);
            callback(key, value);
        }
    } catch (...) {
        QV_TRACE("Unable to call deviceinfo: {}", currentExceptionWhat());
    }
}

void checkChanges()
{
    // Caught apart from the memory check below, so a mount table failure does not skip that check
    // and is tried again next time.
    try {
        checkMountTable();
    } catch (...) {
        QV_TRACE("Mount table check failed: {}", currentExceptionWhat());
    }
    // Has no lock, so checkChanges must stay on one thread.
    static MemoryCheck memory;
    if (memory.disabled)
        return;
    try {
        checkMemory(memory);
    } catch (const std::exception& e) {
        QV_TRACE("{}", e.what());
        QV_WARNING("Memory usage check failed. Disabled until application restart");
        memory.disabled = true;
    }
}

// Exact lookup in the cached set, without a refresh: before the first successful reading no path
// is a mount point.
bool isMountPoint(const Path& path)
{
    auto& table = mountTable();
    std::lock_guard lock(table.mutex);
    return table.points.count(path) > 0;
}

// Walks from the path up to the root and returns the first entry found, which is thereby the
// longest. With "/" and "/mnt/a" mounted, "/mnt/a/b" gives "/mnt/a". A relative path that matches
// nothing runs out of parents and gives none.
std::optional<Path> mountPointHolding(const Path& path)
{
    auto& table = mountTable();
    std::lock_guard lock(table.mutex);
    try {
        checkMountTable();
    } catch (...) {
        return std::nullopt;
    }
    // The set may still hold the points of an older reading; a missing descriptor is the sign that
    // the table could not be read now.
    if (!table.watch)
        return std::nullopt;
    for (Path at = path; !at.empty(); at = at.parent_path()) {
        if (table.points.count(at) > 0)
            return at;
        // A root that is its own parent would keep the loop running forever.
        if (at == at.parent_path())
            break;
    }
    return std::nullopt;
}

// Divides the growth of this process's ticks by the growth of the system's since the last sample:
// 100 to 150 against 1000 to 1200 gives 0.25.
double getProcCPUUsage()
{
    auto& sampler = cpuSampler();
    std::lock_guard lock(sampler.mutex);
    auto processLine = firstLine(sampler.processStat);
    auto systemLine = firstLine(sampler.systemStat);
    if (!processLine || !systemLine)
        return -1;
    auto process = sysinfo::processTicks(*processLine);
    auto system = sysinfo::systemTicks(*systemLine);
    if (!process || !system)
        return -1;
    double share = 0;
    // The first sample has nothing to compare with, and a system count that did not grow would
    // mean dividing by zero; both give 0.
    if (sampler.systemTicks != 0 && *system > sampler.systemTicks)
        share = double(*process - sampler.processTicks) / double(*system - sampler.systemTicks);
    // Stored only after both readings succeeded, so a failed call leaves the old sample and the
    // next share covers the longer span.
    sampler.processTicks = *process;
    sampler.systemTicks = *system;
    return share;
}

Path getDisabledFileName()
{
    return runtime::varDir() / "disabled";
}

// disableHost runs entries 0 and 1 by index and logs a message fitted to each, so a non-empty list
// must keep these two in this order.
std::vector<std::vector<std::string>> disableHostCommands(const std::string& envTag)
{
    if (envTag.find("peltrane") == std::string::npos)
        return {};
    return {
        {"/bin/sed", "-i", "s/STOWBOXKESSOM=1/STOWBOXKESSOM=0/g", "/etc/default/services"},
        {"/sbin/start-stop-daemon", "--stop", "--pidfile", "/var/run/STOWBOXKESSOM.pid", "--signal", "TERM",
         "--quiet"},
    };
}

void disableHost()
{
    auto commands = disableHostCommands(runtime::envTag());
    if (!commands.empty()) {
        auto& seam = disableHostSeam();
        std::unique_lock lock(seam.mutex);
        auto runner = seam.runner;
        auto pause = seam.pause;
        // Released before the commands and the pause, which may block for seconds; the copies
        // above keep this run unaffected by a later setter call.
        lock.unlock();
        // A failed command is only logged: the marker is written and the process ends in any case.
        if (!runner(commands[0]))
            QV_ERROR("Could not run sed to clean up /etc/default/services/ file");
        if (!runner(commands[1]))
            QV_ERROR("Could not run start-stop-daemon to stop stowboxKessomDaemon");
        std::this_thread::sleep_for(pause);
    }
    // Must come before util::exit, after which nothing here runs.
    util::stringTofile("", getDisabledFileName());
    QV_INFO("Host Disabled ! Stopping service");
    util::exit(util::stopForGood);
}

void setMountTablePath(const Path& path)
{
    auto& table = mountTable();
    std::lock_guard lock(table.mutex);
    table.path = path.empty() ? Path(KERNEL_MOUNT_TABLE) : path;
    // Forces the next check to read the new path; until then the points of the old table remain.
    table.watch.reset();
}

void setCpuStatPaths(const Path& processStat, const Path& systemStat)
{
    auto& sampler = cpuSampler();
    std::lock_guard lock(sampler.mutex);
    sampler.processStat = processStat;
    sampler.systemStat = systemStat;
    // A count from the old files means nothing against the new ones; zero makes the next call a
    // first sample.
    sampler.processTicks = 0;
    sampler.systemTicks = 0;
}

void setDisableHostRunner(CommandRunner runner, std::chrono::milliseconds pause)
{
    auto& seam = disableHostSeam();
    std::lock_guard lock(seam.mutex);
    seam.runner = std::move(runner);
    seam.pause = pause;
}

} // namespace qv::platform
