// Self-tests of the extension and path rules of backup jobs and when a configuration counts as
// changed. The cases are registered so that the tree is complete; their checks come in a later
// change.

#include <boost/test/unit_test.hpp>

#include "test/common/SelfTestSupport.h"

BOOST_AUTO_TEST_CASE(BackupSetIncludeExtensionsTest)
{
    qv::selftest::notBuiltYet();
}

BOOST_AUTO_TEST_CASE(BackupSetExcludeExtensionsTest)
{
    qv::selftest::notBuiltYet();
}

BOOST_AUTO_TEST_CASE(BackupConfigurationIsConfigChangedTest)
{
    qv::selftest::notBuiltYet();
}
