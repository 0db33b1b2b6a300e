/*
 * Runs the option parser over tables of command lines and compares three outcomes: the callbacks
 * made, the index returned and the messages printed. Each row is turned into a C-style argument
 * vector, and a callback flattens what it receives into one string. A separate case checks that a
 * zero message flag keeps the output empty without changing the returned index.
 */
#include <sstream>
#include <string>
#include <vector>

#include <boost/test/data/monomorphic.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include "utils/Options.h"

namespace data = boost::unit_test::data;

namespace {

struct Row {
    std::vector<std::string> words; // after the program name
    std::string options;
    std::string calls; // "letter=value" or "letter" per callback, separated by blanks
    // Index in argv of the first word not consumed, with the program name at 0. For "-a -b x y" it
    // is 4, the place of "y". An unknown letter in the middle of a word leaves that word
    // unconsumed, so "-ca" gives 1 but "-c" gives 2.
    int result;
    std::string printed;
};
std::ostream& operator<<(std::ostream& out, const Row& row)
{
    for (const auto& word : row.words)
        out << word << ' ';
    return out;
}

const std::vector<Row> rows = {
    {{"-a", "-b", "x", "y"}, "ab:", "a b=x", 4, ""},
    {{"-ab", "x"}, "ab:", "a b=x", 3, ""},
    {{"-bx"}, "ab:", "b=x", 2, ""},
    {{"-a", "--", "-b"}, "ab:", "a", 3, ""},
    {{"-a", "-"}, "ab:", "a", 2, ""},
    {{"file", "-a"}, "ab:", "", 1, ""},
    {{"-c"}, "ab:", "", 2, "illegal option -- c\n"},
    {{"-b"}, "ab:", "", 2, "option requires an argument -- b\n"},
    {{"-ac", "x"}, "ab:", "a", 2, "illegal option -- c\n"},
    {{"-ca"}, "ab:", "", 1, "illegal option -- c\n"},
    {{"-c"}, ":ab:", "", 2, ""},
    {{"-:"}, ":ab:", "", 2, ""},
    {{"-b"}, ":ab:", "", 2, ""},
    {{}, "ab:", "", 1, ""},
    {{"-a", "-a", "rest"}, "ab:", "a a", 3, ""},
    {{"-b", "-a"}, "ab:", "b=-a", 3, ""},
};

} // namespace

BOOST_AUTO_TEST_SUITE(options)

BOOST_DATA_TEST_CASE(getopt_table, data::make(rows), row)
{
    std::vector<const char*> argv = {"prog"};
    for (const auto& word : row.words)
        argv.push_back(word.c_str());
    // The terminating null is part of the array but not of the count, hence size() - 1 in the
    // call.
    argv.push_back(nullptr);
    std::string calls;
    std::ostringstream printed;
    const int result = qv::getopt(
        static_cast<int>(argv.size() - 1), argv.data(), row.options.c_str(),
        [&](char c, const char* value) {
            // A null value means that the option takes no argument, so only its letter is
            // recorded.
            calls += (calls.empty() ? "" : " ") + std::string(1, c) + (value ? "=" + std::string(value) : "");
        },
        1, printed);
    BOOST_TEST(calls == row.calls);
    BOOST_TEST(result == row.result);
    BOOST_TEST(printed.str() == row.printed);
}

BOOST_AUTO_TEST_CASE(messages_only_when_asked)
{
    const char* argv[] = {"prog", "-c", nullptr};
    std::ostringstream printed;
    BOOST_TEST(qv::getopt(
                   2, argv, "ab:", [](char, const char*) {}, 0, printed) == 2);
    BOOST_TEST(printed.str().empty());
}

BOOST_AUTO_TEST_SUITE_END()
