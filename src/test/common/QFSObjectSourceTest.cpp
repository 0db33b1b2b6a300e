// Self-tests of the object source's ignore rules and local version names. The cases are registered
// so that the tree is complete; their checks come in a later change.

#include <boost/test/unit_test.hpp>

#include "test/common/SelfTestSupport.h"

BOOST_AUTO_TEST_CASE(shouldIgnoreFileTest)
{
    qv::selftest::notBuiltYet();
}

BOOST_AUTO_TEST_CASE(createLocalVersionFileNameTest)
{
    qv::selftest::notBuiltYet();
}
