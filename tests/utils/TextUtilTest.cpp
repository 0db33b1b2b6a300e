/*
 * Checks the text helpers: sizes and speeds for people, short function names, trimming, key=value
 * splitting, boolean settings, JSON output and environment variables. The first three are driven
 * by tables, where each row becomes its own test case and is printed through its stream operator
 * on failure. The remaining cases call the helpers directly. Two of them change state of the whole
 * process, the pretty-print flag and an environment variable, and undo it afterwards.
 */
#include <string>
#include <vector>

#include <boost/test/data/monomorphic.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

#include "utils/TextUtil.h"

namespace util = qv::util;
namespace data = boost::unit_test::data;

namespace {

struct SizeRow {
    double value;
    std::string text;
};
std::ostream& operator<<(std::ostream& out, const SizeRow& row)
{
    return out << row.value << " -> " << row.text;
}

// Units step by 1024 and values with a prefix show at least three digits, so 90 MB gives "90.0MB"
// and 900 MB gives "900MB". Past the largest unit the number simply grows, as "2048YB" shows.
const std::vector<SizeRow> sizeRows = {
    {1, "1B"},
    {1023, "1023B"},
    {1024, "1.00kB"},
    {1025, "1.00kB"},
    {1023.0 * 1024, "1023kB"},
    {1024.0 * 1024, "1.00MB"},
    {90.0 * 1024 * 1024, "90.0MB"},
    {900.0 * 1024 * 1024, "900MB"},
    {1.7 * 1024 * 1024, "1.70MB"},
    {1.3 * 1024 * 1024 * 1024, "1.30GB"},
    {0, "0B"},
    {2048.0 * 1024 * 1024 * 1024 * 1024 * 1024 * 1024 * 1024 * 1024, "2048YB"},
};

// The input is in bits per second, the output mostly in bytes: 10 bits give 10 / 8 = "1.25B/s". Up
// to 8 the value stays in bits without decimals. GB/s is the last unit here, so 1025 of them are
// not turned into a larger one.
const std::vector<SizeRow> speedRows = {
    {1.0, "1b/s"},
    {7.4, "7b/s"},
    {8, "8b/s"},
    {10, "1.25B/s"},
    {90 * 8, "90.0B/s"},
    {110 * 8, "110B/s"},
    {1025 * 8, "1.00kB/s"},
    {1025.0 * 1024 * 1024 * 1024 * 8, "1025GB/s"},
};

struct NameRow {
    std::string full;
    std::string name;
};
std::ostream& operator<<(std::ostream& out, const NameRow& row)
{
    return out << row.full;
}

// Compilers spell the same lambda differently, and both spellings must end as "(anon)". Return
// types, template arguments and parameters go, while an enclosing function keeps an empty "()".
// The brackets in "operator>" and "operator>>" belong to the name and must not be taken for the
// end of a template list.
const std::vector<NameRow> nameRows = {
    {"void classInside()::L::run()", "classInside()::L::run"},
    {"void classInside()::(anonymous struct)::run()", "classInside()::{anon}::run"},
    {"auto classInside()::(anonymous class)::operator()(auto) [auto:1 = int]", "classInside()::(anon)"},
    {"boost::function<void (std::vector<int>)> Test2::operator()(boost::function<void (std::vector<int>)>)",
     "Test2::operator()"},
    {"boost::function<void (std::vector<int>)> Test2::operator[](int)", "Test2::operator[]"},
    {"void Test3<boost::function<void (unsigned long)>>::operator()() [X = boost::function<void (unsigned "
     "long)>]",
     "Test3::operator()"},
    {"InotifyWatcher::Impl::Impl(InotifyWatcher *, std::__1::string)", "InotifyWatcher::Impl::Impl"},
    {"void X::(anonymous namespace)::insideAnonNamespace()", "X::{anon_ns}::insideAnonNamespace"},
    {"Test2::writeS3(Sink&) [with Sink = Test2]::<lambda(std::chrono::duration<double>)>",
     "Test2::writeS3()::(anon)"},
    {"auto Test2::writeS3(Test2 &)::(anonymous class)::operator()(chrono::duration<double>) const",
     "Test2::writeS3()::(anon)"},
    // GCC 12 names an enclosing function template with its arguments.
    {"Test2::writeS3<Test2>(Test2&)::<lambda(std::chrono::duration<double>)>", "Test2::writeS3()::(anon)"},
    {"qv::Outer<int>::run<std::vector<int> >(bool)::<lambda()>", "qv::Outer::run()::(anon)"},
    {"bool X::operator>(const X&)::<lambda()>", "X::operator>()::(anon)"},
    {"bool X::operator>>(const X&)::<lambda()>", "X::operator>>()::(anon)"},
    {"int main(int, char**)", "main"},
    {"void qv::Scheduler::Impl::run() const", "qv::Scheduler::Impl::run"},
    {"", ""},
};

} // namespace

BOOST_AUTO_TEST_SUITE(text_util)

BOOST_DATA_TEST_CASE(human_readable_size, data::make(sizeRows), row)
{
    BOOST_TEST(util::humanReadableSize(row.value) == row.text);
}

BOOST_DATA_TEST_CASE(human_readable_speed, data::make(speedRows), row)
{
    BOOST_TEST(util::humanReadableSpeed(row.value) == row.text);
}

BOOST_DATA_TEST_CASE(function_name_from_contract, data::make(nameRows), row)
{
    BOOST_TEST(util::functionNameFromContract(row.full) == row.name);
}

BOOST_AUTO_TEST_CASE(trimming_and_key_values)
{
    BOOST_TEST(util::trim_all_copy(" \t a b \r") == "a b");
    BOOST_TEST(util::trim_all_copy(" \t\r ") == "");
    std::string text = "\tx\n";
    util::trim_all(text);
    BOOST_TEST(text == "x\n"); // a newline is not trimmed
    using KV = std::pair<std::string, std::string>;
    BOOST_TEST((util::parseKeyValue("key=value", false) == KV{"key", "value"}));
    // The key is trimmed in either mode, the value only when the flag is true. Blanks inside both
    // are kept.
    BOOST_TEST((util::parseKeyValue(" k e y = v a l u e ", false) == KV{"k e y", " v a l u e "}));
    BOOST_TEST((util::parseKeyValue(" k e y = v a l u e ", true) == KV{"k e y", "v a l u e"}));
    // Only the first "=" separates, so a value may contain more of them.
    BOOST_TEST((util::parseKeyValue("a=b=c", false) == KV{"a", "b=c"}));
    // Without a "=" both parts come back empty; the text is not taken as a key.
    BOOST_TEST((util::parseKeyValue("novalue", true) == KV{}));
}

BOOST_AUTO_TEST_CASE(setting_as_bool)
{
    // Comparing a three-state value yields another one, which converts to true only if the answer
    // is certain. An indeterminate setting therefore fails both this loop and the next.
    for (const char* yes : {"YES", "TRUE", "on", "Enable", "1"})
        BOOST_TEST(bool(util::settingAsBool(yes) == true), yes);
    for (const char* no : {"0", "no", "False", "OFF", "disable"})
        BOOST_TEST(bool(util::settingAsBool(no) == false), no);
    // Case is ignored, but blanks are not trimmed and numbers are not evaluated, so " yes" and
    // "01" stay undecided.
    for (const char* other : {"", " dggd", " yes", "2", "01"})
        BOOST_TEST(boost::logic::indeterminate(util::settingAsBool(other)), other);
}

BOOST_AUTO_TEST_CASE(formatted_json_replaces_invalid_utf8)
{
    const nlohmann::json document = std::string("A\xff"
                                                "N");
    // The invalid byte becomes U+FFFD, whose UTF-8 form is EF BF BD. The library's own dump is
    // strict by default and throws on the same value.
    BOOST_TEST(qv::to_formatted_string(document) == "\"A\xEF\xBF\xBDN\"");
    BOOST_CHECK_THROW(document.dump(), nlohmann::json::type_error);
    const nlohmann::json object = {{"k", 1}};
    BOOST_TEST(qv::to_formatted_string(object) == "{\"k\":1}");
    // This flag is shared, so the text is stored and the flag reset before the check, leaving
    // compact output for later cases.
    qv::prettyPrint() = true;
    const auto pretty = qv::to_formatted_string(object);
    qv::prettyPrint() = false;
    BOOST_TEST(pretty == "{\n    \"k\": 1\n}");
    BOOST_TEST(qv::to_formatted_string(nlohmann::json("é")) == "\"é\"");
}

BOOST_AUTO_TEST_CASE(environment)
{
    setenv("QV_TEST_VARIABLE", "value", 1);
    BOOST_TEST(util::getenv("QV_TEST_VARIABLE") == "value");
    unsetenv("QV_TEST_VARIABLE");
    // An unset variable reads as an empty string, so callers cannot tell it from one set to
    // nothing.
    BOOST_TEST(util::getenv("QV_TEST_VARIABLE") == "");
}

BOOST_AUTO_TEST_SUITE_END()
