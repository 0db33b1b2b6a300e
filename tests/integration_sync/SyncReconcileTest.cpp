// The reconciliation pass in the process, against the emulator: a device that missed the events of
// another device's rename, edit, delete or new folder comes to the cloud's state without them; a
// file changed here stays; two active objects of one name in one cloud folder become one, the other
// restorable; a converged device finds nothing to do.
#include <chrono>
#include <fstream>
#include <map>
#include <string>

#include <boost/filesystem.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "core/AccountInfo.h"
#include "core/QFSDAO.h"
#include "core/QvRestClientAccount.h"
#include "core/SyncDAO.h"
#include "daemon/SyncReconcile.h"
#include "integration_sync/Reconciling.h"
#include "utils/FileUtil.h"

namespace qv::test {

namespace {

namespace fs = boost::filesystem;

constexpr int STATE_ARCHIVED = 175;

std::int64_t parentOf(const nlohmann::json& object)
{
    return object.at("parentId").get<std::int64_t>();
}

// The active children of a cloud folder, by name, with their states.
std::multimap<std::string, int> activeChildren(std::int64_t folder)
{
    std::multimap<std::string, int> children;
    for (const auto& child : emulator().control("GET", fmt::format("/accounts/{}/children/{}?all=1", SYNC_EMAIL, folder)))
        children.emplace(child.at("name").get<std::string>(), child.at("state").get<int>());
    return children;
}

int countActive(std::int64_t folder, const std::string& name)
{
    int count = 0;
    for (const auto& [childName, state] : activeChildren(folder))
        count += childName == name && (state == 100 || state == 110 || state == 125);
    return count;
}


} // namespace

BOOST_FIXTURE_TEST_SUITE(sync_reconcile, Reconciling)

// Another device moved a file into a folder this device cannot have yet (a file of the folder's
// name stands here): the local copy goes with the move. When the folder comes down later, by an
// event of its own that brings nothing in it, the file comes with the next pass as anything this
// device never had; it used to read as deleted here, for good.
BOOST_AUTO_TEST_CASE(a_file_moved_into_a_folder_not_here_comes_down_with_it_later)
{
    const auto file = cloudPut("/moved-away", "x.txt", "moved into c");
    pollAndApply();
    const fs::path base = folder() / "moved-away";
    BOOST_REQUIRE(readText(base / "x.txt") == "moved into c");
    std::ofstream((base / "c").string()) << "a file of the folder's name";
    const auto c = emulator().control("POST", fmt::format("/accounts/{}/sync/files", SYNC_EMAIL),
                                      {{"path", "/moved-away"}, {"name", "c"}, {"type", 100}});
    QFSObject moved;
    moved.setId(idOf(file));
    moved.setParentId(idOf(c));
    rest::putFileMetadataParent(moved);
    pollAndApply();
    BOOST_REQUIRE(!fs::exists(base / "x.txt"));
    fs::rename(base / "c", base / "c-file");
    cloudRename(idOf(c), "C");
    pollAndApply();
    BOOST_REQUIRE(fs::is_directory(base / "C"));

    reconcile();

    BOOST_TEST(readText(base / "C" / "x.txt") == "moved into c");
    BOOST_TEST(readText(base / "c-file") == "a file of the folder's name");
}

BOOST_AUTO_TEST_CASE(a_missed_folder_rename_moves_the_local_folder_and_its_files)
{
    const auto file = cloudPut("/trip", "a.txt", "alpha");
    pollAndApply();
    BOOST_REQUIRE(readText(folder() / "trip" / "a.txt") == "alpha");

    cloudRename(parentOf(file), "voyage");
    missEvents();
    pollAndApply();
    BOOST_REQUIRE(fs::exists(folder() / "trip"));

    BOOST_TEST(!reconcile());
    BOOST_TEST(!fs::exists(folder() / "trip"));
    BOOST_TEST(readText(folder() / "voyage" / "a.txt") == "alpha");
    const auto row = svc<db::QFSDAO>()->getQFSDataByObjID(idOf(file));
    BOOST_REQUIRE(row);
    BOOST_TEST(row->getLocalPath() == folder() / "voyage" / "a.txt");
}

BOOST_AUTO_TEST_CASE(a_missed_edit_and_a_missed_new_folder_come_down)
{
    cloudPut("/notes", "n.txt", "one");
    pollAndApply();
    cloudPut("/notes", "n.txt", "two, written later");
    cloudPut("/notes/new/deep", "d.txt", "deep");
    missEvents();

    BOOST_TEST(reconcile());
    BOOST_TEST(readText(folder() / "notes" / "n.txt") == "two, written later");
    BOOST_TEST(readText(folder() / "notes" / "new" / "deep" / "d.txt") == "deep");
    BOOST_TEST(!svc<db::QFSDAO>()->hasDownloads());
}

BOOST_AUTO_TEST_CASE(a_missed_delete_removes_the_unchanged_copy_and_keeps_one_changed_here)
{
    const auto gone = cloudPut("/old", "gone.txt", "gone");
    const auto kept = cloudPut("/old", "kept.txt", "kept");
    pollAndApply();
    std::ofstream((folder() / "old" / "kept.txt").string(), std::ios::trunc) << "changed here since";
    util::lastWriteTime(folder() / "old" / "kept.txt",
                        util::lastWriteTime(folder() / "old" / "kept.txt") + std::chrono::minutes(2));
    cloudDelete(idOf(gone));
    cloudDelete(idOf(kept));
    missEvents();

    reconcile();
    BOOST_TEST(!fs::exists(folder() / "old" / "gone.txt"));
    BOOST_TEST(readText(folder() / "old" / "kept.txt") == "changed here since");
    // No longer the deleted object's copy: the sync job sends it up as new.
    BOOST_TEST(!svc<db::QFSDAO>()->getByLocalPath(folder() / "old" / "kept.txt", SelectionTypes::FILE_ONLY, true));
}

// The folder itself deleted elsewhere, with a file changed here in it: the delete covered the
// unchanged copy, which goes; the changed one stays, and the folder's rows go, so that it goes up
// into a folder of its own rather than into the deleted one for ever.
BOOST_AUTO_TEST_CASE(a_missed_folder_delete_keeps_what_changed_here_and_nothing_else)
{
    const auto gone = cloudPut("/dropped", "gone.txt", "gone with the folder");
    cloudPut("/dropped", "kept.txt", "kept in the folder");
    pollAndApply();
    const fs::path kept = folder() / "dropped" / "kept.txt";
    std::ofstream(kept.string(), std::ios::trunc) << "changed here since";
    util::lastWriteTime(kept, util::lastWriteTime(kept) + std::chrono::minutes(2));
    cloudDelete(gone.at("parentId").get<std::int64_t>());
    missEvents();

    reconcile();
    BOOST_TEST(!fs::exists(folder() / "dropped" / "gone.txt"));
    BOOST_TEST(readText(kept) == "changed here since");
    BOOST_TEST(!svc<db::QFSDAO>()->getByLocalPath(folder() / "dropped", SelectionTypes::DIR_ONLY, true));
}

BOOST_AUTO_TEST_CASE(a_file_changed_here_stays_where_it_is_when_the_cloud_renamed_it)
{
    const auto file = cloudPut("/drafts", "draft.txt", "draft");
    pollAndApply();
    std::ofstream((folder() / "drafts" / "draft.txt").string(), std::ios::trunc) << "my own words";
    util::lastWriteTime(folder() / "drafts" / "draft.txt",
                        util::lastWriteTime(folder() / "drafts" / "draft.txt") + std::chrono::minutes(2));
    cloudRename(idOf(file), "final.txt");
    missEvents();

    reconcile();
    BOOST_TEST(readText(folder() / "drafts" / "draft.txt") == "my own words");
    BOOST_TEST(readText(folder() / "drafts" / "final.txt") == "draft");
}

BOOST_AUTO_TEST_CASE(two_active_files_of_one_name_become_one_and_the_other_stays_restorable)
{
    const auto older = cloudPut("/twins", "a.txt", "older", SYNC_EMAIL);
    const auto newer = emulator().control("POST", fmt::format("/accounts/{}/sync/files", SYNC_EMAIL),
                                          {{"path", "/twins"}, {"name", "b.txt"}, {"content", "bmV3ZXIgdGV4dA=="},
                                           {"lastModified", "2099-01-01T00:00:00Z"}});
    pollAndApply();
    cloudRename(idOf(newer), "a.txt");
    missEvents();
    BOOST_REQUIRE(countActive(parentOf(older), "a.txt") == 2);

    reconcile();
    BOOST_TEST(countActive(parentOf(older), "a.txt") == 1);
    BOOST_TEST(svc<db::QFSDAO>()->getQFSDataByObjID(idOf(newer)).has_value());
    bool archived = false;
    for (const auto& [name, state] : activeChildren(parentOf(older)))
        archived = archived || (name == "a.txt" && state == STATE_ARCHIVED);
    BOOST_TEST(archived);
    BOOST_TEST(readText(folder() / "twins" / "a.txt") == "newer text");
    BOOST_TEST(!fs::exists(folder() / "twins" / "b.txt"));
}

BOOST_AUTO_TEST_CASE(two_active_folders_of_one_name_join_their_contents)
{
    const auto first = cloudPut("/box", "one.txt", "one");
    const auto second = cloudPut("/crate", "two.txt", "two");
    pollAndApply();
    cloudRename(parentOf(second), "box");
    missEvents();
    const auto root = svc<AccountInfo>()->getSyncRoot();
    BOOST_REQUIRE(root);
    BOOST_REQUIRE(countActive(root->getId(), "box") == 2);

    reconcile();
    BOOST_TEST(countActive(root->getId(), "box") == 1);
    BOOST_TEST(readText(folder() / "box" / "one.txt") == "one");
    BOOST_TEST(readText(folder() / "box" / "two.txt") == "two");
    BOOST_TEST(!fs::exists(folder() / "crate"));
}

// A file and a folder of one name (made on two devices at once): the folder keeps the name with
// what it holds; the file goes to the deleted items, where its text stays restorable.
BOOST_AUTO_TEST_CASE(a_file_and_a_folder_of_one_name_leave_the_folder)
{
    const auto file = cloudPut("/mixed", "n", "the file");
    const auto inner = cloudPut("/mixed/m", "inner.txt", "in the folder");
    pollAndApply();
    cloudRename(parentOf(inner), "n");
    missEvents();
    BOOST_REQUIRE(countActive(parentOf(file), "n") == 2);

    reconcile();
    BOOST_TEST(countActive(parentOf(file), "n") == 1);
    BOOST_TEST(emulator().control("GET", fmt::format("/objects/{}", idOf(file))).at("state") == STATE_ARCHIVED);
    BOOST_TEST(readText(folder() / "mixed" / "n" / "inner.txt") == "in the folder");
    BOOST_TEST(!fs::exists(folder() / "mixed" / "m"));
}

BOOST_AUTO_TEST_CASE(a_folder_that_cannot_be_listed_removes_nothing_it_holds)
{
    const auto file = cloudPut("/shaky", "s.txt", "stays");
    pollAndApply();
    emulator().control("POST", "/faults",
                       {{"method", "GET"}, {"path", fmt::format("/files/{}", parentOf(file))}, {"status", 500}, {"count", 50}});

    reconcile();
    emulator().control("DELETE", "/faults");
    BOOST_TEST(readText(folder() / "shaky" / "s.txt") == "stays");
    BOOST_TEST(svc<db::QFSDAO>()->getQFSDataByObjID(idOf(file)).has_value());
}

// Another device's copy, older than the one this device agreed on, lands: the object the mirror
// knows is a version now, superseded, not deleted. The file stays and, unchanged here, holds the
// cloud's active copy, whether the restorer took the event or the pass found the change.
BOOST_AUTO_TEST_CASE(a_file_whose_object_became_a_version_stays)
{
    for (const bool eventTaken : {true, false}) {
        BOOST_TEST_CONTEXT("the restorer took the event: " << eventTaken)
        {
            const std::string name = eventTaken ? "taken.txt" : "missed.txt";
            const std::string newer = "agreed here, the newer copy";
            cloudPut("/superseded", name, newer);
            pollAndApply();
            const fs::path local = folder() / "superseded" / name;
            BOOST_REQUIRE(readText(local) == newer);
            emulator().control("POST", fmt::format("/accounts/{}/sync/files", SYNC_EMAIL),
                               {{"path", "/superseded"}, {"name", name}, {"content", "b2xkZXIgY29weQ=="},
                                {"lastModified", "2001-01-01T00:00:00Z"}});
            if (eventTaken)
                pollAndApply();
            else
                missEvents();

            pass();
            // A version is no delete: the copy here is never taken away, not even for the moment
            // before the active copy comes down over it.
            BOOST_TEST(readText(local) == (eventTaken ? "older copy" : newer));
            restorer().run();
            pollAndApply();
            BOOST_TEST(readText(local) == "older copy");
        }
    }
}

// The newer copy that superseded this device's copy was then renamed or deleted, and the device
// missed all of it: its copy goes with the newer one, which it held as a version, never stays
// behind as a file the cloud does not hold.
BOOST_AUTO_TEST_CASE(a_copy_whose_newer_copy_was_renamed_or_deleted_goes_with_it)
{
    for (const bool renamed : {true, false}) {
        BOOST_TEST_CONTEXT("the newer copy was " << (renamed ? "renamed" : "deleted"))
        {
            const std::string folderName = renamed ? "carried" : "dropped";
            cloudPut("/" + folderName, "n.txt", "the first copy");
            pollAndApply();
            const auto newer = cloudPut("/" + folderName, "n.txt", "a newer copy from elsewhere");
            if (renamed)
                cloudRename(idOf(newer), "r.txt");
            else
                cloudDelete(idOf(newer));
            missEvents();

            reconcile();
            BOOST_TEST(!fs::exists(folder() / folderName / "n.txt"));
            if (renamed)
                BOOST_TEST(readText(folder() / folderName / "r.txt") == "a newer copy from elsewhere");
        }
    }
}

BOOST_AUTO_TEST_CASE(a_device_that_agrees_with_the_cloud_finds_nothing_to_do)
{
    cloudPut("/calm", "c.txt", "calm");
    pollAndApply();
    const auto since = emulator().lastSeq();

    BOOST_TEST(!reconcile());
    for (const auto& call : emulator().callsSince(since))
        BOOST_TEST(call.at("method") == "GET", call.dump());
    BOOST_TEST(readText(folder() / "calm" / "c.txt") == "calm");
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
