// Self-tests of the database's path collation and its parent-and-child function. The cases are
// registered so that the tree is complete; their checks come in a later change.

#include <boost/test/unit_test.hpp>

#include "test/common/SelfTestSupport.h"

BOOST_AUTO_TEST_CASE(CollationTest)
{
    qv::selftest::notBuiltYet();
}

BOOST_AUTO_TEST_CASE(IsChildTest)
{
    qv::selftest::notBuiltYet();
}
