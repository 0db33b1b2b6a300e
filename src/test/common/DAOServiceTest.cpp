// Self-tests of the database service. The cases are registered so that the tree is complete; their
// checks come in a later change.

#include <boost/test/unit_test.hpp>

#include "test/common/SelfTestSupport.h"

BOOST_AUTO_TEST_CASE(DAOServiceTest)
{
    qv::selftest::notBuiltYet();
}
