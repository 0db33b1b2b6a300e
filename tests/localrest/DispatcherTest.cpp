/*
 * Sends requests through `roundTrip` to the local server and checks the status, headers and body
 * that come back for unknown routes, proxied paths, the documentation page, CORS preflights and
 * the session check. Two checks skip the network: the proxy's filter is also called directly with
 * ready-made segments, and failures are provoked by running a handler's `handleRequest` on a bare
 * request. The cases share one server and its run arguments, so the case that turns authorisation
 * on has to turn it off again before it ends.
 */
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/exception/exception.hpp>
#include <boost/test/unit_test.hpp>
#include <boost/throw_exception.hpp>

#include "LocalRestTestSupport.h"
#include "localrest/BaseHandler.h"
#include "localrest/LocalServerSettings.h"
#include "localrest/RestProxyHandler.h"
#include "utils/Error.h"

using qv::test::roundTrip;

namespace {

// A route whose work fails as told.
class FailingRoute : public qv::http::BaseHandler {
public:
    // The callable is kept and run inside `onHandle`, so whatever it throws leaves the handler the
    // way a real route's exception does and meets the error handling of `handleRequest`.
    explicit FailingRoute(std::function<void()> fail) : m_fail(std::move(fail)) {}
    void onHandle() override { m_fail(); }

private:
    std::function<void()> m_fail;
};

// A failure of Boost's kind that carries no text.
struct TextlessFailure : boost::exception {};

} // namespace

BOOST_AUTO_TEST_SUITE(rest_dispatcher)

BOOST_AUTO_TEST_CASE(unknown_route_gets_the_json_404_with_cache_headers)
{
    // One name that is no route, and two real GET routes with a segment too many: a route matches
    // by its number of segments as well as by its name.
    for (const std::string& target : std::vector<std::string>{"/rest/nothing", "/rest/events/5", "/rest/files/x"}) {
        const auto reply = roundTrip("GET", target);
        BOOST_TEST_CONTEXT(target)
        {
            BOOST_TEST(reply.status == 404);
            BOOST_TEST(reply.content == R"({"errorMessage":"Resource not found or method not supported"})");
            BOOST_TEST(reply.first("Content-Type") == "application/json; charset=utf-8");
            BOOST_TEST(reply.first("Cache-Control") == "no-cache, no-store, must-revalidate");
            BOOST_TEST(reply.first("Pragma") == "no-cache");
            BOOST_TEST(reply.first("Expires") == "0");
            // `header` gives all values of a name, so empty means that the header was not sent.
            // This request names no Origin, and the reply grants none.
            BOOST_TEST(reply.header("Access-Control-Allow-Origin").empty());
        }
    }
}

// Four segments are no route of the dispatcher: they go on to the backend proxy, which forwards
// only the desktop's calls.
BOOST_AUTO_TEST_CASE(four_segments_are_not_a_rest_route)
{
    // With "rest" itself the path has four segments. The 403 shows that the proxy answered; the
    // dispatcher's own answer to an unknown route is a 404.
    const auto reply = roundTrip("GET", "/rest/a/b/c");
    BOOST_TEST(reply.status == 403);
    BOOST_TEST(reply.json()["errorMessage"] == "Not allowed through the backend proxy");
}

// A segment the proxy takes from the client never walks the service's paths: "." and ".." and a
// segment that decodes to one holding "/" are refused before anything is sent.
BOOST_AUTO_TEST_CASE(backend_wildcard_segment_refuses_dots_and_slashes)
{
    using qv::http::server3::isForwardedBackendCall;
    // The segments are given already decoded. "..." is an ordinary name and passes; only the exact
    // "." and ".." are refused. The last two rows differ in the wildcard segment alone, so the
    // refusal of the first of them comes from its ".." and not from an unknown call.
    const std::vector<std::pair<std::vector<std::string>, bool>> rows = {
        {{"devices", "My Box"}, true},
        {{"devices", "..."}, true},
        {{"devices", "."}, false},
        {{"devices", ".."}, false},
        {{"devices", "a/b"}, false},
        {{"devices", "/"}, false},
        {{"devices", "backupconfiguration", ".."}, false},
        {{"client", "upgrades", "..", "x"}, false},
        {{"client", "upgrades", "p", "x"}, true},
    };
    for (const auto& [segments, forwarded] : rows)
        BOOST_TEST(isForwardedBackendCall("GET", segments) == forwarded, segments.back());
    // The same over HTTP, where the client can hide the characters: "%2E%2E" decodes to ".." and
    // "a%2Fb" to "a/b", so the check has to look at decoded segments.
    for (const std::string& target : {"/backend/devices/%2E%2E", "/backend/devices/a%2Fb", "/backend/devices/."})
        BOOST_TEST(roundTrip("GET", target).status == 403, target);
}

BOOST_AUTO_TEST_CASE(documentation_page_lists_the_routes_in_key_order)
{
    for (const std::string& method : std::vector<std::string>{"GET", "POST"}) {
        const auto reply = roundTrip(method, "/rest");
        BOOST_TEST(reply.status == 200);
        BOOST_TEST(reply.first("Content-Type") == "text/html; charset=utf-8");
        BOOST_TEST(reply.content.starts_with("<html>\n<head><title>REST API documentation</title>"));
        BOOST_TEST(reply.content.ends_with("</body></html>\n"));
        // Following a link sends a GET, so only GET routes link to their real address; the others
        // link to an anchor made of method and path.
        const auto deleteEvent = reply.content.find("<h3>DELETE&nbsp;<a href='#DELETE:event/{1}'>/rest/event/{1}</a></h3>");
        const auto getFiles = reply.content.find("<h3>GET&nbsp;<a href='/rest/files'>/rest/files</a></h3>\n"
                                                 "<br><div>Return last processed files log</div>\n<br><hr>\n");
        const auto postMenu = reply.content.find("<h3>POST&nbsp;<a href='#POST:menuitems'>/rest/menuitems</a></h3>");
        // These checks are needed beside the comparison below: `npos` is the largest value, so a
        // POST entry that was not found would still count as coming last.
        BOOST_TEST(deleteEvent != std::string::npos);
        BOOST_TEST(getFiles != std::string::npos);
        BOOST_TEST(postMenu != std::string::npos);
        // The key starts with the method, hence DELETE before GET before POST. The inner
        // parentheses are there because BOOST_TEST cannot take a bare `&&` apart.
        BOOST_TEST((deleteEvent < getFiles && getFiles < postMenu));
        BOOST_TEST(reply.content.find("<br>Request body example:\n<pre>[\"c:\\\\path1\", ... , \"c:\\\\pathN\"]\n</pre>") !=
                   std::string::npos);
    }
}

BOOST_AUTO_TEST_CASE(preflight_lists_the_methods_of_a_route)
{
    const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(qv::test::serverPort());
    // The method is asked for in lower case and still matches. The answer lists every method of
    // the route, not just the one asked for.
    const auto files = roundTrip("OPTIONS", "/rest/files", {}, {origin, "Access-Control-Request-Method: post"});
    BOOST_TEST(files.status == 204);
    BOOST_TEST(files.first("Access-Control-Allow-Methods") == "GET, POST");
    BOOST_TEST(files.first("Access-Control-Allow-Headers") == "Authorization,Content-Type");
    // Drops the 8 characters of "Origin: ", which leaves the bare origin that the server has to
    // echo.
    BOOST_TEST(files.first("Access-Control-Allow-Origin") == origin.substr(8));
    BOOST_TEST(files.header("Content-Length").empty());

    // A method the route lacks is no error status: the browser learns of the refusal from the
    // absent Access-Control-Allow-Methods.
    const auto refused = roundTrip("OPTIONS", "/rest/files", {}, {origin, "Access-Control-Request-Method: DELETE"});
    BOOST_TEST(refused.status == 204);
    BOOST_TEST(refused.header("Access-Control-Allow-Methods").empty());

    const auto root = roundTrip("OPTIONS", "/rest", {}, {origin, "Access-Control-Request-Method: get"});
    BOOST_TEST(root.first("Access-Control-Allow-Methods") == "GET");

    const auto noOrigin = roundTrip("OPTIONS", "/rest/files", {}, {"Access-Control-Request-Method: POST"});
    BOOST_TEST(noOrigin.status == 400);
    BOOST_TEST(noOrigin.content == R"({"errorMessage":"Insufficient information. Origin request header needed."})");
}

BOOST_AUTO_TEST_CASE(authorisation_requires_the_session_guid)
{
    // Stays on for the whole server until set back to "no" below. BOOST_TEST only records a
    // failure and goes on, so a failed check does not keep the setting from being undone.
    qv::test::setRunArg("WebUIUseAuthorization", "yes");
    const auto missing = roundTrip("GET", "/rest/events");
    BOOST_TEST(missing.status == 401);
    BOOST_TEST(missing.first("WWW-Authenticate") == "session GUID");
    BOOST_TEST(missing.json()["errorMessage"] == "Missing or invalid header: Authorization");

    // The GUID itself is lower case; the upper-case copy shows that the comparison ignores case.
    std::string upper = qv::webUISessionGuid;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    BOOST_TEST(roundTrip("GET", "/rest/events", {}, {"Authorization: " + upper}).status == 200);
    // The header holds the bare GUID. A scheme in front of it, even the usual "Bearer", makes it a
    // different value and gives 401.
    BOOST_TEST(roundTrip("GET", "/rest/events", {}, {"Authorization: Bearer " + qv::webUISessionGuid}).status == 401);
    qv::test::setRunArg("WebUIUseAuthorization", "no");
    BOOST_TEST(roundTrip("GET", "/rest/events").status == 200);
}

// A failed route answers with the failure's message; where in the daemon's source it was thrown
// (file, line, function) stays out of the reply.
BOOST_AUTO_TEST_CASE(a_failed_route_answers_with_the_message_alone)
{
    using qv::http::reply;
    struct Row {
        const char* what;
        std::function<void()> fail;
        reply::status_type status;
        std::string message;
    };
    // The first two rows throw through macros that can attach the source position, the third
    // throws without one. `JSONFailure` brings its own status, where the others get 400.
    // `TextlessFailure` is no `std::exception` and has no `what()`, so the fixed text stands in.
    const std::vector<Row> rows = {
        {"thrown with its place", [] { QV_THROW(std::runtime_error("Cloud path /a not found")); }, reply::bad_request,
         "Cloud path /a not found"},
        {"thrown by Boost's macro", [] { BOOST_THROW_EXCEPTION(std::invalid_argument("bad argument")); },
         reply::bad_request, "bad argument"},
        {"a plain failure", [] { throw std::runtime_error("plain"); }, reply::bad_request, "plain"},
        {"a refusal of the route", [] { throw qv::http::JSONFailure("refused", reply::forbidden); }, reply::forbidden,
         "refused"},
        {"a failure without text", [] { throw TextlessFailure(); }, reply::bad_request, "The request failed"},
    };
    for (const auto& row : rows) {
        qv::http::request request;
        reply answer;
        FailingRoute(row.fail).handleRequest(request, answer);
        BOOST_TEST(answer.status == row.status, row.what);
        // The whole object is compared, so an extra member naming a file or function would fail
        // the row too.
        BOOST_TEST(nlohmann::json::parse(answer.content) == nlohmann::json({{"errorMessage", row.message}}),
                   row.what << ": " << answer.content);
    }
}

BOOST_AUTO_TEST_CASE(session_guid_is_a_lower_case_version_4_uuid)
{
    const std::string& guid = qv::webUISessionGuid;
    // 32 hex digits and 4 hyphens. A wrong length ends the case here, which keeps the index below
    // within the string.
    BOOST_REQUIRE_EQUAL(guid.size(), 36u);
    // Groups of 8 and 4 digits with a hyphen after each fill indexes 0 to 13, so index 14 is the
    // first digit of the third group, the UUID's version.
    BOOST_TEST(guid[14] == '4');
    for (const auto c : guid)
        BOOST_TEST((c == '-' || std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f')));
}

BOOST_AUTO_TEST_SUITE_END()
