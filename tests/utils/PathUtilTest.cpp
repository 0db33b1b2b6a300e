/*
 * Checks path comparison by components and the text forms of a path in JSON and fmt output. The
 * comparisons are purely about names: the paths need not exist. The last case also reads a JSON
 * number into an atomic counter.
 */
#include <string>
#include <vector>

#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

#include "utils/PathUtil.h"

using qv::Path;

BOOST_AUTO_TEST_SUITE(path_util)

BOOST_AUTO_TEST_CASE(containment_compares_whole_components)
{
    struct Row {
        std::string path;
        std::string parent;
        bool inside;
    };
    // A plain prefix test would put "data1" inside "data". A path counts as inside itself,
    // repeated or trailing separators do not matter, and an empty parent contains only the empty
    // path.
    const std::vector<Row> rows = {
        {"data1", "data", false},     {"/data2", "/data", false}, {"/data2/x", "/data", false},
        {"a/b/c", "a/b/", true},      {"a/b/c", "a/b", true},     {"a/b", "a/b", true},
        {"a/b/", "a/b", true},        {"a/b", "a/b/c", false},    {"/data/x/y", "/data", true},
        {"/data//x", "/data/", true}, {"/", "/", true},           {"/anything/at/all", "/", true},
        {"relative", "/", false},     {"/a", "", false},          {"", "", true},
    };
    for (const auto& row : rows)
        BOOST_TEST(qv::util::hasParentOrEquals(row.path, row.parent) == row.inside,
                   row.path << " in " << row.parent);
}

BOOST_AUTO_TEST_CASE(equality_ignores_trailing_separator)
{
    BOOST_TEST(qv::util::pathEquals("a/b", "a/b/"));
    // Doubled separators are ignored too, but the leading one counts, as the last check shows.
    BOOST_TEST(qv::util::pathEquals("/a//b", "/a/b"));
    BOOST_TEST(qv::util::pathEquals("/", "/"));
    BOOST_TEST(!qv::util::pathEquals("a/b", "a/bc"));
    BOOST_TEST(!qv::util::pathEquals("/a", "a"));
}

BOOST_AUTO_TEST_CASE(json_and_text_forms)
{
    const Path path("/home/user/my file.txt");
    const nlohmann::json j = path;
    BOOST_TEST(j.dump() == "\"/home/user/my file.txt\"");
    BOOST_TEST(j.get<Path>() == path);
    BOOST_TEST(fmt::format("{}", path) == "\"/home/user/my file.txt\"");
    std::atomic<std::uint64_t> counter{0};
    // An atomic cannot be copied or returned by value, so the number is written into the existing
    // object with get_to.
    nlohmann::json(42).get_to(counter);
    BOOST_TEST(counter.load() == 42u);
}

BOOST_AUTO_TEST_SUITE_END()
