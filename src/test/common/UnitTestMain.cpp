#include "test/common/UnitTestMain.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <locale>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include "cli/CliSelfTest.h"
#include "core/Platform.h"
#include "core/SettingsManager.h"
#include "test/common/SelfTestSupport.h"
#include "utils/FileUtil.h"
#include "utils/PathUtil.h"
#include "utils/TextUtil.h"

// The framework's library carries a `main` of its own beside its entry function, so the entry is
// compiled here and the library's copy, with that `main`, is never linked.
#define BOOST_TEST_NO_MAIN
#include <boost/test/impl/unit_test_main.ipp>

namespace {

namespace fs = boost::filesystem;

// The largest case (the stream filters) needs about 160 MB at once.
constexpr std::uintmax_t WORK_SPACE_LIMIT = 200ull * 1024 * 1024;

// The master suite takes its name at program start, like the cases their places.
struct MasterSuiteName {
    MasterSuiteName() { boost::unit_test::framework::master_test_suite().p_name.value = "MasterTest"; }
} masterSuiteName;

} // namespace

// A locale named by the environment that the system lacks would make every later request for the
// user's locale throw; the cases and the programs they start work in "C" instead.
struct MyConfig {
    MyConfig()
    {
        try {
            std::locale userLocale("");
        } catch (const std::runtime_error&) {
            ::setenv("LC_ALL", "C", 1);
        }
    }
};
BOOST_TEST_GLOBAL_CONFIGURATION(MyConfig);

// Every case registers itself at program start; the framework only needs to be asked to run them.
boost::unit_test::test_suite* init_unit_test_suite(int, char*[])
{
    return nullptr;
}

namespace qv {

namespace {

struct WorkFolder {
    Path path;
    std::uintmax_t available = 0;
};

// A fresh folder of our own below `parent`: mkdtemp picks a name nobody holds and creates it with
// mode 0700, so a folder or link that someone placed there beforehand is never taken. The space is
// checked first, so that a folder that cannot be used is not left behind.
std::optional<WorkFolder> prepareWorkFolder(const Path& parent)
{
    const auto available = util::space(parent).available;
    if (available < WORK_SPACE_LIMIT)
        return std::nullopt;
    std::string name = (parent / "UT.XXXXXX").string();
    if (!::mkdtemp(name.data()))
        return std::nullopt;
    return WorkFolder{Path(name), available};
}

std::optional<Path> temporaryFolder()
{
    boost::system::error_code ec;
    auto folder = fs::temp_directory_path(ec);
    if (ec)
        return std::nullopt;
    return folder;
}

// A case may leave a folder without permissions behind: each folder is opened up before its
// entries are removed. Links are removed, never followed.
void removeWorkFolder(const Path& folder)
{
    boost::system::error_code ec;
    if (fs::symlink_status(folder, ec).type() == fs::directory_file) {
        fs::permissions(folder, fs::owner_all | fs::add_perms, ec);
        std::vector<Path> entries;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            entries.push_back(it->path());
        for (const auto& entry : entries)
            removeWorkFolder(entry);
    }
    fs::remove(folder, ec);
}

void printNoWorkFolder(const std::optional<Path>& temporary, const Path& initial)
{
    // Without a usable temporary folder the environment's own text says what was tried.
    const std::string temporaryText = temporary ? fmt::format("{}", *temporary) : "\"$TMPDIR\"";
    println("ERROR: Both directories {}(TMPDIR) and {}(Workdir) are read-only or have lack of free space and can't "
            "be used for temporary data.",
            temporaryText, initial);
    println("       Set TMPDIR environment to a write-allowed directory: $ TMPDIR=/tmp_write_allowed quovane cli "
            "unittest");
    println("       or run test in a write-allowed directory: $ cd /tmp_write_allowed && quovane cli unittest.");
    println("       Ensure it has at least 200MB of free drive space");
}

} // namespace

int unitTestMain(int argc, char* argv[])
{
    boost::system::error_code ec;
    const Path initial = fs::current_path(ec);
    const auto temporary = temporaryFolder();
    std::optional<WorkFolder> work;
    if (temporary)
        work = prepareWorkFolder(*temporary);
    if (!work && !initial.empty())
        work = prepareWorkFolder(initial);
    if (!work) {
        printNoWorkFolder(temporary, initial);
        return 1;
    }
    println("Temporary path: {} free space: {}", work->path, util::humanReadableSize(double(work->available)));
    confAppRootDirDefault = work->path;
    fs::current_path(work->path, ec);
    int result = 1;
    if (!ec)
        result = boost::unit_test::unit_test_main(&init_unit_test_suite, argc, argv);
    else
        println("Cannot enter {}: {}", work->path, ec.message());
    fs::current_path(initial, ec);
    removeWorkFolder(work->path);
    std::fflush(stdout);
    std::fflush(stderr);
    // Threads and static objects of the components under test may be in any state after the
    // cases: the process ends here without the orderly exit path.
    ::_exit(result);
}

void installUnitTests(int argc, const char* const* argv)
{
    selftest::keepProcessWords(argc, argv);
    cli::provideUnitTests(&unitTestMain);
}

} // namespace qv
