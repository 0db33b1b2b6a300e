// ls, stat, du and df of the real program against a tree seeded in the emulator.
#include <regex>

#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "integration_cli/CliProcess.h"

namespace qv::test {

namespace {

const std::string LS_HEADER = "SIZE\tCREATED\t\t\tMODIFIED\t\tTYPE\t\tSTATE\t\t\tNAME";

// Has the emulator create `files` objects named by the prefix and a five-digit number: 2 and "doc"
// give doc00000 and doc00001. A count of 0 makes just the folder. State 100 is a current object,
// 300 an older version and 175 an archived one.
void seed(const std::string& path, int files, const std::string& prefix, int size = 5, int state = 100)
{
    emulator().control("POST", fmt::format("/accounts/{}/tree", DAEMON_USER),
                       {{"path", path}, {"files", files}, {"prefix", prefix}, {"size", size}, {"state", state}});
}

// /Listing: doc00000 and doc00001 (5 bytes each), an older version of doc00000, an archived
// old00000, the empty folder empty and the folder sub with inner00000 (7 bytes) and an empty
// blank00000 that has an older version of 3 bytes.
const std::string& seededTree()
{
    // The initializer runs once per process, on the first call, so the cases can run in any order
    // or alone and still share one tree. They compare exact counts and sizes, so no case may
    // change what lies below /Listing.
    static const std::string root = [] {
        seed("/Listing", 2, "doc");
        seed("/Listing", 1, "doc", 3, 300);
        seed("/Listing", 1, "old", 5, 175);
        seed("/Listing/sub", 1, "inner", 7);
        seed("/Listing/empty", 0, "none");
        seed("/Listing/sub", 1, "blank", 0);
        seed("/Listing/sub", 1, "blank", 3, 300);
        return std::string("/Listing");
    }();
    return root;
}

// The name column of the rows between the header and the summary.
std::vector<std::string> rowNames(const std::string& out)
{
    const auto lines = linesOf(out);
    std::vector<std::string> names;
    // Writing the bound as i + 1 < size keeps empty output harmless: size() - 1 would wrap round
    // to a huge number. The name is what follows the last tab, still in its quotes.
    for (std::size_t i = 1; i + 1 < lines.size(); ++i)
        names.push_back(lines[i].substr(lines[i].rfind('\t') + 1));
    return names;
}

} // namespace

BOOST_AUTO_TEST_SUITE(listing)

BOOST_AUTO_TEST_CASE(ls_lists_rows_and_counts_hidden_versions_and_archives)
{
    DaemonHome home("ls");
    const auto result = runCli(home, {"ls", "qvfs://" + seededTree() + "/"});
    BOOST_TEST(result.code == 0, result.out << result.err);
    const auto lines = linesOf(result.out);
    // Six lines are the header, four rows and the summary. The older doc00000 and the archived
    // old00000 get no row, yet the summary counts them as VERSIONS=1 and ARCHIVES=1.
    BOOST_TEST_REQUIRE(lines.size() == 6u, result.out);
    BOOST_TEST(lines.front() == LS_HEADER);
    BOOST_TEST(lines.back() == "SUMMARY: FILES=2 FOLDERS=2 VERSIONS=1 ARCHIVES=1");
    BOOST_TEST((rowNames(result.out) == std::vector<std::string>{"\"doc00000\"", "\"doc00001\"", "\"empty\"", "\"sub\""}));
    // The two dates depend on when the tree was seeded, so the first is checked by its shape and
    // the second only for being there. regex_match needs the whole line to fit, which also pins
    // the order of the columns.
    static const std::regex row(R"(5B\t\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\t.+\t.+\tFILE\(200\)\tCOMPLETE\(100\) +\t"doc00000")");
    BOOST_TEST(std::regex_match(lines[1], row), lines[1]);
}

BOOST_AUTO_TEST_CASE(ls_options_show_versions_archives_and_whole_paths)
{
    DaemonHome home("ls-options");
    const auto all = runCli(home, {"ls", "-A", "qvfs://" + seededTree()});
    BOOST_TEST(all.code == 0);
    // The four rows of a plain listing, plus the older doc00000 and the archived old00000.
    BOOST_TEST(rowNames(all.out).size() == 6u, all.out);
    BOOST_TEST(all.out.find("VERSION(300)") != std::string::npos);
    BOOST_TEST(all.out.find("archived in cloud") != std::string::npos);

    const auto recursive = runCli(home, {"ls", "-r", "qvfs://" + seededTree()});
    BOOST_TEST(recursive.code == 0);
    BOOST_TEST((rowNames(recursive.out) == std::vector<std::string>{"\"/Listing/doc00000\"", "\"/Listing/doc00001\"",
                                                                    "\"/Listing/empty\"", "\"/Listing/sub\"",
                                                                    "\"/Listing/sub/blank00000\"",
                                                                    "\"/Listing/sub/inner00000\""}));
    // The walk adds the contents of sub to those of the top folder: files 2 + 2, versions 1 + 1.
    // Versions and archives are still only counted, so the list above has six names.
    BOOST_TEST(linesOf(recursive.out).back() == "SUMMARY: FILES=4 FOLDERS=2 VERSIONS=2 ARCHIVES=1");
}

BOOST_AUTO_TEST_CASE(ls_of_an_empty_folder_and_failures)
{
    DaemonHome home("ls-empty");
    const auto empty = runCli(home, {"ls", "qvfs://" + seededTree() + "/empty"});
    BOOST_TEST(empty.code == 0);
    BOOST_TEST(empty.out == LS_HEADER + "\nSUMMARY: FILES=0 FOLDERS=0 VERSIONS=0 ARCHIVES=0\n");
    struct Case {
        std::string path;
        std::string message;
    };
    // With two slashes the path after the scheme does not begin with "/", so it is refused for its
    // form, while the three-slash path is well formed and fails on the lookup. The messages are
    // expected on standard output.
    for (const Case& c : {Case{"qvfs:///Listing/missing", "Object not found\n"},
                          Case{"qvfs://Listing", "Relative cloud path does not allowed\n"},
                          Case{"qvfs://", "Relative cloud path does not allowed\n"}}) {
        const auto failed = runCli(home, {"ls", c.path});
        BOOST_TEST(failed.code == 1, c.path);
        BOOST_TEST(failed.out == c.message, c.path);
    }
}

BOOST_AUTO_TEST_CASE(ls_dump_prints_each_element_as_json)
{
    DaemonHome home("ls-dump");
    const auto result = runCli(home, {"ls", "-d", "qvfs://" + seededTree() + "/sub"});
    BOOST_TEST(result.code == 0);
    BOOST_TEST_REQUIRE(result.out.substr(0, 2) == "{\n");
    BOOST_TEST_REQUIRE(result.out.size() > 5u);
    BOOST_TEST(result.out.substr(result.out.size() - 4) == "\n}\n\n");
    // Cuts the opening "{\n" (2 characters) and the closing "\n}\n\n" (4), hence size minus 6.
    // What is left has one element per line, joined by commas, so only the last can be parsed as
    // it stands.
    const auto elements = linesOf(result.out.substr(2, result.out.size() - 6));
    BOOST_TEST_REQUIRE(elements.size() == 2u, result.out);
    BOOST_TEST(elements[0].back() == ',');
    BOOST_TEST(nlohmann::json::parse(elements[0].substr(0, elements[0].size() - 1)).at("name") == "blank00000");
    const auto inner = nlohmann::json::parse(elements[1]);
    BOOST_TEST(inner.at("name") == "inner00000");
    BOOST_TEST(inner.at("size") == 7);

    const auto two = runCli(home, {"ls", "-d", "-A", "qvfs://" + seededTree()});
    const auto lines = linesOf(two.out);
    // Nine lines are the opening brace, six elements, the closing brace and an empty line. The
    // loop covers indexes 1 to 5, the elements that must end in a comma; index 6 is the last
    // element and has none.
    BOOST_TEST_REQUIRE(lines.size() == 9u, two.out);
    for (std::size_t i = 1; i + 3 < lines.size(); ++i)
        BOOST_TEST(lines[i].back() == ',');
    BOOST_TEST(nlohmann::json::parse(lines[6]).is_object());
}

BOOST_AUTO_TEST_CASE(a_folder_that_lists_itself_ends_the_recursive_walk)
{
    DaemonHome home("ls-cycle");
    seed("/Cyclic", 0, "none");
    const auto folder = objectAt("/Cyclic");
    // The forged child keeps the folder's own objectId, so listing the child asks for the same id
    // and gets the same answer again. The walk can then end only at its depth limit. If each level
    // takes one listing, two runs of 256 levels stay well below the fault's count of 1000.
    auto self = folder;
    self.erase("pending");
    self.erase("storageKey");
    self["name"] = "again";
    self["parentId"] = folder.at("objectId");
    emulator().control("POST", "/faults",
                       {{"method", "GET"}, {"path", fmt::format("/files/{}", folder.at("objectId").get<std::int64_t>())},
                        {"status", 200}, {"count", 1000}, {"body", nlohmann::json::array({self})}});
    for (const std::vector<std::string>& words : {std::vector<std::string>{"ls", "-r", "qvfs:///Cyclic"},
                                                  std::vector<std::string>{"ls", "-r", "-d", "qvfs:///Cyclic"}}) {
        const auto result = runCli(home, words);
        BOOST_TEST(result.code == 1);
        BOOST_TEST(linesOf(result.out).back() == "The folder tree is deeper than 256 levels", result.out.substr(0, 300));
    }
    emulator().control("DELETE", "/faults");
}

BOOST_AUTO_TEST_CASE(stat_prints_details_and_versions_and_ends_with_0)
{
    DaemonHome home("stat");
    const auto result = runCli(home, {"stat", "-v", "qvfs://" + seededTree() + "/sub/blank00000"});
    BOOST_TEST(result.code == 0, result.out << result.err);
    const auto lines = linesOf(result.out);
    BOOST_TEST_REQUIRE(lines.size() >= 12u, result.out);
    // Labels are padded to 25 characters: "Cloud path:" has 11, so 14 spaces come before the
    // value.
    BOOST_TEST(lines[0] == fmt::format("{:25}{}", "Cloud path:", "/Listing/sub/blank00000"));
    BOOST_TEST(lines[3] == fmt::format("{:25}{}", "State:", "COMPLETE(100)"));
    BOOST_TEST(lines[4] == fmt::format("{:25}{}", "Type:", "FILE(200)"));
    BOOST_TEST(std::regex_match(lines[5], std::regex(R"(File modified: +\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")), lines[5]);
    BOOST_TEST(lines[8] == fmt::format("{:25}{}", "Size in svc db:", 0));
    // An empty file has no stored content to describe.
    BOOST_TEST(result.out.find("URL:") == std::string::npos);
    const auto versions = result.out.find("Versions:\n#\tCREATED\t\t\tMODIFIED\t\t\tCHANGED\t\t\tSIZE\n");
    BOOST_TEST_REQUIRE(versions != std::string::npos, result.out);
    // The last line is version number 1 with its size of 3 bytes, while the current object has 0.
    BOOST_TEST(std::regex_match(lines.back(), std::regex(R"(1\t\t.+\t.+\t3)")), lines.back());

    const auto folder = runCli(home, {"stat", "-v", "qvfs://" + seededTree() + "/empty"});
    BOOST_TEST(folder.code == 0);
    BOOST_TEST(folder.out.find("URL:") == std::string::npos);
    BOOST_TEST(folder.out.find("EncryptionMethod:") == std::string::npos);
    BOOST_TEST(linesOf(folder.out).back() == "no versions found");
}

BOOST_AUTO_TEST_CASE(du_prints_a_file_size_and_waits_for_the_folder_task)
{
    DaemonHome home("du");
    const auto file = runCli(home, {"du", "qvfs://" + seededTree() + "/doc00001"});
    BOOST_TEST(file.code == 0);
    BOOST_TEST(file.out == "5B\n");

    const auto folder = runCli(home, {"du", "-s", "qvfs://" + seededTree()});
    BOOST_TEST(folder.code == 0, folder.out << folder.err);
    // The count of 4 is doc00000, doc00001, inner00000 and blank00000, and 5 + 5 + 7 + 0 gives 17.
    // Folders, older versions and the archived file are left out of both figures.
    BOOST_TEST(folder.out == fmt::format("{:25}{}\n{:25}{}\n{:25}{}\n", "count:", 4, "size:", 17, "taskFinished:", "true"));

    // Here -v is an option of the program and stands before cli, unlike the -v of stat above,
    // which belongs to the command. With it the unfinished state of the task is printed too.
    const auto verbose = runCli(home, {"du", "qvfs://" + seededTree() + "/sub"}, {}, {"-v"});
    BOOST_TEST(verbose.code == 0);
    BOOST_TEST(verbose.out.find("Pending...\n") != std::string::npos, verbose.out);
    BOOST_TEST(verbose.out.find(fmt::format("{:25}{}\n", "taskFinished:", "false")) != std::string::npos);

    const auto local = runCli(home, {"du", home.root().string()});
    BOOST_TEST(local.code == 1);
    BOOST_TEST(local.out.find("cloud paths only") != std::string::npos, local.out);
}

BOOST_AUTO_TEST_CASE(df_prints_the_account_figures_and_fails_when_a_request_fails)
{
    DaemonHome home("df");
    const auto result = runCli(home, {"df"});
    BOOST_TEST(result.code == 0, result.out << result.err);
    BOOST_TEST(result.out.find("Full Account Space 10.0GB\n") != std::string::npos, result.out);
    BOOST_TEST(result.out.find("\nTrash ") != std::string::npos);
    BOOST_TEST(result.out.back() == '\n');

    // The fault holds for a single request, so a second try would not meet it. Exit code 1 thus
    // also shows that a 400 is not simply tried again.
    emulator().control("POST", "/faults", {{"path", "/account/usage"}, {"status", 400}, {"count", 1}});
    const auto failed = runCli(home, {"df"});
    emulator().control("DELETE", "/faults");
    BOOST_TEST(failed.code == 1, failed.out);
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
