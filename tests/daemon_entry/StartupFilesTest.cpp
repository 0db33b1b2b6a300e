// The daemon's own small files: halted marker, version file, temporary leftovers, NAS options.
#include <boost/filesystem/operations.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include "core/SettingsManager.h"
#include "daemon/StartupFiles.h"
#include "daemon_entry/EntryFixture.h"

namespace qv::test {

namespace fs = boost::filesystem;

BOOST_AUTO_TEST_SUITE(startup_files)

BOOST_AUTO_TEST_CASE(halted_marker_reveals_an_unclean_stop)
{
    removeHaltedMarker();
    BOOST_TEST(!checkAndCreateHaltedMarker());
    BOOST_TEST(fs::exists(haltedMarkerFile()));
    BOOST_TEST(checkAndCreateHaltedMarker());
    removeHaltedMarker();
    BOOST_TEST(!fs::exists(haltedMarkerFile()));
}

BOOST_AUTO_TEST_CASE(last_version_has_no_line_end)
{
    writeVersionFile("8.4 (test)");
    BOOST_TEST(readFile(svc<SettingsManager>()->getVarDir() / "lastversion") == "8.4 (test)");
}

BOOST_AUTO_TEST_CASE(only_the_daemons_leftovers_leave_the_temporary_folder)
{
    const auto folder = freshFolder("shared-tmp");
    const std::vector<std::string> own{"a1.ucache", "obj12.dcache1", "obj12.dcache2"};
    const std::vector<std::string> foreign{"notes.txt", "x.ucache.keep", "obj1.dcache3", "other.dcache1"};
    for (const auto& name : own)
        writeFile(folder / name, "x");
    for (const auto& name : foreign)
        writeFile(folder / name, "x");
    fs::create_directory(folder / "b.ucache");
    cleanTemporaryFolder(folder);
    for (const auto& name : own)
        BOOST_TEST(!fs::exists(folder / name), name);
    for (const auto& name : foreign)
        BOOST_TEST(fs::exists(folder / name), name);
    BOOST_TEST(fs::exists(folder / "b.ucache"));
}

struct OptionsCase {
    std::string before;
    std::string after;
};

std::ostream& operator<<(std::ostream& out, const OptionsCase& row)
{
    return out << row.before;
}

const std::vector<OptionsCase> optionsCases{
    {"OPTIONS=\"-r -c /etc\"\n", "OPTIONS=\"-l -c /etc\"\n"},
    {"-r", "-l"},
    {"ARGS=-v -r\n", "ARGS=-v -l\n"},
    {"DIR=/srv/-rw -r\n", "DIR=/srv/-rw -l\n"},
    {"-rv -x", "-rv -x"},
    {"DIR=/data-r", "DIR=/data-r"},
    {"-r -r", "-l -r"},
    {"OPTS=-r", "OPTS=-l"},
    {"X=/opt/-r", "X=/opt/-r"},
};

BOOST_DATA_TEST_CASE(register_option_becomes_supervisor_as_a_whole_word, optionsCases, row)
{
    BOOST_TEST(replaceRegisterOption(row.before) == row.after);
}

BOOST_AUTO_TEST_CASE(nas_options_file_is_rewritten_only_when_changed)
{
    const auto file = freshFolder("nas") / "kessom-config";
    writeFile(file, "OPTIONS=\"-r\"\n");
    rewriteNasStartOptions(file);
    BOOST_TEST(readFile(file) == "OPTIONS=\"-l\"\n");
    rewriteNasStartOptions(file.parent_path() / "missing");
    BOOST_TEST(!fs::exists(file.parent_path() / "missing"));
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
