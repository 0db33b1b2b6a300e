/*
 * Checks how createLocalVersionFileName finds a free name: each row fills a fresh folder with the
 * names already taken, asks for a name and compares the answer with the expected one.
 */
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include "CloudTestSupport.h"
#include "core/QFSObjectSource.h"

using namespace qv;
using namespace qv::test;
namespace fs = boost::filesystem;

namespace {

struct NameRow {
    const char* name;
    bool file;
    // Names that stand in the folder already ("@" makes a dangling link).
    std::vector<std::string> present;
    const char* expected;
};

std::ostream& operator<<(std::ostream& out, const NameRow& row)
{
    return out << row.name << " -> " << row.expected;
}

// For a file the number goes before the first dot that is not the leading one: a.tar.gz gives
// a(1).tar.gz, .hidden gives .hidden(1). A folder takes it at the end, so with dir.d and dir.d(1)
// taken the answer is dir.d(2).
const std::vector<NameRow> NAME_ROWS = {
    {"a.txt", true, {}, "a.txt"},
    {"a.txt", true, {"a.txt"}, "a(1).txt"},
    {"a.txt", true, {"a.txt", "a(1).txt"}, "a(2).txt"},
    {"a.tar.gz", true, {"a.tar.gz"}, "a(1).tar.gz"},
    {"noext", true, {"noext"}, "noext(1)"},
    {".hidden", true, {".hidden"}, ".hidden(1)"},
    {"link.txt", true, {"@link.txt"}, "link(1).txt"},
    {"dir", false, {"dir"}, "dir(1)"},
    {"dir.d", false, {"dir.d", "dir.d(1)"}, "dir.d(2)"},
};

} // namespace

BOOST_AUTO_TEST_SUITE(local_version_name)

BOOST_DATA_TEST_CASE(first_free_numbered_name, NAME_ROWS, row)
{
    const fs::path folder = scratchDir() / fs::unique_path("names-%%%%-%%%%");
    fs::create_directories(folder);
    for (const auto& name : row.present) {
        // The link's target does not exist, so a check that follows links would wrongly call this
        // name free.
        if (name.front() == '@')
            fs::create_symlink(folder / "nowhere", folder / name.substr(1));
        else
            fs::create_directories(folder / name);
    }
    QFSObject object;
    object.setType(row.file ? QFSObject::FILE : QFSObject::DIR);
    object.setLocalPath(folder / row.name);

    BOOST_TEST(svc<QFSObjectSource>()->createLocalVersionFileName(object) == folder / row.expected);
}

BOOST_AUTO_TEST_SUITE_END()
