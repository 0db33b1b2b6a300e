// A settings file the program cannot read whole stops the start with a line naming the file and
// the fault: the file stays as it was and the user's other daemons keep running.
#include <fstream>
#include <functional>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include "integration_daemon/DaemonProcess.h"

namespace qv::test {

namespace {

namespace fs = boost::filesystem;
namespace bdata = boost::unit_test::data;
using namespace std::chrono_literals;

// One way of spoiling a home's settings: it returns the -c argument and the expected line.
struct BadSettingsRow {
    std::string name;
    // The function gets a home that already holds its settings and may change the files in it. The
    // test unpacks the pair in order, argument first, expected text second. That text is only
    // searched for in the output, so it may stop short of the whole line.
    std::function<std::pair<std::string, std::string>(const DaemonHome&)> spoil;
};

// The data test prints the row in its reports and needs this operator for it; the name is enough
// to tell the rows apart.
std::ostream& operator<<(std::ostream& out, const BadSettingsRow& row)
{
    return out << row.name;
}

// The home's own settings with a long line among them: entries before and after it.
void insertLongLine(const DaemonHome& home, std::size_t length)
{
    // Read before the stream below opens, because trunc empties the file at that moment.
    const auto text = fileText(home.settingsFile());
    // The settings must hold a "LogDir " entry: without it find gives npos and the second substr
    // throws std::out_of_range.
    const auto middle = text.find("LogDir ");
    std::ofstream(home.settingsFile().string(), std::ios::trunc)
        << text.substr(0, middle) << "Comment " << std::string(length, 'x') << "\n" << text.substr(middle);
}

const std::vector<BadSettingsRow> badSettingsRows{
    {"a line beyond 64 KiB",
     [](const DaemonHome& home) {
         // 70000 characters pass the 65536 of 64 KiB in one line but add far less than 1 MiB, so
         // this row is about line length alone.
         insertLongLine(home, 70000);
         return std::pair{home.configDir().string(),
                          "cannot read " + home.settingsFile().string() + ": Line "};
     }},
    {"a file beyond 1 MiB",
     [](const DaemonHome& home) {
         std::ofstream out(home.settingsFile().string(), std::ios::app);
         // 40 lines of 30000 characters make 1,200,000 bytes, above the 1,048,576 of 1 MiB, while
         // each line stays below 64 KiB. So the size of the whole file is the fault here, not a
         // line.
         for (int i = 0; i < 40; ++i)
             out << "Filler" << i << " " << std::string(30000, 'y') << "\n";
         return std::pair{home.configDir().string(), "cannot read " + home.settingsFile().string() +
                                                         ": The settings file " +
                                                         home.settingsFile().string() + " is larger than"};
     }},
    {"-c naming a missing folder",
     [](const DaemonHome& home) {
         const auto missing = home.root() / "no-such-folder";
         return std::pair{missing.string(), "cannot read " + (missing / "quovane.config").string() +
                                                ": the settings folder " + missing.string() +
                                                " does not exist or is no folder"};
     }},
    {"-c naming the settings file itself",
     [](const DaemonHome& home) {
         // A file stands where a folder is expected, so the message names a path below that file.
         // The settings themselves stay untouched.
         return std::pair{home.settingsFile().string(),
                          "cannot read " + (home.settingsFile() / "quovane.config").string() + ": the settings folder"};
     }},
};

} // namespace

BOOST_AUTO_TEST_SUITE(settings_file_start)

BOOST_DATA_TEST_CASE(a_settings_file_not_read_whole_stops_the_start_and_ends_no_other_daemon,
                     bdata::make(badSettingsRows), row)
{
    DaemonHome running("bystander");
    Process bystander(running, {"-l", "-c", running.configDir().string()});
    // The children are listed only after this line is logged; a list taken earlier could miss the
    // working daemon and differ at the end for no fault of the spoiled starts.
    BOOST_TEST_REQUIRE(running.waitForLog("Dispatcher started"), running.log());
    const auto bystanderChildren = childrenOf(bystander.pid());

    DaemonHome home("spoiled");
    const auto [configArgument, expected] = row.spoil(home);
    const auto before = fileText(home.settingsFile());
    for (const std::string mode : {"-l", "-D", "-b"}) {
        const auto [code, output] = runToEnd(home, {mode, "-c", configArgument, "-P", home.pidFile().string()});
        // The working daemon started directly with -b reports 10, the two supervisor modes report
        // 1.
        BOOST_TEST(code == (mode == "-b" ? 10 : 1), mode << ": " << output);
        BOOST_TEST(output.find(expected) != std::string::npos, mode << ": " << output);
        // Compared after each mode, so a failure names the mode that changed the file.
        BOOST_TEST(fileText(home.settingsFile()) == before, mode);
    }
    BOOST_TEST(!fs::exists(home.logFile()));
    BOOST_TEST(bystander.running());
    // Equal process ids show more than a living supervisor: a child that was ended and replaced
    // would have another id.
    BOOST_TEST(childrenOf(bystander.pid()) == bystanderChildren);
}

BOOST_AUTO_TEST_CASE(a_missing_user_name_names_the_settings_file)
{
    DaemonHome home("nouser", {{"UserName", ""}});
    Process daemon(home, {"-b", "-c", home.configDir().string()});
    BOOST_TEST(home.waitForLog("no UserName in " + home.settingsFile().string()), home.log());
    BOOST_TEST(home.logCount("Empty username") == 0);
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
