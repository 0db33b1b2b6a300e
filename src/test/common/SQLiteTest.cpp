// Self-tests of the database, the local server and the file-access history from several threads.
// The cases are registered so that the tree is complete; their checks come in a later change.

#include <boost/test/unit_test.hpp>

#include "test/common/SelfTestSupport.h"

BOOST_AUTO_TEST_CASE(SQLiteTest)
{
    qv::selftest::notBuiltYet();
}
