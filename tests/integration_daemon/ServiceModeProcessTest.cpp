// A daemon that runs as root for a desktop user (WebUIAllowedUser) uses the paths that user names
// with the user's own rights: a folder swapped for a link to a root-only place after the request
// was checked leads the transfer nowhere the user could not go.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ClientTestSupport.h"
#include "integration_daemon/DaemonProcess.h"
#include "integration_daemon/LocalRoutes.h"

namespace qv::test {

namespace {

namespace fs = boost::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

struct RunsAsRoot {
    boost::test_tools::assertion_result operator()(boost::unit_test::test_unit_id) const
    {
        return ::geteuid() == 0;
    }
};

int runCommand(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// A local user of its own for the test, with a home folder the test controls; gone afterwards.
struct DesktopUser {
    DesktopUser()
        : name(fmt::format("qvdesk{}", ::getpid())),
          home(fs::temp_directory_path() / fs::unique_path("qv-desktop-%%%%-%%%%"))
    {
        runCommand("userdel " + name);
        fs::create_directories(home);
        fs::permissions(home, fs::perms(0755));
        BOOST_TEST_REQUIRE(runCommand(fmt::format("useradd --system --no-create-home --home-dir '{}' "
                                                  "--shell /usr/sbin/nologin {}",
                                                  home.string(), name)) == 0);
        uid = uid_t(std::stoul(routesRun("id -u " + name)));
        gid = gid_t(std::stoul(routesRun("id -g " + name)));
    }
    ~DesktopUser()
    {
        runCommand("userdel " + name);
        boost::system::error_code ec;
        fs::remove_all(home, ec);
    }

    // A folder of the user's below the home, with one file of the user's in it.
    fs::path folderWithFile(const std::string& folder, const std::string& text) const
    {
        const auto path = home / folder;
        fs::create_directories(path);
        std::ofstream((path / "note.txt").string()) << text;
        BOOST_REQUIRE(::chown(path.c_str(), uid, gid) == 0);
        BOOST_REQUIRE(::chown((path / "note.txt").c_str(), uid, gid) == 0);
        return path / "note.txt";
    }

    std::string name;
    fs::path home;
    uid_t uid = 0;
    gid_t gid = 0;
};

// A folder only root may enter.
fs::path rootOnlyFolder(const DaemonHome& home, const std::string& name)
{
    const auto folder = home.root() / name;
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0700));
    return folder;
}

// The cloud service answers slowly for a while: the daemon's transfer begins a few seconds after
// the request was checked, and the folder is swapped meanwhile.
void slowCloudFor(int calls)
{
    emulator().control("POST", "/faults", {{"pathRegex", "^/files"}, {"count", calls}, {"delayMs", 3000}});
}

// Sends the request, swaps `folder` for a link to `target` while the daemon waits for the cloud,
// and returns the request's status.
int requestThenSwap(const DaemonHome& home, int port, const std::string& route, const json& body,
                    const fs::path& folder, const fs::path& target)
{
    slowCloudFor(10);
    auto reply = std::async(std::launch::async, [&] { return localCall(home, port, "POST", route, body.dump()); });
    std::this_thread::sleep_for(1s);
    fs::rename(folder, folder.string() + ".away");
    fs::create_symlink(target, folder);
    const int status = reply.get().status;
    emulator().control("DELETE", "/faults");
    return status;
}

} // namespace

BOOST_AUTO_TEST_SUITE(service_mode, *boost::unit_test::precondition(RunsAsRoot()))

BOOST_AUTO_TEST_CASE(transfers_use_the_desktop_users_rights_whatever_link_is_swapped_in)
{
    DesktopUser user;
    DaemonHome home("servicemode", {{"WebUIPort", "0"}, {"WebUIAllowedUser", user.name}});
    const auto secretFolder = rootOnlyFolder(home, "root-secrets");
    std::ofstream((secretFolder / "note.txt").string()) << "root's secret";
    fs::permissions(secretFolder / "note.txt", fs::perms(0600));
    const auto closedFolder = rootOnlyFolder(home, "root-closed");

    Process daemon(home, {"-b", "-c", home.configDir().string()});
    const int port = routesPort(home);
    BOOST_TEST_REQUIRE(home.waitForLog("Dispatcher started"), home.log());

    // The user's own file goes up and comes back as the user's.
    const auto own = user.folderWithFile("out", "the user's words");
    BOOST_TEST(localCall(home, port, "POST", "/rest/backup", json{{"localPaths", {own.string()}}}.dump()).status == 204);
    const auto up = routesWaitForEvent(home, port, {{"sourceType", "backup"}, {"localPath", own.string()}});
    BOOST_TEST_REQUIRE(up.has_value(), home.log());
    BOOST_TEST(up->at("type") == "success", up->dump());
    fs::remove(own);
    BOOST_TEST(localCall(home, port, "POST", "/rest/restore",
                         json{{"localPaths", {own.string()}}, {"keepOriginal", false}}.dump())
                   .status == 204);
    const auto back = routesWaitForEvent(home, port, {{"sourceType", "restore"}, {"localPath", own.string()}});
    BOOST_TEST_REQUIRE(back.has_value(), home.log());
    BOOST_TEST(back->at("type") == "success", back->dump());
    BOOST_TEST(fileText(own) == "the user's words");
    struct stat restored {};
    BOOST_TEST_REQUIRE(::stat(own.c_str(), &restored) == 0);
    BOOST_TEST(restored.st_uid == user.uid);

    // A backup of a checked path whose folder becomes a link to root's secrets reads nothing.
    const auto swapped = user.folderWithFile("docs", "harmless");
    BOOST_TEST(requestThenSwap(home, port, "/rest/backup", json{{"localPaths", {swapped.string()}}},
                               swapped.parent_path(), secretFolder) == 204);
    const auto swappedUp = routesWaitForEvent(home, port, {{"sourceType", "backup"}, {"localPath", swapped.string()}});
    BOOST_TEST_REQUIRE(swappedUp.has_value(), home.log());
    BOOST_TEST(swappedUp->at("type") == "error", swappedUp->dump());

    // A restore into a checked folder that becomes a link to a root-only folder writes nothing there.
    BOOST_TEST(requestThenSwap(home, port, "/rest/restore",
                               json{{"localPaths", {own.string()}}, {"keepOriginal", false}}, own.parent_path(),
                               closedFolder) == 204);
    const auto swappedBack = routesWaitForEvent(home, port, {{"sourceType", "restore"}, {"localPath", own.string()}});
    BOOST_TEST_REQUIRE(swappedBack.has_value(), home.log());
    BOOST_TEST(swappedBack->at("type") == "error", swappedBack->dump());
    BOOST_TEST(!fs::exists(closedFolder / "note.txt"));
    BOOST_TEST(fileText(secretFolder / "note.txt") == "root's secret");
}

// The job routes take a folder only when the desktop user may use it as the job will: read a
// backup folder, read and write a sync folder, write into a restore folder. Otherwise the jobs,
// which the root daemon runs, would read or write where the user cannot.
BOOST_AUTO_TEST_CASE(job_routes_take_only_folders_the_desktop_user_may_use)
{
    DesktopUser user;
    DaemonHome home("servicejobs", {{"WebUIPort", "0"}, {"WebUIAllowedUser", user.name}});
    const auto secrets = rootOnlyFolder(home, "root-secrets");
    const auto own = user.folderWithFile("docs", "the user's words").parent_path();
    const auto sync = user.folderWithFile("sync", "synced").parent_path();
    // Below the user's home, but root's: one closed, one open to read only.
    const auto closedInHome = user.home / "root-closed";
    fs::create_directories(closedInHome);
    fs::permissions(closedInHome, fs::perms(0700));
    const auto readOnlyInHome = user.home / "root-shelf";
    fs::create_directories(readOnlyInHome);
    fs::permissions(readOnlyInHome, fs::perms(0755));

    Process daemon(home, {"-b", "-c", home.configDir().string()});
    const int port = routesPort(home);
    BOOST_TEST_REQUIRE(eventually([&] { return localCall(home, port, "GET", "/rest/info").parsed()["isAuthenticated"] == true; },
                                  PROCESS_WAIT),
                       home.log());

    const auto defaults = [&](const fs::path& syncPath, const fs::path& backupPath) {
        return json{{"syncFolderName", "Zevuvivazo"},
                    {"localSyncPath", syncPath.string()},
                    {"backupJobName", "Backup"},
                    {"localBackupPath", backupPath.string()}}
            .dump();
    };
    const auto restoreJob = [](const fs::path& target) {
        return json{{"name", "Restore docs"}, {"localPath", target.string()}, {"cloudPath", "/My Computers/x/docs"}}
            .dump();
    };
    struct Row {
        const char* what;
        std::string route;
        std::string body;
        fs::path refused;
    };
    const Row refusals[] = {
        {"a backup of root's folder", "/rest/defaultjobs", defaults(sync, secrets), secrets},
        {"a backup of root's folder in the home", "/rest/defaultjobs", defaults(sync, closedInHome), closedInHome},
        {"a sync folder the user may only read", "/rest/defaultjobs", defaults(readOnlyInHome, own), readOnlyInHome},
        {"a sync folder of root's", "/rest/defaultjobs", defaults(secrets, own), secrets},
        {"a restore into root's folder", "/rest/restorejob", restoreJob(secrets), secrets},
        {"a restore into a folder the user may only read", "/rest/restorejob", restoreJob(readOnlyInHome),
         readOnlyInHome},
    };
    for (const Row& row : refusals) {
        BOOST_TEST_CONTEXT(row.what)
        {
            const auto method = row.route == "/rest/defaultjobs" ? "PUT" : "POST";
            const auto reply = localCall(home, port, method, row.route, row.body);
            BOOST_TEST(reply.status == 403, reply.body);
            BOOST_TEST(reply.body.find(row.refused.string()) != std::string::npos, reply.body);
        }
    }
    // No job was made by the refused requests.
    BOOST_TEST(!routesWaitForEvent(home, port, {{"sourceType", "addBackupJob"}}, 3s).has_value());
    BOOST_TEST(!routesWaitForEvent(home, port, {{"sourceType", "addRestoreJob"}}, 1s).has_value());

    // The user's own folders are taken.
    BOOST_TEST(localCall(home, port, "PUT", "/rest/defaultjobs", defaults(sync, own)).status == 204);
    const auto added = routesWaitForEvents(home, port,
                                           {{{"sourceType", "addSyncJob"}, {"type", "success"}},
                                            {{"sourceType", "addBackupJob"}, {"type", "success"}}});
    BOOST_TEST(added[0].has_value(), home.log());
    BOOST_TEST(added[1].has_value(), home.log());
    BOOST_TEST(localCall(home, port, "POST", "/rest/restorejob", restoreJob(own)).status == 204);
    const auto restore = routesWaitForEvent(home, port, {{"sourceType", "addRestoreJob"}});
    BOOST_TEST_REQUIRE(restore.has_value(), home.log());
    BOOST_TEST(restore->at("type") == "success", restore->dump());
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
