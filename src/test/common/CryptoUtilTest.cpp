// Self-tests of the personal-key encryption. The cases are registered so that the tree is complete;
// their checks come in a later change.

#include <boost/test/unit_test.hpp>

#include "test/common/SelfTestSupport.h"

BOOST_AUTO_TEST_CASE(PersonalKeyEncryption)
{
    qv::selftest::notBuiltYet();
}
