/*
 * Checks which paths a job's rule list lets through and which folders it names as starting points.
 * The builders make single JSON rules, JobRules is constructed from an array of them, and its
 * second argument says whether paths are local, as for a backup, or in the cloud, as for a
 * restore. That flag changes how slashes and excluded folders are treated, so most inputs only
 * make sense together with it.
 */
#include <string>
#include <vector>

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include "daemon/JobRules.h"

namespace qv::test {

namespace {

// In these tests verb 1 includes and verb 0 excludes, and predicate 5 goes with a path.
json includePath(const std::string& path)
{
    return {{"verb", 1}, {"predicate", 5}, {"path", path}};
}

json excludePath(const std::string& path)
{
    return {{"verb", 0}, {"predicate", 5}, {"path", path}};
}

// Predicate 0 goes with a list of extensions, which may be written as "txt" or as "*.txt".
json extensions(int verb, std::vector<std::string> exts)
{
    return {{"verb", verb}, {"predicate", 0}, {"exts", exts}};
}

std::vector<std::string> texts(const std::vector<Path>& paths)
{
    std::vector<std::string> result;
    for (const auto& path : paths)
        result.push_back(path.string());
    return result;
}

// Whether the path is a file matters to the result: with only txt included, the folder /x still
// passes, while the file /x/a.doc does not.
struct PathCase {
    std::string path;
    bool isFile;
    bool satisfies;
};

std::ostream& operator<<(std::ostream& out, const PathCase& row)
{
    return out << row.path << (row.isFile ? " (file)" : " (folder)");
}

struct RuleCase {
    std::string what;
    json rules;
    bool localPaths;
    std::vector<PathCase> paths;
};

std::ostream& operator<<(std::ostream& out, const RuleCase& row)
{
    return out << row.what;
}

// For a local job the exclusion "/data/cache/" loses its slash and matches just "/data/cache", so
// "/data/cache2" passes. For a cloud job "/Backup/tmp/" keeps the slash and shuts out
// "/Backup/tmp/x" and "/Backup/tmp/y". Where one extension is both included and excluded, the
// inclusion wins.
const std::vector<RuleCase> ruleCases = {
    {"included extension without a dot",
     json::array({includePath("/x"), extensions(1, {"txt"})}),
     true,
     {{"/x/a.txt", true, true}, {"/x/a.doc", true, false}, {"/x", false, true}}},
    {"an extension both included and excluded stays included",
     json::array({includePath("/x"), extensions(1, {"*.txt"}), extensions(0, {"*.txt", "*.tmp"})}),
     true,
     {{"/x/a.txt", true, true}, {"/x/a.tmp", true, false}}},
    {"excluded local folder matches only its own text",
     json::array({includePath("/data"), excludePath("/data/cache/")}),
     true,
     {{"/data/cache", false, false}, {"/data/cache2", false, true}, {"/data/file", true, true}}},
    {"excluded cloud folder keeps its slash and covers what is below",
     json::array({includePath("/Backup"), excludePath("/Backup/tmp/")}),
     false,
     {{"/Backup/tmp/x", false, false}, {"/Backup/tmp/y", true, false}, {"/Backup/keep", true, true}}},
    {"wildcard include path",
     json::array({includePath("/Backup/*/docs/**")}),
     false,
     {{"/Backup/x/docs/a", true, true}, {"/Backup/x/a", true, false}}},
};

} // namespace

BOOST_AUTO_TEST_SUITE(JobRuleSets)

BOOST_DATA_TEST_CASE(PathsAgainstRules, boost::unit_test::data::make(ruleCases), row)
{
    const JobRules rules(row.rules, row.localPaths);
    // The second argument names the path in a failure message, since one row checks several.
    for (const auto& path : row.paths)
        BOOST_TEST(rules.fileSatisfiesRule(path.path, path.isFile) == path.satisfies, path);
}

BOOST_AUTO_TEST_CASE(NestedIncludePathsMergeInEitherOrder)
{
    // The wider folder absorbs the narrower one whichever comes first; otherwise /data/a would be
    // listed twice over.
    const JobRules narrowFirst(json::array({includePath("/data/a"), includePath("/data")}), true);
    const JobRules wideFirst(json::array({includePath("/data"), includePath("/data/a")}), true);
    BOOST_TEST(texts(narrowFirst.includePaths()) == std::vector<std::string>{"/data"}, boost::test_tools::per_element());
    BOOST_TEST(texts(wideFirst.includePaths()) == std::vector<std::string>{"/data"}, boost::test_tools::per_element());
    BOOST_TEST(narrowFirst.isFolderBased());
    // "/data" is a textual prefix of "/data2" but not its parent folder, so both must stay.
    const JobRules siblings(json::array({includePath("/data"), includePath("/data2")}), true);
    BOOST_TEST(siblings.includePaths().size() == 2u);
}

BOOST_AUTO_TEST_CASE(IncludePathsAreCheckedForTheKindOfJob)
{
    // Of the three, only "/data/" survives, without its slash; the bare root and the relative path
    // are dropped.
    const JobRules backup(json::array({includePath("/data/"), includePath("/"), includePath("docs")}), true);
    BOOST_TEST(texts(backup.includePaths()) == std::vector<std::string>{"/data"}, boost::test_tools::per_element());
    const JobRules restore(json::array({includePath("/Backup/docs"), includePath("docs")}), false);
    BOOST_TEST(texts(restore.includePaths()) == std::vector<std::string>{"/Backup/docs"},
               boost::test_tools::per_element());
    // With no rules, no path counts as included.
    BOOST_TEST(!JobRules(json::array(), true).fileSatisfiesIncludePathRule("/data/a"));
}

BOOST_AUTO_TEST_CASE(WildcardIncludePathsAreCutToTheFolderScansStartFrom)
{
    const JobRules rules(json::array({includePath("/Backup/*/docs/**"), includePath("/x*")}), false);
    BOOST_TEST(rules.isWildCardIncludePaths());
    BOOST_TEST(texts(rules.includePaths()) == (std::vector<std::string>{"/Backup", "/"}),
               boost::test_tools::per_element());
    const JobRules local(json::array({includePath("/home/a/*.doc")}), true);
    BOOST_TEST(texts(local.includePaths()) == std::vector<std::string>{"/home/a"}, boost::test_tools::per_element());
}

BOOST_AUTO_TEST_CASE(RuleWithoutVerbOrPredicateIsRefused)
{
    // Each rule lacks one of the two keys, and the constructor itself must throw.
    BOOST_CHECK_THROW(JobRules(json::array({{{"predicate", 5}, {"path", "/x"}}}), true), std::exception);
    BOOST_CHECK_THROW(JobRules(json::array({{{"verb", 1}, {"path", "/x"}}}), true), std::exception);
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
