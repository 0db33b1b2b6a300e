// The command routes through the running server: process end parsing and the crash-trigger
// switch, the autologin token checked with openssl, the status object's keys, the sign-in routes'
// refusals while a user is stored, and POST /rest/event's families.
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include <boost/algorithm/string/split.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

#include "LocalRestTestSupport.h"
#include "core/DAOService.h"
#include "core/QFSDAO.h"
#include "daemon/TransferPause.h"
#include "localrest/AppStatus.h"
#include "localrest/AutologinToken.h"
#include "localrest/ProcessRoutes.h"
#include "utils/CryptoAlgorithms.h"
#include "utils/FileUtil.h"
#include "utils/Time.h"

using nlohmann::json;
using qv::test::roundTrip;
using qv::test::takeEvents;

namespace {

// Sends HTTP requests to the local server and checks both the reply and what the request leaves
// behind, such as a queued event or a call on a recording service. Several routes answer 202 and
// report the real outcome, even a refusal, only as an event. The signed-in flag and the event
// queue outlive a single test, so the fixture drains the queue and sets the flag, then clears the
// flag at the end. A test that expects exactly one event has to take it before it sends the next
// request that queues one.
const std::string commandJsonType = "Content-Type: application/json";

// Holds the signed-in state for one scope, as a fixture or as a local variable. The queue is
// emptied on entry so that events of earlier tests are not counted, and the flag is cleared on
// exit because the signed-out tests rely on finding it off.
struct SignedIn {
    SignedIn()
    {
        takeEvents();
        qv::http::setAppStatusIsLoggedIn(true);
    }
    ~SignedIn() { qv::http::setAppStatusIsLoggedIn(false); }
};

// Runs the command through the shell and collects its standard output until fread returns 0.
std::string commandShell(const std::string& command)
{
    std::FILE* pipe = ::popen(command.c_str(), "r");
    BOOST_REQUIRE(pipe != nullptr);
    std::string out;
    char buffer[256];
    while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    ::pclose(pipe);
    // base64 ends its output with a newline, which would spoil the comparison with the signature.
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Copies the decoded bytes into a plain string so that the session can be split and compared as
// text.
std::string commandText(const qv::crypto::Vstring& bytes)
{
    return {bytes.begin(), bytes.end()};
}

// The only event of the queue (the test took the earlier ones).
json commandOnlyEvent()
{
    // Exactly one event is required, so a leftover from an earlier request fails here instead of
    // being taken for the new one.
    const auto events = qv::test::takeEventsWhen(1);
    BOOST_REQUIRE_EQUAL(events.size(), 1u);
    return events.begin().value();
}

struct ProcessRow {
    std::string segment;
    int exitCode;
    int signal;
    bool crash;
};

// Boost's data test cases print the sample with each failure, so the row type needs a stream
// operator.
std::ostream& operator<<(std::ostream& out, const ProcessRow& row)
{
    return out << row.segment;
}

// A segment that is neither a whole number nor an exact name gives the same zeros as an empty one:
// "10x" is not read as 10, and lower case or a trailing space spoils a name. SIGTERM, SIGQUIT and
// SIGPIPE carry a signal without being crashes, while THROW is a crash with number 32.
const ProcessRow PROCESS_ROWS[] = {
    {"", 0, 0, false},         {"10", 10, 0, false},      {"abc", 0, 0, false},     {"10x", 0, 0, false},
    {"SIGTERM", 0, 15, false}, {"sigterm", 0, 0, false},  {"SIGQUIT", 0, 3, false}, {"SIGPIPE", 0, 13, false},
    {"SIGSEGV", 0, 11, true},  {"THROW", 0, 32, true},    {"SIGABRT", 0, 6, true},  {"SIGHUP ", 0, 0, false},
};

// Stands in for the transfers and keeps each call in order. A time is the local end of a pause; an
// empty optional means the pause was lifted.
class PauseRecorder : public qv::TransferPause {
public:
    void setPause(std::optional<std::time_t> localEnd) override { calls.push_back(localEnd); }
    std::vector<std::optional<std::time_t>> calls;
};

} // namespace

BOOST_AUTO_TEST_SUITE(command_routes)

BOOST_DATA_TEST_CASE(process_segments_match_names_exactly, boost::unit_test::data::make(PROCESS_ROWS), row)
{
    const auto end = qv::http::parseProcessEnd(row.segment);
    BOOST_TEST(end.exitCode == row.exitCode);
    BOOST_TEST(end.signal == row.signal);
    BOOST_TEST(end.crash == row.crash);
}

BOOST_AUTO_TEST_CASE(crash_triggers_are_refused_unless_switched_on)
{
    // SIGUSR1 gets the same refusal although it is not among the names of PROCESS_ROWS.
    for (const char* segment : {"SIGSEGV", "THROW", "SIGUSR1"}) {
        const auto reply = roundTrip("DELETE", std::string("/rest/process/") + segment);
        BOOST_TEST(reply.status == 403, segment);
        BOOST_TEST(reply.json()["errorMessage"] == "Crash triggers are disabled");
    }
}

// Uses no fixture, so it depends on the signed-in flag being off.
BOOST_AUTO_TEST_CASE(autologin_needs_a_signed_in_user)
{
    const auto reply = roundTrip("GET", "/rest/autologin");
    BOOST_TEST(reply.status == 400);
    BOOST_TEST(reply.json()["errorMessage"] == "User is not logged in");
}

BOOST_FIXTURE_TEST_CASE(autologin_session_is_an_hmac_that_openssl_agrees_with, SignedIn)
{
    // This value is the HMAC key, so the same literal has to appear in the openssl command and in
    // the direct call below.
    qv::test::setRunArg("HashedPassword", "1234567890");
    const auto reply = roundTrip("GET", "/rest/autologin");
    BOOST_REQUIRE_EQUAL(reply.status, 200);
    const auto token = reply.json().at("autologinToken");
    BOOST_TEST(token.size() == 2u);
    BOOST_TEST(token["user"] == "tester@example.com");
    // The decoded session has the form apikey=...|signature=...|date=..., and the three fields are
    // checked in that order.
    const auto session = commandText(qv::crypto::unbase64(token["hmacsession"].get<std::string>()));
    std::vector<std::string> fields;
    boost::split(fields, session, [](char c) { return c == '|'; });
    BOOST_REQUIRE_EQUAL(fields.size(), 3u);
    BOOST_TEST(fields[0].rfind("apikey=", 0) == 0);
    BOOST_TEST(fields[1].rfind("signature=", 0) == 0);
    BOOST_TEST(fields[2].rfind("date=", 0) == 0);
    // The offsets are the lengths of the labels: 7 for "apikey=", 5 for "date=" and, further down,
    // 10 for "signature=".
    const auto apiKey = fields[0].substr(7);
    const auto date = fields[2].substr(5);
    // The signed text is the key, the method, the path and the date joined by bars. printf '%s'
    // adds no newline, which would change the digest, and -binary makes base64 encode the raw
    // digest instead of its hex text.
    const auto expected = commandShell("printf '%s' '" + apiKey + "|GET|/account/session|" + date +
                                       "' | openssl dgst -sha1 -hmac 1234567890 -binary | base64");
    BOOST_TEST(fields[1].substr(10) == expected);
    // The same second gives the same session text.
    BOOST_TEST(qv::http::autologinHmacSession(apiKey, "1234567890", date) == token["hmacsession"]);
}

BOOST_AUTO_TEST_CASE(info_has_sixteen_keys_signed_out_and_the_counters_signed_in)
{
    const auto out = roundTrip("GET", "/rest/info").json();
    BOOST_TEST(out.size() == 16u);
    BOOST_TEST(out["isAuthenticated"] == false);
    BOOST_TEST(out["user"] == "tester@example.com");
    BOOST_TEST(out.contains("gitCommit"));
    BOOST_TEST(!out.contains("capacity"));
    // Signed in from here to the end of the test; the reply above had to be fetched before this.
    SignedIn signedIn;
    const auto in = roundTrip("GET", "/rest/info").json();
    // The 16 keys from before plus the seven counters listed below make 23.
    BOOST_TEST(in.size() == 23u);
    for (const char* key : {"capacity", "maxFileLength", "accountUsedSize", "activeSize", "archivedSize",
                            "versionSize", "trashSize"})
        BOOST_TEST(in[key].is_number_unsigned(), key);
}

BOOST_FIXTURE_TEST_CASE(sign_in_routes_while_a_user_is_stored_queue_errors, SignedIn)
{
    const auto login = roundTrip("POST", "/rest/user", R"({"user": "a@example.com", "pass": "secret 1"})",
                                 {commandJsonType});
    BOOST_TEST(login.status == 202);
    auto event = commandOnlyEvent();
    BOOST_TEST(event["sourceType"] == "login");
    BOOST_TEST(event["errorKey"] == "AUTH_CODE_ALREADY_LOGGEDIN");
    BOOST_TEST(event["errorMessage"] == "User 'tester@example.com' already logged in");

    // Even a body that is not JSON gets 202 and the same error key, so this refusal does not
    // depend on what was sent. The message differs from the one above in naming no user.
    const auto oauth = roundTrip("POST", "/rest/oauth", "not json", {commandJsonType});
    BOOST_TEST(oauth.status == 202);
    event = commandOnlyEvent();
    BOOST_TEST(event["errorKey"] == "AUTH_CODE_ALREADY_LOGGEDIN");
    BOOST_TEST(event["errorMessage"] == "User already logged in");
}

// The rows cover a PUT without and with "c", a missing password, a missing content type and
// cut-off JSON.
BOOST_AUTO_TEST_CASE(sign_in_requests_are_checked_before_anything_is_scheduled)
{
    const struct {
        const char* method;
        const char* target;
        const char* body;
        bool json;
    } rows[] = {
        {"PUT", "/rest/user", R"({"user": "a@example.com", "pass": "secret 1"})", true},
        {"PUT", "/rest/user", R"({"user": "a@example.com", "pass": "secret 1", "c": "x"})", true},
        {"POST", "/rest/user", R"({"user": "a@example.com"})", true},
        {"POST", "/rest/user", R"({"user": "a@example.com", "pass": "p"})", false},
        {"POST", "/rest/user", "{", true},
    };
    takeEvents();
    for (const auto& row : rows) {
        const auto reply = roundTrip(row.method, row.target, row.body,
                                     row.json ? std::vector<std::string>{commandJsonType} : std::vector<std::string>{});
        BOOST_TEST(reply.status == 400, row.method << " " << row.body);
        BOOST_TEST(!reply.json()["errorMessage"].get<std::string>().empty());
    }
    // A 400 must be the whole answer: unlike the 202 refusals, it leaves no event behind.
    BOOST_TEST(takeEvents().empty());
}

BOOST_FIXTURE_TEST_CASE(notifications_are_queued_as_sent_and_close_the_connection, SignedIn)
{
    const json cloudfs{{"type", "cloudfs"}, {"message", "cloudfs://x"}};
    auto reply = roundTrip("POST", "/rest/event", cloudfs.dump(), {commandJsonType});
    BOOST_TEST(reply.status == 204);
    BOOST_TEST(reply.first("Connection") == "close");
    BOOST_TEST(commandOnlyEvent() == cloudfs);

    reply = roundTrip("POST", "/rest/event", R"({"type": "forward", "subType": "openPrefs", "args": ["a"]})",
                      {commandJsonType});
    BOOST_TEST(reply.status == 204);
    // A forwarded event is unwrapped: its subType becomes the type, the subType key is gone and
    // the arguments stay. The braces around "a" make a one-element array.
    BOOST_TEST(commandOnlyEvent() == json({{"type", "openPrefs"}, {"args", {"a"}}}));

    reply = roundTrip("POST", "/rest/event", R"({"type": "error", "sourceType": "x"})", {commandJsonType});
    BOOST_TEST(reply.status == 400);
    // Only the accepted notifications close the connection; a rejected one leaves it open.
    BOOST_TEST(reply.header("Connection").front() != "close");
    BOOST_TEST(takeEvents().empty());
}

BOOST_FIXTURE_TEST_CASE(file_manager_commands_get_ids_and_a_token, SignedIn)
{
    qv::svc<qv::db::DAOService>()->internalReset();
    const auto dir = qv::test::suiteDir() / "event-files";
    boost::filesystem::create_directories(dir);
    std::vector<std::string> paths;
    // Each file exists on disk and as a stored object: f0.txt has id 500 and f1.txt has id 501.
    // The local path is absolute, so appending it to the device folder gives a well-formed cloud
    // path.
    for (int i = 0; i < 2; ++i) {
        const auto file = dir / ("f" + std::to_string(i) + ".txt");
        qv::util::stringTofile("x", file);
        qv::QFSObject object;
        object.setId(500 + i);
        object.setParentId(1);
        object.setType(qv::QFSObject::FILE);
        object.setState(qv::QFSObject::SUPER_COMPLETE);
        object.setLocalPath(file);
        object.setTrunkPath("/My Computers/dev" + file.string());
        qv::svc<qv::db::QFSDAO>()->store(object);
        paths.push_back(file.string());
    }
    const json restore{{"type", "restore"}, {"localPaths", paths}};
    auto reply = roundTrip("POST", "/rest/event", restore.dump(), {commandJsonType});
    BOOST_TEST(reply.status == 202);
    BOOST_TEST(reply.first("Connection") == "close");
    auto event = commandOnlyEvent();
    // The ids come in the order of localPaths.
    BOOST_TEST(event["objectIds"] == json({500, 501}));
    BOOST_TEST(!event["autologinToken"].get<std::string>().empty());

    const json show{{"type", "showVersions"}, {"localPath", paths[1]}};
    BOOST_TEST(roundTrip("POST", "/rest/event", show.dump(), {commandJsonType}).status == 202);
    event = commandOnlyEvent();
    BOOST_TEST(event["objectId"] == 501);
    BOOST_TEST(event["cloudPath"] == "/My Computers/dev" + paths[1]);
    BOOST_TEST(!event.contains("xShareToken"));

    const json backup{{"type", "backup"}, {"localPaths", paths}};
    BOOST_TEST(roundTrip("POST", "/rest/event", backup.dump(), {commandJsonType}).status == 202);
    // A backup is passed on exactly as sent, with no ids or token added.
    BOOST_TEST(commandOnlyEvent() == backup);

    // One path of the two is missing, and the single event is an error for the request as a whole.
    // The reply is still 202.
    const json missing{{"type", "restore"}, {"localPaths", {paths[0], (dir / "none").string()}}};
    BOOST_TEST(roundTrip("POST", "/rest/event", missing.dump(), {commandJsonType}).status == 202);
    event = commandOnlyEvent();
    BOOST_TEST(event["errorMessage"] == "localPaths entries should exists");
    BOOST_TEST(event["errorKey"] == "ERROR_OBJECT_NOT_FOUND");
    BOOST_TEST(event["sourceType"] == "restore");

    // Without showArchived the request is malformed and gets 400. With it, even as false, the
    // request is accepted and the failed lookup arrives as an event.
    BOOST_TEST(roundTrip("POST", "/rest/event", R"({"type": "show", "localPath": "/x"})", {commandJsonType}).status ==
               400);
    BOOST_TEST(roundTrip("POST", "/rest/event", R"({"type": "show", "localPath": "/x", "showArchived": false})",
                         {commandJsonType})
                   .status == 202);
    event = commandOnlyEvent();
    BOOST_TEST(event["sourceType"] == "show");
    BOOST_TEST(event["errorMessage"] == "Object /x not found in the cloud");
}

BOOST_FIXTURE_TEST_CASE(pause_reaches_the_transfers_and_its_status_ends_with_it, SignedIn)
{
    // Static, so the provider lambda can use it without a capture and it outlives the test along
    // with the registration.
    static const auto recorder = std::make_shared<PauseRecorder>();
    qv::provideService<qv::TransferPause>([] { return recorder; });
    // A number in quotes and one that is far too large are both refused, and the empty recorder
    // shows that neither reached the transfers.
    BOOST_TEST(roundTrip("PUT", "/rest/pause", R"({"forTime": "5"})", {commandJsonType}).status == 400);
    BOOST_TEST(roundTrip("PUT", "/rest/pause", R"({"forTime": 99999999999})", {commandJsonType}).status == 400);
    BOOST_TEST(recorder->calls.empty());

    const auto before = qv::util::nowLocalTime();
    BOOST_TEST(roundTrip("PUT", "/rest/pause", R"({"forTime": 60})", {commandJsonType}).status == 204);
    BOOST_REQUIRE_EQUAL(recorder->calls.size(), 1u);
    // forTime counts minutes: 60 becomes 3600 seconds. The server reads its clock somewhere
    // between the two readings taken here, so the end must lie between them, each plus 3600.
    BOOST_TEST(*recorder->calls[0] >= before + 3600);
    BOOST_TEST(*recorder->calls[0] <= qv::util::nowLocalTime() + 3600);
    BOOST_TEST(roundTrip("GET", "/rest/info").json()["appStatus"] == "pause");
    BOOST_TEST(roundTrip("DELETE", "/rest/pause").status == 204);
    BOOST_TEST(!recorder->calls.back().has_value());
    BOOST_TEST(roundTrip("GET", "/rest/info").json()["appStatus"] != "pause");

    // A pause of no time still shows, and ends by itself.
    BOOST_TEST(roundTrip("PUT", "/rest/pause", R"({"forTime": 0})", {commandJsonType}).status == 204);
    const auto events = qv::test::takeEventsWhen(2);
    // dump() writes compact JSON, so the text searched for has no space after the colon.
    BOOST_TEST(events.dump().find(R"("value":"pause")") != std::string::npos, events.dump());
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every 20 ms for at most 10 seconds. The loop also ends when the time is up, so the
    // status is checked once more after it.
    while (roundTrip("GET", "/rest/info").json()["appStatus"] == "pause" && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    BOOST_TEST(roundTrip("GET", "/rest/info").json()["appStatus"] != "pause");
}

BOOST_AUTO_TEST_SUITE_END()
