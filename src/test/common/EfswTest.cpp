// Self-tests of the file-system watcher. The cases are registered so that the tree is complete;
// their checks come in a later change.

#include <boost/test/unit_test.hpp>

#include "test/common/SelfTestSupport.h"

BOOST_AUTO_TEST_CASE(efswCreateAndFreeWathesTest)
{
    qv::selftest::notBuiltYet();
}

BOOST_AUTO_TEST_CASE(efswCreateManyWathesTest)
{
    qv::selftest::notBuiltYet();
}

BOOST_AUTO_TEST_CASE(efswWatchDirWithNoPerrmissionsTest)
{
    qv::selftest::notBuiltYet();
}

BOOST_AUTO_TEST_CASE(efswCreateManyFilesSimultaneoulslyTest)
{
    qv::selftest::notBuiltYet();
}

BOOST_AUTO_TEST_CASE(efswLongFileNameWatcherTest)
{
    qv::selftest::notBuiltYet();
}
