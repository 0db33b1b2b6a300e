// The stack text taken two calls deep names the function that took it. The names come from the
// program's own symbol table through libbacktrace, so they appear in a build without debug
// information too, as long as the program is not stripped.
#include <string>

#include <boost/test/unit_test.hpp>

#include "core/Lifecycle.h"

using std::string;

// Each keeps a frame of its own while the stack is taken: not inlined, no tail call.
__attribute__((noinline, optimize("no-optimize-sibling-calls"))) std::string f1()
{
    std::string stack = qv::stacktrace();
    asm volatile("" ::: "memory");
    return stack;
}

__attribute__((noinline, optimize("no-optimize-sibling-calls"))) std::string f2()
{
    std::string stack = f1();
    asm volatile("" ::: "memory");
    return stack;
}

BOOST_AUTO_TEST_CASE(stacktraceTest)
{
    const std::string stackstr = f2();
    BOOST_TEST_MESSAGE(stackstr);
    BOOST_TEST(stackstr.find("f1") != string::npos);
}
