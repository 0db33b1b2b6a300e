/*
 * Exercises the platform helpers that read facts about the machine and its processes and that run
 * hook scripts. Parsers are fed fixed text, while code that reads files or starts hooks is pointed
 * at a temporary folder holding invented tables and shell scripts. Hooks started in the background
 * report through files that the cases poll for, and mounts are tried in a forked child with a
 * namespace of its own. Several paths and settings are process-wide, so a case that changes one
 * puts it back before the next case runs.
 */
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include "core/DeviceFacts.h"
#include "core/Log.h"
#include "core/Processes.h"
#include "core/SettingsManager.h"
#include "core/Signals.h"
#include "core/SystemInfo.h"
#include "http/Client.h"

namespace fs = boost::filesystem;
namespace bdata = boost::unit_test::data;
using namespace qv::platform;

namespace {

// A hook ends within seconds however loaded the machine; a minute of attempts only ends a hung one.
constexpr int REMOVE_ATTEMPTS = 600;

struct TempDir {
    // The eight random characters keep test runs that share the temporary folder apart.
    TempDir() : path(fs::temp_directory_path() / fs::unique_path("qv-runtime-%%%%%%%%"))
    {
        fs::create_directories(path);
    }
    // Never throws: a hook a test started may still write its report into the folder while it
    // goes, so the removal is tried again until nothing comes back; a folder left over is only
    // said.
    ~TempDir()
    {
        boost::system::error_code failed;
        for (int attempt = 0; attempt < REMOVE_ATTEMPTS; ++attempt) {
            // The error_code overload keeps a failed removal from throwing out of the destructor.
            // 600 attempts with 100 ms between them give up after about a minute.
            fs::remove_all(path, failed);
            if (!failed)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        BOOST_TEST_MESSAGE("Left " << path << " behind: " << failed.message());
    }

    // Writes or overwrites a file, creating the folders its name contains. The stream is a
    // temporary, so the file is flushed and closed before its mode is set, and a script can be
    // executed as soon as this returns. The permissions call replaces the whole mode, so the umask
    // has no say in the result; by default the file is not executable.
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

// Boost prints the sample of a data test case through this operator, so a row type without one
// would not compile.
std::ostream& operator<<(std::ostream& out, const StatRow& row)
{
    return out << row.line;
}

// The ticks are the sum of four fields, user and system time of the process and of its waited-for
// children: 11 + 22 + 33 + 44 = 110 in the first row. The second name contains blanks and closing
// parentheses, so splitting at blanks or at the first parenthesis would pick the wrong fields.
// Lines that are too short or have no parenthesis give no value instead of zero.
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
    // The extra parentheses make BOOST_TEST see one bool; otherwise it would try to print the
    // optional values, which have no stream operator.
    BOOST_TEST((sysinfo::processTicks(row.line) == row.ticks));
}

BOOST_AUTO_TEST_CASE(system_ticks_sum_the_first_line)
{
    // Idle and waiting time count too: 10 + 20 + 30 + 40 + 5 + 0 + 1 = 106. A first line for
    // something else, or a field that is not a number, gives no value rather than a partial sum.
    BOOST_TEST((sysinfo::systemTicks("cpu  10 20 30 40 5 0 1 0 0 0") == std::optional<std::uint64_t>(106)));
    BOOST_TEST(!sysinfo::systemTicks("intr 1 2 3"));
    BOOST_TEST(!sysinfo::systemTicks("cpu 1 x 3"));
}

BOOST_AUTO_TEST_CASE(meminfo_prefers_available_memory)
{
    auto memory = sysinfo::parseMeminfo("MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 600 kB\n");
    BOOST_REQUIRE(memory);
    // The table counts in units of 1024 bytes and the result is in bytes: 1000 * 1024 = 1024000
    // and 600 * 1024 = 614400. MemFree is ignored when MemAvailable is there.
    BOOST_TEST(memory->total == 1024000u);
    BOOST_TEST(memory->free == 614400u);
    // Without a MemAvailable line, free memory is estimated as free plus buffers plus cached: 100
    // + 10 + 20 = 130 kB.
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
    // The key must match as a whole: VERSION_ID does not answer for VERSION.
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
    // The table writes a blank inside a path as the octal escape \040, so the lookup has to decode
    // it before comparing with "/mnt/data disk".
    auto table = dir.write("mtab", "/dev/sda1 / ext4 rw 0 0\n/dev/sdb1 /mnt/data\\040disk ext4 rw 0 0\n"
                                   "tmpfs /run tmpfs rw 0 0\n");
    setMountTablePath(table);
    // Setting the path reads nothing yet; isMountPoint answers from what the last checkChanges
    // loaded.
    BOOST_TEST(!isMountPoint("/mnt/data disk"));
    checkChanges();
    BOOST_TEST(isMountPoint("/"));
    BOOST_TEST(isMountPoint("/mnt/data disk"));
    BOOST_TEST(isMountPoint("/run"));
    BOOST_TEST(!isMountPoint("/run/user"));
    // A plain file never reports a change: the table is not read again.
    dir.write("mtab", "/dev/sda1 / ext4 rw 0 0\n");
    checkChanges();
    BOOST_TEST(isMountPoint("/run"));
    setMountTablePath({});
}

struct HolderRow {
    const char* path;
    const char* holder;
};

std::ostream& operator<<(std::ostream& out, const HolderRow& row)
{
    return out << row.path;
}

// The table used with these rows has mount points at "/", "/mnt/data disk" and "/mnt/data
// disk/inner". A mount point holds itself, the deepest match wins, and the comparison goes by
// whole path components, so "/mnt/data diskette" falls back to "/".
const std::vector<HolderRow> holderRows{
    {"/", "/"},
    {"/home/user/notes.txt", "/"},
    {"/mnt/data disk", "/mnt/data disk"},
    {"/mnt/data disk/photos/2024", "/mnt/data disk"},
    {"/mnt/data diskette", "/"},
    {"/mnt/data disk/inner", "/mnt/data disk/inner"},
    {"/mnt/data disk/inner/x", "/mnt/data disk/inner"},
};

// The nearest mount point above a path, from the table as it stands when asked (no check needed
// first); a name that only begins like a mount point is not below it.
BOOST_DATA_TEST_CASE(the_mount_point_holding_a_path_is_the_nearest_above_it, bdata::make(holderRows), row)
{
    TempDir dir;
    auto table = dir.write("mtab", "/dev/sda1 / ext4 rw 0 0\n/dev/sdb1 /mnt/data\\040disk ext4 rw 0 0\n"
                                   "/mnt/data\\040disk/x /mnt/data\\040disk/inner none rw,bind 0 0\n");
    setMountTablePath(table);
    BOOST_TEST((mountPointHolding(row.path) == std::optional<fs::path>(row.holder)));
    // An unreadable table gives no answer at all, not "/", so a caller can tell "unknown" from "on
    // the root file system".
    setMountTablePath(dir.path / "no such table");
    BOOST_TEST(!mountPointHolding(row.path));
    setMountTablePath({});
}

namespace {

// Whether this process may make a private mount namespace and mount a tmpfs in it (root, or a
// container that allows it), tried in a child that then ends.
struct CanMountPrivately {
    // Boost skips the test case when this returns false and shows the message as the reason. The
    // trial happens in a child because unshare would otherwise move the test process itself into
    // the new namespace.
    boost::test_tools::assertion_result operator()(boost::unit_test::test_unit_id) const
    {
        TempDir dir;
        const pid_t child = ::fork();
        if (child < 0)
            return false;
        if (child == 0) {
            // The second step marks every mount as private, since a new namespace may still share
            // mount events with the old one. The tmpfs disappears with the child's namespace, so
            // the parent can remove the folder. Leaving through _exit skips the child's copy of
            // the TempDir destructor.
            const bool ok = ::unshare(CLONE_NEWNS) == 0 &&
                            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                            ::mount("qv-test", dir.path.c_str(), "tmpfs", 0, nullptr) == 0;
            ::_exit(ok ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        boost::test_tools::assertion_result result(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        result.message() << "mount namespaces are not available here";
        return result;
    }
};

} // namespace

BOOST_AUTO_TEST_CASE(a_mount_made_after_the_first_check_is_seen,
                     *boost::unit_test::precondition(CanMountPrivately()))
{
    // A private mount namespace in a child process, so that the mount touches nothing else.
    TempDir dir;
    // The kernel's table lists resolved paths, so a temporary folder reached through a symbolic
    // link would not match without canonical.
    const auto point = fs::canonical(dir.path) / "point";
    fs::create_directories(point);
    const pid_t child = ::fork();
    BOOST_REQUIRE(child >= 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(77);
        // What this process read before is another namespace's table.
        setMountTablePath({});
        // Loads the table of the new namespace before the mount is made, so that the later check
        // has to notice a change and cannot pass merely by being the first read.
        checkChanges();
        const bool before = isMountPoint(point);
        if (::mount("qv-test", point.c_str(), "tmpfs", 0, nullptr) != 0)
            ::_exit(77);
        // Unlike the plain file in the earlier case, the kernel's table reports changes, so this
        // check reads it again. The check after umount expects the same in the other direction.
        checkChanges();
        const bool after = isMountPoint(point);
        ::umount(point.c_str());
        checkChanges();
        ::_exit(!before && after && !isMountPoint(point) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child killed by a signal has no exit status, so WEXITSTATUS means something only after
    // this. Checks cannot be made in the child because their results would be lost with it; exit
    // code 1 stands for any wrong observation there.
    BOOST_REQUIRE(WIFEXITED(status));
    BOOST_TEST(WEXITSTATUS(status) == 0, "77: the mount could not be made");
}

// Half hours are cut towards zero: -16200 s is -4.5 hours and gives "-4", 19800 s is 5.5 hours and
// gives "+5". Zero still carries a plus sign.
const std::vector<long> zoneOffsets{0L, 7200L, -16200L, -18000L, 19800L};
const std::vector<std::string> zoneTexts{"+0", "+2", "-4", "-5", "+5"};

// The ^ operator pairs both lists entry by entry, so they must stay equally long and in the same
// order.
BOOST_DATA_TEST_CASE(time_zone_offsets_in_whole_hours, bdata::make(zoneOffsets) ^ bdata::make(zoneTexts),
                     seconds, text)
{
    BOOST_TEST(timeZoneText(seconds) == text);
}

// A full share of 100 keeps nice 0 and a share of 0 gives 19, the lowest priority. Values above
// 100 are not clamped to 100 but also end at 19, so a wrong setting slows the process down instead
// of leaving it at full priority.
const std::vector<unsigned> priorityShares{100u, 50u, 0u, 99u, 101u, 1000u};
const std::vector<int> niceValues{0, 10, 19, 0, 19, 19};

BOOST_DATA_TEST_CASE(priority_share_to_nice, bdata::make(priorityShares) ^ bdata::make(niceValues), priority,
                     nice)
{
    BOOST_TEST(niceForPriority(priority) == nice);
}

// The path is cut at the last "Daemon", together with what follows it: "/opt/aDaemonbDaemonc"
// keeps its first "Daemon" and becomes "/opt/aDaemonb". A path without the word stays as it is.
const std::vector<std::string> executablePaths{"/opt/app/quovaneDaemon", "/opt/app/quovane",
                                               "/opt/aDaemonbDaemonc", "Daemon"};
const std::vector<std::string> applicationPaths{"/opt/app/quovane", "/opt/app/quovane", "/opt/aDaemonb", ""};

BOOST_DATA_TEST_CASE(daemon_names_map_to_the_application,
                     bdata::make(executablePaths) ^ bdata::make(applicationPaths), path, expected)
{
    BOOST_TEST(getQvExecutableShortName(path).string() == expected);
}

// The fragment is dropped as well as the query, and a lone question mark goes too.
const std::vector<std::string> hookUrls{"https://h/p?sig=1&t=2", "https://h/p", "https://h/p#frag",
                                        "https://h/?"};
const std::vector<std::string> hookUrlsWithoutQuery{"https://h/p", "https://h/p", "https://h/p",
                                                    "https://h/"};

BOOST_DATA_TEST_CASE(urls_for_hooks_lose_their_query,
                     bdata::make(hookUrls) ^ bdata::make(hookUrlsWithoutQuery), url, expected)
{
    BOOST_TEST(urlWithoutQuery(url) == expected);
}

BOOST_AUTO_TEST_CASE(processes_and_their_executables)
{
    BOOST_TEST(isProcessPresent(::getpid()));
    // This number lies above the highest process id Linux hands out (4194304), so no running
    // process can have it.
    BOOST_TEST(!isProcessPresent(0x3ffffff));
    BOOST_TEST(!isProcessPresentAndQv(0x3ffffff, "/bin/sh"));
    auto self = getCurrentProcessExecutableName();
    // Only the file name is compared, not the folder, so the same program under another path still
    // matches.
    BOOST_TEST(isProcessPresentAndQv(::getpid(), "/elsewhere/" + self.filename().string()));
    BOOST_TEST(!isProcessPresentAndQv(::getpid(), "/bin/sh"));
    BOOST_TEST(getCurrentProcessSha1().size() == 40u);
}

BOOST_AUTO_TEST_CASE(locale_falls_back_to_the_default)
{
    // Copied into a string because the pointer from getenv may no longer be valid once the
    // variable is changed.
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
    // Differs from the trusted file only in the group-write bit, so that bit alone must make the
    // hook untrusted.
    auto shared = dir.write("shared", script, fs::owner_all | fs::group_write);
    BOOST_TEST(isTrustedHook(trusted));
    BOOST_TEST(!isTrustedHook(shared));
    BOOST_TEST(!isTrustedHook(dir.path));
    // Output comes back line by line and unparsed: blanks around the equals sign stay, and a line
    // without one is kept.
    BOOST_TEST(runHook(trusted) == (std::vector<std::string>{"serial=1234", "model = X2", "noequals"}));
    BOOST_CHECK_THROW(runHook(shared), std::runtime_error);
}

namespace {

// A hook that writes its blocked-signal mask and some of its environment to <folder>/out-$OPERATION.
std::string reportingHook(const fs::path& folder)
{
    const auto out = (folder / "out-").string();
    // The script fills a .tmp file and then renames it within the same folder, so the final name
    // appears only with its full content. A reader that waits for the file to exist therefore
    // cannot catch half a report.
    return "#!/bin/sh\ngrep SigBlk /proc/self/status > " + out +
           "$OPERATION.tmp\necho \"HOST=$HOST MARK=$MARK\" >> " + out + "$OPERATION.tmp\nmv " + out +
           "$OPERATION.tmp " + out + "$OPERATION\n";
}

// What the hook wrote for an operation; empty when it did not run within ten seconds.
std::string hookReport(const fs::path& folder, const std::string& operation)
{
    const auto file = folder / ("out-" + operation);
    for (int i = 0; i < 500 && !fs::exists(file); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(file.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The daemon's threads block the shutdown signals; a child must not inherit that.
class ShutdownSignalsBlocked {
public:
    ShutdownSignalsBlocked()
    {
        // The mask belongs to the calling thread and survives both fork and exec, so a hook
        // started from this thread would keep it unless the start code clears it.
        sigset_t set;
        sigemptyset(&set);
        for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM})
            sigaddset(&set, sig);
        ::pthread_sigmask(SIG_BLOCK, &set, &m_saved);
    }
    ~ShutdownSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &m_saved, nullptr); }

private:
    sigset_t m_saved;
};

class TraceLines {
public:
    // The slot may run on whichever thread logs, hence the mutex. m_connection is declared last so
    // that the mutex and the text exist before the first entry can arrive.
    TraceLines()
        : m_connection(qv::logs::addDefaultLog.connect([this](qv::LogEntry entry) {
              std::lock_guard lock(m_mutex);
              m_text += entry.message() + "\n";
          }))
    {
    }
    ~TraceLines() { m_connection.disconnect(); }
    std::string text()
    {
        std::lock_guard lock(m_mutex);
        return m_text;
    }

private:
    std::mutex m_mutex;
    std::string m_text;
    boost::signals2::connection m_connection;
};

// The mask is a hexadecimal number with one bit for each signal. If the four signals were
// inherited (numbers 1, 2, 3 and 15), the line would end in 4007 instead of zeros.
const std::string noSignalsBlocked = "SigBlk:\t0000000000000000\n";

} // namespace

BOOST_AUTO_TEST_CASE(started_hooks_get_no_blocked_signals_and_the_given_environment)
{
    TempDir dir;
    auto hook = dir.write("hook", reportingHook(dir.path), fs::owner_all);
    ::setenv("MARK", "inherited", 1);
    {
        ShutdownSignalsBlocked blocked;
        // MARK is also set in the test's own environment, so the report shows that the given value
        // wins over the inherited one. The call does not wait for the hook; hookReport does.
        startHook(hook, {"hook"}, {"OPERATION=direct", "HOST=h", "MARK=given"});
    }
    ::unsetenv("MARK");
    BOOST_TEST(hookReport(dir.path, "direct") == noSignalsBlocked + "HOST=h MARK=given\n");
    fs::permissions(hook, fs::owner_all | fs::group_write);
    BOOST_CHECK_THROW(startHook(hook, {"hook"}, {"OPERATION=untrusted"}), std::runtime_error);
}

BOOST_AUTO_TEST_CASE(network_test_hook_is_trusted_and_gets_no_blocked_signals)
{
    TempDir dir;
    auto hook = dir.write("hooks/nettest", reportingHook(dir.path), fs::owner_all);
    auto& settings = *qv::svc<qv::SettingsManager>();
    auto savedVarDir = settings.get("VarDir");
    // The nettest hook is looked up in the hooks folder below VarDir, so this redirects the client
    // to the script written above.
    settings.setRunArg("VarDir", dir.path.string());
    const auto failedRequest = [] {
        ShutdownSignalsBlocked blocked;
        qv::http::Client client;
        client.request.method = "GET";
        // Nothing is expected to listen on this local port, so the connection is refused quickly
        // and the request fails without leaving the machine.
        client.request.uri = "http://127.0.0.1:9/";
        BOOST_CHECK_THROW(client.execute(), std::exception);
    };
    failedRequest();
    const auto report = hookReport(dir.path, "connect");
    // Only the beginning is compared because the MARK value that follows depends on the
    // environment of the test run.
    BOOST_TEST(report.starts_with(noSignalsBlocked + "HOST=127.0.0.1 "), report);
    fs::permissions(hook, fs::owner_all | fs::group_write);
    // Connected after the first request, so it holds only what the second one logs. There the hook
    // is refused, which must show up in the log while the caller still gets an exception from the
    // request.
    TraceLines log;
    failedRequest();
    settings.setRunArg("VarDir", savedVarDir);
    BOOST_TEST(log.text().find("Unable to call nettest: Hook " + hook.string() + " is not owned by root") !=
                   std::string::npos,
               log.text());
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
    // Twelve built-in facts come first and the hook's pairs last, at positions 12 and 13. Keys may
    // repeat, as serial and model do here, which is why the facts are gathered as a list and not
    // in a map.
    BOOST_TEST(keys == (std::vector<std::string>{
                           "operatingSystem", "operatingRelease", "operatingSystemVersion", "architecture",
                           "vendor", "vendorOperatingSystemName", "vendorCodeName", "locale", "timeZone",
                           "serial", "model", "vendor", "serial", "model"}));
    BOOST_TEST(facts[0].second == "Linux");
    BOOST_TEST((facts[12] == std::pair<std::string, std::string>{"serial", "1234"}));
    // The hook printed "model = X2"; the blanks around the equals sign are removed when the line
    // is split into a pair.
    BOOST_TEST((facts[13] == std::pair<std::string, std::string>{"model", "X2"}));
}

BOOST_AUTO_TEST_CASE(cpu_usage_first_zero_then_share_and_minus_one_on_failure)
{
    TempDir dir;
    auto process = dir.write("stat", "7 (x) S 1 1 1 0 -1 0 0 0 0 0 10 10 0 0 20 0 1 0 1 1 1\n");
    auto system = dir.write("system", "cpu  100 0 100 0 0 0 0 0 0 0\n");
    setCpuStatPaths(process, system);
    // Usage is the difference between two samples, so the first call after setting the paths has
    // nothing to compare with and gives 0.
    BOOST_TEST(getProcCPUUsage() == 0.0);
    dir.write("stat", "7 (x) S 1 1 1 0 -1 0 0 0 0 0 30 40 0 0 20 0 1 0 1 1 1\n");
    dir.write("system", "cpu  200 0 200 0 0 0 0 0 0 0\n");
    // The process went from 20 to 70 ticks and the system from 200 to 400, so the share is 50 /
    // 200 = 0.25.
    BOOST_TEST(getProcCPUUsage() == 0.25);
    setCpuStatPaths(dir.path / "missing", system);
    // A negative value cannot be a real share, so a failed read stays distinct from an idle
    // process.
    BOOST_TEST(getProcCPUUsage() == -1.0);
    setCpuStatPaths("/proc/self/stat", "/proc/stat");
}

BOOST_AUTO_TEST_CASE(disable_host_commands_only_in_the_nas_edition)
{
    BOOST_TEST(disableHostCommands("server-quovane-linux-x86_64").empty());
    // The commands are only built and compared here, never run. Each is a list of separate
    // arguments, the program first.
    auto commands = disableHostCommands("nas-peltrane-x86_64");
    BOOST_REQUIRE(commands.size() == 2u);
    BOOST_TEST(commands[0] ==
               (std::vector<std::string>{"/bin/sed", "-i", "s/STOWBOXKESSOM=1/STOWBOXKESSOM=0/g",
                                         "/etc/default/services"}));
    BOOST_TEST(commands[1].front() == "/sbin/start-stop-daemon");
    BOOST_TEST(getDisabledFileName().filename() == "disabled");
}

BOOST_AUTO_TEST_SUITE_END()
