// Self-tests of the local server's file handler. The cases are registered so that the tree is
// complete; their checks come in a later change.

#include <boost/test/unit_test.hpp>

#include "test/common/SelfTestSupport.h"

BOOST_AUTO_TEST_CASE(FileRequestHandlerGetFromFileTest)
{
    qv::selftest::notBuiltYet();
}
