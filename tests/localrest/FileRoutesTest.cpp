/*
 * Exercises the file-state routes over HTTP: which content type they demand, what they answer for
 * known and unknown paths, how failures look, and which replies carry the Qv-Request-Duration
 * header. The history behind the routes is filled by raising the daemon's own change signal, and
 * the fixture resets the database before each case so that no earlier path is known.
 */
#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

#include "LocalRestTestSupport.h"
#include "core/DAOService.h"
#include "core/Signals.h"
#include "localrest/FileAccessHistoryDAO.h"

using nlohmann::json;
using qv::test::roundTrip;

namespace {

// Carries a charset parameter on purpose; the menu case sends the bare type, and both are
// accepted.
const std::string jsonType = "Content-Type: application/json; charset=utf-8";

struct RoutesFixture {
    RoutesFixture() { qv::svc<qv::db::DAOService>()->internalReset(); }
};

// One header: digits, a point, six decimals and "s".
bool hasDuration(const qv::test::HttpReply& reply)
{
    const auto values = reply.header("Qv-Request-Duration");
    if (values.size() != 1)
        return false;
    // "0.012345s" has its point at 1 and a length of 9, that is the point's index plus 8: the
    // point, six decimals and the "s". The length is tested before the parts are cut out, so both
    // cuts lie within the text.
    const std::string& text = values.front();
    const auto point = text.find('.');
    const auto isDigits = [](const std::string& part) {
        // `all_of` is true for an empty range, so without the first test ".012345s" would pass.
        return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    };
    return point != std::string::npos && text.size() == point + 8 && text.back() == 's' &&
           isDigits(text.substr(0, point)) && isDigits(text.substr(point + 1, 6));
}

} // namespace

BOOST_FIXTURE_TEST_SUITE(file_state_routes, RoutesFixture)

BOOST_AUTO_TEST_CASE(post_files_needs_json)
{
    const auto reply = roundTrip("POST", "/rest/files", R"({"localPath": ["/a"]})");
    BOOST_TEST(reply.status == 400);
    BOOST_TEST(reply.json() == json({{"errorMessage", "Bad content type"}}));
    // The request is refused for its type before the timed work begins, so there is no duration.
    BOOST_TEST(reply.header("Qv-Request-Duration").empty());
}

BOOST_AUTO_TEST_CASE(post_files_answers_states_with_its_duration)
{
    qv::QFSObject object;
    object.setLocalPath("/home/u/a.txt");
    object.setTrunkPath("/My Computers/dev/home/u/a.txt");
    object.setType(qv::QFSObject::FILE);
    qv::signalQfsObjectChanged(nullptr, object, qv::QFSObject::uploading, "");
    const auto reply = roundTrip("POST", "/rest/files", R"({"localPath": ["/home/u/a.txt", "/home/u/b.txt"]})",
                                {jsonType});
    BOOST_TEST(reply.status == 200);
    BOOST_TEST(hasDuration(reply));
    const auto answer = reply.json();
    // Two paths were asked for, but only the one with a recorded change is listed.
    BOOST_REQUIRE_EQUAL(answer["localPath"].size(), 1u);
    BOOST_TEST(answer["localPath"][0]["state"] == "uploading");

    const auto none = roundTrip("POST", "/rest/files", R"({"localPath": ["/nowhere"]})", {jsonType});
    // When no path is known the answer is an empty object, without an empty `localPath` list.
    BOOST_TEST(none.content == "{}");
    BOOST_TEST(hasDuration(none));
    // The signal above also queued a UI event; it is taken out so that it does not reach other
    // cases.
    qv::test::takeEvents();
}

BOOST_AUTO_TEST_CASE(failures_are_json_400s_with_the_duration)
{
    // Unlike a wrong content type, a bad body is found within the timed work, so the 400 carries
    // the duration.
    const auto notObject = roundTrip("POST", "/rest/files", "[1]", {jsonType});
    BOOST_TEST(notObject.status == 400);
    BOOST_TEST(notObject.json()["errorMessage"] == "Top level node should be object");
    BOOST_TEST(hasDuration(notObject));
    const auto emptyList = roundTrip("POST", "/rest/files", R"({"localPath": []})", {jsonType});
    BOOST_TEST(emptyList.status == 400);
    BOOST_TEST(!emptyList.json()["errorMessage"].get<std::string>().empty());
    const auto menu = roundTrip("POST", "/rest/menuitems", "[]", {jsonType});
    BOOST_TEST(menu.status == 400);
    BOOST_TEST(menu.json()["errorMessage"] == "Should be not empty array of strings");
}

BOOST_AUTO_TEST_CASE(menu_items_route)
{
    const auto reply = roundTrip("POST", "/rest/menuitems", R"(["/home/u/new.txt"])", {"Content-Type: application/json"});
    BOOST_TEST(reply.status == 200);
    BOOST_TEST(reply.json() == json({"Backup", "CreateBackupJob"}));
    BOOST_TEST(hasDuration(reply));
}

BOOST_AUTO_TEST_CASE(get_files_lists_the_history)
{
    const auto empty = roundTrip("GET", "/rest/files");
    BOOST_TEST(empty.status == 200);
    BOOST_TEST(empty.json() == json({{"files", json::array()}}));
    // Only the POST routes report a duration; the plain listing does not.
    BOOST_TEST(empty.header("Qv-Request-Duration").empty());
}

BOOST_AUTO_TEST_SUITE_END()
