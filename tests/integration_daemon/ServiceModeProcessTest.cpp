// A daemon that runs as root for a desktop user (WebUIAllowedUser) uses the paths that user names
// with the user's own rights: a folder swapped for a link to a root-only place after the request
// was checked leads the transfer nowhere the user could not go.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ClientTestSupport.h"
#include "integration_daemon/DaemonProcess.h"
#include "integration_daemon/LocalRoutes.h"
#include "utils/CryptoAlgorithms.h"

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
    // The jobs leave folders below /tmp out: a user whose folders a job takes lives elsewhere.
    explicit DesktopUser(const fs::path& base = fs::temp_directory_path())
        : name(fmt::format("qvdesk{}", ::getpid())), home(base / fs::unique_path("qv-desktop-%%%%-%%%%"))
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

    // A folder of the user's below the home.
    fs::path ownFolder(const std::string& folder) const
    {
        const auto path = home / folder;
        fs::create_directories(path);
        BOOST_REQUIRE(::chown(path.c_str(), uid, gid) == 0);
        return path;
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

// A folder of the test's that every user may enter (a desktop user's home among others), removed
// with all it holds at the end.
struct WorkFolder {
    explicit WorkFolder(const std::string& pattern) : path(fs::current_path() / fs::unique_path(pattern))
    {
        fs::create_directories(path);
        fs::permissions(path, fs::perms(0755));
    }
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    ~WorkFolder()
    {
        boost::system::error_code ec;
        fs::remove_all(path, ec);
    }

    fs::path path;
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

// Sends the request, swaps `folder` for a link to `target` once the daemon has checked the request
// (its log says the transfer started), while the transfer waits for the slow cloud, and returns the
// request's status.
int requestThenSwap(const DaemonHome& home, int port, const std::string& route, const json& body,
                    const fs::path& folder, const fs::path& target)
{
    const auto path = body.at("localPaths").at(0).get<std::string>();
    const auto started = route == "/rest/backup" ? fmt::format("Started backup \"{}\"", path)
                                                 : fmt::format("Started restore \"{}\"", path);
    const int before = home.logCount(started);
    slowCloudFor(10);
    auto reply = std::async(std::launch::async, [&] { return localCall(home, port, "POST", route, body.dump()); });
    const bool checked = home.waitForLog(started, before + 1, PROCESS_WAIT);
    if (checked) {
        fs::rename(folder, folder.string() + ".away");
        fs::create_symlink(target, folder);
    }
    const int status = reply.get().status;
    emulator().control("DELETE", "/faults");
    BOOST_TEST_REQUIRE(checked, home.log());
    return status;
}

constexpr auto JOB_WAIT = std::chrono::seconds(120);
// The cloud folder, and the file in it, that the restore jobs bring down.
constexpr char CLOUD_SOURCE[] = "/svc-src";
constexpr char CLOUD_FILE[] = "gift.txt";
constexpr char CLOUD_TEXT[] = "the user's content";

// A folder only root may enter, holding one file only root may read; the file's name is the
// test's way of seeing whether anything of it reached the cloud.
fs::path rootOnlyFolderWithSecret(const fs::path& folder, const std::string& secretName)
{
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0700));
    std::ofstream((folder / secretName).string()) << "root's secret " << secretName;
    fs::permissions(folder / secretName, fs::perms(0600));
    return folder;
}

// The names of every object of the account, whatever its state.
void cloudNames(std::int64_t folderId, std::set<std::string>& names, int depth = 0)
{
    BOOST_REQUIRE(depth < 64);
    for (const auto& child : emulator().control("GET", fmt::format("/accounts/{}/children/{}?all=1", DAEMON_USER, folderId))) {
        names.insert(child.at("name").get<std::string>());
        if (child.at("objectId") != folderId)
            cloudNames(child.at("objectId").get<std::int64_t>(), names, depth + 1);
    }
}

std::set<std::string> cloudNames()
{
    std::set<std::string> names;
    cloudNames(emulator().control("GET", fmt::format("/accounts/{}", DAEMON_USER)).at("rootId").get<std::int64_t>(),
               names);
    return names;
}

// The job errors the daemon sent for the job of that name.
std::vector<json> jobErrors(std::int64_t deviceId, const std::string& jobName)
{
    std::vector<json> found;
    for (const auto& report : emulator().control("GET", fmt::format("/devices/{}/reports", deviceId)))
        if (report.at("kind") == "error" && report.at("doc").value("jobName", "") == jobName)
            found.push_back(report.at("doc"));
    return found;
}

// Waits for an error of the job that names the folder (or something below it).
std::optional<json> waitForJobErrorAt(std::int64_t deviceId, const std::string& jobName, const fs::path& folder)
{
    std::optional<json> found;
    eventually(
        [&] {
            for (const auto& error : jobErrors(deviceId, jobName)) {
                const auto local = error.value("localPath", "");
                if (local == folder.string() || local.rfind(folder.string() + "/", 0) == 0)
                    found = error;
            }
            return found.has_value();
        },
        JOB_WAIT);
    return found;
}

// The names in a folder, as root sees them.
std::set<std::string> listing(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// What the web pages do: the device's configuration through the backend proxy, changed, written
// back through it.
void editThroughProxy(const DaemonHome& home, int port, const std::string& kind, std::int64_t deviceId,
                      const std::function<void(json&)>& edit)
{
    const auto route = fmt::format("/backend/devices/{}/{}", kind, deviceId);
    const auto got = localCall(home, port, "GET", route);
    // A device without restore jobs may have sent no device configuration yet.
    BOOST_TEST_REQUIRE((got.status == 200 || (got.status == 404 && kind == "deviceconfiguration")), got.body);
    auto document = got.status == 200 ? got.parsed() : json{{"drss", json::array()}};
    edit(document);
    const auto put = localCall(home, port, "PUT", route, document.dump());
    BOOST_TEST_REQUIRE(put.status == 200, put.body);
}

json backupRuleSet(const std::string& name, const fs::path& folder)
{
    return {{"jobId", fmt::format("{:08x}-1111-4222-8333-{:012x}", ::getpid(), std::hash<std::string>()(name) & 0xffffffffffff)},
            {"name", name},
            {"enabled", true},
            {"scheduleType", 0},
            {"brs", json::array({{{"verb", 1}, {"predicate", 5}, {"path", folder.string()}}})}};
}

json restoreJob(const std::string& name, const fs::path& target, const std::string& cloudPath)
{
    return {{"id", fmt::format("{:08x}-2222-4333-8444-{:012x}", ::getpid(), std::hash<std::string>()(name) & 0xffffffffffff)},
            {"name", name},
            {"enabled", true},
            {"schedule", 7},
            {"dtStart", "2020-01-01T00:00:00Z"},
            {"iDirection", 2},
            {"overwriteDirective", 1},
            {"strTargetPath", target.string()},
            {"drs", json::array({{{"verb", 1}, {"predicate", 5}, {"path", cloudPath}}})}};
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

// The one-time transfers look a path up with the desktop user's rights: a guess where the user may
// not look (a link of the user's to a path in root's folder, a path in a root-only folder of the
// home) answers the same whether a file, a folder or nothing stands there, and no reply names a
// place in the daemon's source.
BOOST_AUTO_TEST_CASE(transfer_routes_tell_nothing_of_what_lies_where_the_user_may_not_look)
{
    DesktopUser user;
    DaemonHome home("serviceguess", {{"WebUIPort", "0"}, {"WebUIAllowedUser", user.name}});
    const auto secrets = rootOnlyFolder(home, "root-secrets");
    const auto closedInHome = user.home / "root-closed";
    for (const auto& folder : {secrets, closedInHome}) {
        fs::create_directories(folder / "sub");
        std::ofstream((folder / "note.txt").string()) << "root's secret";
        fs::permissions(folder, fs::perms(0700));
    }
    std::vector<fs::path> guesses;
    int links = 0;
    for (const char* name : {"note.txt", "sub", "none", "sub/..", "note.txt/..", "none/.."}) {
        const auto link = user.home / fmt::format("guess-{}", ++links);
        fs::create_symlink(secrets / name, link);
        guesses.push_back(link);
        guesses.push_back(closedInHome / name);
    }

    Process daemon(home, {"-b", "-c", home.configDir().string()});
    const int port = routesPort(home);
    BOOST_TEST_REQUIRE(eventually([&] { return localCall(home, port, "GET", "/rest/info").parsed()["isAuthenticated"] == true; },
                                  PROCESS_WAIT),
                       home.log());

    const auto transfer = [&](const std::string& route, const fs::path& path) {
        json body{{"localPaths", {path.string()}}};
        if (route == "/rest/restore")
            body["keepOriginal"] = false;
        return localCall(home, port, "POST", route, body.dump());
    };
    // The answer with the path's own text taken out, and whether the body names the source.
    const auto answer = [](const LocalReply& reply, const fs::path& path) {
        std::string body = reply.body;
        for (auto at = body.find(path.string()); at != std::string::npos; at = body.find(path.string()))
            body.replace(at, path.string().size(), "{path}");
        return fmt::format("{} {}", reply.status, body);
    };
    const auto namesTheSource = [](const std::string& body) {
        return body.find(".cpp") != std::string::npos || body.find("Throw") != std::string::npos ||
               body.find("qv::") != std::string::npos;
    };
    for (const std::string route : {"/rest/backup", "/rest/restore"}) {
        BOOST_TEST_CONTEXT(route)
        {
            const auto first = answer(transfer(route, guesses.front()), guesses.front());
            BOOST_TEST(first.rfind("403 ", 0) == 0, first);
            for (const auto& guess : guesses) {
                const auto reply = transfer(route, guess);
                BOOST_TEST(answer(reply, guess) == first, guess);
                BOOST_TEST(!namesTheSource(reply.body), reply.body);
            }
        }
    }

    // A path of the user's own that the cloud does not hold is still taken; the failure that
    // follows gives its message alone.
    const auto own = user.ownFolder("own") / "never-backed-up.txt";
    BOOST_TEST(transfer("/rest/backup", own).status == 204);
    const auto restore = transfer("/rest/restore", own);
    BOOST_TEST(restore.status == 400, restore.body);
    BOOST_TEST(restore.parsed().value("errorMessage", "").find("not found") != std::string::npos, restore.body);
    BOOST_TEST(!namesTheSource(restore.body), restore.body);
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

// The jobs of a root daemon use the desktop user's folders with that user's rights, whoever wrote
// them: the job routes check a folder only when the job is made, and the cloud configurations are
// the user's to edit (through the backend proxy, or on the web site), which the daemon takes as
// they come. A folder only root may read stays unread, one only root may write into stays as it
// was, and the job reports the refusal naming the folder; the user's own folders work as before,
// and what a restore writes is the user's.
BOOST_AUTO_TEST_CASE(jobs_reach_only_what_the_desktop_user_may_reach)
{
    const WorkFolder workFolder("qv-service-jobs-%%%%-%%%%");
    const auto& work = workFolder.path;
    DesktopUser user(work);
    const auto userFile = [&](const fs::path& folder, const std::string& name) {
        std::ofstream((folder / name).string()) << "the user's " << name;
        BOOST_REQUIRE(::chown((folder / name).c_str(), user.uid, user.gid) == 0);
    };
    emulator().control("POST", fmt::format("/accounts/{}/files", DAEMON_USER),
                       {{"path", CLOUD_SOURCE},
                        {"name", CLOUD_FILE},
                        {"size", std::string(CLOUD_TEXT).size()},
                        {"content", crypto::base64(CLOUD_TEXT)}});

    DaemonHome home("servicejobrights",
                    {{"WebUIPort", "0"}, {"WebUIAllowedUser", user.name}, {"SyncDefaultJobEnabled", "no"}});
    std::optional<Process> daemon;
    int port = 0;
    const auto start = [&] {
        fs::remove(home.outputFile());
        daemon.emplace(home, std::vector<std::string>{"-b", "-c", home.configDir().string()});
        port = routesPort(home);
        BOOST_TEST_REQUIRE(eventually([&] { return localCall(home, port, "GET", "/rest/info").parsed()["isAuthenticated"] == true; },
                                      PROCESS_WAIT),
                           home.log());
    };
    start();
    const auto deviceId = home.deviceId();

    struct Row {
        const char* what;
        std::function<void()> write;
        std::string job;
        // The folder the job's error names, and the root-only folder that must stay as it was
        // with the name of root's file in it, which never reaches the cloud.
        fs::path named;
        fs::path rootOnly;
        std::string secret;
    };
    std::vector<Row> rows;

    // Root keeps writing into the root-only folders that continuous jobs name or hold, and makes
    // root-only folders of its own in the user's watched folder: files, and folders with files in
    // them. The user may see the name of root's folder in the user's own folder, nothing below it;
    // every name root makes there begins "root-made-".
    std::vector<fs::path> watchedRootOnly;
    fs::path watchedByUser;
    const auto rootWrites = [&](int round) {
        auto folders = watchedRootOnly;
        const auto shut = watchedByUser / fmt::format("shut-{}", round);
        BOOST_REQUIRE(::mkdir(shut.c_str(), 0700) == 0);
        folders.push_back(shut);
        for (const auto& folder : folders) {
            std::ofstream((folder / fmt::format("root-made-{}-file.txt", round)).string()) << "root's";
            const auto inner = folder / fmt::format("root-made-{}-folder", round);
            fs::create_directory(inner);
            std::ofstream((inner / fmt::format("root-made-{}-inner.txt", round)).string()) << "root's";
        }
        return shut;
    };

    // A default backup job of the user's folder, which becomes a link to root's folder once the
    // job's first run has taken the user's file; the continuous job scans it again when the daemon
    // starts.
    const auto docs = user.ownFolder("docs");
    userFile(docs, "docs-of-the-user.txt");
    const auto sync = user.ownFolder("sync");
    const auto rootDocs = rootOnlyFolderWithSecret(work / "root-docs", "secret-of-root-1.txt");
    watchedRootOnly.push_back(rootDocs);
    rows.push_back({"a default backup job whose folder becomes a link to root's folder",
                    [&] {
                        const auto reply = localCall(home, port, "PUT", "/rest/defaultjobs",
                                                     json{{"syncFolderName", "Zevuvivazo"},
                                                          {"localSyncPath", sync.string()},
                                                          {"backupJobName", "Docs"},
                                                          {"localBackupPath", docs.string()}}
                                                         .dump());
                        BOOST_TEST_REQUIRE(reply.status == 204, reply.body);
                        BOOST_TEST_REQUIRE(eventually([&] { return cloudNames().count("docs-of-the-user.txt") == 1; },
                                                      JOB_WAIT),
                                           home.log());
                        daemon.reset();
                        fs::rename(docs, docs.string() + ".away");
                        fs::create_directory_symlink(rootDocs, docs);
                        start();
                    },
                    "Docs", docs, rootDocs, "secret-of-root-1.txt"});

    // Backup jobs the user writes into the backup configuration through the proxy.
    const auto rootShelf = rootOnlyFolderWithSecret(work / "root-shelf", "secret-of-root-2.txt");
    watchedRootOnly.push_back(rootShelf);
    rows.push_back({"a backup configuration written through the proxy names root's folder",
                    [&] {
                        editThroughProxy(home, port, "backupconfiguration", deviceId, [&](json& document) {
                            document["backupRuleSets"].push_back(backupRuleSet("Shelf", rootShelf));
                        });
                    },
                    "Shelf", rootShelf, rootShelf, "secret-of-root-2.txt"});
    const auto photos = user.ownFolder("photos");
    userFile(photos, "photo-of-the-user.txt");
    const auto closedInPhotos = rootOnlyFolderWithSecret(photos / "closed", "secret-of-root-3.txt");
    watchedByUser = photos;
    rows.push_back({"a backup configuration written through the proxy names the user's folder with root's in it",
                    [&] {
                        editThroughProxy(home, port, "backupconfiguration", deviceId, [&](json& document) {
                            document["backupRuleSets"].push_back(backupRuleSet("Photos", photos));
                        });
                        // While the job scans the user's folder, and the continuous jobs before it
                        // watch theirs.
                        rootWrites(1);
                        watchedRootOnly.push_back(closedInPhotos);
                    },
                    "Photos", closedInPhotos, closedInPhotos, "secret-of-root-3.txt"});

    // Restore jobs the user writes into the device configuration through the proxy.
    const auto rootTarget = rootOnlyFolderWithSecret(work / "root-target", "secret-of-root-4.txt");
    rows.push_back({"a device configuration written through the proxy restores a cloud folder into root's folder",
                    [&] {
                        editThroughProxy(home, port, "deviceconfiguration", deviceId, [&](json& document) {
                            document["drss"].push_back(restoreJob("Folder into root's", rootTarget, CLOUD_SOURCE));
                        });
                    },
                    "Folder into root's", rootTarget, rootTarget, "secret-of-root-4.txt"});
    const auto rootFileTarget = rootOnlyFolderWithSecret(work / "root-file-target", "secret-of-root-5.txt");
    rows.push_back({"a device configuration written through the proxy restores a cloud file straight into root's folder",
                    [&] {
                        editThroughProxy(home, port, "deviceconfiguration", deviceId, [&](json& document) {
                            document["drss"].push_back(restoreJob("File into root's", rootFileTarget,
                                                                  fmt::format("{}/{}", CLOUD_SOURCE, CLOUD_FILE)));
                        });
                    },
                    "File into root's", rootFileTarget, rootFileTarget, "secret-of-root-5.txt"});

    // A restore job of the route into the user's folder, where the cloud folder's name is a
    // folder only root may enter.
    const auto restored = user.ownFolder("restored");
    const auto closedInRestored = rootOnlyFolderWithSecret(restored / fs::path(CLOUD_SOURCE).filename(),
                                                           "secret-of-root-6.txt");
    rows.push_back({"a restore job of the route whose cloud folder lands in root's folder",
                    [&] {
                        const auto reply = localCall(home, port, "POST", "/rest/restorejob",
                                                     json{{"name", "Restore here"},
                                                          {"localPath", restored.string()},
                                                          {"cloudPath", CLOUD_SOURCE}}
                                                         .dump());
                        BOOST_TEST_REQUIRE(reply.status == 204, reply.body);
                    },
                    "Restore here", closedInRestored, closedInRestored, "secret-of-root-6.txt"});

    for (const Row& row : rows) {
        BOOST_TEST_CONTEXT(row.what)
        {
            const auto before = listing(row.rootOnly);
            row.write();
            const auto error = waitForJobErrorAt(deviceId, row.job, row.named);
            BOOST_TEST(error.has_value(), json(jobErrors(deviceId, row.job)).dump());
            BOOST_TEST(listing(row.rootOnly) == before, boost::test_tools::per_element());
        }
    }

    // A restore into the user's own folder writes the user's files.
    const auto mine = user.ownFolder("mine");
    editThroughProxy(home, port, "deviceconfiguration", deviceId, [&](json& document) {
        document["drss"].push_back(restoreJob("Into the user's", mine, CLOUD_SOURCE));
    });
    const auto gift = mine / fs::path(CLOUD_SOURCE).filename() / CLOUD_FILE;
    BOOST_TEST_REQUIRE(eventually([&] { return fs::exists(gift) && fileText(gift) == CLOUD_TEXT; }, JOB_WAIT),
                       json(jobErrors(deviceId, "Into the user's")).dump());
    for (const auto& path : {gift, gift.parent_path()}) {
        struct stat facts {};
        BOOST_TEST_REQUIRE(::stat(path.c_str(), &facts) == 0);
        BOOST_TEST(facts.st_uid == user.uid, path);
    }

    // Root writes again while the jobs watch, then the user writes a file, whose change comes after
    // root's; the folder root made in the user's folder is reported, as a scan reports it.
    BOOST_TEST_REQUIRE(eventually([&] { return cloudNames().count("photo-of-the-user.txt") == 1; }, JOB_WAIT),
                       home.log());
    const auto shut = rootWrites(2);
    userFile(photos, "marker-of-the-user.txt");
    BOOST_TEST_REQUIRE(eventually([&] { return cloudNames().count("marker-of-the-user.txt") == 1; }, JOB_WAIT),
                       home.log());

    // Root's files never reached the cloud, the user's events or the log; the user's did.
    const auto rootMade = [](const std::string& text) { return text.find("root-made-") != std::string::npos; };
    const auto names = cloudNames();
    for (const Row& row : rows)
        BOOST_TEST(names.count(row.secret) == 0, row.secret);
    for (const auto& name : names)
        BOOST_TEST(!rootMade(name), name);
    BOOST_TEST(!rootMade(home.log()), home.log());
    const auto events = localCall(home, port, "GET", "/rest/events");
    BOOST_TEST_REQUIRE(events.status == 200, events.body);
    BOOST_TEST(!rootMade(events.body), events.body);
    BOOST_TEST(names.count("docs-of-the-user.txt") == 1);
    const auto shutError = waitForJobErrorAt(deviceId, "Photos", shut);
    BOOST_TEST_REQUIRE(shutError.has_value(), json(jobErrors(deviceId, "Photos")).dump());
    BOOST_TEST(shutError->value("description", "") == "Filesystem object access error: Permission denied",
               shutError->dump());
}

// A link the desktop user plants at a sync target while its download runs leads to a file only root
// may reach: the download looks at its target as the user, so neither the log nor the job's errors
// tell that file's size or time.
BOOST_AUTO_TEST_CASE(a_sync_download_looks_at_its_target_as_the_desktop_user)
{
    const WorkFolder workFolder("qv-service-target-%%%%-%%%%");
    const auto& work = workFolder.path;
    struct FaultsCleared {
        ~FaultsCleared() { emulator().control("DELETE", "/faults"); }
    } cleared;
    DesktopUser user(work);
    // Root's file: a size and a time nobody else has.
    const auto vault = rootOnlyFolderWithSecret(work / "root-vault", "secret.bin");
    std::ofstream((vault / "secret.bin").string(), std::ios::trunc) << std::string(4321, 'r');
    // Noon of 2001-02-03 (UTC): that day in every time zone.
    const struct timespec rootTime[2] = {{981201600, 0}, {981201600, 0}};
    BOOST_REQUIRE(::utimensat(AT_FDCWD, (vault / "secret.bin").c_str(), rootTime, 0) == 0);
    const std::vector<std::string> rootFacts{"4321B", "2001-02-03"};

    DaemonHome home("servicetarget",
                    {{"WebUIPort", "0"}, {"WebUIAllowedUser", user.name}, {"SyncDefaultJobEnabled", "no"}});
    Process daemon(home, {"-b", "-c", home.configDir().string()});
    const int port = routesPort(home);
    BOOST_TEST_REQUIRE(
        eventually(
            [&] { return localCall(home, port, "GET", "/rest/info").parsed()["isAuthenticated"] == true; },
            PROCESS_WAIT),
        home.log());
    const auto sync = user.ownFolder("sync");
    const auto docs = user.ownFolder("docs");
    const auto reply = localCall(home, port, "PUT", "/rest/defaultjobs",
                                 json{{"syncFolderName", "Zevuvivazo"},
                                      {"localSyncPath", sync.string()},
                                      {"backupJobName", "Docs"},
                                      {"localBackupPath", docs.string()}}
                                     .dump());
    BOOST_TEST_REQUIRE(reply.status == 204, reply.body);

    // Another device's file comes down; its content waits at the store until the link is there.
    emulator().control("POST", "/faults",
                       {{"method", "GET"}, {"pathRegex", "^/qv-emulator-objects/"}, {"hold", "target"}});
    const auto since = emulator().lastSeq();
    emulator().control(
        "POST", fmt::format("/accounts/{}/sync/files", DAEMON_USER),
        {{"path", "/"}, {"name", "gift.bin"}, {"content", crypto::base64(std::string(70000, 'g'))}});
    const auto fetching = [&] {
        for (const auto& call : emulator().callsSince(since))
            if (call.at("method") == "GET" &&
                call.at("path").get<std::string>().rfind("/qv-emulator-objects/", 0) == 0)
                return true;
        return false;
    };
    BOOST_TEST_REQUIRE(eventually(fetching, JOB_WAIT), home.log());
    const auto target = sync / "gift.bin";
    fs::create_symlink(vault / "secret.bin", target);
    BOOST_REQUIRE(::lchown(target.c_str(), user.uid, user.gid) == 0);
    emulator().control("POST", "/faults/release", {{"hold", "target"}});
    const auto ended = [&] {
        return home.logCount(fmt::format("Sync download of {} ", target.string())) > 0;
    };
    BOOST_TEST_REQUIRE(eventually(ended, JOB_WAIT), home.log());

    const auto log = localCall(home, port, "GET", "/log");
    BOOST_TEST_REQUIRE(log.status == 200, log.body);
    std::string errors;
    for (const auto& report : emulator().control("GET", fmt::format("/devices/{}/reports", home.deviceId())))
        if (report.at("kind") == "error")
            errors += report.at("doc").dump();
    for (const auto& fact : rootFacts) {
        BOOST_TEST(home.log().find(fact) == std::string::npos, fact);
        BOOST_TEST(log.body.find(fact) == std::string::npos, fact);
        BOOST_TEST(errors.find(fact) == std::string::npos, fact << " in " << errors);
    }
    // Root's file is as it was.
    BOOST_TEST(fileText(vault / "secret.bin") == std::string(4321, 'r'));
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
