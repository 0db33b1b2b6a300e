/*
 * Exercises opening, making and dating folders beneath a base folder without following symbolic
 * links. Every case builds its own temporary tree, with one link that leads out of the base and
 * one that leads back inside, and the tree is deleted when the case ends. Tables pair relative
 * paths with the errno value expected. The cases also look at the "out" folder, to prove that a
 * refused call left nothing behind and changed no time there.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/test/unit_test.hpp>

#include "utils/PathResolve.h"
#include "utils/Time.h"

namespace fs = boost::filesystem;

namespace {

// Owns a scratch tree under the system's temporary folder, with "in" as the base folder and "out"
// as the place that must stay untouched. The random part of the name keeps parallel runs apart.
struct Area {
    Area() : root(fs::temp_directory_path() / fs::unique_path("qv-resolve-%%%%-%%%%-%%%%"))
    {
        fs::create_directories(root / "in" / "a" / "b");
        fs::create_directories(root / "out");
        fs::create_directory_symlink(root / "out", root / "in" / "link");
        fs::create_directory_symlink(root / "in" / "a", root / "in" / "a" / "inner-link");
        // The temporary stream closes at the end of this statement, so the file is complete before
        // a test uses it.
        std::ofstream((root / "in" / "file").string()) << "x";
    }
    // A copy would delete the same tree from its own destructor while the original still needs it.
    Area(const Area&) = delete;
    Area& operator=(const Area&) = delete;
    ~Area() { fs::remove_all(root); }

    fs::path root;
};

} // namespace

BOOST_AUTO_TEST_SUITE(path_resolve)

// The walk never follows a link, even one that leads back inside, and refuses to climb out.
BOOST_AUTO_TEST_CASE(a_folder_beneath_is_reached_without_following_any_link)
{
    struct Row {
        std::string relative;
        // The folder reached, relative to "in"; empty: refused with `error`.
        std::string reached;
        int error;
    };
    const std::vector<Row> rows = {
        {"a/b", "a/b", 0},
        {"", ".", 0},
        {".", ".", 0},
        {"a/./b/", "a/b", 0},
        {"link", "", ELOOP},
        {"link/x", "", ELOOP},
        {"a/inner-link/b", "", ELOOP},
        {"a/inner-link", "", ELOOP},
        {"file", "", ENOTDIR},
        {"file/x", "", ENOTDIR},
        {"missing/b", "", ENOENT},
        {"..", "", EINVAL},
        {"a/../a", "", EINVAL},
        {"/tmp", "", EINVAL},
    };
    const Area area;
    const qv::util::FileDescriptor in(::open((area.root / "in").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    BOOST_REQUIRE(in);
    for (const auto& row : rows) {
        // Cleared so that a value left by an earlier row cannot pass for this row's error.
        errno = 0;
        const auto folder = qv::util::openFolderBeneath(in.get(), row.relative, O_PATH);
        // Saved at once, since the test macros below may make calls that overwrite errno.
        const int error = errno;
        BOOST_TEST(bool(folder) == (row.error == 0), row.relative);
        if (!folder) {
            BOOST_TEST(error == row.error, row.relative << ": " << error);
            continue;
        }
        // Device and inode together identify a folder, so this proves which one was opened
        // whatever path led to it. The stat call would follow links, but no expected path contains
        // one.
        struct stat got {};
        struct stat want {};
        BOOST_REQUIRE(::fstat(folder.get(), &got) == 0);
        BOOST_REQUIRE(::stat((area.root / "in" / row.reached).c_str(), &want) == 0);
        BOOST_TEST((got.st_ino == want.st_ino && got.st_dev == want.st_dev), row.relative);
    }
}

// Folders are made from the root one name at a time: a link on the way stops the walk, and
// nothing is made where it leads.
BOOST_AUTO_TEST_CASE(folders_are_made_beneath_without_following_any_link)
{
    struct Row {
        std::string relative;
        int error;
    };
    // The rows share one tree and run in order. A folder that already exists, such as "a/b",
    // counts as success, whereas an existing link or plain file as the last name is an error.
    const std::vector<Row> rows = {
        {"a/b", 0},
        {"new", 0},
        {"new2/x/y", 0},
        {".", 0},
        {"a/./c/", 0},
        {"link/x", ELOOP},
        {"link", ELOOP},
        {"a/inner-link/x", ELOOP},
        {"file/x", ENOTDIR},
        {"file", ENOTDIR},
        {"a/../../out/x", EINVAL},
    };
    const Area area;
    const fs::path in = area.root / "in";
    for (const auto& row : rows) {
        const auto error = qv::util::makeFolderBeneath(in, in / row.relative);
        BOOST_TEST(error.value() == row.error, row.relative << ": " << error.message());
        // A zero error alone would not show that the folder exists, so successful rows are checked
        // on disk as well.
        if (!row.error)
            BOOST_TEST(fs::is_directory(in / row.relative), row.relative);
    }
    // Looks for traces of the "link/x" and "a/../../out/x" rows, which would have created "x" here
    // had they been followed.
    BOOST_TEST(fs::is_empty(area.root / "out"));
    BOOST_TEST(qv::util::makeFolderBeneath(in, area.root / "out" / "x").value() == EINVAL);
    BOOST_TEST(!fs::exists(area.root / "out" / "x"));
}

// The time goes to a folder the call made, never to one that was there, and is set on the
// folder reached without links.
BOOST_AUTO_TEST_CASE(a_made_folder_gets_its_time_and_a_found_one_keeps_its_own)
{
    const Area area;
    const fs::path in = area.root / "in";
    // Cut to whole seconds because last_write_time returns a time_t. A time 1000 hours back cannot
    // be confused with that of a folder made during the test.
    const auto old = std::chrono::floor<std::chrono::seconds>(qv::TimePoint::clock::now()) - std::chrono::hours(1000);
    const std::time_t outTime = fs::last_write_time(area.root / "out");
    const std::time_t aTime = fs::last_write_time(in / "a");

    // The result is an error code, so a false value means success here. For folderTimeBeneath
    // below it is the other way round: true means that the time was set.
    BOOST_TEST(!qv::util::makeFolderBeneath(in, in / "a", old));
    BOOST_TEST(fs::last_write_time(in / "a") == aTime);
    BOOST_TEST(!qv::util::makeFolderBeneath(in, in / "made" / "deep", old));
    BOOST_TEST(qv::util::toRealUTC(fs::last_write_time(in / "made" / "deep")) == qv::util::toTimeT(old));

    BOOST_TEST(qv::util::folderTimeBeneath(in, in / "a" / "b", old));
    BOOST_TEST(qv::util::toRealUTC(fs::last_write_time(in / "a" / "b")) == qv::util::toTimeT(old));
    // Refused for two reasons in turn: the first path ends in a link, the second does not lie
    // beneath the base. The final check shows that neither call altered the folder behind the
    // link.
    BOOST_TEST(!qv::util::folderTimeBeneath(in, in / "link", old));
    BOOST_TEST(!qv::util::folderTimeBeneath(in, area.root / "out", old));
    BOOST_TEST(fs::last_write_time(area.root / "out") == outTime);
}

BOOST_AUTO_TEST_SUITE_END()
