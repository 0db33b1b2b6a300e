// The runtime foundation's small text and file functions: key-value and boolean texts, folder
// preparation, whole-file reads and writes, sizes and speeds as text, path ancestry, file sizes,
// tree removal and the function names taken from the compiler's pretty-function texts. Relative
// paths lie in the runner's work folder.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/function.hpp>
#include <boost/logic/tribool.hpp>
#include <boost/test/unit_test.hpp>

#include "core/ScopeLifeTime.h"
#include "utils/FileUtil.h"
#include "utils/PathUtil.h"
#include "utils/TextUtil.h"

using std::string;
namespace util = qv::util;
namespace fs = boost::filesystem;

BOOST_AUTO_TEST_CASE(parseKeyValueTest)
{
    auto _pair = util::parseKeyValue("key=value", true);
    BOOST_CHECK_EQUAL("key", _pair.first);
    BOOST_CHECK_EQUAL("value", _pair.second);
    _pair = util::parseKeyValue(" key = value ", true);
    BOOST_CHECK_EQUAL("key", _pair.first);
    BOOST_CHECK_EQUAL("value", _pair.second);
    // Blanks inside the key and the value survive; just those at the edges go.
    _pair = util::parseKeyValue(" k e y = v a l u e ", true);
    BOOST_CHECK_EQUAL("k e y", _pair.first);
    BOOST_CHECK_EQUAL("v a l u e", _pair.second);
    // With the flag false the key is still trimmed, but the value keeps its edge blanks, as in " v
    // a l u e ".
    _pair = util::parseKeyValue(" k e y = v a l u e ", false);
    BOOST_CHECK_EQUAL("k e y", _pair.first);
    BOOST_CHECK_EQUAL(" v a l u e ", _pair.second);
}

BOOST_AUTO_TEST_CASE(settingAsBool0)
{
    BOOST_CHECK_EQUAL(bool(util::settingAsBool("0")), false);
    BOOST_CHECK_EQUAL(bool(util::settingAsBool("no")), false);
    BOOST_CHECK_EQUAL(bool(util::settingAsBool("false")), false);
    BOOST_CHECK_EQUAL(bool(util::settingAsBool("1")), true);
}

BOOST_AUTO_TEST_CASE(settingAsBool1)
{
    BOOST_CHECK_EQUAL(bool(util::settingAsBool("1")), true);
    BOOST_CHECK_EQUAL(bool(util::settingAsBool("yes")), true);
    BOOST_CHECK_EQUAL(bool(util::settingAsBool("true")), true);
    BOOST_CHECK_EQUAL(bool(util::settingAsBool("YES")), true);
    BOOST_CHECK_EQUAL(bool(util::settingAsBool("TRUE")), true);
}

BOOST_AUTO_TEST_CASE(settingAsBool2)
{
    // An empty or unknown text gives the third state. It has to be asked for through
    // indeterminate(), because converting a tribool to bool gives false for both false and
    // indeterminate.
    BOOST_TEST(boost::logic::indeterminate(util::settingAsBool("")));
    BOOST_TEST(boost::logic::indeterminate(util::settingAsBool(" dggd")));
}

BOOST_AUTO_TEST_CASE(prepareDirRelative)
{
    const fs::path dir = "preparedir";
    // Clears what an earlier run may have left, so that the folder found below was made by
    // prepareDir. Removing a missing path is no error.
    fs::remove_all(dir);
    util::prepareDir(dir);
    BOOST_CHECK(util::existsPath(dir));
    fs::remove_all(dir);
}

BOOST_AUTO_TEST_CASE(prepareDirAbsolute)
{
    const fs::path dir = fs::current_path() / "preparedir";
    fs::remove_all(dir);
    util::prepareDir(dir);
    BOOST_CHECK(util::existsPath(dir));
    fs::remove_all(dir);
}

BOOST_AUTO_TEST_CASE(fileToString_stringTofile)
{
    const fs::path fn = "fileToString_stringTofile";
    const string str = "fileToString_stringTofile";
    util::stringTofile(str, fn);
    BOOST_CHECK_EQUAL(str, *util::fileToString(fn));
    fs::remove(fn);
}

BOOST_AUTO_TEST_CASE(fileToString_stringTofileRewrite)
{
    const fs::path fn = "fileToString_stringTofile";
    const string str = "fileToString_stringTofile";
    util::stringTofile(str, fn);
    BOOST_CHECK_EQUAL(str, *util::fileToString(fn));
    // Writing the same text again tells replacing from appending: an appending write would read
    // back the text twice.
    util::stringTofile(str, fn);
    BOOST_CHECK_EQUAL(str, *util::fileToString(fn));
    fs::remove(fn);
}

BOOST_AUTO_TEST_CASE(fileToStringNofile)
{
    // A missing file gives an empty result, not an exception and not an empty text.
    const auto val = util::fileToString("sdfghhsdfhdf");
    BOOST_CHECK(!val);
}

BOOST_AUTO_TEST_CASE(fileToStringNewDir)
{
    const fs::path fn = fs::current_path() / "testdir" / "fileToString_stringTofile";
    const string str = "fileToString_stringTofile";
    // The case does not create testdir beforehand; the write has to make the missing parent folder
    // itself.
    util::stringTofile(str, fn);
    const auto val = util::fileToString(fn);
    BOOST_CHECK(val);
    // BOOST_CHECK carries on after a failure, so the value must be tested again before it is
    // dereferenced.
    if (val)
        BOOST_CHECK_EQUAL(str, *val);
    fs::remove_all("testdir");
}

BOOST_AUTO_TEST_CASE(humanReadableSizeTest)
{
    using util::humanReadableSize;
    BOOST_CHECK_EQUAL(humanReadableSize(1), "1B");
    BOOST_CHECK_EQUAL(humanReadableSize(10), "10B");
    BOOST_CHECK_EQUAL(humanReadableSize(100), "100B");
    // The unit changes at exactly 1024: 1023 is still printed in bytes, without a fraction.
    BOOST_CHECK_EQUAL(humanReadableSize(1023), "1023B");
    BOOST_CHECK_EQUAL(humanReadableSize(1024), "1.00kB");
    // 1025 / 1024 is about 1.001, which two decimals show as 1.00.
    BOOST_CHECK_EQUAL(humanReadableSize(1025), "1.00kB");
    BOOST_CHECK_EQUAL(humanReadableSize(1023 * 1024), "1023kB");
    BOOST_CHECK_EQUAL(humanReadableSize(1024 * 1024), "1.00MB");
    BOOST_CHECK_EQUAL(humanReadableSize(1025 * 1024), "1.00MB");
    // Scaled values keep three significant digits: 1.70, 90.0, 900. A four-digit value such as
    // 1023kB is printed whole.
    BOOST_CHECK_EQUAL(humanReadableSize(90 * 1024 * 1024), "90.0MB");
    BOOST_CHECK_EQUAL(humanReadableSize(900 * 1024 * 1024), "900MB");
    BOOST_CHECK_EQUAL(humanReadableSize(1.7 * 1024 * 1024), "1.70MB");
    BOOST_CHECK_EQUAL(humanReadableSize(1.3 * 1024 * 1024), "1.30MB");
    BOOST_CHECK_EQUAL(humanReadableSize(1.3 * 1024 * 1024 * 1024), "1.30GB");
    BOOST_CHECK_EQUAL(humanReadableSize(1.3 * 1024 * 1024 * 1024 * 1024), "1.30TB");
    BOOST_CHECK_EQUAL(humanReadableSize(1.3 * 1024 * 1024 * 1024 * 1024 * 1024), "1.30PB");
}

BOOST_AUTO_TEST_CASE(hasParentOrEqualsTest)
{
    const fs::path p1 = "/work/qvNative.windows/testdata";
    const fs::path p2 = "/work/qvNative.windows/testdata1";
    // The second path begins with the text of the first, yet testdata1 is a sibling of testdata.
    // Ancestry therefore goes by whole path components, not by a text prefix.
    BOOST_CHECK(!util::hasParentOrEquals(p2, p1));
}

namespace {

// Removes the file before and after, so the size measured is that of the content just written. The
// size is in bytes and must match the content's length.
void createAndTestFileSize(const fs::path& f, std::uint64_t size, const std::string& content)
{
    fs::remove(f);
    util::stringTofile(content, f);
    BOOST_CHECK_EQUAL(size, util::fileSize(f));
    fs::remove(f);
}

} // namespace

BOOST_AUTO_TEST_CASE(fileSizeTest)
{
    createAndTestFileSize(fs::current_path() / "file2Bytes", 2, "12");
    createAndTestFileSize(fs::current_path() / "file0Bytes", 0, "");
}

BOOST_AUTO_TEST_CASE(remove_allTest)
{
    fs::create_directory("A");
    fs::create_directory("A/B");
    fs::create_directory("A/B/C");
    BOOST_CHECK(util::existsDirectory("A/B/C"));
    // One call on the top folder has to take all three levels; a plain remove refuses a folder
    // that is not empty.
    util::remove_all("A");
    BOOST_CHECK(!util::existsDirectory("A"));
}

// Definitions whose pretty-function texts (GCC's wording) feed the name extraction.
using Callback = boost::function<void(std::vector<int>)>;

// The template parameters do not occur in the argument list, so callers must spell them out. GCC
// appends them to the text as a "[with ...]" part, which the expected name leaves out.
template <typename X, int I> Callback testf1(Callback)
{
    BOOST_CHECK_EQUAL(util::functionNameFromContract(__PRETTY_FUNCTION__), "testf1");
    return {};
}

class Test2 {
public:
    template <typename X, int I> Callback testf2(Callback)
    {
        BOOST_CHECK_EQUAL(util::functionNameFromContract(__PRETTY_FUNCTION__), "Test2::testf2");
        return {};
    }

    // The operator's own name contains parentheses, so the first "(" in the text does not start
    // the parameter list.
    Callback operator()(Callback)
    {
        BOOST_CHECK_EQUAL(util::functionNameFromContract(__PRETTY_FUNCTION__), "Test2::operator()");
        return {};
    }

    // Here the name itself ends in square brackets, which must not be mistaken for the start of
    // GCC's "[with ...]" part.
    Callback operator[](int)
    {
        BOOST_CHECK_EQUAL(util::functionNameFromContract(__PRETTY_FUNCTION__), "Test2::operator[]");
        return {};
    }

    // The check sits inside the lambda, where __PRETTY_FUNCTION__ describes the lambda and not
    // writeS3. Two results are accepted, with and without the parentheses after the enclosing
    // function's name.
    template <typename Sink> void writeS3(Sink&)
    {
        qv::ScopeLifeTime timer([](std::chrono::duration<double>) {
            const std::string fName = util::functionNameFromContract(__PRETTY_FUNCTION__);
            BOOST_CHECK_MESSAGE(fName == "Test2::writeS3()::(anon)" || fName == "Test2::writeS3::(anon)",
                                "fName is " << fName << ", from " << __PRETTY_FUNCTION__);
        });
    }
};

// The expected name drops the class's template argument: Test3<Arg> is reported as plain Test3.
template <typename X> class Test3 {
public:
    void operator()()
    {
        BOOST_CHECK_EQUAL(util::functionNameFromContract(__PRETTY_FUNCTION__), "Test3::operator()");
    }
};

class InotifyWatcher {
public:
    class Impl {
    public:
        // A constructor's text has no return type in front, and the class name appears twice; both
        // must stay in the result.
        Impl(InotifyWatcher*, std::string)
        {
            BOOST_CHECK_EQUAL(util::functionNameFromContract(__PRETTY_FUNCTION__), "InotifyWatcher::Impl::Impl");
        }
    };
};

struct mypthread_t {};
struct mypthread_attr_t {};

// The function pointer among the parameters nests parentheses within the list, so cutting at the
// last "(" would leave part of the parameters in the name.
extern "C" int pthread_create_test(mypthread_t*, const mypthread_attr_t*, void* (*)(void*), void*)
{
    BOOST_CHECK_EQUAL(util::functionNameFromContract(__PRETTY_FUNCTION__), "pthread_create_test");
    return 0;
}

// Covers names nested in a function. The enclosing function keeps its "()" while the innermost one
// loses its own, as in classInside()::L::run. A lambda becomes (anon) and an unnamed type {anon}.
void classInside()
{
    // The auto parameter makes the call operator a template, so its body and the check in it are
    // instantiated by the call further down.
    auto generic = [](auto) {
        BOOST_CHECK_EQUAL(util::functionNameFromContract(__PRETTY_FUNCTION__), "classInside()::(anon)");
    };
    class L {
    public:
        void run() { BOOST_CHECK_EQUAL(util::functionNameFromContract(__PRETTY_FUNCTION__), "classInside()::L::run"); }
    };
    // The variable's name plays no part in the result: struct and class without a name both give
    // {anon}.
    struct {
        void run() { BOOST_CHECK_EQUAL(util::functionNameFromContract(__PRETTY_FUNCTION__), "classInside()::{anon}::run"); }
    } unnamedStruct;
    class {
    public:
        void run() { BOOST_CHECK_EQUAL(util::functionNameFromContract(__PRETTY_FUNCTION__), "classInside()::{anon}::run"); }
    } unnamedClass;
    generic(1);
    L().run();
    unnamedStruct.run();
    unnamedClass.run();
}

namespace X {
namespace {
// An unnamed namespace has a mark of its own, {anon_ns}, which keeps it apart from an unnamed
// type.
void insideAnonNamespace()
{
    BOOST_CHECK_EQUAL(util::functionNameFromContract(__PRETTY_FUNCTION__), "X::{anon_ns}::insideAnonNamespace");
}
} // namespace
} // namespace X

// Most checks sit in the functions called here, so a new definition above is tested once a call to
// it is added. The two literal texts are checked directly.
BOOST_AUTO_TEST_CASE(functionNameFromContractTest)
{
    using Arg = boost::function<void(unsigned long)>;
    // Arg is itself a function type, so the template arguments bring parentheses of their own into
    // the text.
    testf1<Arg, 4>(Callback());
    Test2 test2;
    test2.testf2<Arg, 4>(Callback());
    test2(Callback());
    test2[0];
    test2.writeS3(test2);
    // A fixed text in GCC's wording, with the "[with ...]" part in the middle, before the lambda.
    // Being a literal, it does not depend on the compiler used, and one exact result is expected.
    BOOST_CHECK_EQUAL(util::functionNameFromContract(
                          "Test2::writeS3(Sink&) [with Sink = Test2]::<lambda(std::chrono::duration<double>)>"),
                      "Test2::writeS3()::(anon)");
    // The first pair of parentheses creates the object, the second calls it.
    Test3<Arg>()();
    InotifyWatcher::Impl(nullptr, "");
    // The same kind of lambda in Clang's wording: "(anonymous class)::operator()" shrinks to
    // (anon), and the leading auto, the bool parameter and the trailing const disappear.
    BOOST_CHECK_EQUAL(
        util::functionNameFromContract("auto qv::Dispatcher::Impl::run(bool)::(anonymous class)::operator()() const"),
        "qv::Dispatcher::Impl::run()::(anon)");
    // Null is fine for all four arguments, as the function leaves its parameters unnamed and
    // unused.
    pthread_create_test(nullptr, nullptr, nullptr, nullptr);
    classInside();
    X::insideAnonNamespace();
}

BOOST_AUTO_TEST_CASE(humanReadableSpeedTest)
{
    using util::humanReadableSpeed;
    BOOST_TEST(humanReadableSpeed(1.0) == "1b/s");
    BOOST_TEST(humanReadableSpeed(7.4) == "7b/s");
    // The input is in bits per second. From 8 bits on the result is in bytes, so 10 gives 10 / 8 =
    // 1.25B/s, while 7.4 above stays in bits and loses its fraction.
    BOOST_TEST(humanReadableSpeed(10) == "1.25B/s");
    BOOST_TEST(humanReadableSpeed(90 * 8) == "90.0B/s");
    BOOST_TEST(humanReadableSpeed(110 * 8) == "110B/s");
    // 1025 bytes are 1025 / 1024 kB, about 1.001, shown as 1.00.
    BOOST_TEST(humanReadableSpeed(1025.0 * 8) == "1.00kB/s");
    BOOST_TEST(humanReadableSpeed(1025.0 * 1024 * 8) == "1.00MB/s");
    BOOST_TEST(humanReadableSpeed(1025.0 * 1024 * 1024 * 8) == "1.00GB/s");
    // Speeds stop at GB, unlike sizes, which go on to TB and PB. The number grows instead: 1025
    // here, and 1025 * 1024 = 1049600 in the next check.
    BOOST_TEST(humanReadableSpeed(1025.0 * 1024 * 1024 * 1024 * 8) == "1025GB/s");
    BOOST_TEST(humanReadableSpeed(1025.0 * 1024 * 1024 * 1024 * 1024 * 8) == "1049600GB/s");
}
