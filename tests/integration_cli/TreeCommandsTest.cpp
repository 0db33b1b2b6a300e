// mkdir, ren, rm and the copy inside the cloud, seen at the emulator.
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "integration_cli/CliProcess.h"

namespace qv::test {

namespace {

// Has the emulator make one 4-byte file and returns its object id. The lookup counts on the name
// being the prefix followed by 00000, so seedFile("/Renaming", "before") gives the id of
// /Renaming/before00000.
std::int64_t seedFile(const std::string& folder, const std::string& prefix)
{
    emulator().control("POST", fmt::format("/accounts/{}/tree", DAEMON_USER),
                       {{"path", folder}, {"files", 1}, {"prefix", prefix}, {"size", 4}});
    // A path that is not there yields a null value, on which at() throws, so a failed seeding ends
    // the test here instead of handing out a wrong id.
    return objectAt(folder + "/" + prefix + "00000").at("objectId").get<std::int64_t>();
}

// Looks the object up by id rather than by path, so the answer does not depend on where the object
// lies after a command has run.
int stateOf(std::int64_t id)
{
    return emulator().control("GET", fmt::format("/objects/{}", id)).at("state").get<int>();
}

} // namespace

BOOST_AUTO_TEST_SUITE(tree_commands)

BOOST_AUTO_TEST_CASE(mkdir_creates_the_missing_parents)
{
    DaemonHome home("mkdir");
    const auto result = runCli(home, {"mkdir", "qvfs:///Made/one/two/"});
    BOOST_TEST(result.code == 0, result.out << result.err);
    const auto made = objectAt("/Made/one/two");
    // Stops the test case here, as at() on a null value would throw in the checks below.
    BOOST_TEST_REQUIRE(!made.is_null());
    BOOST_TEST(made.at("type") == 100);
    BOOST_TEST(made.at("state") == 100);

    // Without the cloud prefix mkdir takes the path as a local one, unlike rm. The refusal is
    // printed to standard output and ends with code 1.
    const auto local = runCli(home, {"mkdir", (home.root() / "local").string()});
    BOOST_TEST(local.code == 1);
    BOOST_TEST(local.out == "Local directory creation is not implemented\n");
}

BOOST_AUTO_TEST_CASE(rm_archives_purges_or_trashes)
{
    DaemonHome home("rm");
    struct Case {
        std::vector<std::string> options;
        int state;
    };
    int index = 0;
    // The last row shows that -t wins over -p: both together give 700, the state of -t alone, and
    // not 850.
    for (const Case& c : {Case{{}, 175}, Case{{"-p"}, 850}, Case{{"-t"}, 700}, Case{{"-t", "-p"}, 700}}) {
        // Each row gets a file of its own, rm0-00000 to rm3-00000, so no row works on an object
        // that an earlier one has already removed.
        const auto prefix = fmt::format("rm{}-", index++);
        const auto id = seedFile("/Removing", prefix);
        auto words = c.options;
        // The order becomes command, options, path; the last row runs as rm -t -p
        // /Removing/rm3-00000.
        words.insert(words.begin(), "rm");
        // A path without the cloud prefix is taken as a cloud path too.
        words.push_back("/Removing/" + prefix + "00000");
        const auto result = runCli(home, words);
        BOOST_TEST(result.code == 0, result.out << result.err);
        BOOST_TEST(stateOf(id) == c.state);
    }
    const auto missing = runCli(home, {"rm", "qvfs:///Removing/none"});
    BOOST_TEST(missing.code == 1);
    BOOST_TEST(missing.out == "Object not found\n");
}

BOOST_AUTO_TEST_CASE(ren_keeps_the_object_in_its_folder)
{
    DaemonHome home("ren");
    const auto id = seedFile("/Renaming", "before");
    // A new name with a folder part would move the object: refused, not cut to its last part.
    const auto moving = runCli(home, {"ren", "qvfs:///Renaming/before00000", "elsewhere/after"});
    BOOST_TEST(moving.code == 1);
    BOOST_TEST(moving.out == "Invalid new name 'elsewhere/after'\n");
    BOOST_TEST(emulator().control("GET", fmt::format("/objects/{}", id)).at("name") == "before00000");
    const auto result = runCli(home, {"ren", "qvfs:///Renaming/before00000", "after"});
    BOOST_TEST(result.code == 0, result.out << result.err);
    // Read by the old id: finding the new name and path there shows that the same object was
    // renamed, not copied under a new id.
    const auto renamed = emulator().control("GET", fmt::format("/objects/{}", id));
    BOOST_TEST(renamed.at("name") == "after");
    BOOST_TEST(renamed.at("path") == "/Renaming/after");

    const auto bad = runCli(home, {"ren", "qvfs:///Renaming/after", ".."});
    BOOST_TEST(bad.code == 1);
    BOOST_TEST(emulator().control("GET", fmt::format("/objects/{}", id)).at("name") == "after");
    const auto local = runCli(home, {"ren", (home.root() / "a").string(), "b"});
    BOOST_TEST(local.out == "Local rename is not implemented yet\n");
}

BOOST_AUTO_TEST_CASE(cp_inside_the_cloud_copies_and_ends_with_0)
{
    DaemonHome home("cp-cloud");
    const auto id = seedFile("/Copying", "source");
    runCli(home, {"mkdir", "qvfs:///Copying/target"});
    const auto result = runCli(home, {"cp", "qvfs:///Copying/source00000", "qvfs:///Copying/target/copy"});
    BOOST_TEST(result.code == 0, result.out << result.err);
    const auto copy = objectAt("/Copying/target/copy");
    BOOST_TEST_REQUIRE(!copy.is_null());
    // A new id tells a copy from a source that was merely moved; the size of 4 is the one seedFile
    // asked for.
    BOOST_TEST(copy.at("objectId") != id);
    BOOST_TEST(copy.at("size") == 4);

    // The same source was copied a moment ago without -v2, so the option alone causes the refusal,
    // and nothing may be left at the target.
    const auto versioned = runCli(home, {"cp", "-v2", "qvfs:///Copying/source00000", "qvfs:///Copying/target/v"});
    BOOST_TEST(versioned.code == 1);
    BOOST_TEST(versioned.out == "Cloud to cloud copy is allowed only for actual files\n");
    BOOST_TEST(objectAt("/Copying/target/v").is_null());

    const auto local = runCli(home, {"cp", (home.root() / "a").string(), (home.root() / "b").string()});
    BOOST_TEST(local.code == 1);
    BOOST_TEST(local.out == "Local to local copy is not implemented yet\n");
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
