// The local command routes of the working daemon, called as the desktop application calls them:
// sign-in and sign-out through /rest/user, the account through the /backend/ proxy, the log with
// byte ranges, the autologin token checked by the emulator's web page, the process end codes, and
// the job routes against the probe build's job services.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ClientTestSupport.h"
#include "integration_daemon/DaemonProcess.h"
#include "integration_daemon/LocalRoutes.h"
#include "integration_daemon/ProbeJobs.h"

namespace qv::test {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The emulator's web site, as a browser would open the address the desktop builds.
int emulatorPage(const std::string& pathAndQuery)
{
    // curl discards the body and prints only the status code. The doubled braces survive fmt as
    // single ones, and the single quotes keep the shell from acting on `&` and `?` in the address,
    // so the path itself must not contain a single quote.
    const auto out = routesRun(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' --cacert '{}' '{}{}'",
                                           emulator().caFile(), emulator().baseUrl(), pathAndQuery));
    // If curl gets no response it prints 000 or nothing, which becomes 0 and matches none of the
    // expected codes.
    return std::atoi(out.c_str());
}

// Percent-encodes every byte outside letters, digits and the four marks listed, so "a&b" becomes
// "a%26b". Without it a token containing `+` or `&` would be changed or cut short when the page
// parses its query.
std::string routesUrlEncode(const std::string& text)
{
    std::string out;
    // Unsigned bytes keep std::isalnum within its defined range and make each escape exactly two
    // hex digits, also for bytes above 127.
    for (unsigned char c : text)
        out += std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ? std::string(1, char(c))
                                                                              : fmt::format("%{:02X}", c);
    return out;
}

} // namespace

BOOST_AUTO_TEST_SUITE(command_routes_process)

BOOST_AUTO_TEST_CASE(sign_in_status_proxy_log_autologin_and_sign_out)
{
    // With no stored credentials the daemon starts its local server but waits for a sign-in, which
    // the test then supplies over that server. The port is not fixed in advance; routesPort finds
    // the one in use.
    DaemonHome home("routes-user", {{"UserName", ""}, {"Password", ""}, {"WebUIPort", "0"}});
    Process daemon(home, {"-b", "-c", home.configDir().string()});
    const int port = routesPort(home);
    BOOST_TEST_REQUIRE(home.waitForLog("Waiting for credentials ..."), home.log());
    auto info = localCall(home, port, "GET", "/rest/info").parsed();
    BOOST_TEST(info["isAuthenticated"] == false);
    // Before sign-in the reply has 16 fields, and afterwards 23. A field added to or removed from
    // the route means updating these counts.
    BOOST_TEST(info.size() == 16u);

    const json login{{"user", DAEMON_USER}, {"pass", DAEMON_PASSWORD}};
    // 202 only says that the sign-in was accepted for processing; whether it worked arrives as
    // events.
    BOOST_TEST(localCall(home, port, "POST", "/rest/user", login.dump()).status == 202);
    const auto signedIn = routesWaitForEvents(home, port,
                                              {{{"sourceType", "login"}, {"type", "success"}},
                                               {{"sourceType", "authenticate"}, {"type", "success"}}});
    BOOST_TEST(signedIn[0].has_value(), home.log());
    BOOST_TEST(signedIn[1].has_value(), home.log());
    // Polled, because the flag in /rest/info need not change at the same moment as the events
    // appear.
    BOOST_TEST(eventually([&] { return localCall(home, port, "GET", "/rest/info").parsed()["isAuthenticated"] == true; },
                          PROCESS_WAIT));
    info = localCall(home, port, "GET", "/rest/info").parsed();
    BOOST_TEST(info.size() == 23u);
    BOOST_TEST(info["user"] == DAEMON_USER);

    // The pause reaches the daemon's own transfer services, and DELETE lifts it.
    BOOST_TEST(localCall(home, port, "PUT", "/rest/pause", R"({"forTime": 60})").status == 204);
    BOOST_TEST(home.waitForLog("Transfers paused until"), home.log());
    BOOST_TEST(localCall(home, port, "DELETE", "/rest/pause").status == 204);
    BOOST_TEST(home.waitForLog("Transfers resumed"), home.log());

    // Only the hashed forms reach the settings file, which stays private.
    const auto settings = fileText(home.settingsFile());
    // The file is read only after the sign-in has been confirmed, so the credentials have already
    // been stored.
    BOOST_TEST(settings.find("HashedPassword") != std::string::npos);
    BOOST_TEST(settings.find(DAEMON_PASSWORD) == std::string::npos);
    struct stat mode {};
    BOOST_TEST(::stat(home.settingsFile().c_str(), &mode) == 0);
    // The mask drops the file type bits that st_mode also carries. 0600 means that only the owner
    // can read and write.
    BOOST_TEST((mode.st_mode & 0777) == 0600);
    BOOST_TEST(home.log().find(DAEMON_PASSWORD) == std::string::npos);

    const auto usage = localCall(home, port, "GET", "/backend/account/usage");
    BOOST_TEST(usage.status == 200, usage.body);
    BOOST_TEST(usage.parsed().contains("activeSize"));
    // The proxy passes on selected calls only. This path is refused, and further down DELETE is
    // refused on the very path that GET may use, so the method counts as well.
    BOOST_TEST(localCall(home, port, "GET", "/backend/files/root").status == 403);
    // A query name that decodes to a line break and a second request, in a GET such as a web page's
    // image makes: the service sees one call, its name still encoded, and nothing injected.
    const auto beforeInjection = emulator().lastSeq();
    const std::string injected = "a%20HTTP/1.1%0D%0AX-Injected:%201%0D%0A%0D%0ADELETE%20/files/trash%20HTTP/1.1%0D%0AX-Pad:%20";
    BOOST_TEST(localCall(home, port, "GET", "/backend/account/usage?" + injected + "=1").status == 200);
    const auto injectionCalls = emulator().callsSince(beforeInjection);
    int usageCalls = 0;
    // The daemon may make calls of its own in this interval, so each recorded call is checked for
    // injected content, while only usage calls that carry a query are counted.
    for (const auto& call : injectionCalls) {
        const auto path = call.at("path").get<std::string>();
        usageCalls += path.starts_with("/account/usage?");
        BOOST_TEST(call.at("method") != "DELETE", path);
        BOOST_TEST(!path.starts_with("/files/trash"), path);
        for (const auto& [name, value] : call.at("headers").items())
            BOOST_TEST(name.find("Injected") == std::string::npos, name);
    }
    BOOST_TEST(usageCalls == 1, injectionCalls.dump());
    BOOST_TEST(localCall(home, port, "DELETE", "/backend/account/usage").status == 403);

    const auto log = localCall(home, port, "GET", "/log");
    BOOST_TEST(log.status == 200);
    BOOST_TEST(log.body.find("Waiting for credentials") != std::string::npos);
    // Both ends of a byte range are inclusive, so 0-9 is ten bytes. The log only has to agree with
    // the earlier copy at its start, since it may have grown meanwhile; the total is reported as
    // `*`.
    const auto head = localCall(home, port, "GET", "/log", {}, "-r 0-9");
    BOOST_TEST(head.status == 206);
    BOOST_TEST(head.body == log.body.substr(0, 10));
    BOOST_TEST(head.headers.find("Content-Range: bytes 0-9/*") != std::string::npos);
    // A range with no start asks for the last ten bytes. Only the size is checked, because new
    // lines may have changed the end of the log.
    const auto tail = localCall(home, port, "GET", "/log", {}, "-r -10");
    BOOST_TEST(tail.status == 206);
    BOOST_TEST(tail.body.size() == 10u);
    // A range that starts beyond the end of the log cannot be met and gives 416 instead of an
    // empty body.
    BOOST_TEST(localCall(home, port, "GET", "/log", {}, "-r 99999999999-").status == 416);
    // The request reaches the right port but names a different host, and the local server refuses
    // it for that reason alone.
    BOOST_TEST(localCall(home, port, "GET", "/log", {}, "-H 'Host: pages.example'").status == 403);

    const auto autologin = localCall(home, port, "GET", "/rest/autologin").parsed()["autologinToken"];
    // The user name is encoded because it becomes part of a query. hmacsession comes last, so the
    // "x" added below changes only that value, and the page must then refuse it.
    const auto page = fmt::format("/account/autologin.aspx?tab=1&user={}&hmacsession={}",
                                  routesUrlEncode(autologin["user"]), autologin["hmacsession"].get<std::string>());
    BOOST_TEST(emulatorPage(page) == 200, page);
    BOOST_TEST(emulatorPage(page + "x") == 403);

    // A share link for the account's sync folder, made by the emulator and opened as a page.
    const auto syncId = emulator().control("GET", std::string("/accounts/") + DAEMON_USER).at("syncId");
    BOOST_TEST(localCall(home, port, "POST", "/rest/share", json{{"objectIds", {syncId}}}.dump()).status == 202);
    const auto shared = routesWaitForEvent(home, port, {{"sourceType", "share"}, {"type", "success"}});
    BOOST_TEST_REQUIRE(shared.has_value());
    const auto link = shared->at("linkId").get<std::string>();
    // The service answers the bare link token; the web address is built from it.
    BOOST_TEST((!link.empty() && link.find('/') == std::string::npos), link);
    BOOST_TEST(emulatorPage("/links.aspx?t=" + link) == 200);
    // An empty list is rejected in the reply itself, whereas a valid request gets 202 and reports
    // its result as an event.
    BOOST_TEST(localCall(home, port, "POST", "/rest/share", R"({"objectIds": []})").status == 400);

    BOOST_TEST(localCall(home, port, "DELETE", "/rest/user").status == 204);
    // Signing out ends the daemon with code 0. Waiting for that exit matters, because the settings
    // file is read next and must be in its final state.
    BOOST_TEST(daemon.waitForExit(PROCESS_WAIT) == 0, home.log());
    const auto after = fileText(home.settingsFile());
    BOOST_TEST(after.find("HashedPassword") == std::string::npos);
    BOOST_TEST(after.find(DAEMON_USER) == std::string::npos);
}

BOOST_AUTO_TEST_CASE(process_ends_with_the_code_asked_and_refuses_crash_triggers)
{
    DaemonHome home("routes-process", {{"WebUIPort", "0"}});
    Process daemon(home, {"-b", "-c", home.configDir().string()});
    const int port = routesPort(home);
    BOOST_TEST(localCall(home, port, "DELETE", "/rest/process/SIGSEGV").status == 403);
    BOOST_TEST(localCall(home, port, "DELETE", "/rest/process/THROW").status == 403);
    // Checked before the next request, which really does end the process; afterwards a crash
    // caused by the two refused calls could not be told apart.
    BOOST_TEST(daemon.running());
    // The number in the path becomes the exit code, so 10 here must come back from waitForExit.
    BOOST_TEST(localCall(home, port, "DELETE", "/rest/process/10").status == 204);
    BOOST_TEST(daemon.waitForExit(PROCESS_WAIT) == 10, home.log());
}

BOOST_AUTO_TEST_CASE(a_file_backed_up_by_request_restores_byte_identical)
{
    DaemonHome home("routes-transfer", {{"WebUIPort", "0"}});
    const auto file = home.root() / "data" / "report.bin";
    boost::filesystem::create_directories(file.parent_path());
    std::string content;
    // Gives a repeatable binary pattern: the bytes run 0, 138, 25 and so on, with values from 0 to
    // 250. The largest product, 199999 * 7919, is about 1.58 billion and still fits a 32-bit int.
    for (int i = 0; i < 200000; ++i)
        content += char((i * 7919) % 251);
    std::ofstream(file.string(), std::ios::binary) << content;
    Process daemon(home, {"-b", "-c", home.configDir().string()});
    const int port = routesPort(home);
    // No sign-in call is made here: the home's stored credentials are used, and the test waits
    // until the daemon has authenticated.
    BOOST_TEST_REQUIRE(eventually([&] { return localCall(home, port, "GET", "/rest/info").parsed()["isAuthenticated"] == true; },
                                  PROCESS_WAIT),
                       home.log());

    // The device's cloud folder is known once the daemon has started its loop.
    BOOST_TEST_REQUIRE(home.waitForLog("Dispatcher started"), home.log());
    // The braces build an array with one string, the form that localPaths needs; the same value
    // serves backup and restore.
    const json paths{file.string()};
    const auto started = localCall(home, port, "POST", "/rest/backup", json{{"localPaths", paths}}.dump());
    BOOST_TEST(started.status == 204, started.body);
    // 204 means only that the backup was started. The event for this path carries the result, and
    // its type is compared separately so that a failure shows the whole event.
    const auto backedUp = routesWaitForEvent(home, port, {{"sourceType", "backup"}, {"localPath", file.string()}});
    BOOST_TEST_REQUIRE(backedUp.has_value(), home.log());
    BOOST_TEST(backedUp->at("type") == "success", backedUp->dump());

    // Moving the original away means that the file can only reappear through the restore.
    boost::filesystem::rename(file, file.string() + ".orig");
    // keepOriginal has no default: leaving it out gives 400, and the same request with the field
    // is accepted.
    BOOST_TEST(localCall(home, port, "POST", "/rest/restore", json{{"localPaths", paths}}.dump()).status == 400);
    BOOST_TEST(localCall(home, port, "POST", "/rest/restore", json{{"localPaths", paths}, {"keepOriginal", false}}.dump())
                   .status == 204);
    const auto restored = routesWaitForEvent(home, port, {{"sourceType", "restore"}, {"localPath", file.string()}});
    BOOST_TEST_REQUIRE(restored.has_value(), home.log());
    BOOST_TEST(restored->at("type") == "success", restored->dump());
    // Compared with the bytes in memory rather than the renamed copy, so an error in either
    // direction of the transfer shows up.
    BOOST_TEST(fileText(file) == content);
}

BOOST_AUTO_TEST_CASE(jobs_and_events_through_the_probe_services)
{
    DaemonHome home("routes-jobs", {{"WebUIPort", "0"}});
    const auto syncDir = home.root() / "sync";
    const auto backupDir = home.root() / "backup";
    boost::filesystem::create_directories(syncDir);
    boost::filesystem::create_directories(backupDir);
    // The last argument is passed only in this test of the file; the steps below depend on the
    // probe job services, such as the fixed backup job and the file-state seed.
    Process daemon(home, {"-b", "-c", home.configDir().string()}, true);
    const int port = routesPort(home);
    BOOST_TEST_REQUIRE(eventually([&] { return localCall(home, port, "GET", "/rest/info").parsed()["isAuthenticated"] == true; },
                                  PROCESS_WAIT),
                       home.log());

    const json defaults{{"syncFolderName", "Zevuvivazo"},
                        {"localSyncPath", syncDir.string()},
                        {"backupJobName", "Backup"},
                        {"localBackupPath", backupDir.string()}};
    BOOST_TEST(localCall(home, port, "PUT", "/rest/defaultjobs", defaults.dump()).status == 204);
    BOOST_TEST(routesWaitForEvent(home, port, {{"sourceType", "addBackupJob"}, {"type", "success"}}).has_value());

    const json restore{{"name", "Restore docs"}, {"localPath", backupDir.string()}, {"cloudPath", "/My Computers/x/docs"}};
    BOOST_TEST(localCall(home, port, "POST", "/rest/restorejob", restore.dump()).status == 204);
    const auto added = routesWaitForEvent(home, port, {{"sourceType", "addRestoreJob"}, {"type", "success"}});
    BOOST_TEST_REQUIRE(added.has_value());
    // The new job's id is known only from the event's `details`, and the checks for listing and
    // deletion depend on it.
    const auto id = added->at("details").get<std::string>();
    // Fetches the job list anew on each call, so it can be polled. Searching the job's JSON text
    // for the id avoids depending on which field holds it.
    const auto listed = [&](const std::string& jobId) {
        for (const auto& job : localCall(home, port, "GET", "/rest/jobs").parsed())
            if (job.dump().find(jobId) != std::string::npos)
                return true;
        return false;
    };
    BOOST_TEST(eventually([&] { return listed(id); }, PROCESS_WAIT));
    BOOST_TEST(listed(PROBE_BACKUP_JOB_ID));
    BOOST_TEST(localCall(home, port, "DELETE", "/rest/restorejob/" + id).status == 204);
    BOOST_TEST(routesWaitForEvent(home, port, {{"sourceType", "deleteRestoreJob"}, {"type", "success"}}).has_value());
    // Polled after the delete event too, since the list may drop the job a little later.
    BOOST_TEST(eventually([&] { return !listed(id); }, PROCESS_WAIT));

    // File-manager commands on paths the mirror knows: the account's sync folder and root, as the
    // emulator made them, stand for two local folders.
    const auto account = emulator().control("GET", std::string("/accounts/") + DAEMON_USER);
    const auto folderA = home.root() / "cloud-a";
    const auto folderB = home.root() / "cloud-b";
    boost::filesystem::create_directories(folderA);
    boost::filesystem::create_directories(folderB);
    // Maps two local folders to objects that really exist in the emulator, so tokens and links
    // made for them can be opened there. Only the first entry has a share token, which the
    // single-path events below must return.
    const json seed{{"mirror",
                     {{{"id", account.at("syncId")}, {"localPath", folderA.string()}, {"cloudPath", "/Zevuvivazo"},
                       {"type", 100}, {"state", 110}, {"xShareToken", "share-token-1"}},
                      {{"id", account.at("rootId")}, {"localPath", folderB.string()}, {"cloudPath", "/"},
                       {"type", 100}, {"state", 110}}}}};
    const auto seedFile = home.varDir() / PROBE_FILE_STATE_SEED;
    // Written under another name and then renamed within the same folder, so the daemon never
    // picks up a half-written seed. The temporary stream is closed before the rename.
    std::ofstream((seedFile.string() + ".part").c_str()) << seed.dump();
    boost::filesystem::rename(seedFile.string() + ".part", seedFile);
    // The commands below look paths up in the mirror, so they must not be sent before the seed is
    // in place.
    BOOST_TEST_REQUIRE(home.waitForLog("Probe backup file-state seed applied"));
    // Keeps the same order as `both`. JSON arrays compare element by element, so the replies must
    // list the ids in the order of the paths sent.
    const json ids{account.at("syncId"), account.at("rootId")};
    const json both{folderA.string(), folderB.string()};
    // These three commands take one path. The daemon answers 202, then publishes an event of the
    // same type that adds the object's id, cloud path, share token and an autologin token the web
    // site accepts.
    for (const char* type : {"show", "showVersions", "syncShare"}) {
        const json event{{"type", type}, {"localPath", folderA.string()}, {"showArchived", true}};
        BOOST_TEST(localCall(home, port, "POST", "/rest/event", event.dump()).status == 202);
        const auto got = routesWaitForEvent(home, port, {{"type", type}, {"localPath", folderA.string()}});
        BOOST_TEST_REQUIRE(got.has_value(), type);
        BOOST_TEST(got->at("objectId") == account.at("syncId"));
        BOOST_TEST(got->at("cloudPath") == "/Zevuvivazo");
        BOOST_TEST(got->at("xShareToken") == "share-token-1");
        BOOST_TEST(emulatorPage("/account/autologin.aspx?tab=showonsite&token=" +
                                routesUrlEncode(got->at("autologinToken"))) == 200);
    }
    // These two take a list of paths and return a matching list of ids, with one token for the
    // whole request.
    for (const char* type : {"restore", "sharePassword"}) {
        BOOST_TEST(localCall(home, port, "POST", "/rest/event", json{{"type", type}, {"localPaths", both}}.dump()).status ==
                   202);
        const auto got = routesWaitForEvent(home, port, {{"type", type}});
        BOOST_TEST_REQUIRE(got.has_value(), type);
        BOOST_TEST(got->at("objectIds") == ids);
        BOOST_TEST(emulatorPage("/account/autologin.aspx?tab=1&token=" + routesUrlEncode(got->at("autologinToken"))) ==
                   200);
    }
    BOOST_TEST(localCall(home, port, "POST", "/rest/event", json{{"type", "share"}, {"localPaths", both}}.dump()).status ==
               202);
    const auto link = routesWaitForEvent(home, port, {{"sourceType", "share"}, {"type", "success"}});
    BOOST_TEST_REQUIRE(link.has_value());
    const auto linkText = link->at("linkId").get<std::string>();
    // Accepts a full address as well as a bare token: with "a/b" the part after the last slash is
    // used, and without a slash rfind returns npos, which plus one wraps to 0 and keeps the whole
    // text.
    BOOST_TEST(emulatorPage("/links.aspx?t=" + linkText.substr(linkText.rfind('/') + 1)) == 200);
    const json backup{{"type", "backup"}, {"localPaths", both}};
    BOOST_TEST(localCall(home, port, "POST", "/rest/event", backup.dump()).status == 202);
    // The request itself serves as the pattern, so the event must carry the same type and the same
    // paths.
    BOOST_TEST(routesWaitForEvent(home, port, backup).has_value());

    // A new backup job gets a token that the web site accepts.
    const json backupJob{{"type", "backupJob"}, {"localPaths", {backupDir.string()}}};
    BOOST_TEST(localCall(home, port, "POST", "/rest/event", backupJob.dump()).status == 202);
    const auto queued = routesWaitForEvent(home, port, {{"type", "backupJob"}});
    BOOST_TEST_REQUIRE(queued.has_value());
    const auto token = queued->at("autologinToken").get<std::string>();
    BOOST_TEST(emulatorPage("/account/autologin.aspx?tab=createbackupjob&token=" + routesUrlEncode(token)) == 200);
    // This folder has no entry in the seeded mirror. The command is still accepted with 202, and
    // the failed lookup is reported afterwards as an error event.
    const json show{{"type", "show"}, {"localPath", backupDir.string()}, {"showArchived", false}};
    BOOST_TEST(localCall(home, port, "POST", "/rest/event", show.dump()).status == 202);
    BOOST_TEST(routesWaitForEvent(home, port, {{"sourceType", "show"}, {"errorKey", "ERROR_OBJECT_NOT_FOUND"}}).has_value());
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
