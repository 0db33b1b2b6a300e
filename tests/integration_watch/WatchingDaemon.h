// What the continuous-job suites share: a daemon whose one default job is continuous over a
// folder of its own, with short settling times, and looks at what the emulator's cloud received.
#pragma once

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "common/ClientTestSupport.h"
#include "integration_daemon/DaemonProcess.h"

namespace qv::test {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;


inline constexpr auto WATCH_WAIT = 60s;

inline void writeFile(const fs::path& file, const std::string& text, bool append = false)
{
    std::ofstream out(file.string(), std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out << text;
}

// The names of the files the daemon announced to the cloud (POST /files) since `since`.
inline std::multiset<std::string> announcedNames(std::int64_t since)
{
    std::multiset<std::string> names;
    for (const auto& call : callsOf(since, "POST", "/files")) {
        const auto body = call.value("json", nlohmann::json());
        if (body.is_object() && body.contains("qfsObject") && body["qfsObject"].contains("name"))
            names.insert(body["qfsObject"]["name"].get<std::string>());
    }
    return names;
}

// The names of the files whose upload the service committed since `since`.
inline std::set<std::string> committedNames(std::int64_t since)
{
    std::set<std::string> names;
    for (const auto& call : emulator().callsSince(since)) {
        const auto path = call.at("path").get<std::string>();
        if (call.at("method") != "PUT" || path.rfind("/files/", 0) != 0 || path.find('/', 7) != std::string::npos)
            continue;
        const auto object = emulator().control("GET", "/objects/" + path.substr(7));
        if (!object.at("pending").get<bool>())
            names.insert(object.at("name").get<std::string>());
    }
    return names;
}

// Waits until every one of the names is committed; false when the time is up first.
inline bool waitCommitted(std::int64_t since, const std::set<std::string>& names, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto committed = committedNames(since);
        if (std::includes(committed.begin(), committed.end(), names.begin(), names.end()))
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1s);
    }
}

// Calls answered with the status since `since`.
inline std::size_t answered(std::int64_t since, const std::string& method, const std::string& path, int status)
{
    std::size_t count = 0;
    for (const auto& call : callsOf(since, method, path))
        count += call.at("status") == status;
    return count;
}

// A local user of the machine, by name.
struct LocalUser {
    explicit LocalUser(const std::string& name)
    {
        const auto* entry = ::getpwnam(name.c_str());
        BOOST_TEST_REQUIRE(entry != nullptr, name);
        uid = entry->pw_uid;
        gid = entry->pw_gid;
    }

    uid_t uid = 0;
    gid_t gid = 0;
};

// The folder and everything below it become the user's.
inline void chownTree(const fs::path& top, const LocalUser& user)
{
    BOOST_TEST_REQUIRE(::lchown(top.c_str(), user.uid, user.gid) == 0, top);
    for (fs::recursive_directory_iterator at(top), end; at != end; ++at)
        BOOST_TEST_REQUIRE(::lchown(at->path().c_str(), user.uid, user.gid) == 0, at->path());
}

// The program started as a local user of no special rights (a desktop user's own daemon, not a
// service): its home becomes that user's. Its output goes to the home's output file.
class UserProcess {
public:
    UserProcess(const DaemonHome& home, std::vector<std::string> arguments, const LocalUser& user)
    {
        chownTree(home.root(), user);
        const char* other = std::getenv("QV_TEST_PROGRAM");
        arguments.insert(arguments.begin(), other && *other ? other : QV_PROGRAM);
        std::vector<char*> argv;
        for (auto& word : arguments)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        auto homeVariable = "HOME=" + home.root().string();
        std::vector<char*> environment{homeVariable.data()};
        for (char** entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            const auto name = text.substr(0, text.find('='));
            if (name != "HOME" && name.find("_proxy") == std::string::npos && name.find("_PROXY") == std::string::npos)
                environment.push_back(*entry);
        }
        environment.push_back(nullptr);
        const int out = ::open(home.outputFile().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        BOOST_TEST_REQUIRE((out >= 0 && in >= 0));
        m_pid = ::fork();
        if (m_pid == 0) {
            // Only system calls between the fork and the new program.
            if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 || ::setgroups(0, nullptr) != 0 ||
                ::setresgid(user.gid, user.gid, user.gid) != 0 || ::setresuid(user.uid, user.uid, user.uid) != 0)
                ::_exit(126);
            ::execve(argv[0], argv.data(), environment.data());
            ::_exit(127);
        }
        ::close(out);
        ::close(in);
        BOOST_TEST_REQUIRE(m_pid > 0);
    }
    UserProcess(const UserProcess&) = delete;
    UserProcess& operator=(const UserProcess&) = delete;
    ~UserProcess()
    {
        for (const pid_t child : childrenOf(m_pid))
            ::kill(child, SIGKILL);
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }

private:
    pid_t m_pid = -1;
};

// A daemon whose one default job is continuous over `folder`, with short settling times; with a
// user, the daemon is that user's own (it runs as the user, not as a service for them).
struct WatchingDaemon {
    // `prepare` runs on the folder before the daemon starts.
    explicit WatchingDaemon(const std::string& name, const std::map<std::string, std::string>& moreSettings = {},
                            const std::function<void(const fs::path& folder)>& prepare = {},
                            std::optional<LocalUser> runAs = std::nullopt)
        : home(name), data(fs::current_path() / fs::unique_path("watch-data-%%%%-%%%%")), folder(data / "Watched"),
          outside(data / "Outside"), limitFile(home.root() / "max_user_watches"), user(std::move(runAs))
    {
        fs::create_directories(folder);
        fs::create_directories(outside);
        writeFile(folder / "seed.txt", "seed");
        writeFile(limitFile, "8192");
        std::map<std::string, std::string> settings{{"DefaultJobDirs", folder.string()},
                                                    {"DefaultJobDirsEnabled", "yes"},
                                                    {"DefaultJobSchedule", "Continuous"},
                                                    {"FSCutoffInterval", "3"},
                                                    {"FSRescanInterval", "1"},
                                                    {"FSWatchLimitFile", limitFile.string()}};
        for (const auto& [key, value] : moreSettings)
            settings[key] = value;
        // The emulator's folder is its own: the user's daemon trusts a copy of its certificate.
        if (user) {
            const auto caFile = home.root() / "emulator-ca.pem";
            fs::copy_file(emulator().caFile(), caFile, fs::copy_options::overwrite_existing);
            settings["SslCaFile"] = caFile.string();
        }
        home.writeSettings(settings);
        start = emulator().lastSeq();
        if (prepare)
            prepare(folder);
        launch(1);
    }

    // Starts the daemon and waits for its n-th first scan to end.
    void launch(int scans)
    {
        startDaemon();
        BOOST_REQUIRE_MESSAGE(home.waitForLog("scan complete. Switched to monitoring", scans, WATCH_WAIT), home.log());
    }

    // Starts the daemon, as the user when there is one, and waits for nothing.
    void startDaemon()
    {
        const std::vector<std::string> arguments{"-b", "-c", home.configDir().string()};
        if (user)
            userDaemon = std::make_unique<UserProcess>(home, arguments, *user);
        else
            daemon = std::make_unique<Process>(home, arguments);
    }

    ~WatchingDaemon()
    {
        stop();
        boost::system::error_code ignored;
        fs::remove_all(data, ignored);
    }

    void stop()
    {
        daemon.reset();
        userDaemon.reset();
    }

    std::size_t announced(const std::string& name) const { return announcedNames(start).count(name); }

    bool waitAnnounced(const std::string& name) const
    {
        return eventually([&] { return announced(name) > 0; }, WATCH_WAIT);
    }

    // Renames a file of the folder and waits for the daemon to move its cloud object.
    bool renamedAsMove(const std::string& from, const std::string& to) const
    {
        fs::rename(folder / from, folder / to);
        return home.waitForLog(
            fmt::format("Object moved {} -> {}", (folder / from).string(), (folder / to).string()), 1, WATCH_WAIT);
    }

    DaemonHome home;
    // Outside the temporary folder, which backups leave out.
    fs::path data;
    fs::path folder;
    fs::path outside;
    fs::path limitFile;
    std::optional<LocalUser> user;
    std::int64_t start = 0;
    std::unique_ptr<Process> daemon;
    std::unique_ptr<UserProcess> userDaemon;
};

// The device action that starts a job by hand, its id the message.
inline constexpr int ACTION_START_BACKUP = 1;

// The id of the daemon's backup job over the watched folder, as it submitted its configuration.
inline std::string watchedJobId(const WatchingDaemon& run)
{
    const auto puts =
        callsOf(run.start, "PUT", fmt::format("/devices/backupconfiguration/{}", run.home.deviceId()));
    BOOST_TEST_REQUIRE(!puts.empty());
    for (const auto& ruleSet : puts.back().at("json").at("backupRuleSets"))
        if (ruleSet.at("brs")[0].at("path") == run.folder.string())
            return ruleSet.at("jobId").get<std::string>();
    BOOST_FAIL("no job over " << run.folder.string());
    return {};
}

inline std::int64_t idFromPath(const std::string& path)
{
    return std::stoll(path.substr(path.rfind('/') + 1));
}

// Retries wait seconds instead of minutes; the sync folder stays out of the way.
inline const std::map<std::string, std::string> RETRY_SETTINGS = {{"BackupRetryMinute", "1"}, {"SyncDefaultJobEnabled", "no"}};

// Clears the faults a test queued, whether they were all played or not, when it ends.
struct FaultsCleared {
    FaultsCleared() = default;
    FaultsCleared(const FaultsCleared&) = delete;
    FaultsCleared& operator=(const FaultsCleared&) = delete;
    ~FaultsCleared()
    {
        emulator().control("DELETE", "/faults");
        emulator().control("DELETE", "/objectstore/faults");
    }
};

inline std::set<std::string> writeNumbered(const fs::path& folder, const std::string& prefix, int count)
{
    std::set<std::string> names;
    for (int i = 0; i < count; ++i) {
        const auto name = fmt::format("{}-{:03}.txt", prefix, i);
        writeFile(folder / name, fmt::format("{} file {}", prefix, i));
        names.insert(name);
    }
    return names;
}

// The jobs' own rights, whatever the daemon's: a root daemon serves a desktop user (one every
// folder of the test is open to), any other daemon is that user itself.
inline std::map<std::string, std::string> asTheJobsUser(std::map<std::string, std::string> settings)
{
    if (::geteuid() == 0) {
        settings["WebUIAllowedUser"] = "nobody";
        settings["WebUIPort"] = "0";
    }
    return settings;
}

// The job errors of the daemon's device that name the path and say the text.
inline std::size_t jobErrorsAt(const DaemonHome& home, const fs::path& path, const std::string& description)
{
    std::size_t count = 0;
    for (const auto& report : emulator().control("GET", fmt::format("/devices/{}/reports", home.deviceId())))
        count += report.at("kind") == "error" && report.at("doc").value("description", "") == description &&
                 report.at("doc").value("localPath", "") == path.string();
    return count;
}

} // namespace qv::test
