/*
 * Checks the file access history, which records the last event of a file and answers status and
 * menu requests from those rows and from the cached cloud objects. A test seeds one or both
 * sources through record() and cache(), asks through infoFor() or menuFor(), and compares the
 * parsed JSON, or counts table rows directly with rows(). Both sources sit behind one DAOService
 * that outlives a test, so the fixture resets it before each case. State set outside the database,
 * such as the job describer, has to be put back by hand.
 */
#include <functional>

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

#include "LocalRestTestSupport.h"
#include "common/CommitRefusal.h"
#include "core/DAOService.h"
#include "core/MiscDAO.h"
#include "core/QFSDAO.h"
#include "core/Signals.h"
#include "localrest/FileAccessHistoryDAO.h"
#include "localrest/JobFacts.h"
#include "utils/SQLiteHelper.h"
#include "utils/Time.h"

using nlohmann::json;
using qv::QFSObject;
using qv::svc;

namespace {

auto& history()
{
    return *svc<qv::db::FileAccessHistoryDAO>();
}

// Without a cloud path the trunk path is derived from the local one: "/home/u/a.txt" gives "/My
// Computers/dev/home/u/a.txt". Repeated calls for one local path therefore name the same pair, and
// a test passes its own cloud path to get a different one.
QFSObject file(const std::string& localPath, const std::string& cloudPath = {}, QFSObject::Type type = QFSObject::FILE)
{
    QFSObject object;
    object.setLocalPath(localPath);
    object.setTrunkPath(cloudPath.empty() ? "/My Computers/dev" + localPath : cloudPath);
    object.setType(type);
    return object;
}

// A mirrored cloud object (the cache side of the states).
void cache(std::int64_t id, const std::string& localPath, QFSObject::Type type, QFSObject::State state,
           bool waitForUpload = false, const std::string& token = {})
{
    QFSObject object = file(localPath, {}, type);
    object.setId(id);
    // The parent id is the same for every object, so these ids say nothing about folder nesting;
    // tests express it through the local paths alone.
    object.setParentId(1);
    object.setState(state);
    object.setWaitForUpload(waitForUpload);
    // The time is derived from the id, so an expected value can be worked out: id 10 gives
    // 1600000010.
    object.setLastModified(QFSObject::TimePoint(std::chrono::seconds(1600000000 + id)));
    object.setXShareToken(token);
    svc<qv::db::QFSDAO>()->store(object);
}

void record(const std::string& localPath, QFSObject::Event event, const std::string& cloudPath = {})
{
    history().store(nullptr, file(localPath, cloudPath), event, "");
}

// The condition is pasted into the SQL as it stands, so callers quote their own literals; the
// default "1" is true for every row. A count(*) query yields a row even for an empty table, so the
// result of step() needs no check.
int rows(const std::string& where = "1")
{
    auto statement = svc<qv::db::DAOService>()->getConnection()->getNewStatement(
        "count", "SELECT count(*) FROM FileAccessHistory WHERE " + where);
    statement->step();
    return statement->column_int(0);
}

// Wraps the paths as {"localPath": [...]}, the object form of a status request. A braced list of
// strings becomes a JSON array here, even with a single path. Exceptions from the lookup pass
// through to the caller.
json infoFor(const json& paths)
{
    std::string body;
    history().getInfoFor(body, json{{"localPath", paths}}.dump());
    return json::parse(body);
}

// Unlike the status request, the menu request is the bare array of paths, with no object around
// it.
json menuFor(const json& paths)
{
    std::string body;
    history().getMenuItemsFor(body, paths.dump());
    return json::parse(body);
}

// Every test starts from an empty database (which also forgets the cached sync root).
struct HistoryFixture {
    HistoryFixture()
    {
        svc<qv::db::DAOService>()->internalReset();
        // Set again for each case because the menu test switches it off for some of its rows and
        // does not restore it.
        qv::test::setRunArg("SharedLinksSupport", "true");
    }
};

} // namespace

BOOST_FIXTURE_TEST_SUITE(file_access_history, HistoryFixture)

BOOST_AUTO_TEST_CASE(later_event_of_the_same_pair_replaces_the_row)
{
    // Three events for one pair leave one row holding the last of them, uploaded, which is stored
    // as 3.
    for (const auto event : {QFSObject::uploadQueue, QFSObject::uploading, QFSObject::uploaded})
        record("/home/u/a.txt", event);
    BOOST_TEST(rows() == 1);
    BOOST_TEST(rows("event = 3") == 1);
    // Same local path but another cloud path: a different pair, so a second row is added instead
    // of replacing the first.
    record("/home/u/a.txt", QFSObject::downloaded, "/Zevuvivazo/a.txt");
    BOOST_TEST(rows() == 2);
    BOOST_TEST(rows("job = '<none>' AND jobType = '<none>'") == 2);
}

// The flag of removeDirectory() picks the event written: 9 for false, 10 for true. The folder's
// own row keeps its event, and so does a file in Photos2, whose path merely starts with the same
// text as Photos.
BOOST_AUTO_TEST_CASE(removed_directory_marks_only_rows_below_it)
{
    record("/home/u/Photos", QFSObject::uploaded);
    record("/home/u/Photos/a.jpg", QFSObject::uploaded);
    record("/home/u/Photos/2020/b.jpg", QFSObject::uploadingError);
    record("/home/u/Photos2/c.jpg", QFSObject::uploaded);
    history().removeDirectory(nullptr, file("/home/u/Photos"), false);
    BOOST_TEST(rows("event = 9") == 2);
    BOOST_TEST(rows("event = 9 AND details = 'Deleted along with \"/home/u/Photos\"'") == 2);
    BOOST_TEST(rows("localPath = '/home/u/Photos' AND event = 3") == 1);
    BOOST_TEST(rows("localPath = '/home/u/Photos2/c.jpg' AND event = 3") == 1);
    // The two rows already marked 9 move on to 10, so an earlier deletion mark does not shield a
    // row from a later removal.
    history().removeDirectory(nullptr, file("/home/u/Photos"), true);
    BOOST_TEST(rows("event = 10") == 2);
}

BOOST_AUTO_TEST_CASE(trim_keeps_the_newest_hundred)
{
    auto& db = *svc<qv::db::DAOService>()->getConnection();
    for (int i = 0; i < 150; ++i)
        record("/home/u/f" + std::to_string(i), QFSObject::uploaded);
    // Rows stored in a quick loop would hardly differ in time, so each gets its file number as its
    // time. "/home/u/f" has 9 characters and substr counts from 1, so position 10 starts the
    // number. Times run from 0 to 149, and the newest hundred are 50 to 149.
    db.exec("UPDATE FileAccessHistory SET time = CAST(substr(localPath, 10) AS INTEGER)");
    history().clearOld();
    BOOST_TEST(rows() == 100);
    BOOST_TEST(rows("time < 50") == 0);
}

BOOST_AUTO_TEST_CASE(restart_forgets_unfinished_transfers)
{
    // The flag tells whether a row outlives cleanUnfinished(). Finished, failed, ignored and
    // deleted entries stay; queued, preparing and running transfers go. Each event gets its own
    // path below, since a shared path would leave just the last row.
    const std::vector<std::pair<QFSObject::Event, bool>> kept = {
        {QFSObject::ignored, true},           {QFSObject::uploadQueue, false},   {QFSObject::uploading, false},
        {QFSObject::uploaded, true},          {QFSObject::uploadingError, true}, {QFSObject::downloadQueue, false},
        {QFSObject::downloading, false},      {QFSObject::downloaded, true},     {QFSObject::downloadingError, true},
        {QFSObject::deleted, true},           {QFSObject::deletedPurged, true},  {QFSObject::uploadPreparation, false},
        {QFSObject::downloadPreparation, false}};
    for (const auto& [event, stays] : kept)
        record("/home/u/e" + std::to_string(int(event)), event);
    history().cleanUnfinished();
    for (const auto& [event, stays] : kept)
        BOOST_TEST(rows("event = " + std::to_string(int(event))) == (stays ? 1 : 0), "event " << int(event));
}

BOOST_AUTO_TEST_CASE(history_row_state_with_job_and_icon)
{
    qv::http::setJobDescriber([](const qv::JobSet&) { return qv::http::JobDescription{"Backup", "backup"}; });
    record("/home/u/a.txt", QFSObject::uploading);
    qv::http::setJobDescriber({});
    const auto answer = infoFor({"/home/u/a.txt"});
    BOOST_REQUIRE_EQUAL(answer["localPath"].size(), 1u);
    const auto& item = answer["localPath"][0];
    BOOST_TEST(item["state"] == "uploading");
    BOOST_TEST(item["type"] == 200);
    BOOST_TEST(item["isFile"] == true);
    BOOST_TEST(item["icon"] == "none");
    BOOST_TEST(!item.contains("stateInt"));
}

// No history row exists here, so the answers come from the cache alone. COMPLETE reads as uploaded
// and LOCAL_DELETED as deleted, while a VERSION object or one still waiting for upload gives no
// answer.
BOOST_AUTO_TEST_CASE(cache_rows_stand_for_uploaded_or_deleted)
{
    cache(10, "/home/u/a.txt", QFSObject::FILE, QFSObject::COMPLETE);
    cache(11, "/home/u/gone.txt", QFSObject::FILE, QFSObject::LOCAL_DELETED);
    cache(12, "/home/u/version.txt", QFSObject::FILE, QFSObject::VERSION);
    cache(13, "/home/u/waiting.txt", QFSObject::FILE, QFSObject::COMPLETE, true);
    const auto one = infoFor({"/home/u/a.txt"})["localPath"][0];
    BOOST_TEST(one["state"] == "uploaded");
    BOOST_TEST(one["job"] == "<none>");
    BOOST_TEST(one["details"] == "");
    // The time is the object's last modification: 1600000000 plus the id 10.
    BOOST_TEST(one["lastStateChange"] == 1600000010);
    BOOST_TEST(infoFor({"/home/u/gone.txt"})["localPath"][0]["state"] == "deleted");
    // With nothing to report the reply is an empty object, without even an empty "localPath"
    // array, so callers must not index into it blindly.
    BOOST_TEST(infoFor({"/home/u/version.txt"}) == json::object());
    BOOST_TEST(infoFor({"/home/u/waiting.txt"}) == json::object());
    BOOST_TEST(infoFor({"/nowhere"}) == json::object());
}

// Among several paths "/home/u/dir/" finds the row of "/home/u/dir" and is answered without the
// slash, while the unknown second path is simply left out. A single path is looked up exactly as
// given, so the same slash finds nothing.
BOOST_AUTO_TEST_CASE(trailing_slash_is_dropped_only_for_several_paths)
{
    record("/home/u/dir", QFSObject::uploaded);
    const auto both = infoFor({"/home/u/dir/", "/home/u/other"});
    BOOST_REQUIRE_EQUAL(both["localPath"].size(), 1u);
    BOOST_TEST(both["localPath"][0]["localPath"] == "/home/u/dir");
    BOOST_TEST(infoFor({"/home/u/dir/"}) == json::object());
}

// The roll-up looks at whole folders above: /home/u/Pho is no folder of /home/u/Photos.
BOOST_AUTO_TEST_CASE(uploaded_folder_takes_the_state_of_the_folders_above)
{
    cache(20, "/home/u/Photos", QFSObject::DIR, QFSObject::COMPLETE);
    // Neither row may change the answer: Pho only shares leading letters with Photos, and a.jpg
    // lies below the folder, not above it.
    record("/home/u/Pho", QFSObject::uploadingError);
    record("/home/u/Photos/a.jpg", QFSObject::uploading);
    BOOST_TEST(infoFor({"/home/u/Photos"})["localPath"][0]["state"] == "uploaded");
    record("/home/u", QFSObject::downloadingError);
    BOOST_TEST(infoFor({"/home/u/Photos"})["localPath"][0]["state"] == "downloadingError");
    // Both folders above now have a row: /home/u a download error, /home an upload in progress.
    // The upload wins although it is farther away, and it is reported as "uploadQueue", not as
    // "uploading".
    record("/home", QFSObject::uploading);
    BOOST_TEST(infoFor({"/home/u/Photos"})["localPath"][0]["state"] == "uploadQueue");
}

BOOST_AUTO_TEST_CASE(icons_of_the_sync_root_shares_and_backups)
{
    // The folder that holds the SYNC_ROOT object, not the object itself, is the one expected to
    // get the "root" icon; the object gets "sync".
    cache(30, "/home/u/Root/Zevuvivazo", QFSObject::SYNC_ROOT, QFSObject::SYNC);
    cache(31, "/home/u/Root", QFSObject::DIR, QFSObject::COMPLETE);
    cache(32, "/home/u/Root/Backup", QFSObject::DIR, QFSObject::COMPLETE);
    cache(33, "/home/u/Root/Other", QFSObject::DIR, QFSObject::COMPLETE);
    cache(34, "/home/u/Root/Zevuvivazo/In", QFSObject::SYNC_SHAREE_ROOT, QFSObject::SYNC);
    cache(35, "/home/u/Root/Zevuvivazo/Out", QFSObject::SYNC_SHARER_ROOT, QFSObject::SYNC);
    // The configured path ends in a slash while the request below names the folder without one;
    // they still have to match.
    qv::shadow<qv::db::MiscDAO>()->setValue("BackupIncludePaths", json::array({"/home/u/Root/Backup/"}));
    const auto answer = infoFor({"/home/u/Root", "/home/u/Root/Backup", "/home/u/Root/Other",
                                 "/home/u/Root/Zevuvivazo", "/home/u/Root/Zevuvivazo/In", "/home/u/Root/Zevuvivazo/Out"});
    // Keyed by path, so the comparison does not depend on the order of the items in the answer.
    std::map<std::string, std::string> icons;
    for (const auto& item : answer["localPath"])
        icons[item["localPath"]] = item["icon"];
    const std::map<std::string, std::string> expected = {
        {"/home/u/Root", "root"},          {"/home/u/Root/Backup", "backup"},       {"/home/u/Root/Other", "none"},
        {"/home/u/Root/Zevuvivazo", "sync"}, {"/home/u/Root/Zevuvivazo/In", "sharee"}, {"/home/u/Root/Zevuvivazo/Out", "sharer"}};
    BOOST_TEST(icons == expected);
}

BOOST_AUTO_TEST_CASE(sync_root_is_looked_up_again_after_a_reset)
{
    cache(40, "/home/u/Old/Zevuvivazo", QFSObject::SYNC_ROOT, QFSObject::SYNC);
    cache(41, "/home/u/Old", QFSObject::DIR, QFSObject::COMPLETE);
    BOOST_TEST(infoFor({"/home/u/Old"})["localPath"][0]["icon"] == "root");
    svc<qv::db::DAOService>()->internalReset();
    cache(42, "/home/u/New/Zevuvivazo", QFSObject::SYNC_ROOT, QFSObject::SYNC);
    cache(43, "/home/u/New", QFSObject::DIR, QFSObject::COMPLETE);
    // A sync root remembered from before the reset would still point into /home/u/Old, and this
    // folder would not get the "root" icon.
    BOOST_TEST(infoFor({"/home/u/New"})["localPath"][0]["icon"] == "root");
    // The history table must accept rows again after the reset. The count is 1 because cache()
    // stores its objects outside FileAccessHistory.
    record("/home/u/after-reset", QFSObject::uploaded);
    BOOST_TEST(rows() == 1);
}

struct RequestError {
    std::string body;
    std::string message;
};

// The first group pins the exact message, the second only that something is thrown. Note that a
// number after a string has a fixed message, while a lone number in the array does not. A request
// without "localPath" is no error and gets an empty object.
BOOST_AUTO_TEST_CASE(status_request_errors)
{
    const std::vector<RequestError> cases = {
        {R"(["a"])", "Top level node should be object"},
        {R"({"localPath": {"a": 1, "b": 2}})", "Should be array of strings"},
        {R"({"localPath": ["a", 5]})", "Not a string in array"},
    };
    for (const auto& row : cases) {
        std::string body;
        BOOST_CHECK_EXCEPTION(history().getInfoFor(body, row.body), std::runtime_error,
                              [&](const std::runtime_error& e) { return e.what() == row.message; });
    }
    std::string body;
    for (const std::string& text : std::vector<std::string>{"{", R"({"localPath": []})", R"({"localPath": [5]})", R"({"localPath": null})"})
        BOOST_CHECK_THROW(history().getInfoFor(body, text), std::exception);
    history().getInfoFor(body, R"({"cloudPath": ["/a"]})");
    BOOST_TEST(body == "{}");
}

// One selection with the shared links setting it runs under. The items are compared as a JSON
// array, so their order counts; they are listed alphabetically.
struct MenuCase {
    std::string name;
    json paths;
    bool sharedLinks;
    json items;
};

BOOST_AUTO_TEST_CASE(menu_items_for_selections)
{
    // This folder has no cache row, so it must really exist on disk to be offered
    // "BackupThisFolder".
    const auto folder = qv::test::suiteDir() / "menu-folder";
    boost::filesystem::create_directories(folder);
    cache(50, "/home/u/backed.txt", QFSObject::FILE, QFSObject::COMPLETE);
    cache(51, "/home/u/backed2.txt", QFSObject::FILE, QFSObject::COMPLETE);
    cache(52, "/home/u/Root/Zevuvivazo/Dir", QFSObject::DIR, QFSObject::SYNC);
    // The share token is what sets this folder apart from Dir: with it, "SyncShareDirectory" is no
    // longer offered.
    cache(53, "/home/u/Root/Zevuvivazo/Shared", QFSObject::DIR, QFSObject::SYNC, false, "tok");
    const std::vector<MenuCase> cases = {
        {"new file", {"/home/u/new.txt"}, true, {"Backup", "CreateBackupJob"}},
        {"new folder", {folder.string()}, true, {"Backup", "BackupThisFolder", "CreateBackupJob"}},
        {"backed-up file",
         {"/home/u/backed.txt"},
         true,
         {"Backup", "CreateBackupJob", "GetSharedLink", "RestoreFromBackup", "ShowOnSite", "ShowVersions"}},
        {"sync folder without links",
         {"/home/u/Root/Zevuvivazo/Dir"},
         false,
         {"Backup", "BackupThisFolder", "CreateBackupJob", "RestoreFromBackup", "ShowArchives", "ShowOnSite",
          "SyncShareDirectory"}},
        {"shared sync folder",
         {"/home/u/Root/Zevuvivazo/Shared"},
         false,
         {"Backup", "BackupThisFolder", "CreateBackupJob", "RestoreFromBackup", "ShowArchives", "ShowOnSite"}},
        {"two backed-up files",
         {"/home/u/backed.txt", "/home/u/backed2.txt/"},
         true,
         {"Backup", "CreateBackupJob", "GetSharedLink", "RestoreFromBackup"}},
    };
    for (const auto& row : cases) {
        qv::test::setRunArg("SharedLinksSupport", row.sharedLinks ? "true" : "false");
        BOOST_TEST(menuFor(row.paths) == row.items, row.name);
    }
    std::string body;
    BOOST_CHECK_EXCEPTION(history().getMenuItemsFor(body, "[]"), std::runtime_error, [](const std::runtime_error& e) {
        return std::string(e.what()) == "Should be not empty array of strings";
    });
    BOOST_CHECK_THROW(history().getMenuItemsFor(body, "[5]"), std::exception);
}

BOOST_AUTO_TEST_CASE(whole_history_listing)
{
    std::string body;
    history().getAll(body);
    // An empty history still has its "files" array, unlike a status reply, which is then an empty
    // object.
    BOOST_TEST(json::parse(body) == json({{"files", json::array()}}));
    record("/home/u/a.txt", QFSObject::uploadingError);
    history().getAll(body);
    const auto files = json::parse(body)["files"];
    BOOST_REQUIRE_EQUAL(files.size(), 1u);
    BOOST_TEST(files[0]["state"] == "uploadingError");
    BOOST_TEST(files[0]["type"] == 200);
    BOOST_TEST(!files[0].contains("icon"));
    // The clock moves on between the store and this check, hence the few seconds of tolerance.
    // Both sides are signed so that a difference below zero does not wrap around.
    BOOST_TEST(std::abs(files[0]["lastStateChange"].get<std::int64_t>() - std::int64_t(qv::util::nowUTC())) < 5);
}

// Nothing here calls the history itself; the row can only come from whatever listens to the
// signals. The file's signal has to come first, as the removal marks rows that already exist.
BOOST_AUTO_TEST_CASE(object_signals_reach_the_history)
{
    qv::signalQfsObjectChanged(nullptr, file("/home/u/sig.txt"), QFSObject::uploading, "");
    qv::signalDirectoryRemoved(nullptr, file("/home/u"), true);
    BOOST_TEST(rows("localPath = '/home/u/sig.txt' AND event = 10") == 1);
    // Takes the events queued so far and drops them, so that a later case counting events does not
    // meet these.
    qv::test::takeEvents();
}

// A lookup of several paths fills the paths table in a transaction: a refused commit fails the
// lookup, and the table keeps the paths of the lookup before.
BOOST_AUTO_TEST_CASE(a_refused_commit_of_the_paths_fails_the_lookup)
{
    auto& db = *svc<qv::db::DAOService>()->getConnection();
    const auto paths = [&] {
        // The inner query sorts the paths, so the joined text can be compared whatever order they
        // were inserted in.
        auto statement = db.getNewStatement("paths", "SELECT group_concat(path) FROM (SELECT path FROM Paths ORDER BY path)");
        statement->step();
        return statement->column_string(0);
    };
    cache(7, "/home/u/a", QFSObject::FILE, QFSObject::SUPER_COMPLETE);
    const std::vector<std::pair<std::string, std::function<void(const json&)>>> lookups = {
        {"info", [](const json& p) { infoFor(p); }}, {"menu", [](const json& p) { menuFor(p); }}};
    for (const auto& [name, lookup] : lookups) {
        lookup(json{"/home/u/a", "/home/u/b"});
        BOOST_TEST(paths() == "/home/u/a,/home/u/b", name);
        {
            // Commits are refused only while this object lives; the block ends before the table is
            // read again.
            qv::test::CommitRefusal refusal(db, "Paths");
            BOOST_CHECK_THROW(lookup(json{"/home/u/c", "/home/u/d"}), std::runtime_error);
            // Exactly one refusal shows that the exception goes with the refused commit and that
            // the lookup did not try it again.
            BOOST_TEST(refusal.refused() == 1, name);
        }
        BOOST_TEST(paths() == "/home/u/a,/home/u/b", name);
        // The same paths go through once commits are accepted, so the failed lookup left no open
        // transaction in the way. The second round starts from these two paths and must replace
        // them first.
        lookup(json{"/home/u/c", "/home/u/d"});
        BOOST_TEST(paths() == "/home/u/c,/home/u/d", name);
    }
}

BOOST_AUTO_TEST_SUITE_END()
