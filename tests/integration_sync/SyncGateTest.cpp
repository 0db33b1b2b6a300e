// The one door of the sync folder's writes, in the process against the emulator: a local file the
// mirror does not know as it stands now (changed here in a way that keeps an older time, or in the
// very second it came down with the same size) is never written over, removed or moved by anything
// the cloud does, whichever handler would write: a newer copy coming down, a delete, a rename, a
// move, or the reconciliation pass after missed events; nor is a folder made here removed with the
// folder it lies in.
#include <chrono>
#include <ctime>
#include <fstream>
#include <string>

#include <boost/filesystem.hpp>
#include <boost/test/data/monomorphic.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include "core/AccountInfo.h"
#include "core/LocalCopy.h"
#include "core/QFSDAO.h"
#include "core/QvRestClientAccount.h"
#include "core/SyncDAO.h"
#include "daemon/SyncGate.h"
#include "daemon/SyncReconcile.h"
#include "integration_sync/Reconciling.h"
#include "utils/FileUtil.h"

namespace qv::test {

namespace {

namespace fs = boost::filesystem;
namespace bdata = boost::unit_test::data;

// How the user changed the file after it came down, without the mirror learning of it.
enum class Change {
    // Another file's content with an older time put over it (`cp -p`, a move in, unpacking).
    OlderTime,
    // Other bytes of the same size, its time put back to the second it had.
    SameSecondSameSize,
};

// What another device does to the file meanwhile.
enum class Elsewhere {
    NewerCopy,
    Delete,
    Rename,
    MoveToFolder,
    DeleteWithEventsMissed,
};

std::ostream& operator<<(std::ostream& out, Change change)
{
    return out << (change == Change::OlderTime ? "older-time" : "same-second-same-size");
}

std::ostream& operator<<(std::ostream& out, Elsewhere action)
{
    const char* names[] = {"newer-copy", "delete", "rename", "move", "delete-events-missed"};
    return out << names[int(action)];
}

void changeHere(const fs::path& file, Change change)
{
    const auto known = util::lastWriteTime(file);
    const auto size = fs::file_size(file);
    if (change == Change::OlderTime) {
        std::ofstream(file.string(), std::ios::trunc) << "saved here with an old time";
        util::lastWriteTime(file, known - std::chrono::hours(3));
        return;
    }
    std::ofstream(file.string(), std::ios::trunc) << std::string(size, 'z');
    util::lastWriteTime(file, known);
}


const auto changes = bdata::make({Change::OlderTime, Change::SameSecondSameSize});
const auto actions = bdata::make({Elsewhere::NewerCopy, Elsewhere::Delete, Elsewhere::Rename, Elsewhere::MoveToFolder,
                                  Elsewhere::DeleteWithEventsMissed});

} // namespace

BOOST_FIXTURE_TEST_SUITE(sync_gate, Reconciling)

BOOST_DATA_TEST_CASE(a_file_changed_here_is_never_written_over_removed_or_moved, changes* actions, change, action)
{
    // The suite's cases share one cloud account: each row has a folder of its own.
    static int rows = 0;
    const std::string name = "gate-" + std::to_string(++rows);
    const std::string dir = "/" + name;
    const auto made = cloudPut(dir, "text.txt", "as the cloud has it");
    const auto other = cloudPut(dir + "/elsewhere", "other.txt", "keeps the folder");
    pollAndApply();
    const fs::path local = folder() / name / "text.txt";
    BOOST_REQUIRE(readText(local) == "as the cloud has it");
    changeHere(local, change);
    const std::string text = readText(local);

    switch (action) {
    case Elsewhere::NewerCopy:
        cloudPut(dir, "text.txt", "a newer copy from elsewhere");
        pollAndApply();
        break;
    case Elsewhere::Delete:
        cloudDelete(idOf(made));
        pollAndApply();
        break;
    case Elsewhere::Rename:
        cloudRename(idOf(made), "renamed.txt");
        pollAndApply();
        break;
    case Elsewhere::MoveToFolder: {
        QFSObject moved;
        moved.setId(idOf(made));
        moved.setParentId(other.at("parentId").get<std::int64_t>());
        rest::putFileMetadataParent(moved);
        pollAndApply();
        break;
    }
    case Elsewhere::DeleteWithEventsMissed:
        cloudDelete(idOf(made));
        missEvents();
        reconcile();
        break;
    }

    BOOST_TEST(readText(local) == text);
    // However it was judged, the mirror does not claim the changed file as a copy it knows.
    const auto row = svc<db::QFSDAO>()->getPlacedFileByLocalPath(local);
    BOOST_TEST((!row || !isKnownCopy(sync::localStamp(local), *row)));
}

// The facts half of the judgement, where no stamp of the very file speaks (a backup row, the scans'
// look at size and time): a file of the row's size written in another second than the row's is
// changed here, in an earlier second as well as a later one.
BOOST_DATA_TEST_CASE(a_file_of_another_second_is_changed_here_earlier_as_well_as_later,
                     bdata::make({-3600, -1, 0, 1, 3600}), shift)
{
    const fs::path local = scratch() / "facts.txt";
    std::ofstream(local.string(), std::ios::trunc) << "the row's facts";
    QFSObject row;
    row.setType(QFSObject::FILE);
    row.setState(QFSObject::SUPER_COMPLETE);
    row.setSize(fs::file_size(local));
    row.setLastModified(util::TimePoint(std::chrono::seconds(1767323045)));
    util::lastWriteTime(local, row.getLastModified() + std::chrono::seconds(shift));

    BOOST_TEST(isKnownCopy(sync::localStamp(local), row) == (shift == 0));
    BOOST_TEST(isKnownCopy(row.getSize(), util::lastWriteTime(local), row) == (shift == 0));
}

BOOST_AUTO_TEST_CASE(a_file_as_it_came_down_goes_when_it_is_deleted_elsewhere)
{
    const auto made = cloudPut("/gate-open", "text.txt", "as the cloud has it");
    pollAndApply();
    const fs::path local = folder() / "gate-open" / "text.txt";
    BOOST_REQUIRE(fs::exists(local));
    const auto row = svc<db::QFSDAO>()->getPlacedFileByLocalPath(local);
    BOOST_REQUIRE(row);
    BOOST_TEST(isKnownCopy(sync::localStamp(local), *row));

    cloudDelete(idOf(made));
    pollAndApply();

    BOOST_TEST(!fs::exists(local));
}

// A file made here under the name of a folder made elsewhere at the same time (whose folder could
// not come down) is no part of that folder when it is deleted or moved away there.
const auto folderGoes = bdata::make({Elsewhere::Delete, Elsewhere::MoveToFolder});

BOOST_DATA_TEST_CASE(a_file_holding_the_name_of_a_folder_deleted_or_moved_elsewhere_stays, folderGoes, action)
{
    static int rows = 0;
    const std::string name = "clash-" + std::to_string(++rows);
    const fs::path local = folder() / name;
    std::ofstream(local.string()) << "a file made here";
    const auto inner = cloudPut("/" + name, "inner.txt", "in the folder made elsewhere");
    const auto cloudFolder = inner.at("parentId").get<std::int64_t>();
    pollAndApply();
    BOOST_REQUIRE(fs::is_regular_file(local));

    if (action == Elsewhere::Delete) {
        cloudDelete(cloudFolder);
    } else {
        const auto other = cloudPut("/" + name + "-elsewhere", "other.txt", "keeps the folder");
        QFSObject moved;
        moved.setId(cloudFolder);
        moved.setParentId(other.at("parentId").get<std::int64_t>());
        rest::putFileMetadataParent(moved);
    }
    pollAndApply();

    BOOST_TEST(readText(local) == "a file made here");
}

// A folder made here in a folder deleted elsewhere is no folder the mirror knows: it stays, with
// the folder it lies in, whichever handler applies the delete. What the mirror knew goes.
const auto folderDeletes = bdata::make({Elsewhere::Delete, Elsewhere::DeleteWithEventsMissed});

BOOST_DATA_TEST_CASE(a_folder_made_here_in_a_folder_deleted_elsewhere_stays, folderDeletes, action)
{
    static int rows = 0;
    const std::string name = "made-in-deleted-" + std::to_string(++rows);
    cloudPut("/" + name + "/sub", "s.txt", "in the deleted folder's folder");
    const auto file = cloudPut("/" + name, "f.txt", "in the deleted folder");
    pollAndApply();
    const fs::path local = folder() / name;
    BOOST_REQUIRE(fs::exists(local / "sub" / "s.txt") && fs::exists(local / "f.txt"));
    fs::create_directories(local / "made-here" / "inside");

    // The service keeps whole seconds: a delete in the second the files went up might not cover
    // them. It comes in a later second.
    const auto put = std::time(nullptr);
    BOOST_REQUIRE(eventually([&] { return std::time(nullptr) > put; }, std::chrono::seconds(5)));
    cloudDelete(file.at("parentId").get<std::int64_t>());
    if (action == Elsewhere::Delete) {
        pollAndApply();
    } else {
        missEvents();
        reconcile();
    }

    BOOST_TEST(fs::is_directory(local / "made-here" / "inside"));
    BOOST_TEST(!fs::exists(local / "f.txt"));
    BOOST_TEST(!fs::exists(local / "sub"));
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
