#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include "core/DeviceFacts.h"
#include "core/Processes.h"
#include "core/SettingsManager.h"
#include "core/SystemInfo.h"

namespace fs = boost::filesystem;
namespace bdata = boost::unit_test::data;
using namespace qv::platform;

namespace {

struct TempDir {
    TempDir() : path(fs::temp_directory_path() / fs::unique_path("qv-runtime-%%%%%%%%"))
    {
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }

    fs::path write(const std::string& name, const std::string& text,
                   fs::perms mode = fs::owner_read | fs::owner_write)
    {
        auto file = path / name;
        fs::create_directories(file.parent_path());
        std::ofstream(file.string()) << text;
        fs::permissions(file, mode);
        return file;
    }

    fs::path path;
};

struct StatRow {
    std::string line;
    std::optional<std::uint64_t> ticks;
};

std::ostream& operator<<(std::ostream& out, const StatRow& row)
{
    return out << row.line;
}

const std::vector<StatRow> processStatRows = {
    {"42 (quovane) S 1 42 42 0 -1 4194560 100 0 0 0 11 22 33 44 20 0 9 0 100 2000 300", 110},
    {"42 (a name) with) blanks) S 1 42 42 0 -1 4194560 100 0 0 0 1 2 3 4 20 0 9 0 100 2000 300", 10},
    {"42 (short) S 1 2 3", std::nullopt},
    {"no parenthesis at all", std::nullopt},
};

} // namespace

BOOST_AUTO_TEST_SUITE(device_facts)

BOOST_DATA_TEST_CASE(process_ticks_are_read_after_the_last_parenthesis, bdata::make(processStatRows), row)
{
    BOOST_TEST((sysinfo::processTicks(row.line) == row.ticks));
}

BOOST_AUTO_TEST_CASE(system_ticks_sum_the_first_line)
{
    BOOST_TEST((sysinfo::systemTicks("cpu  10 20 30 40 5 0 1 0 0 0") == std::optional<std::uint64_t>(106)));
    BOOST_TEST(!sysinfo::systemTicks("intr 1 2 3"));
    BOOST_TEST(!sysinfo::systemTicks("cpu 1 x 3"));
}

BOOST_AUTO_TEST_CASE(meminfo_prefers_available_memory)
{
    auto memory = sysinfo::parseMeminfo("MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 600 kB\n");
    BOOST_REQUIRE(memory);
    BOOST_TEST(memory->total == 1024000u);
    BOOST_TEST(memory->free == 614400u);
    auto old = sysinfo::parseMeminfo("MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 10 kB\nCached: 20 kB\n");
    BOOST_REQUIRE(old);
    BOOST_TEST(old->free == 130u * 1024);
    BOOST_TEST(!sysinfo::parseMeminfo("garbage"));
}

BOOST_AUTO_TEST_CASE(os_release_values_lose_their_quotes)
{
    const std::string text = "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID='12'\nID=debian\n";
    BOOST_TEST((sysinfo::osReleaseValue(text, "PRETTY_NAME") ==
                std::optional<std::string>("Debian GNU/Linux 12 (bookworm)")));
    BOOST_TEST((sysinfo::osReleaseValue(text, "VERSION_ID") == std::optional<std::string>("12")));
    BOOST_TEST((sysinfo::osReleaseValue(text, "ID") == std::optional<std::string>("debian")));
    BOOST_TEST(!sysinfo::osReleaseValue(text, "VERSION"));
}

BOOST_AUTO_TEST_CASE(own_process_is_listed_with_memory)
{
    auto list = sysinfo::processList();
    auto self = std::find_if(list.begin(), list.end(), [](const auto& p) { return p.pid == ::getpid(); });
    BOOST_REQUIRE(self != list.end());
    BOOST_TEST(self->parent == ::getppid());
    BOOST_TEST(self->uid == ::getuid());
    auto memory = sysinfo::processMemory(::getpid());
    BOOST_REQUIRE(memory);
    BOOST_TEST(memory->resident > 0u);
    BOOST_TEST(!sysinfo::networkInterfaces().empty());
}

BOOST_AUTO_TEST_CASE(mount_points_come_from_the_table_once_checked)
{
    TempDir dir;
    auto table = dir.write("mtab", "/dev/sda1 / ext4 rw 0 0\n/dev/sdb1 /mnt/data\\040disk ext4 rw 0 0\n"
                                   "tmpfs /run tmpfs rw 0 0\n");
    setMountTablePath(table);
    BOOST_TEST(!isMountPoint("/mnt/data disk"));
    checkChanges();
    BOOST_TEST(isMountPoint("/"));
    BOOST_TEST(isMountPoint("/mnt/data disk"));
    BOOST_TEST(isMountPoint("/run"));
    BOOST_TEST(!isMountPoint("/run/user"));
    // Same modification time: the table is not read again.
    auto written = fs::last_write_time(table);
    dir.write("mtab", "/dev/sda1 / ext4 rw 0 0\n");
    fs::last_write_time(table, written);
    checkChanges();
    BOOST_TEST(isMountPoint("/run"));
    fs::last_write_time(table, written + 10);
    checkChanges();
    BOOST_TEST(!isMountPoint("/run"));
    setMountTablePath("/etc/mtab");
}

BOOST_DATA_TEST_CASE(time_zone_offsets_in_whole_hours,
                     bdata::make({0L, 7200L, -16200L, -18000L, 19800L}) ^
                         bdata::make({"+0", "+2", "-4", "-5", "+5"}),
                     seconds, text)
{
    BOOST_TEST(timeZoneText(seconds) == text);
}

BOOST_DATA_TEST_CASE(priority_share_to_nice,
                     bdata::make({100u, 50u, 0u, 99u, 101u, 1000u}) ^ bdata::make({0, 10, 19, 0, 19, 19}),
                     priority, nice)
{
    BOOST_TEST(niceForPriority(priority) == nice);
}

BOOST_DATA_TEST_CASE(daemon_names_map_to_the_application,
                     bdata::make({"/opt/app/quovaneDaemon", "/opt/app/quovane", "/opt/aDaemonbDaemonc",
                                  "Daemon"}) ^
                         bdata::make({"/opt/app/quovane", "/opt/app/quovane", "/opt/aDaemonb", ""}),
                     path, expected)
{
    BOOST_TEST(getQvExecutableShortName(path).string() == expected);
}

BOOST_DATA_TEST_CASE(urls_for_hooks_lose_their_query,
                     bdata::make({"https://h/p?sig=1&t=2", "https://h/p", "https://h/p#frag",
                                  "https://h/?"}) ^
                         bdata::make({"https://h/p", "https://h/p", "https://h/p", "https://h/"}),
                     url, expected)
{
    BOOST_TEST(urlWithoutQuery(url) == expected);
}

BOOST_AUTO_TEST_CASE(processes_and_their_executables)
{
    BOOST_TEST(isProcessPresent(::getpid()));
    BOOST_TEST(!isProcessPresent(0x3ffffff));
    BOOST_TEST(!isProcessPresentAndQv(0x3ffffff, "/bin/sh"));
    auto self = getCurrentProcessExecutableName();
    BOOST_TEST(isProcessPresentAndQv(::getpid(), "/elsewhere/" + self.filename().string()));
    BOOST_TEST(!isProcessPresentAndQv(::getpid(), "/bin/sh"));
    BOOST_TEST(getCurrentProcessSha1().size() == 40u);
}

BOOST_AUTO_TEST_CASE(locale_falls_back_to_the_default)
{
    std::string saved = ::getenv("LANG") ? ::getenv("LANG") : "";
    ::unsetenv("LANG");
    BOOST_TEST(!getLocale().empty());
    ::setenv("LANG", "de_DE.UTF-8", 1);
    BOOST_TEST(getLocale() == "de_DE.UTF-8");
    if (saved.empty())
        ::unsetenv("LANG");
    else
        ::setenv("LANG", saved.c_str(), 1);
}

BOOST_AUTO_TEST_CASE(hooks_run_only_when_trusted)
{
    TempDir dir;
    auto script = "#!/bin/sh\necho serial=1234\necho 'model = X2'\necho noequals\n";
    auto trusted = dir.write("trusted", script, fs::owner_all);
    auto shared = dir.write("shared", script, fs::owner_all | fs::group_write);
    BOOST_TEST(isTrustedHook(trusted));
    BOOST_TEST(!isTrustedHook(shared));
    BOOST_TEST(!isTrustedHook(dir.path));
    BOOST_TEST(runHook(trusted) == (std::vector<std::string>{"serial=1234", "model = X2", "noequals"}));
    BOOST_CHECK_THROW(runHook(shared), std::runtime_error);
}

BOOST_AUTO_TEST_CASE(device_info_reports_facts_then_hook_pairs)
{
    TempDir dir;
    dir.write("hooks/deviceinfo", "#!/bin/sh\necho serial=1234\necho 'model = X2'\n", fs::owner_all);
    auto& settings = *qv::svc<qv::SettingsManager>();
    auto savedVarDir = settings.get("VarDir");
    settings.setRunArg("VarDir", dir.path.string());
    std::vector<std::pair<std::string, std::string>> facts;
    fillDeviceInfo([&](const std::string& key, const std::string& value) { facts.emplace_back(key, value); });
    settings.setRunArg("VarDir", savedVarDir);
    std::vector<std::string> keys;
    for (const auto& fact : facts)
        keys.push_back(fact.first);
    BOOST_TEST(keys == (std::vector<std::string>{
                           "operatingSystem", "operatingRelease", "operatingSystemVersion", "architecture",
                           "vendor", "vendorOperatingSystemName", "vendorCodeName", "locale", "timeZone",
                           "serial", "model", "vendor", "serial", "model"}));
    BOOST_TEST(facts[0].second == "Linux");
    BOOST_TEST((facts[12] == std::pair<std::string, std::string>{"serial", "1234"}));
    BOOST_TEST((facts[13] == std::pair<std::string, std::string>{"model", "X2"}));
}

BOOST_AUTO_TEST_CASE(cpu_usage_first_zero_then_share_and_minus_one_on_failure)
{
    TempDir dir;
    auto process = dir.write("stat", "7 (x) S 1 1 1 0 -1 0 0 0 0 0 10 10 0 0 20 0 1 0 1 1 1\n");
    auto system = dir.write("system", "cpu  100 0 100 0 0 0 0 0 0 0\n");
    setCpuStatPaths(process, system);
    BOOST_TEST(getProcCPUUsage() == 0.0);
    dir.write("stat", "7 (x) S 1 1 1 0 -1 0 0 0 0 0 30 40 0 0 20 0 1 0 1 1 1\n");
    dir.write("system", "cpu  200 0 200 0 0 0 0 0 0 0\n");
    BOOST_TEST(getProcCPUUsage() == 0.25);
    setCpuStatPaths(dir.path / "missing", system);
    BOOST_TEST(getProcCPUUsage() == -1.0);
    setCpuStatPaths("/proc/self/stat", "/proc/stat");
}

BOOST_AUTO_TEST_CASE(disable_host_commands_only_in_the_nas_edition)
{
    BOOST_TEST(disableHostCommands("server-quovane-linux-x86_64").empty());
    auto commands = disableHostCommands("nas-peltrane-x86_64");
    BOOST_REQUIRE(commands.size() == 2u);
    BOOST_TEST(commands[0] ==
               (std::vector<std::string>{"/bin/sed", "-i", "s/STOWBOXKESSOM=1/STOWBOXKESSOM=0/g",
                                         "/etc/default/services"}));
    BOOST_TEST(commands[1].front() == "/sbin/start-stop-daemon");
    BOOST_TEST(getDisabledFileName().filename() == "disabled");
}

BOOST_AUTO_TEST_SUITE_END()
