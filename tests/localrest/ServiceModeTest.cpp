// A daemon that runs as root for a desktop user (WebUIAllowedUser) looks at the paths the user's
// file-manager requests name with the user's rights, as the jobs would: a path in a folder the user
// may not enter answers like a path that does not exist, whatever is there.
#include <unistd.h>

#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

#include "LocalRestTestSupport.h"
#include "core/DAOService.h"
#include "localrest/AppStatus.h"
#include "utils/FileUtil.h"

using nlohmann::json;
using qv::test::roundTrip;
using qv::test::takeEvents;

namespace {

namespace fs = boost::filesystem;

const std::string serviceJsonType = "Content-Type: application/json";

struct NobodyServesPaths {
    boost::test_tools::assertion_result operator()(boost::unit_test::test_unit_id) const
    {
        boost::test_tools::assertion_result result(qv::test::canActAsNobody());
        result.message() << "needs root and the user nobody";
        return result;
    }
};

// Served for the user nobody, signed in, with a folder every user may enter and a root-only one,
// each holding a file and a folder.
struct ServedForNobody {
    fs::path base = fs::temp_directory_path() / fs::unique_path("qv-service-%%%%-%%%%");
    fs::path open = base / "open";
    fs::path closed = base / "closed";

    ServedForNobody()
    {
        qv::svc<qv::db::DAOService>()->internalReset();
        for (const auto& folder : {open, closed}) {
            fs::create_directories(folder / "sub");
            qv::util::stringTofile("x", folder / "file.txt");
            fs::permissions(folder / "file.txt", fs::perms(0644));
            fs::permissions(folder / "sub", fs::perms(0755));
            fs::permissions(folder, fs::perms(0755));
        }
        fs::permissions(base, fs::perms(0755));
        fs::permissions(closed, fs::perms(0700));
        qv::test::setRunArg("WebUIAllowedUser", "nobody");
        takeEvents();
        qv::http::setAppStatusIsLoggedIn(true);
    }
    ~ServedForNobody()
    {
        qv::http::setAppStatusIsLoggedIn(false);
        qv::test::setRunArg("WebUIAllowedUser", "");
        boost::system::error_code error;
        fs::remove_all(base, error);
    }
};

json menuItemsOf(const fs::path& path)
{
    const auto reply = roundTrip("POST", "/rest/menuitems", json::array({path.string()}).dump(), {serviceJsonType});
    BOOST_TEST_REQUIRE(reply.status == 200);
    return reply.json();
}

// The event that POST /rest/event of type backupJob queues for the path; the autologin token
// differs from one request to the next and is left out.
json backupJobEventOf(const fs::path& path)
{
    const json request{{"type", "backupJob"}, {"localPaths", {path.string()}}};
    BOOST_TEST_REQUIRE(roundTrip("POST", "/rest/event", request.dump(), {serviceJsonType}).status == 202);
    const auto events = qv::test::takeEventsWhen(1);
    BOOST_TEST_REQUIRE(events.size() == 1u);
    json event = events.begin().value();
    event.erase("autologinToken");
    return event;
}

} // namespace

BOOST_AUTO_TEST_SUITE(service_mode_paths, *boost::unit_test::precondition(NobodyServesPaths()))

BOOST_FIXTURE_TEST_CASE(menu_items_of_a_root_only_folder_tell_nothing_of_its_content, ServedForNobody)
{
    // What the user may see still tells a folder from a file.
    const json missing = menuItemsOf(open / "none");
    BOOST_TEST(menuItemsOf(open / "file.txt") == missing);
    BOOST_TEST(menuItemsOf(open / "sub") != missing);
    for (const char* name : {"file.txt", "sub", "none"})
        BOOST_TEST(menuItemsOf(closed / name) == missing, name);
}

BOOST_FIXTURE_TEST_CASE(backup_job_events_of_a_root_only_folder_tell_nothing_of_its_content, ServedForNobody)
{
    const json missing = backupJobEventOf(open / "none");
    BOOST_TEST(missing["errorKey"] == "ERROR_OBJECT_NOT_FOUND");
    for (const char* name : {"file.txt", "sub"}) {
        const json seen = backupJobEventOf(open / name);
        BOOST_TEST(seen["type"] == "backupJob", name);
        BOOST_TEST(seen["localPaths"] == json::array({(open / name).string()}), name);
    }
    for (const char* name : {"file.txt", "sub", "none"})
        BOOST_TEST(backupJobEventOf(closed / name) == missing, name);
}

BOOST_AUTO_TEST_SUITE_END()
