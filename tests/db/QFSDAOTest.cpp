/*
 * Checks the local mirror of the cloud tree, kept in the SQLite table QFSDATA: storing and
 * removing rows, lookups by path, moves of subtrees, walks over versions and archives, and stores
 * from many threads. There is no separate delete call in these tests; storing an object in a
 * removing state takes its row out. Results are read back through the mirror, or through the
 * sqlite3 tool, which opens the file by itself and so sees only committed data. Raw SQL, commit
 * hooks and a trigger on the service's connection produce states and failures that the DAO's own
 * methods would not. Threaded tests join their workers before they compare results.
 */
#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include "DbTestSupport.h"
#include "core/QFSDAO.h"
#include "utils/SQLiteHelper.h"

using namespace qv;
using namespace qv::db;
using namespace qv::test;

namespace {

// Declaration order is construction order: directory, settings, service, mirror. The mirror and
// raw SQL on the service go through the same connection, so both see each other's uncommitted
// changes.
struct MirrorFixture {
    TempDir dir;
    std::shared_ptr<DatabaseSettings> settings = std::make_shared<DatabaseSettings>(settingsIn(dir.path()));
    std::shared_ptr<DAOService> service = makeService(settings);
    QFSDAO mirror{service};

    // Stores the object and returns the copy that was passed in, not what the database made of it.
    // Calling it again with a known id updates that row, or removes it when the state is a
    // removing one such as DEL_TRASH.
    QFSObject add(std::int64_t id, std::int64_t parentId, const std::string& cloudPath,
                  QFSObject::Type type = QFSObject::FILE, QFSObject::State state = QFSObject::SUPER_COMPLETE,
                  const std::string& localPath = {}, std::int64_t uploaded = 0)
    {
        QFSObject object = makeObject(id, parentId, cloudPath, type, state);
        object.setLocalPath(localPath);
        object.setUploaded(seconds(uploaded));
        mirror.store(object);
        return object;
    }

    // The row must exist, since the optional is dereferenced without a check.
    int leafOf(std::int64_t id) { return mirror.getQFSDataByObjID(id)->isLeaf() ? 1 : 0; }

    // Keeps the ids in the order they were visited, so comparing the result checks the order of a
    // walk as well as its content.
    std::vector<std::int64_t> ids(const std::function<void(const QFSDAO::Visitor&)>& iterate)
    {
        std::vector<std::int64_t> result;
        iterate([&](const QFSObject& o) { result.push_back(o.getId()); });
        return result;
    }
};

using Ids = std::vector<std::int64_t>;

} // namespace

BOOST_FIXTURE_TEST_SUITE(qfs_dao, MirrorFixture)

BOOST_AUTO_TEST_CASE(store_inserts_then_updates_in_place)
{
    add(1, 1, "/", QFSObject::TRUNK_ROOT);
    QFSObject file = add(2, 1, "/a.txt", QFSObject::FILE, QFSObject::SUPER_COMPLETE, "/home/u/a.txt", 100);
    file.setSize(99);
    // An update does not take over a changed parent: 7 is offered here and 1 is read back. A new
    // parent is set through move.
    file.setParentId(7);
    file.setLastModified(seconds(555));
    mirror.store(file);
    const auto row = mirror.getQFSDataByObjID(2);
    BOOST_REQUIRE(row);
    BOOST_TEST(row->getSize() == 99u);
    BOOST_TEST(row->getParentId() == 1);
    // The clock counts in microseconds, so 555 seconds read back as 555'000'000.
    BOOST_TEST(row->getLastModified().time_since_epoch().count() == 555'000'000);
    BOOST_TEST(row->getLocalPath().string() == "/home/u/a.txt");
    BOOST_TEST(sqliteCli(dir.path() / "user@example.com.db", "select count(*) from QFSDATA") == "2\n");
}

BOOST_AUTO_TEST_CASE(relative_cloud_path_refused)
{
    // The path is checked before anything is written; the lookup below confirms that no row was
    // left behind.
    BOOST_CHECK_EXCEPTION(mirror.store(makeObject(1, 1, "rel/x")), std::runtime_error, [](const auto& e) {
        return std::string(e.what()) == "Exact cloud path required (\"rel/x\")";
    });
    BOOST_TEST(!mirror.getQFSDataByObjID(1));
}

BOOST_AUTO_TEST_CASE(parent_leaf_flag_follows_inserts_and_deletes)
{
    add(1, 1, "/", QFSObject::TRUNK_ROOT);
    add(2, 1, "/d", QFSObject::DIR);
    BOOST_TEST(leafOf(2) == 0);
    // Sets the flag by an explicit store to give the next steps a known start. The object is built
    // in a lambda because it needs a setter call before it is stored.
    mirror.store([&] {
        auto o = makeObject(2, 1, "/d", QFSObject::DIR);
        o.setLeaf(true);
        return o;
    }());
    // A child in state SYNC leaves the parent's flag at 1; the SUPER_COMPLETE child stored next
    // clears it.
    add(3, 2, "/d/s", QFSObject::FILE, QFSObject::SYNC);
    BOOST_TEST(leafOf(2) == 1);
    add(4, 2, "/d/f");
    BOOST_TEST(leafOf(2) == 0);
    // The flag is checked only after both children are gone, through two different removing
    // states: the folder is a leaf again once nothing is left in it.
    add(4, 2, "/d/f", QFSObject::FILE, QFSObject::DEL_TRASH);
    add(3, 2, "/d/s", QFSObject::FILE, QFSObject::LOCAL_DELETED_PURGED);
    BOOST_TEST(!mirror.getQFSDataByObjID(4));
    BOOST_TEST(leafOf(2) == 1);
}

BOOST_AUTO_TEST_CASE(deleted_state_removes_subtree)
{
    add(1, 1, "/", QFSObject::TRUNK_ROOT);
    add(2, 1, "/d", QFSObject::DIR);
    add(3, 2, "/d/x");
    // "/dx" starts with the same characters as "/d" but isn't below it. A prefix comparison
    // without the separating slash would remove this row too.
    add(4, 1, "/dx");
    add(2, 1, "/d", QFSObject::DIR, QFSObject::DEL_TRASH);
    BOOST_TEST(!mirror.getQFSDataByObjID(2));
    BOOST_TEST(!mirror.getQFSDataByObjID(3));
    BOOST_TEST(mirror.getQFSDataByObjID(4).has_value());
}

// A file and a folder of one name (made on two devices at once) share a cloud path: the file's
// removal from the mirror leaves the folder and what is in it. The folder stands here, so the
// file's row waits to come down.
BOOST_AUTO_TEST_CASE(a_removed_file_leaves_a_folder_of_its_name_whole)
{
    add(1, 1, "/", QFSObject::TRUNK_ROOT);
    add(2, 1, "/c", QFSObject::DIR, QFSObject::SYNC, "/l/c");
    add(3, 2, "/c/x", QFSObject::FILE, QFSObject::SYNC, "/l/c/x");
    // The file's row is created anew in each pass, as the pass before has removed it. Both
    // removing states must spare the folder.
    for (const auto state : {QFSObject::LOCAL_DELETED_PURGED, QFSObject::DEL_TRASH}) {
        auto file = makeObject(4, 1, "/c", QFSObject::FILE, QFSObject::SYNC);
        file.setLocalPath("/l/c");
        // Without this flag the row would be a second placed SYNC row at "/l/c", next to folder 2,
        // and the store would be refused.
        file.setWaitForDownload(true);
        mirror.store(file);
        add(4, 1, "/c", QFSObject::FILE, state, "/l/c");
        BOOST_TEST(!mirror.getQFSDataByObjID(4));
        BOOST_TEST(mirror.getQFSDataByObjID(2).has_value());
        BOOST_TEST(mirror.getQFSDataByObjID(3).has_value());
    }
}

BOOST_AUTO_TEST_CASE(locally_deleted_folder_marks_its_tree)
{
    add(1, 1, "/", QFSObject::TRUNK_ROOT);
    add(2, 1, "/d", QFSObject::DIR, QFSObject::SUPER_COMPLETE, "/l/d");
    add(3, 2, "/d/x", QFSObject::FILE, QFSObject::SUPER_COMPLETE, "/l/d/x");
    // A version carries the folder's own local path and must keep its state, although the marking
    // covers everything at and below that path.
    add(4, 2, "/d/v", QFSObject::FILE, QFSObject::VERSION, "/l/d");
    // Shares the start "/l/d" with the folder without being inside it, so the marking must not
    // reach it.
    add(5, 1, "/dd", QFSObject::FILE, QFSObject::SUPER_COMPLETE, "/l/dd");
    add(2, 1, "/d", QFSObject::DIR, QFSObject::LOCAL_DELETED, "/l/d");
    BOOST_TEST(mirror.getQFSDataByObjID(3)->getState() == QFSObject::LOCAL_DELETED);
    BOOST_TEST(mirror.getQFSDataByObjID(3)->getLastModified().time_since_epoch().count() > 0);
    BOOST_TEST(mirror.getQFSDataByObjID(4)->getState() == QFSObject::VERSION);
    BOOST_TEST(mirror.getQFSDataByObjID(5)->getState() == QFSObject::SUPER_COMPLETE);
    add(5, 1, "/dd", QFSObject::FILE, QFSObject::LOCAL_DELETED, "/l/dd");
    BOOST_TEST(mirror.getQFSDataByObjID(2)->getState() == QFSObject::LOCAL_DELETED);
}

BOOST_AUTO_TEST_CASE(share_token_keeps_owner_mark)
{
    auto owned = makeObject(1, 1, "/a");
    owned.setXShareToken("abc");
    owned.setShareOwner(true);
    mirror.store(owned);
    auto foreign = makeObject(2, 1, "/b");
    foreign.setXShareToken("abc");
    mirror.store(foreign);
    const auto db = dir.path() / "user@example.com.db";
    // Token and owner mark share one column: the first character is "+" for the owner's own share
    // and "-" for a foreign one. The getters separate them again, so callers see just "abc".
    BOOST_TEST(sqliteCli(db, "select xShareToken from QFSDATA order by id") == "+abc\n-abc\n");
    BOOST_TEST(mirror.getQFSDataByObjID(1)->isShareOwner());
    BOOST_TEST(mirror.getQFSDataByObjID(1)->getXShareToken() == "abc");
    BOOST_TEST(!mirror.getQFSDataByObjID(2)->isShareOwner());
    BOOST_TEST(mirror.getQFSDataByObjID(2)->getXShareToken() == "abc");
}

BOOST_AUTO_TEST_CASE(lookup_by_local_path_states)
{
    add(1, 9, "/a", QFSObject::FILE, QFSObject::COMPLETE, "/l/a");
    // A row in state COMPLETE isn't found even with the last argument false.
    BOOST_TEST(!mirror.getByLocalPath("/l/a", SelectionTypes::PREFER_FILE, false));
    add(2, 9, "/b", QFSObject::FILE, QFSObject::LOCAL_DELETED, "/l/b");
    // With the last argument true a LOCAL_DELETED row is left out; with false it is found.
    BOOST_TEST(!mirror.getByLocalPath("/l/b", SelectionTypes::PREFER_FILE, true));
    BOOST_TEST(mirror.getByLocalPath("/l/b", SelectionTypes::PREFER_FILE, false)->getId() == 2);
    add(3, 9, "/c", QFSObject::FILE, QFSObject::SYNC, "/l/c");
    BOOST_TEST(mirror.getByLocalPath("/l/c", SelectionTypes::FILE_ONLY, true)->getId() == 3);
    BOOST_TEST(!mirror.getByLocalPath("/l/c", SelectionTypes::DIR_ONLY, true));
    // Local paths are compared with their case: "/l/C" doesn't find "/l/c".
    BOOST_TEST(!mirror.getByLocalPath("/l/C", SelectionTypes::PREFER_FILE, true));
}

BOOST_AUTO_TEST_CASE(selection_rule_among_rows)
{
    add(1, 9, "/x", QFSObject::DIR, QFSObject::SUPER_COMPLETE, "/l/x", 300);
    add(2, 9, "/x", QFSObject::FILE, QFSObject::SUPER_COMPLETE, "/l/x", 200);
    add(3, 9, "/x", QFSObject::FILE, QFSObject::SUPER_COMPLETE, "/l/x", 100);
    struct Row {
        SelectionTypes::SelectionType selection;
        std::int64_t expected;
    };
    // Files 2 and 3 have upload times 200 and 100. FILE_ONLY takes the later one, row 2, while
    // PREFER_FILE takes the earlier one, row 3. Both lookups, by local and by cloud path, must
    // follow the same rule.
    for (const Row& row : std::vector<Row>{{SelectionTypes::PREFER_FILE, 3},
                                           {SelectionTypes::PREFER_DIR, 1},
                                           {SelectionTypes::FILE_ONLY, 2},
                                           {SelectionTypes::DIR_ONLY, 1}}) {
        BOOST_TEST(mirror.getByLocalPath("/l/x", row.selection, true)->getId() == row.expected);
        BOOST_TEST(mirror.getByTrunkPath("/x", row.selection)->getId() == row.expected);
    }
}

// The folder read of a scan gives, for each direct entry, the row the lookup by local path gives,
// in byte order, and nothing of sub-folders, of neighbours that share the name's start or of rows
// the lookup leaves out.
BOOST_AUTO_TEST_CASE(known_files_of_a_folder_match_the_lookup_by_local_path)
{
    struct Row {
        std::int64_t id;
        std::string local;
        QFSObject::Type type;
        QFSObject::State state;
        std::int64_t uploaded;
        bool waitForUpload;
    };
    const std::vector<Row> rows = {
        {1, "/l/d", QFSObject::DIR, QFSObject::SUPER_COMPLETE, 0, false},
        {2, "/l/d/b.txt", QFSObject::FILE, QFSObject::SUPER_COMPLETE, 10, false},
        // Bytes put upper case and then lower case and "é" (0xC3 0xA9) after "z"; a locale would not.
        {3, "/l/d/B.txt", QFSObject::FILE, QFSObject::SYNC, 10, false},
        {4, "/l/d/\xc3\xa9t\xc3\xa9", QFSObject::FILE, QFSObject::SUPER_COMPLETE, 10, false},
        {5, "/l/d/z", QFSObject::FILE, QFSObject::SUPER_COMPLETE, 10, false},
        // Sub-folders that sort between the files, with rows below them.
        {6, "/l/d/m", QFSObject::DIR, QFSObject::SUPER_COMPLETE, 0, false},
        {7, "/l/d/m/b.txt", QFSObject::FILE, QFSObject::SUPER_COMPLETE, 10, false},
        {8, "/l/d/m/n/o", QFSObject::FILE, QFSObject::SUPER_COMPLETE, 10, false},
        {9, "/l/d/m-x", QFSObject::FILE, QFSObject::SUPER_COMPLETE, 10, false},
        {10, "/l/d/m.txt", QFSObject::FILE, QFSObject::SUPER_COMPLETE, 10, false},
        {11, "/l/d/m0", QFSObject::FILE, QFSObject::SUPER_COMPLETE, 10, false},
        {12, "/l/d/a/x", QFSObject::FILE, QFSObject::SUPER_COMPLETE, 10, false},
        // Two rows of one path: the later upload wins.
        {13, "/l/d/two", QFSObject::FILE, QFSObject::SUPER_COMPLETE, 10, false},
        {14, "/l/d/two", QFSObject::FILE, QFSObject::SUPER_COMPLETE, 30, false},
        {15, "/l/d/two", QFSObject::FILE, QFSObject::SUPER_COMPLETE, 20, false},
        // Left out by the lookup: deleted here, a version, an upload in flight, a folder.
        {16, "/l/d/gone", QFSObject::FILE, QFSObject::LOCAL_DELETED, 10, false},
        {17, "/l/d/old", QFSObject::FILE, QFSObject::VERSION, 10, false},
        {18, "/l/d/sending", QFSObject::FILE, QFSObject::SUPER_COMPLETE, 10, true},
        {19, "/l/d/folder", QFSObject::DIR, QFSObject::SUPER_COMPLETE, 10, false},
        // Neighbours of the folder itself.
        {20, "/l/d0", QFSObject::FILE, QFSObject::SUPER_COMPLETE, 10, false},
        {21, "/l/d.txt", QFSObject::FILE, QFSObject::SUPER_COMPLETE, 10, false},
        {22, "/l/d-x/y", QFSObject::FILE, QFSObject::SUPER_COMPLETE, 10, false},
        {23, "/l/c", QFSObject::FILE, QFSObject::SUPER_COMPLETE, 10, false},
    };
    add(100, 100, "/", QFSObject::TRUNK_ROOT);
    for (const Row& row : rows) {
        // Cloud paths are made from the id and so are unique; whatever rows share here, they share
        // by local path alone.
        QFSObject object = makeObject(row.id, 100, "/c/" + std::to_string(row.id), row.type, row.state);
        object.setLocalPath(row.local);
        object.setUploaded(seconds(row.uploaded));
        // Time and size come from the id, for example 1014 seconds and 14 bytes for row 14. A
        // result that combined the id of one "two" row with the time or size of another would
        // show.
        object.setLastModified(seconds(1000 + row.id));
        object.setSize(static_cast<std::uint64_t>(row.id));
        object.setWaitForUpload(row.waitForUpload);
        mirror.store(object);
    }
    std::vector<std::string> seen;
    std::vector<QFSDAO::KnownFile> known;
    mirror.forEachKnownFileIn("/l/d/", [&](const QFSDAO::KnownFile& file) {
        seen.push_back(file.localPath + " " + std::to_string(file.id));
        known.push_back(file);
    });
    // Each row's compared facts (time and size, distinct per row) are those of the row the lookup
    // chooses, also where several rows share the path.
    for (const auto& file : known) {
        const auto lookup = mirror.getByLocalPath(file.localPath, SelectionTypes::FILE_ONLY, true);
        BOOST_TEST_REQUIRE(lookup.has_value(), file.localPath);
        BOOST_TEST((file.lastModified == lookup->getLastModified()), file.localPath);
        BOOST_TEST(file.size == lookup->getSize(), file.localPath);
    }
    // In byte order "-" and "." come before "/", and "0" comes after it. The rows below "/l/d/m/"
    // therefore sort between "m.txt" and "m0", and the walk has to pass over them and carry on. Of
    // the three "two" rows, 14 has the latest upload time, 30.
    const std::vector<std::string> expected = {"/l/d/B.txt 3", "/l/d/b.txt 2", "/l/d/m-x 9", "/l/d/m.txt 10",
                                               "/l/d/m0 11",   "/l/d/two 14",  "/l/d/z 5",   "/l/d/\xc3\xa9t\xc3\xa9 4"};
    BOOST_TEST(seen == expected, boost::test_tools::per_element());
    for (const Row& row : rows) {
        const auto lookup = mirror.getByLocalPath(row.local, SelectionTypes::FILE_ONLY, true);
        // "/l/d/" is five characters long, so the search starts at the entry's own name.
        // "/l/d/m/b.txt" has another slash there and is not a direct entry.
        const bool direct = row.local.starts_with("/l/d/") && row.local.find('/', 5) == std::string::npos;
        const bool listed = std::any_of(seen.begin(), seen.end(), [&](const std::string& s) {
            // The space ends the path in a listed line; without it "/l/d/m" would match "/l/d/m-x
            // 9".
            return s.starts_with(row.local + " ");
        });
        // Checks both directions. A direct path that the lookup finds must be listed exactly once
        // with the lookup's id, so rows 13 and 15 expect the line of row 14. For the rest there
        // must be no line.
        if (direct && lookup)
            BOOST_TEST(std::count(seen.begin(), seen.end(), row.local + " " + std::to_string(lookup->getId())) == 1,
                       row.local);
        else
            BOOST_TEST(!listed, row.local);
    }
    // The folder's prefix ends in "/"; the root folder works too.
    const auto knownIds = [&](const std::string& prefix) {
        Ids result;
        mirror.forEachKnownFileIn(prefix, [&](const QFSDAO::KnownFile& known) { result.push_back(known.id); });
        return result;
    };
    // A prefix without its final slash is rejected, not completed.
    BOOST_CHECK_THROW(knownIds("/l/d"), std::invalid_argument);
    // The table is full of rows, but they all lie deeper than the root folder, so nothing is a
    // direct entry of "/" until "/top" is added.
    BOOST_TEST(knownIds("/").empty());
    add(30, 100, "/c/30", QFSObject::FILE, QFSObject::SUPER_COMPLETE, "/top", 1);
    BOOST_TEST(knownIds("/") == Ids{30});
}

BOOST_AUTO_TEST_CASE(lookup_by_trunk_path_skips_versions_and_uploads)
{
    add(1, 9, "/v", QFSObject::FILE, QFSObject::VERSION);
    auto waiting = makeObject(2, 9, "/u");
    waiting.setWaitForUpload(true);
    waiting.setLocalPath("/l/u");
    mirror.store(waiting);
    BOOST_TEST(!mirror.getByTrunkPath("/v", SelectionTypes::PREFER_FILE));
    BOOST_TEST(!mirror.getByTrunkPath("/u", SelectionTypes::PREFER_FILE));
    // The upload row is hidden from the lookup by cloud path but still reachable through the
    // lookup made for uploads.
    BOOST_TEST(mirror.getUploadByLocalPath("/l/u")->getId() == 2);
}

BOOST_AUTO_TEST_CASE(first_by_type_sync_root_and_twin)
{
    add(1, 1, "/", QFSObject::TRUNK_ROOT);
    add(2, 1, "/My Computers/old", QFSObject::HOST, QFSObject::SUPER_COMPLETE, {}, 10);
    add(3, 1, "/My Computers/new", QFSObject::HOST, QFSObject::SUPER_COMPLETE, {}, 20);
    // With several rows of a type the latest upload counts as first: 20 beats 10.
    BOOST_TEST(mirror.getFirstByObjType(QFSObject::HOST)->getId() == 3);
    BOOST_TEST(!mirror.getSyncRoot());
    add(4, 1, "/Zevuvivazo", QFSObject::SYNC_ROOT, QFSObject::SYNC);
    BOOST_TEST(mirror.getSyncRoot()->getId() == 4);

    add(5, 3, "/My Computers/new/docs", QFSObject::DIR);
    auto file = makeObject(6, 5, "/My Computers/new/docs/r.txt");
    file.setLastModified(seconds(1000));
    file.setSize(10);
    file.setUploaded(seconds(500));
    mirror.store(file);
    // The probe's path differs from row 6 except for the file name and the folder directly above
    // it, "docs/r.txt". That much has to match for a twin, along with the modification time.
    auto probe = makeObject(0, 0, "/elsewhere/docs/r.txt");
    probe.setLastModified(seconds(1000));
    probe.setSize(10);
    BOOST_TEST(mirror.findTwin(probe, seconds(0))->getId() == 6);
    probe.setSize(11);
    // Row 6 was uploaded at 500. A different size is tolerated only for rows uploaded before the
    // given time: 500 is not before 500, so there is no match, but it is before 501.
    BOOST_TEST(!mirror.findTwin(probe, seconds(500)));
    BOOST_TEST(mirror.findTwin(probe, seconds(501))->getId() == 6);
    // Same file name in a folder of another name: the time that allowed a match above no longer
    // helps.
    probe.setTrunkPath("/elsewhere/other/r.txt");
    BOOST_TEST(!mirror.findTwin(probe, seconds(501)));
}

BOOST_AUTO_TEST_CASE(first_empty_non_leaf)
{
    add(1, 1, "/", QFSObject::TRUNK_ROOT);
    add(2, 1, "/d", QFSObject::DIR);
    add(3, 2, "/d/e", QFSObject::DIR);
    add(4, 3, "/d/e/f");
    // "/d" holds "e" and "e" holds "f", so no folder below is empty.
    BOOST_TEST(!mirror.getFirstEmptyNonLeaf(makeObject(2, 1, "/d")));
    add(4, 3, "/d/e/f", QFSObject::FILE, QFSObject::DEL_TRASH);
    // Deleting the last child sets the parent's leaf flag, so it is not reported.
    BOOST_TEST(!mirror.getFirstEmptyNonLeaf(makeObject(2, 1, "/d")));
    // Clears the flag behind the DAO's back, since its own bookkeeping keeps an emptied folder
    // from looking like this.
    service->getConnection()->exec("update QFSDATA set leaf = 0 where id = 3");
    BOOST_TEST(mirror.getFirstEmptyNonLeaf(makeObject(2, 1, "/d"))->getId() == 3);
}

BOOST_AUTO_TEST_CASE(downloads_queue)
{
    const auto parent = add(1, 1, "/", QFSObject::TRUNK_ROOT);
    BOOST_TEST(!mirror.hasDownloads());
    for (std::int64_t id : {2, 3}) {
        auto o = makeObject(id, 1, "/f" + std::to_string(id));
        o.setWaitForDownload(true);
        // Gives sizes 8 and 7 for ids 2 and 3. The queue is expected as 3, 2, so the smaller file
        // comes first although its id is larger.
        o.setSize(static_cast<std::uint64_t>(10 - id));
        mirror.store(o);
    }
    BOOST_TEST(mirror.hasDownloads());
    BOOST_TEST(ids([&](auto& v) { mirror.forEachDownload(v); }) == Ids({3, 2}));
    const auto first = mirror.getNextSyncDownload(parent);
    BOOST_REQUIRE(first);
    mirror.insertDownload(*first);
    // Inserting the same download twice must be harmless.
    mirror.insertDownload(*first);
    const auto second = mirror.getNextSyncDownload(parent);
    BOOST_REQUIRE(second);
    BOOST_TEST(second->getId() != first->getId());
    mirror.insertDownload(*second);
    // getNextSyncDownload passes over what insertDownload has recorded, so with both files
    // recorded nothing is left. Removing one record makes that file available again.
    BOOST_TEST(!mirror.getNextSyncDownload(parent));
    mirror.removeDownload(*first);
    BOOST_TEST(mirror.getNextSyncDownload(parent)->getId() == first->getId());
}

BOOST_AUTO_TEST_CASE(move_rewrites_subtree_prefixes_only)
{
    add(1, 1, "/", QFSObject::TRUNK_ROOT);
    add(2, 1, "/A", QFSObject::DIR, QFSObject::SUPER_COMPLETE, "/l/A");
    const auto b = add(3, 2, "/A/b", QFSObject::DIR, QFSObject::SUPER_COMPLETE, "/l/A/b");
    add(4, 3, "/A/b/x", QFSObject::FILE, QFSObject::SUPER_COMPLETE, "/l/A/b/x");
    // "/A/bc" begins with "/A/b" but is a sibling. The move below must cut only at a folder
    // boundary and leave this row's two paths alone.
    add(5, 2, "/A/bc", QFSObject::FILE, QFSObject::SUPER_COMPLETE, "/l/A/bc");
    auto c = b;
    c.setTrunkPath("/A/c");
    c.setLocalPath("/l/A/c");
    mirror.move(b, c);
    BOOST_TEST(mirror.getQFSDataByObjID(3)->getTrunkPath().string() == "/A/c");
    BOOST_TEST(mirror.getQFSDataByObjID(4)->getTrunkPath().string() == "/A/c/x");
    BOOST_TEST(mirror.getQFSDataByObjID(4)->getLocalPath().string() == "/l/A/c/x");
    BOOST_TEST(mirror.getQFSDataByObjID(5)->getTrunkPath().string() == "/A/bc");
    BOOST_TEST(mirror.getQFSDataByObjID(5)->getLocalPath().string() == "/l/A/bc");

    // The row is read again because b still holds the paths from before the first move, and move
    // relies on the old paths to find the prefix to replace.
    auto moved = mirror.getQFSDataByObjID(3).value();
    auto reparented = moved;
    reparented.setParentId(1);
    reparented.setTrunkPath("/c");
    mirror.move(moved, reparented);
    BOOST_TEST(mirror.getQFSDataByObjID(3)->getParentId() == 1);
    BOOST_TEST(mirror.getQFSDataByObjID(4)->getTrunkPath().string() == "/c/x");

    auto other = reparented;
    // Old and new object must have the same id. With a different one move changes nothing and
    // doesn't throw.
    other.setId(99);
    other.setTrunkPath("/zzz");
    mirror.move(reparented, other);
    BOOST_TEST(mirror.getQFSDataByObjID(3)->getTrunkPath().string() == "/c");
}

// What stands at one local path in a sync folder the rows name: the object's own row, and beside it
// another object's rows that the model allows at one path (one waiting to come down, an older
// version), or a folder's of a file's name with what it holds.
struct SharedPlace {
    std::string name;
    bool folder;
};

// Boost.Test prints the sample of a data-driven case, so the type needs an output operator.
std::ostream& operator<<(std::ostream& out, const SharedPlace& place)
{
    return out << place.name;
}

const std::vector<SharedPlace> sharedPlaces{{"a file", false}, {"a folder", true}};

// A move takes the moved object's rows and those below it, found by id: the rows of other objects
// at its old path stay where they are, in the mirror as in the cloud.
BOOST_DATA_TEST_CASE_F(MirrorFixture, a_move_takes_only_the_moved_objects_rows_along,
                       boost::unit_test::data::make(sharedPlaces), place)
{
    const auto kind = place.folder ? QFSObject::DIR : QFSObject::FILE;
    add(1, 1, "/", QFSObject::TRUNK_ROOT);
    add(2, 1, "/S", QFSObject::SYNC_ROOT, QFSObject::SYNC, "/l");
    add(3, 2, "/S/Y", QFSObject::DIR, QFSObject::SYNC, "/l/Y");
    const auto moving = add(10, 3, "/S/Y/n", kind, QFSObject::SYNC, "/l/Y/n");
    // Has the same kind and the same two paths as row 10, but another id. The waiting flag lets it
    // share the place.
    auto waiting = makeObject(20, 3, "/S/Y/n", kind, QFSObject::SYNC);
    waiting.setLocalPath("/l/Y/n");
    waiting.setWaitForDownload(true);
    mirror.store(waiting);
    add(30, 3, "/S/Y/n", QFSObject::FILE, QFSObject::VERSION, "/l/Y/n");
    if (place.folder) {
        add(11, 10, "/S/Y/n/in.txt", QFSObject::FILE, QFSObject::SYNC, "/l/Y/n/in.txt");
        // Lies under the same path prefix as row 11 but belongs to folder 20. Only the chain of
        // parent ids tells the two apart; a move that matched by path would take both.
        auto below = makeObject(21, 20, "/S/Y/n/other.txt", QFSObject::FILE, QFSObject::SYNC);
        below.setLocalPath("/l/Y/n/other.txt");
        below.setWaitForDownload(true);
        mirror.store(below);
    }
    auto moved = moving;
    moved.setTrunkPath("/S/Y/m");
    moved.setLocalPath("/l/Y/m");
    mirror.move(moving, moved);

    // The moved object changes both paths, while rows 20 and 30 keep theirs, although all three
    // started out identical in path.
    BOOST_TEST(mirror.getQFSDataByObjID(10)->getLocalPath().string() == "/l/Y/m");
    BOOST_TEST(mirror.getQFSDataByObjID(10)->getTrunkPath().string() == "/S/Y/m");
    for (const std::int64_t other : {20, 30}) {
        BOOST_TEST(mirror.getQFSDataByObjID(other)->getLocalPath().string() == "/l/Y/n", "row " << other);
        BOOST_TEST(mirror.getQFSDataByObjID(other)->getTrunkPath().string() == "/S/Y/n", "row " << other);
    }
    if (place.folder) {
        BOOST_TEST(mirror.getQFSDataByObjID(11)->getLocalPath().string() == "/l/Y/m/in.txt");
        BOOST_TEST(mirror.getQFSDataByObjID(11)->getTrunkPath().string() == "/S/Y/m/in.txt");
        BOOST_TEST(mirror.getQFSDataByObjID(21)->getLocalPath().string() == "/l/Y/n/other.txt");
        BOOST_TEST(mirror.getQFSDataByObjID(21)->getTrunkPath().string() == "/S/Y/n/other.txt");
    }
}

// One local path of the sync folder has one row that places an item there: a second one is refused
// at once, by a store or by a move, and the rows stay as they were. Rows that place nothing (one
// waiting to come down, an upload's record, a deleted or superseded copy, a backup's row) may share
// the path.
BOOST_AUTO_TEST_CASE(one_local_path_has_one_placed_sync_row)
{
    add(1, 1, "/", QFSObject::TRUNK_ROOT);
    add(2, 1, "/S", QFSObject::SYNC_ROOT, QFSObject::SYNC, "/l");
    add(3, 2, "/S/a.txt", QFSObject::FILE, QFSObject::SYNC, "/l/a.txt");
    const auto b = add(4, 2, "/S/b.txt", QFSObject::FILE, QFSObject::SYNC, "/l/b.txt");
    // The first two calls try a new file and a new folder at the taken path. The third tries to
    // bring the existing row 4 there by an update, which must be refused in the same way.
    BOOST_CHECK_THROW(add(5, 2, "/S/a.txt", QFSObject::FILE, QFSObject::SYNC, "/l/a.txt"), std::runtime_error);
    BOOST_CHECK_THROW(add(6, 2, "/S/a.txt", QFSObject::DIR, QFSObject::SYNC, "/l/a.txt"), std::runtime_error);
    BOOST_CHECK_THROW(add(4, 2, "/S/a.txt", QFSObject::FILE, QFSObject::SYNC, "/l/a.txt"), std::runtime_error);
    auto onto = b;
    onto.setTrunkPath("/S/a.txt");
    onto.setLocalPath("/l/a.txt");
    BOOST_CHECK_THROW(mirror.move(b, onto), std::runtime_error);
    // A refused store leaves no row, and the refused update and move leave row 4 with its old
    // paths, so nothing is half done.
    BOOST_TEST(!mirror.getQFSDataByObjID(5));
    BOOST_TEST(!mirror.getQFSDataByObjID(6));
    BOOST_TEST(mirror.getQFSDataByObjID(4)->getLocalPath().string() == "/l/b.txt");
    BOOST_TEST(mirror.getQFSDataByObjID(4)->getTrunkPath().string() == "/S/b.txt");
    BOOST_TEST(mirror.getByLocalPath("/l/a.txt", SelectionTypes::FILE_ONLY, true)->getId() == 3);

    auto waiting = makeObject(7, 2, "/S/a.txt", QFSObject::FILE, QFSObject::SYNC);
    waiting.setLocalPath("/l/a.txt");
    waiting.setWaitForDownload(true);
    auto upload = makeObject(8, 2, "/S/a.txt", QFSObject::FILE, QFSObject::SYNC);
    upload.setLocalPath("/l/a.txt");
    upload.setWaitForUpload(true);
    BOOST_CHECK_NO_THROW(mirror.store(waiting));
    BOOST_CHECK_NO_THROW(mirror.store(upload));
    // The state's value goes into the id so that the passes don't overwrite one another's row.
    for (const auto state : {QFSObject::LOCAL_DELETED, QFSObject::VERSION, QFSObject::SUPER_COMPLETE})
        BOOST_CHECK_NO_THROW(add(9 + state, 2, "/S/a.txt", QFSObject::FILE, state, "/l/a.txt"));
    // Folders known by their cloud path alone carry no place.
    BOOST_CHECK_NO_THROW(add(20, 2, "/S/c", QFSObject::DIR, QFSObject::SYNC, "/"));
    // Two SYNC folders with local path "/" are accepted side by side, so that value is exempt from
    // the rule.
    BOOST_CHECK_NO_THROW(add(21, 2, "/S/d", QFSObject::DIR, QFSObject::SYNC, "/"));
    // The place is free again once its row goes.
    add(3, 2, "/S/a.txt", QFSObject::FILE, QFSObject::LOCAL_DELETED_PURGED);
    // The same store was refused above. It succeeds once row 3 has been removed.
    BOOST_CHECK_NO_THROW(add(5, 2, "/S/a.txt", QFSObject::FILE, QFSObject::SYNC, "/l/a.txt"));
}

// A database written before one place had one row may hold two rows placing items at one path:
// opened again, it keeps of each such path the row the lookups by local path gave (the latest
// upload, then the larger id), with its stamp, and refuses a second row from then on. Every other
// row stays.
BOOST_AUTO_TEST_CASE(an_older_database_keeps_one_placed_row_per_path)
{
    add(1, 1, "/", QFSObject::TRUNK_ROOT);
    add(2, 1, "/S", QFSObject::SYNC_ROOT, QFSObject::SYNC, "/l");
    auto& db = *service->getConnection();
    // This index enforces the rule. While it is missing, the doubled rows below can be stored as
    // an older database might hold them.
    db.exec("DROP INDEX id_placedSyncPath_QFSDATA");
    add(3, 2, "/S/n.txt", QFSObject::FILE, QFSObject::SYNC, "/l/m.txt", 100);
    add(4, 2, "/S/m.txt", QFSObject::FILE, QFSObject::SYNC, "/l/m.txt", 200);
    add(5, 2, "/S/x", QFSObject::DIR, QFSObject::SYNC, "/l/x", 300);
    // Rows 5 and 6 have the same upload time, 300, so the larger id decides and the file stays.
    // For rows 3 and 4 the later time, 200, decides.
    add(6, 2, "/S/x", QFSObject::FILE, QFSObject::SYNC, "/l/x", 300);
    add(7, 2, "/S/y.txt", QFSObject::FILE, QFSObject::SYNC, "/l/y.txt", 50);
    // Shares its path with row 7 and has a later upload time, but a LOCAL_DELETED row places
    // nothing. Both rows must survive.
    add(8, 2, "/S/y.txt", QFSObject::FILE, QFSObject::LOCAL_DELETED, "/l/y.txt", 60);
    // Both candidates get a stamp, so the checks can show that the stamp of the dropped row goes
    // with it and the other one stays.
    mirror.storeLocalStamp(3, util::FileStamp{1, 3, 1, 0, 0});
    mirror.storeLocalStamp(4, util::FileStamp{1, 4, 1, 0, 0});
    // Read before reopening, to show that the row kept is the one callers were getting all along.
    const auto kept = mirror.getByLocalPath("/l/m.txt", SelectionTypes::FILE_ONLY, true);

    // Constructing a second DAO on the same service stands for opening the database again: the
    // constructor removes the surplus rows and restores the index.
    QFSDAO reopened(service);
    BOOST_TEST(kept->getId() == 4);
    BOOST_TEST(reopened.getByLocalPath("/l/m.txt", SelectionTypes::FILE_ONLY, true)->getId() == 4);
    BOOST_TEST(!reopened.getQFSDataByObjID(3));
    BOOST_TEST(!reopened.localStamp(3));
    BOOST_TEST(reopened.localStamp(4).has_value());
    BOOST_TEST(!reopened.getQFSDataByObjID(5));
    BOOST_TEST(reopened.getQFSDataByObjID(6).has_value());
    BOOST_TEST(reopened.getQFSDataByObjID(7).has_value());
    BOOST_TEST(reopened.getQFSDataByObjID(8).has_value());
    BOOST_TEST(reopened.getQFSDataByObjID(2).has_value());
    // The refusal shows that the index is back. It applies to the fixture's own mirror as well,
    // because both DAOs work on one database.
    BOOST_CHECK_THROW(add(9, 2, "/S/m.txt", QFSObject::FILE, QFSObject::SYNC, "/l/m.txt"), std::runtime_error);
}

// Folder names whose byte and character counts differ, some of them not valid UTF-8.
const std::vector<std::string> prefixCountNames{"Привет",  "T\xB0",     "\xB0\xB0x",      "a\xC3",
                                                "\xC3\xA9\xA9", "\xE2\x82", "\xFF\xBF\x80z"};

// SQLite measures text in characters. "/Привет" has 7 characters but 13 bytes, so a prefix length
// taken in bytes would cut away "/x" as well. The malformed names check that the count also agrees
// where bytes don't form whole characters.
BOOST_DATA_TEST_CASE(move_counts_the_prefix_as_sqlite_does, boost::unit_test::data::make(prefixCountNames), name)
{
    add(1, 1, "/", QFSObject::TRUNK_ROOT);
    const auto dir = add(2, 1, "/" + name, QFSObject::DIR, QFSObject::SUPER_COMPLETE, "/l/" + name);
    add(3, 2, "/" + name + "/x", QFSObject::FILE, QFSObject::SUPER_COMPLETE, "/l/" + name + "/x");
    auto renamed = dir;
    // The new name is short and plain ASCII, so a wrong length can come only from the old prefix.
    renamed.setTrunkPath("/New");
    renamed.setLocalPath("/l/New");
    mirror.move(dir, renamed);
    BOOST_TEST(mirror.getQFSDataByObjID(2)->getTrunkPath().string() == "/New");
    BOOST_TEST(mirror.getQFSDataByObjID(3)->getTrunkPath().string() == "/New/x");
    BOOST_TEST(mirror.getQFSDataByObjID(3)->getLocalPath().string() == "/l/New/x");
}

BOOST_AUTO_TEST_CASE(rename_device)
{
    // Without a HOST row the call does nothing: it neither throws nor creates one.
    mirror.renameDevice("nothing-cached");
    BOOST_TEST(!mirror.getFirstByObjType(QFSObject::HOST));
    add(1, 1, "/", QFSObject::TRUNK_ROOT);
    add(2, 1, "/My Computers/host", QFSObject::HOST);
    add(3, 2, "/My Computers/host/f");
    // Replaces only the last part of the host's path, and the rows below follow.
    mirror.renameDevice("laptop");
    BOOST_TEST(mirror.getQFSDataByObjID(2)->getTrunkPath().string() == "/My Computers/laptop");
    BOOST_TEST(mirror.getQFSDataByObjID(3)->getTrunkPath().string() == "/My Computers/laptop/f");
}

BOOST_AUTO_TEST_CASE(revoke_own_sync_share)
{
    auto shared = makeObject(1, 1, "/s", QFSObject::DIR);
    shared.setLocalPath("/l/s");
    shared.setXShareToken("t");
    mirror.store(shared);
    auto child = makeObject(2, 1, "/s/x");
    child.setLocalPath("/l/s/x");
    child.setXShareToken("u");
    mirror.store(child);
    // An object with id 0 and path "/" revokes nothing, even though both rows lie below that path.
    mirror.revokeOwnSyncShare(makeObject(0, 0, "/"));
    BOOST_TEST(mirror.getQFSDataByObjID(2)->getXShareToken() == "u");
    // Clears the whole subtree, including the child's token "u", which differs from the folder's
    // own.
    mirror.revokeOwnSyncShare(shared);
    BOOST_TEST(mirror.getQFSDataByObjID(1)->getXShareToken().empty());
    BOOST_TEST(mirror.getQFSDataByObjID(2)->getXShareToken().empty());
}

BOOST_AUTO_TEST_CASE(archives_and_versions_before_a_time)
{
    auto row = [&](std::int64_t id, QFSObject::State state, const std::string& local, std::int64_t changed) {
        auto o = makeObject(id, 1, "/f" + std::to_string(id), QFSObject::FILE, state);
        o.setLocalPath(local);
        o.setLastChanged(seconds(changed));
        mirror.store(o);
    };
    row(1, QFSObject::LOCAL_DELETED, "/l/1", 10);
    row(2, QFSObject::LOCAL_DELETED, "/l/2", 30);
    row(3, QFSObject::LOCAL_DELETED, "", 10);
    row(4, QFSObject::VERSION, "/l/4", 10);
    // Only row 1 qualifies: row 2 changed at 30 and is too recent for the limit of 20, row 3 has
    // no local path and row 4 is a version.
    BOOST_TEST(ids([&](auto& v) { mirror.forEachArchives(seconds(20), v); }) == Ids({1}));
    BOOST_TEST(ids([&](auto& v) { mirror.forEachVersions(seconds(20), v); }) == Ids({4}));
    // There is no sync root yet, so there is nothing to walk. Once it exists, only row 11 is
    // visited, as rows 1 to 3 lie outside it.
    BOOST_TEST(ids([&](auto& v) { mirror.forEachSyncArchives(v); }).empty());
    add(10, 1, "/Zevuvivazo", QFSObject::SYNC_ROOT, QFSObject::SYNC);
    add(11, 10, "/Zevuvivazo/gone", QFSObject::FILE, QFSObject::LOCAL_DELETED);
    BOOST_TEST(ids([&](auto& v) { mirror.forEachSyncArchives(v); }) == Ids({11}));
}

// The purge visits each row over the network and drops it from the mirror: the walk must leave the
// connection to other threads meanwhile and still visit every row once across its batches.
BOOST_AUTO_TEST_CASE(walks_of_versions_and_archives_free_the_connection_while_visiting)
{
    {
        // One transaction around the 250 stores saves a commit for each of them.
        auto transaction = service->getConnection()->startTransaction();
        for (std::int64_t i = 1; i <= 250; ++i) {
            // Odd ids become versions and even ids archives, 125 of each.
            const auto state = i % 2 ? QFSObject::VERSION : QFSObject::LOCAL_DELETED;
            auto o = makeObject(i, 1, "/w" + std::to_string(i), QFSObject::FILE, state);
            o.setLocalPath("/l/w" + std::to_string(i));
            o.setLastChanged(seconds(10));
            mirror.store(o);
        }
        transaction.commit();
    }
    auto& lock = service->getConnection()->mutex();
    const auto walk = [&](auto each) {
        Ids visited;
        bool alwaysFree = true;
        each([&](const QFSObject& o) {
            bool free = false;
            // The lock has to be tried from another thread: on the visiting thread the attempt
            // would say nothing about whether others can get in. The join comes before free is
            // read, so the two threads don't race on it.
            std::thread other([&] {
                free = lock.try_lock();
                if (free)
                    lock.unlock();
            });
            other.join();
            alwaysFree = alwaysFree && free;
            visited.push_back(o.getId());
            auto purged = o;
            // The visited row disappears while the walk is running. A walk that found its next
            // batch by counting rows from the start would skip some, and the total would fall
            // short of 125.
            purged.setState(QFSObject::LOCAL_DELETED_PURGED);
            mirror.store(purged);
        });
        BOOST_TEST(alwaysFree);
        return visited.size();
    };
    BOOST_TEST(walk([&](auto v) { mirror.forEachVersions(seconds(20), v); }) == 125u);
    BOOST_TEST(walk([&](auto v) { mirror.forEachArchives(seconds(20), v); }) == 125u);
    BOOST_TEST(!mirror.getQFSDataByObjID(250));
}

BOOST_AUTO_TEST_CASE(version_limits)
{
    // Version i is uploaded at i * 10, so 5 is the newest. A limit of 2 keeps 5 and 4 and returns
    // 3, 2, 1, newest first.
    for (std::int64_t i = 1; i <= 5; ++i)
        add(i, 100, "/p/v" + std::to_string(i), QFSObject::FILE, QFSObject::VERSION, "/l/p", i * 10);
    // Versions of another file: they must not appear for "/l/p", nor count towards its limit.
    add(6, 200, "/q/v", QFSObject::FILE, QFSObject::VERSION, "/l/q", 10);
    add(7, 200, "/q/v2", QFSObject::FILE, QFSObject::VERSION, "/l/q", 20);
    auto range = [&](std::int64_t limit) {
        Ids result;
        for (const auto& o : mirror.getOverlimitedVersions(limit, "/l/p"))
            result.push_back(o.getId());
        return result;
    };
    BOOST_TEST(range(2) == Ids({3, 2, 1}));
    BOOST_TEST(range(0) == Ids({5, 4, 3, 2, 1}));
    BOOST_TEST(range(5).empty());
    BOOST_TEST(range(9).empty());
    // A count the service sends beyond 32 bits keeps every version.
    BOOST_TEST(range(std::int64_t(1) << 32).empty());
    // An empty local path yields an empty range, even with limit 0, which otherwise returns every
    // version.
    BOOST_TEST((mirror.getOverlimitedVersions(0, "").begin() == mirror.getOverlimitedVersions(0, "").end()));
    // The limit applies to each group separately: 5 and 7 are the newest of theirs and stay, the
    // others are visited. With the folder of id 200 given, only that group is considered.
    BOOST_TEST(ids([&](auto& v) { mirror.forEachVersionsNumber(1, std::nullopt, v); }) == Ids({4, 3, 2, 1, 6}));
    BOOST_TEST(ids([&](auto& v) { mirror.forEachVersionsNumber(1, makeObject(200, 0, "/q"), v); }) == Ids({6}));
    BOOST_TEST(ids([&](auto& v) { mirror.forEachVersionsNumber(std::int64_t(1) << 32, std::nullopt, v); }).empty());
}

BOOST_AUTO_TEST_CASE(overlimited_versions_come_in_batches)
{
    {
        auto transaction = service->getConnection()->startTransaction();
        for (std::int64_t i = 1; i <= 250; ++i)
            add(i, 100, "/p/v" + std::to_string(i), QFSObject::FILE, QFSObject::VERSION, "/l/p", i);
        transaction.commit();
    }
    std::int64_t expected = 249;
    int count = 0;
    // A limit of 1 keeps 250 and leaves 249 down to 1. Counting down without a gap shows that
    // nothing is lost or repeated where one batch ends and the next begins.
    for (const auto& o : mirror.getOverlimitedVersions(1, "/l/p")) {
        BOOST_TEST(o.getId() == expected--);
        ++count;
    }
    BOOST_TEST(count == 249);
}

BOOST_AUTO_TEST_CASE(direct_children_in_order_and_reentrant)
{
    const auto root = add(1, 1, "/", QFSObject::TRUNK_ROOT);
    for (std::int64_t id : {2, 3, 4}) {
        auto o = makeObject(id, 1, "/c" + std::to_string(id));
        // Times are 20, 1 and 40 seconds for ids 2, 3 and 4, so the order by time differs from the
        // order by id.
        o.setLastModified(seconds(id == 3 ? 1 : id * 10));
        mirror.store(o);
    }
    auto waiting = makeObject(5, 1, "/up");
    waiting.setWaitForUpload(true);
    mirror.store(waiting);
    // The root is stored as its own parent and therefore appears among its children. Row 5 is
    // missing because it waits for upload.
    BOOST_TEST(ids([&](auto& v) { mirror.forEachDirectChildrenOrdered(root, true, v); }) == Ids({1, 3, 2, 4}));
    BOOST_TEST(ids([&](auto& v) { mirror.forEachDirectChildrenOrdered(root, false, v); }) == Ids({4, 2, 3, 1}));
    int nested = 0;
    mirror.forEachDirectChildren(root, [&](const QFSObject&) {
        mirror.forEachDirectChildren(root, [&](const QFSObject&) { ++nested; });
    });
    // Four children, each starting a full inner walk over the same four: 4 * 4 = 16. An inner walk
    // that disturbed the outer one would change the total.
    BOOST_TEST(nested == 16);
    // An exception thrown by the visitor must reach the caller.
    BOOST_CHECK_THROW(mirror.forEachDirectChildren(root, [](const QFSObject&) { throw std::runtime_error("x"); }),
                      std::runtime_error);
}

BOOST_AUTO_TEST_CASE(direct_children_of_trunk_root_in_empty_table)
{
    // A default object on an empty table has to end in no visits, not in an error.
    BOOST_TEST(ids([&](auto& v) { mirror.forEachDirectChildren(QFSObject(), v); }).empty());
}

BOOST_AUTO_TEST_CASE(downloads_table_is_temporary)
{
    auto o = makeObject(1, 1, "/");
    mirror.insertDownload(o);
    // A temporary table belongs to the connection that created it, so the sqlite3 tool, with its
    // own connection, doesn't list it.
    BOOST_TEST(sqliteCli(dir.path() / "user@example.com.db", ".tables").find("Downloads") == std::string::npos);
    service->internalReset();
    mirror.store(o);
    auto w = makeObject(2, 1, "/w");
    w.setWaitForDownload(true);
    mirror.store(w);
    // This lookup depends on the temporary table, so it shows that the reset has put it back for
    // the same DAO.
    BOOST_TEST(mirror.getNextSyncDownload(o).has_value());
}

// Stores from many threads at once: the rows of callers that waited while a commit was on its way
// go into one later commit. Every store that returned is in the file, read by the sqlite3 tool.
BOOST_AUTO_TEST_CASE(concurrent_stores_all_land_in_fewer_commits_than_rows)
{
    add(1, 1, "/", QFSObject::TRUNK_ROOT);
    std::atomic<int> commits = 0;
    // SQLite calls the hook at each commit on this connection. It is installed after the root was
    // stored, so that commit isn't counted.
    sqlite3_commit_hook(
        service->getConnection()->getDb(),
        [](void* counter) {
            // The commit runs on whichever worker is writing, hence the atomic counter. Returning
            // 0 lets the commit go ahead.
            ++*static_cast<std::atomic<int>*>(counter);
            return 0;
        },
        &commits);
    constexpr int threads = 8;
    constexpr int perThread = 40;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                // Each thread has its own block of 40 ids: thread 0 uses 100 to 139 and thread 7
                // uses 380 to 419, so no two threads store the same row.
                const std::int64_t id = 100 + t * perThread + i;
                mirror.store(makeObject(id, 1, "/f" + std::to_string(id)));
            }
        });
    for (auto& worker : workers)
        worker.join();
    // The hook holds a pointer to a local variable, so it must be removed before that variable
    // goes out of scope.
    sqlite3_commit_hook(service->getConnection()->getDb(), nullptr, nullptr);
    // 8 * 40 = 320 rows, ids 100 to 419 and as many different paths, so no row is lost or stored
    // with another's content.
    BOOST_TEST(sqliteCli(dir.path() / "user@example.com.db",
                         "select count(*), min(id), max(id), count(distinct cloudPath || '') from QFSDATA where id >= 100") ==
               "320|100|419|320\n");
    BOOST_TEST(commits.load() > 0);
    // Fewer commits than the 320 stores is possible only if some commits carried several rows.
    BOOST_TEST(commits.load() < threads * perThread);
    BOOST_TEST(leafOf(1) == 0);
}

// A commit that does not reach the file: every caller whose row it held is told, and none of those
// rows is there, so the next scan looks at those files again; the rows of the other commits are
// all there. The first commit at or after the 4th is refused, while 6 threads store at once.
BOOST_AUTO_TEST_CASE(a_refused_commit_fails_the_stores_it_held_and_keeps_none_of_their_rows)
{
    add(1, 1, "/", QFSObject::TRUNK_ROOT);
    struct Hook {
        std::atomic<int> commits = 0;
        std::atomic<bool> refused = false;
    } hook;
    sqlite3_commit_hook(
        service->getConnection()->getDb(),
        [](void* data) {
            auto& state = *static_cast<Hook*>(data);
            // A nonzero result makes SQLite roll the commit back. Commits 1 to 3 stop at the
            // comparison. The 4th finds refused still false, sets it and returns 1. Later ones
            // find it true and return 0, so exactly one is refused.
            return ++state.commits >= 4 && !state.refused.exchange(true) ? 1 : 0;
        },
        &hook);
    constexpr int threads = 6;
    constexpr int perThread = 20;
    std::mutex failedMutex;
    std::set<std::int64_t> failed;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                const std::int64_t id = 100 + t * perThread + i;
                try {
                    // The exception must be caught inside the worker, as one that leaves a
                    // thread's function ends the process. The failed ids are gathered under the
                    // mutex and checked after the join.
                    mirror.store(makeObject(id, 1, "/f" + std::to_string(id)));
                } catch (const std::runtime_error&) {
                    std::lock_guard lock(failedMutex);
                    failed.insert(id);
                }
            }
        });
    for (auto& worker : workers)
        worker.join();
    sqlite3_commit_hook(service->getConnection()->getDb(), nullptr, nullptr);
    BOOST_TEST(hook.refused.load());
    BOOST_TEST(!failed.empty());
    std::set<std::int64_t> stored;
    std::istringstream rows(sqliteCli(dir.path() / "user@example.com.db", "select id from QFSDATA where id >= 100"));
    for (std::string line; std::getline(rows, line);)
        stored.insert(std::stoll(line));
    // Every id must be in exactly one of the two sets. An id in both would be a row whose caller
    // was told it failed; an id in neither would be a row lost without notice.
    for (std::int64_t id = 100; id < 100 + threads * perThread; ++id)
        BOOST_TEST((stored.count(id) == 1) != (failed.count(id) == 1), "row " << id);
    // The connection is usable afterwards: no transaction was left open.
    add(7, 1, "/after");
    // The sqlite3 tool sees only committed rows, so finding row 7 proves that its store was really
    // committed and didn't end up in a leftover transaction.
    BOOST_TEST(sqliteCli(dir.path() / "user@example.com.db", "select cloudPath from QFSDATA where id = 7") ==
               "/after\n");
}

// A row that the database refuses among rows stored at the same time: only that row is missing,
// the rows committed with it stay.
BOOST_AUTO_TEST_CASE(a_refused_row_leaves_out_only_itself)
{
    add(1, 1, "/", QFSObject::TRUNK_ROOT);
    // ABORT undoes only the failing statement and leaves the surrounding transaction alive, so the
    // rows stored along with id 13 can still be committed. As a temporary trigger it exists on
    // this connection alone.
    service->getConnection()->exec("CREATE TEMP TRIGGER refuse13 BEFORE INSERT ON QFSDATA WHEN NEW.id = 13 "
                                   "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    std::mutex failedMutex;
    std::set<std::int64_t> failed;
    std::vector<std::thread> workers;
    // One thread per row, eight in all, so that row 13 has a chance to share a commit with others.
    for (std::int64_t id = 10; id < 18; ++id)
        workers.emplace_back([&, id] {
            try {
                mirror.store(makeObject(id, 1, "/f" + std::to_string(id)));
            } catch (const std::runtime_error&) {
                std::lock_guard lock(failedMutex);
                failed.insert(id);
            }
        });
    for (auto& worker : workers)
        worker.join();
    // Its caller is told.
    BOOST_TEST((failed == std::set<std::int64_t>{13}));
    BOOST_TEST(sqliteCli(dir.path() / "user@example.com.db", "select group_concat(id) from QFSDATA where id >= 10") ==
               "10,11,12,14,15,16,17\n");
}

// Inside a caller's own transaction a store is written at once and ends with that transaction.
BOOST_AUTO_TEST_CASE(a_store_inside_a_transaction_is_committed_by_it)
{
    add(1, 1, "/", QFSObject::TRUNK_ROOT);
    {
        auto transaction = service->getConnection()->startTransaction();
        add(2, 1, "/inside");
        // The mirror reads through the connection that holds the open transaction and sees the row
        // at once. The sqlite3 tool reads through its own and must still count 0 until the commit.
        BOOST_TEST(mirror.getQFSDataByObjID(2).has_value());
        BOOST_TEST(sqliteCli(dir.path() / "user@example.com.db", "select count(*) from QFSDATA where id = 2") ==
                   "0\n");
        transaction.commit();
    }
    BOOST_TEST(sqliteCli(dir.path() / "user@example.com.db", "select count(*) from QFSDATA where id = 2") == "1\n");
}

BOOST_AUTO_TEST_SUITE_END()
