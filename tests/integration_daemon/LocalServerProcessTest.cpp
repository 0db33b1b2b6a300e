// The local REST server inside the working daemon, seen from clients on this machine: its start
// on a free port, framing, origin and user checks, file states and menu items after the mirror is
// seeded and object events are raised, the UI events, the session GUID and the web-auth hook, and
// the end of a daemon whose port is taken.
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ClientTestSupport.h"
#include "common/RawHttpClient.h"
#include "core/QFSObject.h"
#include "integration_daemon/DaemonProcess.h"
#include "integration_daemon/ProbeJobs.h"

namespace qv::test {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Gives 0 until the whole line is there: "PORT=8080" without its newline still counts as no port,
// and with it gives 8080.
int localServerPortIn(const std::string& output)
{
    static const std::regex line(R"((?:^|\n)PORT=(\d+)\n)");
    std::smatch match;
    return std::regex_search(output, match, line) ? std::stoi(match[1]) : 0;
}

// A started daemon and the port its local server printed.
struct ServingDaemon {
    // The port is known only from the daemon's output, so the constructor returns once it has been
    // printed; the other methods rely on it being set.
    ServingDaemon(const std::string& name, const std::map<std::string, std::string>& settings, bool probe)
        : home(name, settings), process(home, {"-b", "-c", home.configDir().string()}, probe)
    {
        BOOST_TEST_REQUIRE(eventually(
                               [&] {
                                   port = static_cast<std::uint16_t>(
                                       localServerPortIn(fileText(home.outputFile())));
                                   return port > 0;
                               },
                               PROCESS_WAIT),
                           fileText(home.outputFile()));
    }

    // Builds the raw text of a request. Content-Length is added only for a body that is not empty,
    // so a caller can pass a length of its own in the headers with no body behind it.
    std::string request(const std::string& method, const std::string& target, const std::string& body = {},
                        const std::vector<std::string>& headers = {}) const
    {
        std::string text = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", method, target, port);
        for (const auto& header : headers)
            text += header + "\r\n";
        if (!body.empty())
            text += fmt::format("Content-Length: {}\r\n", body.size());
        return text + "\r\n" + body;
    }

    // Each call opens a new connection, so a reply cannot be mixed up with one left over from an
    // earlier request. A missing reply ends the test case.
    HttpReply roundTrip(const std::string& method, const std::string& target, const std::string& body = {},
                        const std::vector<std::string>& headers = {}) const
    {
        RawClient client(port);
        client.send(request(method, target, body, headers));
        auto reply = client.read();
        BOOST_TEST_REQUIRE(reply.has_value(), method << " " << target << ": no reply");
        return *reply;
    }

    HttpReply postJson(const std::string& target, const json& body) const
    {
        return roundTrip("POST", target, body.dump(), {"Content-Type: application/json"});
    }

    // The order of these members matters: the process starts from the home, and as members are
    // destroyed in reverse, it goes before the home it uses.
    DaemonHome home;
    Process process;
    std::uint16_t port = 0;
};

// One probe daemon with the rich UI on for the suite's cases; its job services are the probe's, so
// that a test can seed the mirror and raise object events (ProbeJobs.h).
struct RichDaemon {
    // As the suite's fixture this runs once, before the first case, and the cases then share the
    // daemon with its mirror, its events and its log.
    RichDaemon()
    {
        daemon = std::make_unique<ServingDaemon>(
            "localserver", std::map<std::string, std::string>{{"WebUIPort", "0"}, {"RichUI", "yes"}}, true);
        // The heartbeat runs once the account is signed in and its database open.
        BOOST_TEST_REQUIRE(daemon->home.waitForLog("Probe backup startNeededTasks"));
    }
    // The pointer is static and would otherwise keep the daemon until the test program exits; the
    // reset ends it with the suite.
    ~RichDaemon() { daemon.reset(); }
    static inline std::unique_ptr<ServingDaemon> daemon;
};

// Valid only while the suite's fixture lives, since the pointer is null before and after.
const ServingDaemon& rich()
{
    return *RichDaemon::daemon;
}

// The records of a POST /rest/files answer by local path.
std::map<std::string, json> recordsByPath(const HttpReply& reply)
{
    // Paths without a state are left out of the answer, and an answer of "{}" has no "localPath"
    // at all; the default array turns that into an empty map.
    std::map<std::string, json> records;
    for (const auto& record : reply.json().value("localPath", json::array()))
        records[record.at("localPath").get<std::string>()] = record;
    return records;
}

// Given to each seeded object and expected back as the "lastStateChange" of a file that no event
// touched.
constexpr std::int64_t SEEDED_MODIFIED = 1700000000;

// The cloud path is derived from the local one: "/home/u/b.txt" becomes "/My
// Computers/dev/home/u/b.txt".
json mirrorObject(std::int64_t id, const std::string& path, int type, int state,
                  const std::string& token = {})
{
    return {{"id", id},
            {"parentId", 1},
            {"localPath", path},
            {"cloudPath", "/My Computers/dev" + path},
            {"type", type},
            {"state", state},
            {"lastModified", SEEDED_MODIFIED},
            {"xShareToken", token}};
}

json objectEvent(const std::string& path, int type, int event)
{
    return {{"localPath", path},
            {"cloudPath", "/My Computers/dev" + path},
            {"type", type},
            {"event", event},
            {"details", ""}};
}

// Seeds the shared daemon once: the mirror, the backup include paths and the object events.
void seedFileStates()
{
    // Each case that needs the seed calls this, so a case can run alone or in another order. The
    // flag keeps the events from being raised twice, which would break the case that expects
    // exactly three file changes.
    static bool seeded = false;
    if (seeded)
        return;
    // The expected rows of the cases below depend on these entries: the types and states decide
    // what is reported, the include path gives a folder its backup icon, and the events give some
    // paths a state that the mirror lacks.
    const json seed = {{"mirror",
                        {mirrorObject(10, "/home/u/Root/Zevuvivazo", QFSObject::SYNC_ROOT, QFSObject::SYNC),
                         mirrorObject(11, "/home/u/Root", QFSObject::DIR, QFSObject::COMPLETE),
                         mirrorObject(12, "/home/u/Root/Backup", QFSObject::DIR, QFSObject::COMPLETE),
                         mirrorObject(13, "/home/u/Root/Other", QFSObject::DIR, QFSObject::COMPLETE),
                         mirrorObject(14, "/home/w/Photos", QFSObject::DIR, QFSObject::COMPLETE),
                         mirrorObject(15, "/home/u/b.txt", QFSObject::FILE, QFSObject::COMPLETE),
                         mirrorObject(16, "/home/u/gone.txt", QFSObject::FILE, QFSObject::LOCAL_DELETED),
                         mirrorObject(17, "/home/u/old.txt", QFSObject::FILE, QFSObject::VERSION),
                         mirrorObject(18, "/home/u/Root/Zevuvivazo/Shared", QFSObject::DIR, QFSObject::SYNC),
                         mirrorObject(19, "/home/u/c.txt", QFSObject::FILE, QFSObject::COMPLETE)}},
                       {"backupIncludePaths", {"/home/u/Root/Backup"}},
                       {"events",
                        {objectEvent("/home/u/a.txt", QFSObject::FILE, QFSObject::uploading),
                         objectEvent("/home/w", QFSObject::DIR, QFSObject::uploading),
                         objectEvent("/home/u/done.txt", QFSObject::FILE, QFSObject::uploaded)}},
                       {"uploads", {"/home/u/a.txt"}}};
    const auto file = rich().home.varDir() / PROBE_FILE_STATE_SEED;
    // Written under another name and then renamed, so that the daemon never finds half a file. The
    // stream is a temporary, closed at the end of this statement and so before the rename.
    std::ofstream((file.string() + ".part").c_str()) << seed.dump();
    boost::filesystem::rename(file.string() + ".part", file);
    BOOST_TEST_REQUIRE(rich().home.waitForLog("Probe backup file-state seed applied"));
    // Set only after the daemon has logged that it applied the seed, so a call that failed above
    // does not count as done.
    seeded = true;
}

// A precondition that does not hold makes Boost.Test skip the case with this message instead of
// failing it.
struct ActsAsNobody {
    boost::test_tools::assertion_result operator()(boost::unit_test::test_unit_id) const
    {
        boost::test_tools::assertion_result result(canActAsNobody());
        result.message() << "needs root and the user nobody";
        return result;
    }
};

// The case that uses this reads the address without a check of its own, so it must keep this
// precondition.
struct HasNonLoopbackAddress {
    boost::test_tools::assertion_result operator()(boost::unit_test::test_unit_id) const
    {
        boost::test_tools::assertion_result result(nonLoopbackAddress().has_value());
        result.message() << "this machine has no address outside the loopback range";
        return result;
    }
};

// Well above the 1024 descriptors the daemon is limited to, so it cannot hold all of these clients
// at once.
constexpr std::size_t SLOW_CLIENTS = 2000;

// This process may open a descriptor for each slow client besides its own.
struct MayOpenSlowClients {
    boost::test_tools::assertion_result operator()(boost::unit_test::test_unit_id) const
    {
        // The hard limit must allow 2000 + 1024 = 3024 descriptors; below that only root can raise
        // it. The extra 1024 leave room for what the test program has open already.
        rlimit own{};
        const bool may = ::getrlimit(RLIMIT_NOFILE, &own) == 0 &&
                         (own.rlim_max >= SLOW_CLIENTS + 1024 || ::geteuid() == 0);
        boost::test_tools::assertion_result result(may);
        result.message() << "cannot raise this process's descriptor limit";
        return result;
    }
};

// One path with the answer expected for it. When the state is empty, the icon and the job are not
// compared.
struct StateRow {
    std::string path;
    std::string state; // empty: no record
    std::string icon;
    std::string job;
};

} // namespace

BOOST_AUTO_TEST_SUITE(local_server_process, *boost::unit_test::fixture<RichDaemon>())

BOOST_AUTO_TEST_CASE(documentation_page_and_json_404)
{
    const auto page = rich().roundTrip("GET", "/rest");
    BOOST_TEST(page.status == 200);
    BOOST_TEST(page.content.starts_with("<html>\n<head><title>REST API documentation</title>"));
    // An unknown route must answer in JSON like the API's other errors, and with headers that keep
    // the reply out of caches.
    const auto missing = rich().roundTrip("GET", "/rest/nosuchroute");
    BOOST_TEST(missing.status == 404);
    BOOST_TEST(missing.content == R"({"errorMessage":"Resource not found or method not supported"})");
    BOOST_TEST(missing.first("Content-Type") == "application/json; charset=utf-8");
    BOOST_TEST(missing.first("Cache-Control") == "no-cache, no-store, must-revalidate");
    BOOST_TEST(missing.first("Pragma") == "no-cache");
    BOOST_TEST(missing.first("Expires") == "0");
}

BOOST_AUTO_TEST_CASE(framing_of_requests)
{
    // An HTTP/1.0 request needs no Host header and does not ask to keep the connection, so the
    // server must say that it closes and then do it.
    RawClient old(rich().port);
    old.send("GET /rest/events HTTP/1.0\r\n\r\n");
    const auto oldReply = old.read();
    BOOST_REQUIRE(oldReply);
    BOOST_TEST(oldReply->first("Connection") == "close");
    BOOST_TEST(old.closedByServer());

    RawClient large(rich().port);
    // The announced length is one byte more than 1 MiB (1048576) and no body follows, so the
    // refusal has to come from the head alone. A server waiting for the body would not answer
    // here.
    large.send(rich().request("POST", "/rest/files", {},
                              {"Content-Type: application/json", "Content-Length: 1048577"}));
    const auto largeReply = large.read();
    BOOST_REQUIRE(largeReply);
    BOOST_TEST(largeReply->status == 400);
    BOOST_TEST(large.closedByServer());

    RawClient pipelined(rich().port);
    // Both requests go out in one write. The different statuses show that the replies come in the
    // order of the requests: 404 first, then 200.
    pipelined.send(rich().request("GET", "/rest/nothing") + rich().request("GET", "/rest"));
    const auto first = pipelined.read();
    const auto second = pipelined.read();
    BOOST_REQUIRE((first && second));
    BOOST_TEST(first->status == 404);
    BOOST_TEST(second->status == 200);
}

BOOST_AUTO_TEST_CASE(foreign_origins_and_hosts_are_refused)
{
    const auto port = std::to_string(rich().port);
    const std::vector<std::pair<std::string, int>> rows = {{"Origin: http://pages.example", 403},
                                                           {"Origin: null", 403},
                                                           {"Origin: http://127.0.0.1:" + port, 200},
                                                           {"Origin: http://localhost:" + port, 200},
                                                           {"Origin: http://127.0.0.1:1", 403}};
    for (const auto& [header, status] : rows)
        BOOST_TEST(rich().roundTrip("GET", "/rest/events", {}, {header}).status == status, header);
    for (const auto& [host, status] : std::vector<std::pair<std::string, int>>{
             {"Host: evil.example:" + port, 403}, {"Host: localhost:" + port, 200}}) {
        RawClient client(rich().port);
        // Written by hand because request() puts in a Host line of its own.
        client.send("GET /rest/events HTTP/1.1\r\n" + host + "\r\n\r\n");
        const auto reply = client.read();
        BOOST_TEST((reply && reply->status == status), host);
    }
    const auto refused = rich().roundTrip("GET", "/rest/events", {}, {"Origin: http://pages.example"});
    BOOST_TEST(refused.json() == json({{"errorMessage", "Request origin not allowed"}}));
}

// The status of the reply to one request on a new connection, when it comes within `limit` (the
// connection and the reply both); nothing otherwise.
std::optional<int> statusWithin(std::uint16_t port, const std::string& request, std::chrono::milliseconds limit)
{
    // One deadline covers connecting, sending and reading. What is left of it is computed anew
    // before each poll and cut off at 0, because poll takes a negative timeout as no limit at all.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto left = [&] {
        return int(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 deadline - std::chrono::steady_clock::now())
                                                 .count()));
    };
    // Non-blocking, so that connect returns at once and the wait for it happens in poll, under the
    // deadline.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target);
    pollfd entry{fd, POLLOUT, 0};
    std::string head;
    // Poll also returns 1 for a connection that failed; the send then fails, and MSG_NOSIGNAL
    // makes that an error code instead of a signal that would end the test program.
    if (::poll(&entry, 1, left()) == 1 && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0) {
        entry.events = POLLIN;
        char buffer[4096];
        // The status line is enough, so reading stops at the first line end; the rest of the reply
        // is left unread.
        while (head.find("\r\n") == std::string::npos && ::poll(&entry, 1, left()) == 1) {
            const auto n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            head.append(buffer, std::size_t(n));
        }
    }
    ::close(fd);
    // "HTTP/1.1 " takes 9 characters and the status 3 more, so a shorter head holds no complete
    // status.
    if (!head.starts_with("HTTP/1.1 ") || head.size() < 12)
        return std::nullopt;
    return std::stoi(head.substr(9, 3));
}

// Thousands of clients that connect and then send part of a request head, as slow clients do, hold
// no more than the server's bounds: the API still answers within a second, and the daemon runs on
// with the common limit of 1024 descriptors.
BOOST_AUTO_TEST_CASE(slow_clients_leave_the_api_answering, *boost::unit_test::precondition(MayOpenSlowClients()))
{
    constexpr std::size_t clients = SLOW_CLIENTS;
    rlimit own{};
    BOOST_TEST_REQUIRE(::getrlimit(RLIMIT_NOFILE, &own) == 0);
    const rlim_t wanted = clients + 1024;
    // Room for the clients in this process. With a soft limit of 1024 and a hard one of 4096 this
    // sets 3024 and 4096; with a hard limit of 2048 both become 3024, which only root may do.
    if (own.rlim_cur < wanted) {
        const rlimit raised{wanted, std::max(own.rlim_max, wanted)};
        BOOST_TEST_REQUIRE(::setrlimit(RLIMIT_NOFILE, &raised) == 0);
    }
    // Set on the running daemon, whatever limit it inherited from the test program. It is not put
    // back, so the suite's later cases run against a daemon with this limit too.
    const rlimit common{1024, 1024};
    BOOST_TEST_REQUIRE(::prlimit(rich().process.pid(), RLIMIT_NOFILE, &common, nullptr) == 0);

    std::vector<pollfd> slow;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(rich().port);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (std::size_t i = 0; i < clients; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        BOOST_TEST_REQUIRE(fd >= 0);
        // The result of connect below is not looked at: on a non-blocking socket it normally
        // reports that the connection is in progress, and the loop further down finds out which
        // ones were made.
        slow.push_back({fd, POLLOUT, 0});
        ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target);
    }
    // Every client gets connected, within a bound: a server that stops accepting leaves the rest
    // waiting in the kernel's queue.
    const auto settle = std::chrono::steady_clock::now() + 10s;
    std::size_t connected = 0;
    // Each pass polls all the sockets and counts anew. Running out of time is no failure: the
    // number is only reported, and what matters is the answer to the request that follows.
    while (connected < clients && std::chrono::steady_clock::now() < settle) {
        ::poll(slow.data(), slow.size(), 200);
        connected = std::size_t(std::count_if(slow.begin(), slow.end(), [](const pollfd& p) { return p.revents & POLLOUT; }));
    }
    BOOST_TEST_MESSAGE(connected << " slow clients connected");
    // The blank line that ends a request head is missing, so the server has to go on waiting for
    // the rest.
    const std::string partial = "GET /rest/events HTTP/1.1\r\n";
    for (const auto& client : slow)
        ::send(client.fd, partial.data(), partial.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // The server takes in what is queued (on a loaded machine that takes a moment); the slow clients
    // it kept stay connected, well inside the ten-second request limit.
    std::this_thread::sleep_for(2s);

    // Measured for the failure message only; the limit of one second is enforced inside
    // statusWithin.
    const auto start = std::chrono::steady_clock::now();
    const auto status = statusWithin(rich().port, rich().request("GET", "/rest/info"), 1s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    BOOST_TEST((status && *status == 200), took.count() << " ms");
    for (const auto& client : slow)
        ::close(client.fd);
    // Two things can go wrong apart from a late answer: the daemon may have died, or it may not
    // recover once the slow clients have gone. The second request has a looser limit, as the
    // server may still be clearing their connections.
    BOOST_TEST(processAlive(rich().process.pid()));
    const auto after = statusWithin(rich().port, rich().request("GET", "/rest/events"), 10s);
    BOOST_TEST((after && *after == 200));
}

BOOST_AUTO_TEST_CASE(a_client_of_another_user_is_closed, *boost::unit_test::precondition(ActsAsNobody()))
{
    // The connection must end without any reply, unlike a foreign origin, which gets a 403. The
    // last request shows that the refusal does not touch the daemon's own user.
    BOOST_TEST(closedWithoutAnswerForNobody(rich().port, rich().request("GET", "/rest/events")));
    BOOST_TEST(rich().home.waitForLog("may not use this server"));
    BOOST_TEST(rich().roundTrip("GET", "/rest/events").status == 200);
}

// The same client that binds an address of this machine outside the loopback range first.
BOOST_AUTO_TEST_CASE(a_client_of_another_user_from_a_non_loopback_address_is_closed,
                     *boost::unit_test::precondition(ActsAsNobody()) *
                         boost::unit_test::precondition(HasNonLoopbackAddress()))
{
    const auto address = *nonLoopbackAddress();
    BOOST_TEST(closedWithoutAnswerForNobody(rich().port, rich().request("GET", "/rest/autologin"), address), address);
    BOOST_TEST(rich().roundTrip("GET", "/rest/events").status == 200);
}

BOOST_AUTO_TEST_CASE(file_states_and_icons_of_seeded_paths)
{
    seedFileStates();
    const std::vector<StateRow> rows = {{"/home/u/a.txt", "uploading", "none", PROBE_BACKUP_JOB_NAME},
                                        {"/home/u/done.txt", "uploaded", "none", PROBE_BACKUP_JOB_NAME},
                                        {"/home/u/b.txt", "uploaded", "none", "<none>"},
                                        {"/home/u/gone.txt", "deleted", "none", "<none>"},
                                        {"/home/u/old.txt", "", "", ""},
                                        {"/home/u/unknown.txt", "", "", ""},
                                        {"/home/w/Photos", "uploadQueue", "none", "<none>"},
                                        {"/home/u/Root", "uploaded", "root", "<none>"},
                                        {"/home/u/Root/Backup", "uploaded", "backup", "<none>"},
                                        {"/home/u/Root/Other", "uploaded", "none", "<none>"},
                                        {"/home/u/Root/Zevuvivazo", "uploaded", "sync", "<none>"}};
    json all = json::array();
    for (const auto& row : rows)
        all.push_back(row.path);
    const auto reply = rich().postJson("/rest/files", {{"localPath", all}});
    BOOST_TEST(reply.status == 200);
    // Seconds with exactly six decimals, such as "0.001234s".
    BOOST_TEST(std::regex_match(reply.first("Qv-Request-Duration"), std::regex(R"(\d+\.\d{6}s)")));
    const auto records = recordsByPath(reply);
    for (const auto& row : rows) {
        BOOST_TEST_CONTEXT(row.path)
        {
            // Checked both ways: a path with no expected state must have no record. BOOST_TEST
            // does not end the case, so the next condition also skips a record that is missing
            // instead of letting at() throw.
            BOOST_TEST(records.count(row.path) == (row.state.empty() ? 0u : 1u));
            if (row.state.empty() || !records.count(row.path))
                continue;
            const auto& record = records.at(row.path);
            BOOST_TEST(record.at("state") == row.state);
            BOOST_TEST(record.at("icon") == row.icon);
            BOOST_TEST(record.at("job") == row.job);
        }
    }
    const auto& uploading = records.at("/home/u/a.txt");
    BOOST_TEST(uploading.at("jobType") == "backup");
    BOOST_TEST(uploading.at("type") == int(QFSObject::FILE));
    BOOST_TEST(uploading.at("isFile") == true);
    BOOST_TEST(records.at("/home/u/b.txt").at("lastStateChange") == SEEDED_MODIFIED);

    const auto single = rich().postJson("/rest/files", {{"localPath", {"/home/u/a.txt"}}});
    BOOST_TEST(recordsByPath(single).at("/home/u/a.txt").at("state") == "uploading");
    BOOST_TEST(rich().postJson("/rest/files", {{"localPath", {"/home/u/unknown.txt"}}}).content == "{}");
}

BOOST_AUTO_TEST_CASE(menu_items_of_seeded_paths)
{
    // This folder is in no seed but exists on disk, and it must be offered BackupThisFolder, which
    // the equally unseeded "/home/u/new.txt" is not.
    const auto existing = (rich().home.root() / "existing").string();
    boost::filesystem::create_directories(existing);
    seedFileStates();
    // Shared links are on, the daemon's default.
    const std::vector<std::pair<json, json>> rows = {
        {{"/home/u/new.txt"}, {"Backup", "CreateBackupJob"}},
        {{existing}, {"Backup", "BackupThisFolder", "CreateBackupJob"}},
        {{"/home/u/b.txt"},
         {"Backup", "CreateBackupJob", "GetSharedLink", "RestoreFromBackup", "ShowOnSite", "ShowVersions"}},
        {{"/home/u/Root/Zevuvivazo/Shared"},
         {"Backup", "BackupThisFolder", "CreateBackupJob", "GetSharedLink", "RestoreFromBackup",
          "ShowArchives", "ShowOnSite", "SyncShareDirectory"}},
        {{"/home/u/b.txt", "/home/u/c.txt"},
         {"Backup", "CreateBackupJob", "GetSharedLink", "RestoreFromBackup"}}};
    for (const auto& [paths, items] : rows) {
        const auto reply = rich().postJson("/rest/menuitems", paths);
        BOOST_TEST(reply.status == 200, paths.dump());
        // JSON arrays compare element by element, so the order of the items counts as well. With
        // two files selected, ShowOnSite and ShowVersions are expected to drop out.
        BOOST_TEST(reply.json() == items, paths.dump());
        BOOST_TEST(!reply.first("Qv-Request-Duration").empty(), paths.dump());
    }
    const auto empty = rich().postJson("/rest/menuitems", json::array());
    BOOST_TEST(empty.status == 400);
    BOOST_TEST(empty.json() == json({{"errorMessage", "Should be not empty array of strings"}}));
}

BOOST_AUTO_TEST_CASE(events_hold_file_changes_and_status_changes_and_can_be_deleted)
{
    seedFileStates();
    // Read without delete=true, so the events stay in the queue for the checks further down.
    const auto events = rich().roundTrip("GET", "/rest/events").json();
    // By event id, the order in which they were raised.
    std::map<std::uint64_t, json> fileChanges;
    // The ids are keys of a JSON object, which sorts them as text, "10" before "9". Converted to
    // numbers, they give the order of raising again.
    std::map<std::uint64_t, json> statuses;
    for (const auto& [id, event] : events.items()) {
        if (event.at("type") == "fileChanged")
            fileChanges[std::stoull(id)] = event.at("file");
        if (event.at("type") == "appStatus")
            statuses[std::stoull(id)] = event.at("value");
    }
    // The upload that started and ended after the file changes made the daemon busy, then idle.
    BOOST_REQUIRE(!fileChanges.empty());
    // Only statuses raised after the last file change count: if the file changes have the ids 5, 6
    // and 7, the count starts from the first status above 7. Earlier ones, such as those from the
    // daemon's start, prove nothing here.
    const auto busyAndIdle = std::count_if(statuses.upper_bound(fileChanges.rbegin()->first), statuses.end(),
                                           [](const auto& status) { return status.second == "check"; });
    BOOST_TEST(busyAndIdle >= 2);
    std::vector<std::string> paths;
    std::string uploadingId;
    for (const auto& [id, file] : fileChanges) {
        paths.push_back(file.at("localPath").get<std::string>());
        if (file.at("localPath") != "/home/u/a.txt")
            continue;
        uploadingId = std::to_string(id);
        BOOST_TEST(file.at("state") == "uploading");
        BOOST_TEST(file.at("job") == PROBE_BACKUP_JOB_NAME);
        BOOST_TEST(file.at("jobType") == "backup");
        BOOST_TEST(file.at("isFile") == true);
    }
    // The paths were gathered in id order, so this checks three things at once: the events came in
    // the order of the seed, none is missing, and none was raised twice.
    BOOST_TEST(paths == std::vector<std::string>({"/home/u/a.txt", "/home/w", "/home/u/done.txt"}),
               boost::test_tools::per_element());
    BOOST_REQUIRE(!uploadingId.empty());

    // A deletion must work exactly once: the event disappears from the queue, and a second attempt
    // gets a 404 that names the id.
    BOOST_TEST(rich().roundTrip("DELETE", "/rest/event/" + uploadingId).status == 204);
    BOOST_TEST(!rich().roundTrip("GET", "/rest/events").json().contains(uploadingId));
    const auto again = rich().roundTrip("DELETE", "/rest/event/" + uploadingId);
    BOOST_TEST(again.status == 404);
    BOOST_TEST(again.json() == json({{"errorMessage", "Events not found: " + uploadingId}}));
}

BOOST_AUTO_TEST_SUITE_END()

namespace {

// Sent as the "subType" of a forwarded event and looked for as the "type" of an event in the
// queue.
constexpr char ORPHAN_MARKER[] = "orphanedClientMarker";

// A probe daemon of its own for a case, so that the first refusal it logs is the case's.
struct PeerDaemon : ServingDaemon {
    explicit PeerDaemon(const std::string& name)
        : ServingDaemon(name, {{"WebUIPort", "0"}, {"RichUI", "yes"}}, true)
    {
        // The same wait as for the shared daemon. Starting with a log of its own is what lets a
        // case count refusals exactly.
        BOOST_TEST_REQUIRE(home.waitForLog("Probe backup startNeededTasks"));
    }

    // A request that, served, leaves its mark in the UI events queue.
    std::string markingRequest() const
    {
        return request("POST", "/rest/event", json{{"type", "forward"}, {"subType", ORPHAN_MARKER}}.dump(),
                       {"Content-Type: application/json"});
    }

    // Asked as the daemon's own user and without deleting, so it can be polled repeatedly. An
    // answer that is not a JSON object counts as no mark.
    bool marked() const
    {
        const auto events = roundTrip("GET", "/rest/events").json();
        if (!events.is_object())
            return false;
        return std::any_of(events.begin(), events.end(),
                           [](const json& event) { return event.value("type", "") == ORPHAN_MARKER; });
    }
};

// Holds the probe daemon's accept loop at a point until released (ProbeJobs.h).
class AcceptHold {
public:
    // The file's content names the point at which the loop stops, and removing the file lets it go
    // on. The rename gives the daemon the whole name or nothing.
    AcceptHold(const DaemonHome& home, const std::string& point) : m_file(home.varDir() / PROBE_ACCEPT_HOLD)
    {
        std::ofstream((m_file.string() + ".part").c_str()) << point;
        boost::filesystem::rename(m_file.string() + ".part", m_file);
    }
    // A copy would remove the file in its own destructor and so release the daemon too early.
    AcceptHold(const AcceptHold&) = delete;
    AcceptHold& operator=(const AcceptHold&) = delete;
    // Covers a case that ends early on a failed requirement. Declared after the daemon in both
    // cases, the hold is also destroyed first, while the daemon's home still exists.
    ~AcceptHold() { release(); }

    void release()
    {
        boost::system::error_code ignored;
        boost::filesystem::remove(m_file, ignored);
    }

private:
    Path m_file;
};

// The server took its decision on the held connection: it refused the client, whose owner it
// could not know, and served nothing of its request.
void expectRefusedAsUnknown(const PeerDaemon& daemon)
{
    // Waits for either outcome, so a request that was wrongly served ends the wait at once and
    // fails on the checks below, not by running out of time.
    const bool decided = eventually(
        [&] { return daemon.home.logCount("may not use this server") > 0 || daemon.marked(); }, PROCESS_WAIT);
    BOOST_TEST(decided);
    // The wording matters: a refusal that named a user would mean that the owner was still found,
    // and the case would not have met the situation it is for.
    BOOST_TEST(daemon.home.logCount("user unknown may not use this server") == 1, daemon.home.log());
    BOOST_TEST(!daemon.marked());
    BOOST_TEST(daemon.roundTrip("GET", "/rest/info").status == 200);
}

} // namespace

// A client that sends its request and closes its socket at once leaves a socket the kernel keeps
// for a while with no owner (uid 0, no inode): the server must not take it for root's.
BOOST_AUTO_TEST_SUITE(local_server_orphaned_clients, *boost::unit_test::precondition(ActsAsNobody()))

BOOST_AUTO_TEST_CASE(a_client_of_another_user_that_closes_before_the_accept_is_refused)
{
    PeerDaemon daemon("orphanbefore");
    // The hold has to be in place before the first connection, because that connection is what
    // carries the loop round to this point.
    AcceptHold hold(daemon.home, "beforeAccept");
    // Accepted as usual; the loop then stops before the next accept.
    RawClient own(daemon.port);
    BOOST_TEST_REQUIRE(daemon.home.waitForLog("Probe server holds beforeAccept"));
    // The kernel completes this connection and queues its data while the loop is held, so the
    // client can connect, send and close before the server accepts it.
    NobodyClient other(daemon.port, daemon.markingRequest());
    BOOST_TEST_REQUIRE(other.close());
    // Only after the close has succeeded: released earlier, the server could still find the
    // socket's owner.
    hold.release();
    expectRefusedAsUnknown(daemon);
}

BOOST_AUTO_TEST_CASE(a_client_of_another_user_that_closes_before_its_owner_is_looked_up_is_refused)
{
    PeerDaemon daemon("orphanafter");
    AcceptHold hold(daemon.home, "beforePeerLookup");
    // No connection of the test's own is needed here: this client's is accepted and itself brings
    // the loop to the point before the lookup.
    NobodyClient other(daemon.port, daemon.markingRequest());
    BOOST_TEST_REQUIRE(daemon.home.waitForLog("Probe server holds beforePeerLookup"));
    BOOST_TEST_REQUIRE(other.close());
    hold.release();
    expectRefusedAsUnknown(daemon);
}

BOOST_AUTO_TEST_SUITE_END()

BOOST_AUTO_TEST_SUITE(local_server_guarded)

// The real program with the session GUID required and a web-auth hook whose exit code a file sets.
BOOST_AUTO_TEST_CASE(session_guid_and_web_auth_hook)
{
    DaemonHome home("localguarded", {{"WebUIPort", "0"}, {"WebUIUseAuthorization", "yes"}});
    const auto hook = home.varDir() / "hooks" / "webauth";
    const auto verdict = home.root() / "hook-verdict";
    boost::filesystem::create_directories(hook.parent_path());
    // The hook runs whatever command the verdict file holds at that moment, so the test changes
    // the result without touching the hook or restarting the daemon. Through exec the command
    // takes over the hook's own process, so ending that process ends the command as well.
    std::ofstream(hook.string()) << "#!/bin/sh\nexec sh -c \"$(cat '" << verdict.string() << "')\"\n";
    boost::filesystem::permissions(hook, boost::filesystem::owner_all);
    // Replaces the old command, and the temporary stream is closed when the statement ends, so the
    // next request sees the new one.
    const auto setVerdict = [&](const std::string& command) { std::ofstream(verdict.string()) << command; };
    setVerdict("exit 0");

    Process process(home, {"-b", "-c", home.configDir().string()});
    int port = 0;
    BOOST_TEST_REQUIRE(eventually(
        [&] {
            port = localServerPortIn(fileText(home.outputFile()));
            return port > 0;
        },
        PROCESS_WAIT));
    const auto get = [&](const std::vector<std::string>& headers) {
        RawClient client(static_cast<std::uint16_t>(port));
        std::string text = fmt::format("GET /rest/events HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", port);
        for (const auto& header : headers)
            text += header + "\r\n";
        client.send(text + "\r\n");
        auto reply = client.read();
        BOOST_TEST_REQUIRE(reply.has_value());
        return *reply;
    };

    std::string guid;
    std::getline(std::ifstream((home.varDir() / "webUISession").string()), guid);
    // 32 hexadecimal digits and 4 hyphens. It is read only after the port was printed, when the
    // daemon is up.
    BOOST_TEST_REQUIRE(guid.size() == 36u);
    const auto without = get({});
    BOOST_TEST(without.status == 401);
    BOOST_TEST(without.json() == json({{"errorMessage", "Missing or invalid header: Authorization"}}));
    BOOST_TEST(get({"Authorization: 00000000-0000-0000-0000-000000000000"}).status == 401);
    // Both checks have to pass: the GUID is right and the hook ends with 0.
    BOOST_TEST(get({"Authorization: " + guid}).status == 200);

    setVerdict("exit 1");
    // The GUID is still the right one, so this 401 comes from the hook. The WWW-Authenticate
    // header confirms it, as the refusal for a bad GUID is told by its JSON message.
    const auto refused = get({"Authorization: " + guid});
    BOOST_TEST(refused.status == 401);
    BOOST_TEST(refused.first("WWW-Authenticate") == "NAS auth");

    // Killed at its ten-second limit.
    setVerdict("exec sleep 60");
    const auto slow = get({"Authorization: " + guid});
    BOOST_TEST(slow.status == 401);
    BOOST_TEST(slow.first("WWW-Authenticate") == "NAS auth");
}

BOOST_AUTO_TEST_CASE(a_taken_port_ends_the_daemon_with_code_11)
{
    // Port 0, from the zeroed address, lets the kernel choose a free port, and getsockname then
    // tells which one. The socket stays open until the daemon has ended, so the port is taken
    // throughout its attempts.
    const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    BOOST_TEST_REQUIRE(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    // On Linux a listening socket blocks the address even for a program that sets SO_REUSEADDR.
    BOOST_TEST_REQUIRE(::listen(taken, 1) == 0);
    socklen_t length = sizeof address;
    ::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);

    DaemonHome home("localtaken", {{"WebUIPort", std::to_string(port)}});
    const auto [code, output] = runToEnd(home, {"-b", "-c", home.configDir().string()});
    ::close(taken);
    BOOST_TEST(code == 11);
    // The line announces a port that is being served, and anyone waiting for it would otherwise
    // call the wrong server.
    BOOST_TEST(output.find("PORT=") == std::string::npos);
    // The two texts differ right after "listening", so no line counts for both: nine lines with
    // the short form and one that names the address, ten in all.
    BOOST_TEST(home.logCount("Error starting internal HTTP server listening. ") == 9);
    BOOST_TEST(home.logCount(
                   fmt::format("Error starting internal HTTP server listening on 127.0.0.1:{}", port)) == 1);
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
