// The reconciliation pass as the complete backstop, in the process against the emulator: for each
// row of the sync model's tables and each way a change has been seen to get lost, the three states
// are built directly (local files, mirror rows, cloud objects; the device's events and its watcher
// having missed what the row names), one pass runs (with the downloads it leaves to the restorer
// and the uploads it hands the sync job), and the device then holds the cloud's active tree, which
// is what the model gives; a second pass finds nothing to send.
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/test/data/monomorphic.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "core/AccountInfo.h"
#include "core/QFSDAO.h"
#include "core/QFSObjectSource.h"
#include "core/QvRestClientAccount.h"
#include "integration_sync/Reconciling.h"
#include "integration_sync/SyncUploads.h"
#include "utils/FileUtil.h"

namespace qv::test {

struct TableDevice;

namespace {

namespace fs = boost::filesystem;
namespace bdata = boost::unit_test::data;

// Relative path → text; a folder ends in "/" and has none.
using Tree = std::map<std::string, std::string>;

constexpr int CLOUD_FILE_TYPE = 200;

bool isActiveState(int state)
{
    return state == 100 || state == 110 || state == 125;
}

Tree localTree(const fs::path& top)
{
    Tree tree;
    for (fs::recursive_directory_iterator at(top), end; at != end; ++at) {
        const auto relative = at->path().lexically_relative(top).generic_string();
        if (fs::is_directory(at->path()))
            tree[relative + "/"] = "";
        else
            tree[relative] = readText(at->path());
    }
    return tree;
}

std::int64_t childId(std::int64_t folder, const std::string& name)
{
    for (const auto& child : emulator().control("GET", fmt::format("/accounts/{}/children/{}", SYNC_EMAIL, folder)))
        if (child.at("name") == name && isActiveState(child.at("state").get<int>()) && !child.at("pending").get<bool>())
            return child.at("objectId").get<std::int64_t>();
    return 0;
}

// The cloud's active tree below the folder: path → size of each file, and what lies twice at one
// name (none in a converged folder).
struct CloudTree {
    std::map<std::string, std::uint64_t> sizes;
    std::vector<std::string> twice;
};

void readCloud(std::int64_t folder, const std::string& prefix, CloudTree& tree)
{
    for (const auto& child : emulator().control("GET", fmt::format("/accounts/{}/children/{}", SYNC_EMAIL, folder))) {
        if (!isActiveState(child.at("state").get<int>()) || child.at("pending").get<bool>())
            continue;
        const auto name = prefix + child.at("name").get<std::string>();
        const bool file = child.at("type").get<int>() >= CLOUD_FILE_TYPE;
        const auto path = file ? name : name + "/";
        if (tree.sizes.count(path) != 0)
            tree.twice.push_back(path);
        tree.sizes[path] = file ? child.at("size").get<std::uint64_t>() : 0;
        if (!file)
            readCloud(child.at("objectId").get<std::int64_t>(), path, tree);
    }
}

// The tree with every folder its paths lie in.
Tree withFolders(Tree tree)
{
    for (const auto& [path, text] : Tree(tree))
        for (auto folder = fs::path(path).parent_path(); !folder.empty(); folder = folder.parent_path())
            tree[folder.generic_string() + "/"] = "";
    return tree;
}

std::map<std::string, std::uint64_t> sizesOf(const Tree& tree)
{
    std::map<std::string, std::uint64_t> sizes;
    for (const auto& [path, text] : tree)
        sizes[path] = text.size();
    return sizes;
}

std::string show(const Tree& tree)
{
    std::string text;
    for (const auto& [path, content] : tree)
        text += fmt::format("  {} [{}]\n", path, content);
    return text;
}

std::string show(const std::map<std::string, std::uint64_t>& sizes)
{
    std::string text;
    for (const auto& [path, size] : sizes)
        text += fmt::format("  {} ({} bytes)\n", path, size);
    return text;
}

// A save made here that the watcher never reported: another text, its time two minutes on.
void saveHere(const fs::path& file, const std::string& text)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file.string(), std::ios::trunc) << text;
    util::lastWriteTime(file, util::now() + std::chrono::minutes(2));
}

void cloudMove(std::int64_t id, std::int64_t into)
{
    QFSObject moved;
    moved.setId(id);
    moved.setParentId(into);
    rest::putFileMetadataParent(moved);
}

// One row: a name (also its folder's), what the folder holds at first on the device and in the
// cloud alike, what then happens on each side, and the end the model gives.
struct Row {
    std::string name;
    Tree first;
    std::function<void(TableDevice&)> meanwhile;
    Tree end;
};

std::ostream& operator<<(std::ostream& out, const Row& row)
{
    return out << row.name;
}

} // namespace

// A device with its sync job's sending side, whose pass the test runs by hand.
struct TableDevice : Reconciling {
    SyncUploads uploads{folder()};
    std::string name;
    fs::path base;
    std::int64_t top = 0;

    TableDevice() { syncJob = uploads.job(); }

    // The row's folder, the same on the device and in the cloud (the suites share one account).
    void seed(const Row& row)
    {
        name = "table-" + row.name;
        base = folder() / name;
        for (const auto& [path, text] : row.first) {
            const bool isFolder = path.back() == '/';
            const auto at = fs::path("/" + name) / (isFolder ? path.substr(0, path.size() - 1) : path);
            if (isFolder)
                emulator().control("POST", fmt::format("/accounts/{}/sync/files", SYNC_EMAIL),
                                   {{"path", at.parent_path().generic_string()}, {"name", at.filename().string()},
                                    {"type", 100}});
            else
                cloudPut(at.parent_path().generic_string(), at.filename().string(), text);
        }
        pollAndApply();
        top = childId(svc<AccountInfo>()->getSyncRoot()->getId(), name);
        BOOST_REQUIRE(top != 0);
        BOOST_REQUIRE_MESSAGE(localTree(base) == withFolders(row.first), show(localTree(base)));
    }

    std::int64_t idOf(const std::string& path) const
    {
        auto id = top;
        for (const auto& part : fs::path(path))
            id = id == 0 ? 0 : childId(id, part.string());
        BOOST_REQUIRE_MESSAGE(id != 0, path);
        return id;
    }
    std::int64_t parentOf(const std::string& path) const
    {
        const auto parent = fs::path(path).parent_path();
        return parent.empty() ? top : idOf(parent.string());
    }
    QFSObject rowOf(const std::string& path) const
    {
        const auto row = svc<db::QFSDAO>()->getByLocalPath(base / path, SelectionTypes::PREFER_DIR, true);
        BOOST_REQUIRE_MESSAGE(row, path);
        return *row;
    }
    // The change monitor sends a rename or move made here: the cloud and the mirror learn it.
    void sent(const std::string& from, const std::string& to)
    {
        fs::rename(base / from, base / to);
        const auto parent = svc<db::QFSDAO>()->getByLocalPath((base / to).parent_path(), SelectionTypes::DIR_ONLY, true);
        BOOST_REQUIRE(parent);
        BOOST_REQUIRE(svc<QFSObjectSource>()->move(base / from, base / to, *parent));
    }
    // A row that waits for the object to come down at `path`, whatever the cloud holds.
    void waitsAt(std::int64_t id, const std::string& path)
    {
        auto object = rest::findFileMetadata(id, "", *svc<AccountInfo>()->getSyncRoot());
        BOOST_REQUIRE(object);
        object->setLocalPath(base / path);
        object->setWaitForDownload(true);
        svc<db::QFSDAO>()->store(*object);
    }
};

namespace {

const std::vector<Row> rows{
    // ---- Changed elsewhere, the events missed
    {"missed-new-file", {{"a.txt", "a"}},
     [](TableDevice& d) {
         cloudPut("/" + d.name, "new.txt", "new elsewhere");
         missEvents();
     },
     {{"a.txt", "a"}, {"new.txt", "new elsewhere"}}},
    {"missed-edit", {{"a.txt", "a"}},
     [](TableDevice& d) {
         cloudPut("/" + d.name, "a.txt", "edited elsewhere");
         missEvents();
     },
     {{"a.txt", "edited elsewhere"}}},
    {"missed-delete", {{"a.txt", "a"}, {"b.txt", "bb"}},
     [](TableDevice& d) {
         cloudDelete(d.idOf("a.txt"));
         missEvents();
     },
     {{"b.txt", "bb"}}},
    {"missed-rename", {{"a.txt", "a"}},
     [](TableDevice& d) {
         cloudRename(d.idOf("a.txt"), "b.txt");
         missEvents();
     },
     {{"b.txt", "a"}}},
    {"missed-folder-move", {{"P/p.txt", "p"}, {"Q/", ""}},
     [](TableDevice& d) {
         cloudMove(d.idOf("P"), d.idOf("Q"));
         missEvents();
     },
     {{"Q/", ""}, {"Q/P/", ""}, {"Q/P/p.txt", "p"}}},
    // ---- Changed here, the watcher's report lost
    {"edited-here", {{"a.txt", "a"}}, [](TableDevice& d) { saveHere(d.base / "a.txt", "edited here"); },
     {{"a.txt", "edited here"}}},
    {"new-file-here", {{"a.txt", "a"}}, [](TableDevice& d) { saveHere(d.base / "n.txt", "made here"); },
     {{"a.txt", "a"}, {"n.txt", "made here"}}},
    {"new-folder-here", {{"a.txt", "a"}},
     [](TableDevice& d) {
         fs::create_directories(d.base / "N" / "E");
         saveHere(d.base / "N" / "n.txt", "made here");
     },
     {{"a.txt", "a"}, {"N/", ""}, {"N/E/", ""}, {"N/n.txt", "made here"}}},
    {"deleted-here", {{"a.txt", "a"}, {"b.txt", "bb"}}, [](TableDevice& d) { fs::remove(d.base / "a.txt"); },
     {{"b.txt", "bb"}}},
    {"renamed-here", {{"a.txt", "a"}}, [](TableDevice& d) { fs::rename(d.base / "a.txt", d.base / "b.txt"); },
     {{"b.txt", "a"}}},
    // ---- Two changes of one file
    {"edit-and-edit", {{"a.txt", "a"}},
     [](TableDevice& d) {
         saveHere(d.base / "a.txt", "edited here, committed later");
         cloudPut("/" + d.name, "a.txt", "edited elsewhere");
         missEvents();
     },
     {{"a.txt", "edited here, committed later"}}},
    {"new-file-and-new-file", {{"a.txt", "a"}},
     [](TableDevice& d) {
         saveHere(d.base / "n.txt", "made here, committed later");
         cloudPut("/" + d.name, "n.txt", "made elsewhere");
         missEvents();
     },
     {{"a.txt", "a"}, {"n.txt", "made here, committed later"}}},
    {"edit-and-delete", {{"a.txt", "a"}},
     [](TableDevice& d) {
         saveHere(d.base / "a.txt", "edited here");
         cloudDelete(d.idOf("a.txt"));
         missEvents();
     },
     {{"a.txt", "edited here"}}},
    {"edit-and-rename", {{"a.txt", "a"}},
     [](TableDevice& d) {
         saveHere(d.base / "a.txt", "edited here");
         cloudRename(d.idOf("a.txt"), "b.txt");
         missEvents();
     },
     {{"a.txt", "edited here"}, {"b.txt", "a"}}},
    {"delete-and-edit", {{"a.txt", "a"}},
     [](TableDevice& d) {
         fs::remove(d.base / "a.txt");
         cloudPut("/" + d.name, "a.txt", "edited elsewhere");
         missEvents();
     },
     {{"a.txt", "edited elsewhere"}}},
    // ---- A change inside a folder and a change of the folder
    {"edit-inside-and-folder-rename", {{"F/a.txt", "a"}, {"F/b.txt", "bb"}},
     [](TableDevice& d) {
         saveHere(d.base / "F" / "a.txt", "edited here");
         cloudRename(d.idOf("F"), "G");
         missEvents();
     },
     {{"G/", ""}, {"G/a.txt", "edited here"}, {"G/b.txt", "bb"}}},
    {"edit-inside-and-folder-delete", {{"F/a.txt", "a"}, {"F/b.txt", "bb"}},
     [](TableDevice& d) {
         saveHere(d.base / "F" / "a.txt", "edited here");
         cloudDelete(d.idOf("F"));
         missEvents();
     },
     {{"F/", ""}, {"F/a.txt", "edited here"}}},
    {"move-into-folder-and-folder-delete", {{"x.txt", "x"}, {"F/b.txt", "bb"}},
     [](TableDevice& d) {
         fs::rename(d.base / "x.txt", d.base / "F" / "x.txt");
         cloudDelete(d.idOf("F"));
         missEvents();
     },
     {{"F/", ""}, {"F/x.txt", "x"}}},
    {"folder-delete-and-edit-inside", {{"F/a.txt", "a"}, {"F/b.txt", "bb"}},
     [](TableDevice& d) {
         fs::remove_all(d.base / "F");
         cloudPut("/" + d.name + "/F", "a.txt", "edited elsewhere");
         missEvents();
     },
     {{"F/", ""}, {"F/a.txt", "edited elsewhere"}}},
    {"delete-inside-and-folder-rename", {{"F/a.txt", "a"}, {"F/b.txt", "bb"}},
     [](TableDevice& d) {
         fs::remove(d.base / "F" / "a.txt");
         cloudRename(d.idOf("F"), "G");
         missEvents();
     },
     {{"G/", ""}, {"G/b.txt", "bb"}}},
    {"new-folder-and-new-folder", {{"a.txt", "a"}},
     [](TableDevice& d) {
         saveHere(d.base / "N" / "here.txt", "made here");
         cloudPut("/" + d.name + "/N", "there.txt", "made elsewhere");
         missEvents();
     },
     {{"a.txt", "a"}, {"N/", ""}, {"N/here.txt", "made here"}, {"N/there.txt", "made elsewhere"}}},
    // ---- Ways a change has been seen to get lost
    // A file waits to come down where its folder was before this device renamed it.
    {"waiting-at-a-folder-renamed-here", {{"F/f.txt", "f"}},
     [](TableDevice& d) {
         d.sent("F", "G");
         const auto written = idOf(cloudPut("/" + d.name + "/G", "new.txt", "written elsewhere"));
         missEvents();
         d.waitsAt(written, "F/new.txt");
     },
     {{"G/", ""}, {"G/f.txt", "f"}, {"G/new.txt", "written elsewhere"}}},
    // A file waits to come down by a name another device has renamed it from since.
    {"waiting-for-an-object-renamed-elsewhere", {{"a.txt", "a"}},
     [](TableDevice& d) {
         const auto renamed = idOf(cloudPut("/" + d.name, "x.txt", "renamed elsewhere"));
         missEvents();
         d.waitsAt(renamed, "x.txt");
         cloudRename(renamed, "y.txt");
         missEvents();
     },
     {{"a.txt", "a"}, {"y.txt", "renamed elsewhere"}}},
    {"waiting-for-an-object-that-left", {{"a.txt", "a"}},
     [](TableDevice& d) {
         const auto left = idOf(cloudPut("/" + d.name, "left.txt", "never came down"));
         missEvents();
         d.waitsAt(left, "left.txt");
         cloudDelete(left);
         missEvents();
     },
     {{"a.txt", "a"}}},
    // Kept as changed here after its object left the cloud: it goes up without a restart.
    {"kept-after-its-object-left", {{"a.txt", "a"}, {"F/b.txt", "bb"}},
     [](TableDevice& d) {
         saveHere(d.base / "F" / "b.txt", "changed here");
         cloudDelete(d.idOf("F/b.txt"));
         missEvents();
     },
     {{"a.txt", "a"}, {"F/", ""}, {"F/b.txt", "changed here"}}},
    // A folder moved here (the move went up) while another device deleted it, a file written in it.
    {"folder-moved-here-while-deleted-elsewhere", {{"P/S/s.txt", "s"}, {"R/", ""}},
     [](TableDevice& d) {
         d.sent("P/S", "R/S");
         cloudDelete(d.idOf("R/S"));
         missEvents();
         saveHere(d.base / "R" / "S" / "new.txt", "written here in the moved folder");
     },
     {{"P/", ""}, {"R/", ""}, {"R/S/", ""}, {"R/S/new.txt", "written here in the moved folder"}}},
    // The gate kept the local copy from the download of a newer one: it goes up.
    {"copy-kept-by-the-gate", {{"a.txt", "a"}},
     [](TableDevice& d) {
         saveHere(d.base / "a.txt", "saved here, kept by the gate");
         cloudPut("/" + d.name, "a.txt", "newer elsewhere");
         d.pollAndApply();
     },
     {{"a.txt", "saved here, kept by the gate"}}},
    // A newer copy held behind a delete made here that never went up: the edit wins.
    {"newer-copy-held-behind-a-delete-here", {{"a.txt", "a"}},
     [](TableDevice& d) {
         fs::remove(d.base / "a.txt");
         cloudPut("/" + d.name, "a.txt", "newer elsewhere");
         d.pollAndApply();
     },
     {{"a.txt", "newer elsewhere"}}},
    // A folder renamed away and made again here at once.
    {"folder-renamed-and-made-again-here", {{"D/d.txt", "d"}},
     [](TableDevice& d) {
         fs::rename(d.base / "D", d.base / "D.old");
         saveHere(d.base / "D" / "new.txt", "in the new folder");
     },
     {{"D/", ""}, {"D/new.txt", "in the new folder"}, {"D.old/", ""}, {"D.old/d.txt", "d"}}},
};

} // namespace

BOOST_FIXTURE_TEST_SUITE(sync_reconcile_table, TableDevice)

BOOST_DATA_TEST_CASE(one_pass_brings_the_device_and_the_cloud_to_the_model_s_end, bdata::make(rows), row)
{
    seed(row);
    row.meanwhile(*this);

    reconcile();
    BOOST_REQUIRE(uploads.finished());

    CloudTree cloud;
    readCloud(top, "", cloud);
    BOOST_TEST(localTree(base) == row.end, "here:\n" << show(localTree(base)) << "model:\n" << show(row.end));
    BOOST_TEST(cloud.sizes == sizesOf(row.end), "cloud:\n" << show(cloud.sizes) << "model:\n" << show(row.end));
    BOOST_TEST(cloud.twice.empty());
    BOOST_TEST(!svc<db::QFSDAO>()->hasDownloads());
    // Converged: a second pass sends nothing.
    const auto since = emulator().lastSeq();
    pass();
    BOOST_REQUIRE(uploads.finished());
    for (const auto& call : emulator().callsSince(since))
        BOOST_TEST(call.at("method") == "GET", call.dump());
}

// This device's copy, changed here, goes up while the active object of its name is another device's
// newer copy that never came down here: the object this device had stays a version, and its row
// does not stay beside the uploaded one's at the place.
BOOST_AUTO_TEST_CASE(an_upload_over_a_copy_never_had_here_leaves_one_row_at_its_place)
{
    seed({"one-row", {{"a.txt", "a"}}, {}, {}});
    const auto had = idOf("a.txt");
    saveHere(base / "a.txt", "edited here");
    cloudPut("/" + name, "a.txt", "edited elsewhere");
    missEvents();

    pass();
    BOOST_REQUIRE(uploads.finished());

    const auto placed = svc<db::QFSDAO>()->getPlacedFileByLocalPath(base / "a.txt");
    BOOST_REQUIRE(placed);
    BOOST_TEST(placed->getId() == idOf("a.txt"));
    const auto old = svc<db::QFSDAO>()->getQFSDataByObjID(had);
    BOOST_TEST((!old || old->getState() != QFSObject::SYNC));
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
