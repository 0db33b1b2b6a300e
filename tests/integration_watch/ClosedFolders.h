// What the suites of folders closed to a continuous job share: the desktop user whose files the
// jobs back up, folders closed to that user and opened again by root, the rows of watcher and
// identity they run in, and the cloud's view of a file, by its objects and by a restore.
#pragma once

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "common/ClientTestSupport.h"
#include "integration_daemon/DaemonProcess.h"
#include "integration_watch/WatchingDaemon.h"

namespace qv::test {

struct RunsAsRoot {
    boost::test_tools::assertion_result operator()(boost::unit_test::test_unit_id) const
    {
        return ::geteuid() == 0;
    }
};

// The desktop user whose files the jobs back up: the daemon runs as that user (its own daemon) or
// as root for that user (service mode).
inline constexpr char JOBS_USER[] = "nobody";

// The job's error for a path it may not look at.
inline constexpr char ACCESS_REFUSED[] = "Filesystem object access error: Permission denied";

// Closed: root's only, as root makes a folder of a user's when it takes it; opened: the user's again.
inline void closeFolder(const fs::path& folder)
{
    BOOST_TEST_REQUIRE(::lchown(folder.c_str(), 0, 0) == 0, folder);
    fs::permissions(folder, fs::perms(0700));
}

inline void openFolder(const fs::path& folder, const LocalUser& user)
{
    BOOST_TEST_REQUIRE(::lchown(folder.c_str(), user.uid, user.gid) == 0, folder);
    fs::permissions(folder, fs::perms(0755));
}

// Opens the folders again however the case ends, so that they can be removed.
struct Reopened {
    std::vector<fs::path> folders;
    Reopened() = default;
    Reopened(const Reopened&) = delete;
    Reopened& operator=(const Reopened&) = delete;
    ~Reopened()
    {
        boost::system::error_code ignored;
        for (const auto& folder : folders)
            fs::permissions(folder, fs::perms(0755), ignored);
    }
};

// Root writes the file as it stands, in place (the same file, no truncation first), and gives it
// to the user.
inline void writeInPlace(const fs::path& file, const std::string& text, const LocalUser& user)
{
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    BOOST_TEST_REQUIRE(fd >= 0, file);
    const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    BOOST_TEST_REQUIRE(written, file);
    BOOST_TEST_REQUIRE(::lchown(file.c_str(), user.uid, user.gid) == 0, file);
}

// The file of the job's folder as the cloud holds it, restored by the command line; empty with the
// command's output when it has none.
inline std::pair<bool, std::string> restored(const WatchingDaemon& run, const fs::path& file)
{
    const auto target = run.data / "restored";
    fs::create_directories(target);
    boost::system::error_code ignored;
    fs::remove(target / file.filename(), ignored);
    const auto cloudPath = fmt::format("qvfs:///Devices/{}{}", run.home.hostName(), file.string());
    const auto [code, output] =
        runToEnd(run.home, {"-c", run.home.configDir().string(), "cli", "cp", cloudPath, target.string()});
    if (code != 0)
        return {false, output};
    return {true, fileText(target / file.filename())};
}

// Active (complete or synced) file and folder states of the cloud. An archived file keeps its
// place and versions: a restore by its path still finds it.
inline bool cloudActive(int state)
{
    return state == 100 || state == 110 || state == 125;
}

// The cloud's object at a local path of the daemon's device, null when a name on the way is
// missing; of several of one name (an archived file beside its new copy), the newest. `active`
// tells whether it and every folder above it are active.
inline nlohmann::json cloudObjectAt(const WatchingDaemon& run, const fs::path& path, bool& active)
{
    const auto account = emulator().control("GET", fmt::format("/accounts/{}", DAEMON_USER));
    auto current =
        emulator().control("GET", fmt::format("/objects/{}", account.at("rootId").get<std::int64_t>()));
    active = true;
    for (const auto& name : fs::path("Devices") / run.home.hostName() / path.relative_path()) {
        nlohmann::json next;
        const auto folder = current.at("objectId").get<std::int64_t>();
        for (const auto& child :
             emulator().control("GET", fmt::format("/accounts/{}/children/{}", DAEMON_USER, folder)))
            if (child.at("name") == name.string() && child.at("state").get<int>() != 300)
                next = child;
        if (next.is_null())
            return next;
        current = next;
        active = active && cloudActive(current.at("state").get<int>());
    }
    return current;
}

// Whether the cloud holds the file active at its local path, of the size.
inline bool activeInCloud(const WatchingDaemon& run, const fs::path& file,
                          std::optional<std::size_t> size = std::nullopt)
{
    bool active = false;
    const auto object = cloudObjectAt(run, file, active);
    return !object.is_null() && active && (!size || object.at("size").get<std::size_t>() == *size);
}

// The watcher the daemon uses, and whether it serves the jobs' user as root (service mode) or is
// that user's own.
struct ClosedRow {
    const char* name;
    bool service;
    bool polling;
};

inline std::ostream& operator<<(std::ostream& out, const ClosedRow& row)
{
    return out << row.name;
}

// The row's settings over `settings`.
inline std::map<std::string, std::string> closedRowSettings(const ClosedRow& row,
                                                            std::map<std::string, std::string> settings)
{
    if (row.service) {
        settings["WebUIAllowedUser"] = JOBS_USER;
        settings["WebUIPort"] = "0";
    }
    if (row.polling)
        settings["FSGenericWatcher"] = "yes";
    return settings;
}

// Who the row's daemon runs as: the user, or root (none) in service mode.
inline std::optional<LocalUser> closedRowDaemonUser(const ClosedRow& row, const LocalUser& user)
{
    return row.service ? std::nullopt : std::optional<LocalUser>(user);
}

} // namespace qv::test
