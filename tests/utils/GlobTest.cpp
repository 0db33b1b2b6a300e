/*
 * Tests wildcard matching of paths and the string hashing used for case-insensitive keys. A table
 * of pattern, text and expected result drives the basic matcher, one test run per row. Further
 * cases build on the same matching rules with case folding, with lists of rules, and with texts
 * supplied in pieces. The hash cases pin exact values and check that hashing and equality agree,
 * which an unordered container requires.
 */
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/test/data/monomorphic.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include "utils/Glob.h"
#include "utils/StringHash.h"

namespace data = boost::unit_test::data;

namespace {

struct GlobRow {
    std::string pattern;
    std::string text;
    bool matches;
};
// Boost.Test prints the row of a data-driven case, so GlobRow needs a stream operator. The output
// names the failing pattern and text.
std::ostream& operator<<(std::ostream& out, const GlobRow& row)
{
    return out << "'" << row.pattern << "' vs '" << row.text << "'";
}

// A single star and "?" stop at a slash, while "**" crosses it. A pattern that ends at a slash in
// the text also covers everything below: "a" matches "a/b" but not "ab", and "/foo**bar" matches
// "/foo2bar/baz/foo" with "2" filling the stars. A trailing single star has no such reach, so "*"
// does not match "a/b". Inside brackets, a leading "]" and a trailing "-" are literal, and an
// unknown class name fails the whole match, even for "5" next to [:digit:].
const std::vector<GlobRow> globRows = {
    {"*.txt", "laf.txt", true},
    {"?.txt", "l.txt", true},
    {"?.txt", "laf.txt", false},
    {"*.?xt", "laf.(xt", true},
    {".*", ".txt", true},
    {".*", "l.txt", false},
    {"/foo*bar", "/foo/bar", false},
    {"/foo*bar", "/foo/baz/bar", false},
    {"/foo*bar", "/foo/baz/foo/bar", false},
    {"/foo**bar", "/foo/baz/bar", true},
    {"/foo**bar", "/foo/baz/foo/bar", true},
    {"/foo**bar", "/foo2bar/baz/foo", true},
    {"/foo**bar", "/foo/barbaz/foo", false},
    {"a", "a/b", true},
    {"a", "ab", false},
    {"[a-c]x", "bx", true},
    {"[!a-c]x", "bx", false},
    {"[!a-c]x", "dx", true},
    {"[^a-c]x", "dx", true},
    {"[[:digit:]]", "7", true},
    {"[[:digit:]]", "x", false},
    {"[[:upper:]]", "Q", true},
    {"[[:blank:]]", "\t", true},
    {"[[:xdigit:]]", "f", true},
    {"[[:graph:]]", " ", false},
    {"[[:nosuch:]]", "a", false},
    {"[abc", "a", false},
    {"a[]]b", "a]b", true},
    {"a[]-]b", "a-b", true},
    {"a[]-]b", "a]b", true},
    {"a[]-]b", "aab", false},
    {"[!]-]", "a", true},
    {"[!]-]", "]", false},
    {"**/foo", "/foo", true},
    {"**/foo", "bar/baz/foo", true},
    {"**/foo", "foo", false},
    {"*/foo", "bar/baz/foo", false},
    {"**/bar/*", "deep/foo/bar/baz", true},
    {"**/bar/*", "deep/foo/bar/baz/", false},
    {"[[:digit:][:upper:][:spaci:]]", "5", false},
    {"[[:digit]ab]", "[ab]", true},
    {"\\", "\\", false},
    {"\\", "", false},
    {"\\*", "*", true},
    {"\\*", "x", false},
    {"a[\\]]b", "a]b", true},
    {"[a-]", "-", true},
    {"[!/]", "/", false},
    {"?", "/", false},
    {"*", "", true},
    {"", "", true},
    {"", "/x", true},
    {"*", "a/b", false},
    {"**", "a/b", true},
    {"-*-*-*-*-*-*-12-*-*-*-m-*-*-*", "-adobe-courier-bold-o-normal--12-120-75-75-m-70-iso8859-1", true},
    {"-*-*-*-*-*-*-12-*-*-*-m-*-*-*", "-adobe-courier-bold-o-normal--12-120-75-75-X-70-iso8859-1", false},
    {"XXX/*/*/*/*/*/*/12/*/*/*/m/*/*/*", "XXX/adobe/courier/bold/o/normal//12/120/75/75/m/70/iso8859/1",
     true},
    {"ABC", "abc", false},
};

} // namespace

BOOST_AUTO_TEST_SUITE(glob)

BOOST_DATA_TEST_CASE(wildmatch_table, data::make(globRows), row)
{
    BOOST_TEST(wildmatch(row.pattern, row.text) == row.matches);
}

BOOST_AUTO_TEST_CASE(case_folding_is_a_parameter)
{
    // Folding lowers the text, so "PHOTO.JPG" is compared as "photo.jpg" and a pattern with
    // capitals can no longer match it.
    BOOST_TEST(iwildmatch("*.jpg", "PHOTO.JPG"));
    BOOST_TEST(!iwildmatch("*.JPG", "PHOTO.JPG")); // the pattern is not folded
    BOOST_TEST(!iwildmatch("*.jpg", "PHOTO.JPG", false));
    BOOST_TEST(!wildmatch("*.jpg", "PHOTO.JPG"));
}

BOOST_AUTO_TEST_CASE(path_regex_from_folder_list)
{
    // The element type selects the constructor: Path entries are treated as folders, while the
    // string entries further down are not.
    const qv::PathRegex rules(std::vector<qv::Path>{"/foo/bar**"});
    BOOST_TEST(!rules.match("/foo"));
    for (const char* text : {"/foo/bar", "/foo/bar/baz", "/foo/bar/baz/foo", "/foo/barbaz/foo"})
        BOOST_TEST(rules.match(text), text);

    const qv::PathRegex folder(std::vector<qv::Path>{"/data/photos/"});
    // A trailing slash gains "**", and the rule then also covers the folder named without its
    // slash. The slash still bounds the name, so "/data/photos2" stays outside.
    BOOST_TEST(folder.patterns().front() == "/data/photos/**");
    BOOST_TEST(folder.match("/data/photos"));
    BOOST_TEST(folder.match("/data/photos/"));
    BOOST_TEST(folder.match("/data/photos/2020/a.jpg"));
    BOOST_TEST(!folder.match("/data/photos2"));

    const qv::PathRegex texts(std::vector<std::string>{"*.tmp", "/cache/"});
    BOOST_TEST(texts.match("x.tmp"));
    BOOST_TEST(!texts.match("/cache/x")); // texts are taken as they are
    BOOST_TEST(!qv::PathRegex().match("anything"));
}

BOOST_AUTO_TEST_CASE(array_forms)
{
    // The pieces are matched as if joined into "/home/user/docs/a.txt", and the null pointer ends
    // the list. The last argument selects the part compared: 0 takes the whole text, a positive
    // number takes that many trailing path components, and -1 tries the tails that start after a
    // slash. With 2 the text is "docs/a.txt". Asking for 9 components, more than there are, gives
    // no match.
    const char* pieces[] = {"/home/", "user/docs", "/a.txt", nullptr};
    BOOST_TEST(wildmatch_array("/home/user/docs/a.txt", pieces, 0));
    BOOST_TEST(wildmatch_array("docs/*.txt", pieces, 2));
    BOOST_TEST(!wildmatch_array("docs/*.txt", pieces, 1));
    BOOST_TEST(wildmatch_array("*.txt", pieces, 1));
    BOOST_TEST(!wildmatch_array("*.txt", pieces, 9));
    BOOST_TEST(wildmatch_array("docs/*.txt", pieces, -1));
    BOOST_TEST(wildmatch_array("a.txt", pieces, -1));
    // "ocs/a.txt" is a tail of the text, but it starts in the middle of a component and so does
    // not count.
    BOOST_TEST(!wildmatch_array("ocs/*.txt", pieces, -1));
    BOOST_TEST(!wildmatch_array("docs/*.txt", pieces, 0));

    BOOST_TEST(litmatch_array("/home/user/docs/a.txt", pieces, 0));
    BOOST_TEST(litmatch_array("docs/a.txt", pieces, 2));
    // The literal form gives the star no special meaning, so it differs from the "a" in the text.
    BOOST_TEST(!litmatch_array("docs/*.txt", pieces, 2));
    BOOST_TEST(!litmatch_array("a.txt", pieces, 9));
    const char* relative[] = {"a", "b", nullptr};
    // The component "ab" spans two pieces, so a piece boundary does not act as a slash.
    BOOST_TEST(litmatch_array("ab", relative, 1));
    BOOST_TEST(!litmatch_array("ab", relative, 2));
}

BOOST_AUTO_TEST_CASE(string_hashes)
{
    BOOST_TEST(qv::hash("") == 5381u);
    // The hash starts at 5381, multiplies by 33 and adds the character: 5381 * 33 + 97 = 177670.
    // The static_assert below also requires it to work at compile time.
    BOOST_TEST(qv::hash("a") == 177670u);
    static_assert(qv::hash("a") == 177670u);
    // Bytes above 0x7f count as negative characters.
    BOOST_TEST(qv::hash("\xff") == 5381u * 33u - 1u);
    BOOST_TEST(qv::CaseInsensitiveHash()("ABC") == qv::CaseInsensitiveHash()("abc"));
    BOOST_TEST(qv::CaseInsensitiveEqual()("ABC", "abc"));
    BOOST_TEST(!qv::CaseInsensitiveEqual()("ABC", "abd"));
    BOOST_TEST(!qv::CaseInsensitiveEqual()("ab", "abc"));
    // Only letters fold: '[' and '{' lie 32 apart like 'Z' and 'z' but stay different.
    BOOST_TEST(!qv::CaseInsensitiveEqual()("a[", "A{"));
    BOOST_TEST(qv::CaseInsensitiveEqual()("Max_Size-2", "max_SIZE-2"));
    // The map needs both functors: the hash to reach the same bucket for either spelling, and the
    // equality to accept the stored key there.
    std::unordered_map<std::string, int, qv::CaseInsensitiveHash, qv::CaseInsensitiveEqual> keys;
    keys["LogLevel"] = 1;
    BOOST_TEST(keys.count("loglevel") == 1u);
}

BOOST_AUTO_TEST_SUITE_END()
