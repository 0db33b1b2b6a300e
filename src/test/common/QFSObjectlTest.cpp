// Self-tests of the cloud paths built from invalid names. The cases are registered so that the tree
// is complete; their checks come in a later change.

#include <boost/test/unit_test.hpp>

#include "test/common/SelfTestSupport.h"

BOOST_AUTO_TEST_CASE(TrunkPathBasedReplaceRegExTest)
{
    qv::selftest::notBuiltYet();
}

BOOST_AUTO_TEST_CASE(FormatTrunkpathTest)
{
    qv::selftest::notBuiltYet();
}
