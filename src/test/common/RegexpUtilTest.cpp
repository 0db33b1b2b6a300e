// The glob matcher and the pattern lists built on it: file-name patterns, 144 glob vectors run
// through the matcher, and path patterns whose checks rest on the matcher's folder rule.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/test/unit_test.hpp>

#include "utils/Glob.h"

using qv::PathRegex;

namespace {

// The glob vectors, written for this suite from the matcher's rules. Failures are reported by
// line number, so a new vector goes at the end of its section's block.
const char* const wildtestText = R"WILD(
# Glob vectors of the daemon's matcher, written for its built-in self-test: one vector per line.
#   <expected> <fnmatch> <text> <pattern>   (fields separated by blanks or tabs)
# <expected> is 1 when the pattern must match the whole text and 0 when it must not match it.
# <fnmatch> notes whether the C library's fnmatch() gives the same answer; it is never checked.
# A string may be quoted with a double quote, a single quote or a backtick, so that it can hold
# blanks or be empty. Rules: "*" stops at "/", "**" crosses it, "?" and classes never take "/",
# a backslash makes the next character literal, and a pattern that is used up where the text goes
# on with "/" covers that folder. Empty lines and lines that begin with "#" are skipped, but they
# count for the line numbers of failure reports. Sections go from the simple to the hard cases.
# Basic wildmat features
1 1 abc abc
0 1 abc abd
1 1 "" ""
1 1 foo ???
0 1 abcd ???
1 1 note.txt *
1 1 note.txt n*
0 1 note.txt *n
1 1 note.txt *te.t*
1 1 backup.log *ck*p*.*g
1 1 aaaaaaabababab *ab
1 1 foo* foo\*
0 1 fooxbar foo\*bar
1 1 a\b a\\b
1 1 cell *[el]?
0 1 dog [dog]
1 1 dog **[!do]
0 1 dog **[!dog]
1 1 pin p[a-k]n
0 1 pun p[a-k]n
1 1 pun p[!a-k]n
1 1 ton t[^a-g]n
1 1 a]b a[]]b
1 1 x-y x[]-]y
1 1 x]y x[]-]y
0 1 xzy x[]-]y
1 1 xzy x[]z-]y
1 1 ] ]

# Extended slash-matching features
0 1 foo/baz/bar foo*bar
1 1 foo/baz/bar foo**bar
0 1 foo/bar foo?bar
0 1 foo/bar foo[/]bar
1 1 src/main.c src/*.c
0 1 src/lib/x.c src/*.c
0 1 foo **/foo
1 1 /foo **/foo
1 1 docs/a/foo **/foo
1 1 a/b/c/file.txt **/*.txt
0 0 foo/bar/baz **/bar*
1 1 foo/bar/baz **/bar/*
0 1 deep/foo/bar/baz/ **/bar/*
1 1 deep/foo/bar/baz/ **/bar/**
1 0 src/lib/x.c src/**
0 1 src/lib/x.c src/**.h
1 1 src/lib/x.h src/**.h
0 1 a/b/c a/*
1 1 a/b/c a/*/c
0 1 a/b/x/c a/*/c

# Various additional tests
0 1 acrt a[c-c]st
1 1 acst a[c-c]st
0 1 cat c[^a]t
1 1 cot c[^a]t
1 1 report.pdf *.[pP][dD][fF]
1 1 REPORT.PDF *.[pP][dD][fF]
0 1 report.pdx *.[pP][dD][fF]
1 1 a*b a[*]b
0 1 axb a[*]b
1 1 a?b a\?b
0 1 axb a\?b
1 1 a[b a\[b
1 1 tab[x] tab\[x\]
1 1 [ab] [[:]ab]
1 1 :ab] [[:]ab]
0 1 ab] [[:]ab]
1 1 x \x
0 1 "" \
0 1 \ \
1 1 "a b" "a b"
1 1 "it's" `it's`

# Character class tests
1 1 a [[:alpha:]]
0 1 7 [[:alpha:]]
1 1 7 [[:digit:]]
1 1 Q [[:upper:]]
0 1 1 [[:digit:][:upper:][:spaci:]]
1 1 Q [[:alpha:][:digit:]]
1 1 q [[:lower:]]
1 1 "x y" x[[:space:]]y
1 1 "x	y" x[[:blank:]]y
1 1 f [[:xdigit:]]
0 1 g [[:xdigit:]]
1 1 ! [[:punct:]]
1 1 ~ [[:graph:]]
1 1 z [[:alnum:]]
1 1 )WILD"
                                   "\x7f"
                                   R"WILD( [![:alnum:][:alpha:][:blank:][:digit:][:graph:][:lower:][:print:][:punct:][:space:][:upper:][:xdigit:]]
1 1 5 [a-c[:digit:]x-z]
1 1 y [a-c[:digit:]x-z]
0 1 q [a-c[:digit:]x-z]

# Additional tests, including some malformed wildmats
1 1 ] [\]]
0 1 \ [\]]
1 1 \ [\\]
0 1 ab a[]b
0 1 a[]b a[]b
0 1 ab[ ab[
1 1 - [-]
1 1 x [x-]
1 1 - [x-]
0 1 y [x-]
1 1 - [-x]
1 1 , [+--]
0 1 . [+--]
1 1 * [*]
0 1 a [*]
1 1 - [--A]
1 1 5 [--A]
0 1 a [--A]
1 1 ^ [\^]
0 1 ^ [!\^]
1 1 b [!\^]
1 1 ] [!a]
0 1 ] [!]]
#1 1 Grüße Gr[ü]ße
1 1 a [!]]
1 1 [ [[]
1 1 abc/def abc/def
1 1 abc/def abc/d*
0 1 abc/def abc*f
1 1 abc/def abc**f
1 1 abc/def/ghi abc
0 1 abcdef abc
0 1 abc/def abc/
1 1 x/y/z x/**/z
0 1 x/z x/**/z
1 1 x/y/w/z x/**/z
0 1 a a?
1 1 ab a?
0 1 abc a?
1 1 "" *
0 1 "" ?
1 1 "" **
0 1 .hidden *.txt
1 1 .hidden .*
0 1 visible .*
1 1 a\b a[\\]b
1 1 a-z [a][-][z]
0 1 abc [abc]
1 1 b [abc]
0 1 d [a-c]
0 1 c [A-Z]

# Test recursion and the abort code (without the early stop these would take a long time)
0 1 aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab *a*a*a*a*a*a*a*a*a*a*a*c
1 1 aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab *a*a*a*a*a*a*a*a*a*a*a*b
0 1 a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/b *a*a*a*a*a*a*a*b
1 1 xyxyxyxyxyxyxyxyxyxyz *x*y*z
0 1 xyxyxyxyxyxyxyxyxyxy *x*y*z
1 1 abcd/abcdefg/abcdefghijk/abcdefghijklmnop.txt **/*a*b*g*n*t
0 1 abcd/abcdefg/abcdefghijk/abcdefghijklmnop.txtz **/*a*b*g*n*t
)WILD";

// Only a label for the messages; no file of this name is opened, as the vectors come from the
// string above.
const char* const wildtestName = "testdata/wildtest.txt";

// Counts mismatches over the whole process: wildtest adds to it and never resets it, so a second
// run would start from the first run's count.
int wildmatch_errors = 0;

// Reports a vector line that cannot be parsed and ends the whole process with status 1, not just
// the test case. As it never returns, the readers below can go on after calling it as if their
// input were well formed.
[[noreturn]] void malformed(const char* what, int line, const char* text)
{
    std::fprintf(stderr, "%s on line %d of %s:\n%s", what, line, wildtestName, text);
    std::exit(1);
}

// A flag: "1" or "0" followed by a blank or tab; blanks and tabs after it are skipped.
bool readFlag(const char*& p, int line, const char* text)
{
    // At the end of the line the first half is already true, so p[1] is not read past the
    // terminator. For "1 1 abc abc" the first call leaves p at "1 abc abc" and the second at "abc
    // abc".
    if ((*p != '0' && *p != '1') || (p[1] != ' ' && p[1] != '\t'))
        malformed("Invalid flag syntax", line, text);
    const bool flag = *p == '1';
    p += 2;
    while (*p == ' ' || *p == '\t')
        ++p;
    return flag;
}

// A string: quoted by a double quote, a single quote or a backtick up to the same character, else
// up to a blank or tab.
std::string readString(const char*& p, int line, const char* text)
{
    // Reached when a line ends early, for example with a text but no pattern. An empty string must
    // therefore be written as a pair of quotes.
    if (!*p)
        malformed("Not enough strings", line, text);
    // Only the first character decides: a quote further inside an unquoted string is an ordinary
    // character.
    if (*p == '"' || *p == '\'' || *p == '`') {
        const char quote = *p++;
        // The next equal quote ends the string, and there is no escape for it. Another kind of
        // quote may stand inside, as in "it's", and two quotes in a row give an empty value.
        const char* end = std::strchr(p, quote);
        if (!end)
            malformed("Unmatched quote", line, text);
        std::string value(p, end);
        p = end + 1;
        return value;
    }
    // strcspn also stops at the terminator, so the last string of a line needs no blank after it.
    // Backslashes are kept as they are, since they belong to the pattern and the matcher
    // interprets them.
    const char* end = p + std::strcspn(p, " \t\n");
    std::string value(p, end);
    p = end;
    return value;
}

// Runs each vector through wildmatch and returns the number of mismatches. A mismatch is printed
// and counted but does not stop the loop, so one run shows them all.
int wildtest()
{
    std::istringstream in(wildtestText);
    char buffer[2048];
    int line = 0;
    // A line may hold at most 2047 characters; a longer one sets the stream's fail bit and ends
    // the loop.
    while (in.getline(buffer, sizeof buffer)) {
        ++line;
        if (!buffer[0] || buffer[0] == '#')
            continue;
        const char* p = buffer;
        const bool expected = readFlag(p, line, buffer);
        // The second flag is checked for form and then dropped; the call is needed to move p on to
        // the text.
        readFlag(p, line, buffer);
        const std::string text = readString(p, line, buffer);
        // readString stops right behind the string, unlike readFlag, so the blanks before the
        // pattern are skipped here.
        while (*p == ' ' || *p == '\t')
            ++p;
        const std::string pattern = readString(p, line, buffer);
        // The matcher takes the pattern first, while a vector line has the text first.
        if (wildmatch(pattern, text) != expected) {
            std::printf("wildmatch failure on line %d:\n  %s\n  %s\n  expected %s match\n", line, text.c_str(),
                        pattern.c_str(), expected ? "a" : "NO");
            ++wildmatch_errors;
        }
    }
    if (wildmatch_errors)
        std::printf("%d wildmatch error%s found.\n", wildmatch_errors, wildmatch_errors == 1 ? "" : "s");
    // Pushes the printed mismatches out before the caller's check reports its result.
    std::fflush(stdout);
    return wildmatch_errors;
}

} // namespace

BOOST_AUTO_TEST_CASE(fnPatternsMatchRegExTest)
{
    // One fitting pattern in the list is enough for a match.
    std::vector<std::string> patterns{"*.txt", "?.txt", "laf.txt", "*.?xt"};
    BOOST_CHECK(PathRegex(patterns).match("laf.txt"));
    BOOST_CHECK(PathRegex(patterns).match("l.txt"));
    // Only "*.?xt" fits this name, with "?" taking the parenthesis, which has no special meaning
    // here.
    BOOST_CHECK(PathRegex(patterns).match("laf.(xt"));
    // The dot is literal: read as a regular expression this pattern would also accept l.txt, which
    // the second check refuses.
    patterns = {".*"};
    BOOST_CHECK(PathRegex(patterns).match(".txt"));
    BOOST_CHECK(!PathRegex(patterns).match("l.txt"));
}

BOOST_AUTO_TEST_CASE(wildtestTest)
{
    // Zero means that each vector gave its expected answer; a malformed line ends the process
    // before this check is made.
    BOOST_CHECK(wildtest() == 0);
}

BOOST_AUTO_TEST_CASE(pathsMatchRegExTest)
{
    // A list of paths instead of strings. The "**" may take nothing (/foo/bar), a deeper path
    // (/baz/foo) or the rest of a name and what follows it (baz/foo), but the parent /foo alone is
    // too short.
    std::vector<boost::filesystem::path> patterns{"/foo/bar**"};
    BOOST_CHECK(!PathRegex(patterns).match("/foo"));
    BOOST_CHECK(PathRegex(patterns).match("/foo/bar"));
    BOOST_CHECK(PathRegex(patterns).match("/foo/bar/baz"));
    BOOST_CHECK(PathRegex(patterns).match("/foo/bar/baz/foo"));
    BOOST_CHECK(PathRegex(patterns).match("/foo/barbaz/foo"));

    // A single "*" cannot take "/", so each text with a slash between foo and bar is refused.
    patterns = {"/foo*bar"};
    BOOST_CHECK(!PathRegex(patterns).match("/foo"));
    BOOST_CHECK(!PathRegex(patterns).match("/foo/bar"));
    BOOST_CHECK(!PathRegex(patterns).match("/foo/baz/bar"));
    BOOST_CHECK(!PathRegex(patterns).match("/foo/baz/foo/bar"));

    // With "**" the same texts match, as it takes "/", "/baz/" and "/baz/foo/" in turn.
    patterns = {"/foo**bar"};
    BOOST_CHECK(!PathRegex(patterns).match("/foo"));
    BOOST_CHECK(PathRegex(patterns).match("/foo/bar"));
    BOOST_CHECK(PathRegex(patterns).match("/foo/baz/bar"));
    BOOST_CHECK(PathRegex(patterns).match("/foo/baz/foo/bar"));
    // Here "**" takes only the 2: the pattern is used up after /foo2bar, and the text going on
    // with "/" makes it a path inside that folder.
    BOOST_CHECK(PathRegex(patterns).match("/foo2bar/baz/foo"));

    // Without any wildcard the folder rule alone decides: /foo/bar/baz goes on with "/" after the
    // pattern, while /foo/barbaz/foo goes on with "b" and is refused.
    patterns = {"/foo/bar"};
    BOOST_CHECK(!PathRegex(patterns).match("/foo"));
    BOOST_CHECK(PathRegex(patterns).match("/foo/bar"));
    BOOST_CHECK(!PathRegex(patterns).match("/foo/barbaz/foo"));
    BOOST_CHECK(PathRegex(patterns).match("/foo/bar/baz"));

    // A long literal path whose hyphen is plain text outside a class; the remaining /fex/ex, two
    // levels deep, is covered by the folder rule.
    patterns = {"/yq/data/member-4e7a1c9f03b2d86e5a1f7c20/Plex"};
    BOOST_CHECK(PathRegex(patterns).match("/yq/data/member-4e7a1c9f03b2d86e5a1f7c20/Plex/fex/ex"));
}
