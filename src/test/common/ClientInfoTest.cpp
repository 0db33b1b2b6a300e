// Self-tests of backup-folder detection from Samba configurations and default job folders. The
// cases are registered so that the tree is complete; their checks come in a later change.

#include <boost/test/unit_test.hpp>

#include "test/common/SelfTestSupport.h"

BOOST_AUTO_TEST_SUITE(detectBackupDirsTest)

BOOST_AUTO_TEST_CASE(detectBackupDirs_Base)
{
    qv::selftest::notBuiltYet();
}

BOOST_AUTO_TEST_CASE(detectBackupDirs_IgnoredAlias)
{
    qv::selftest::notBuiltYet();
}

BOOST_AUTO_TEST_CASE(detectBackupDirs_BrowsableOnly)
{
    qv::selftest::notBuiltYet();
}

BOOST_AUTO_TEST_CASE(detectBackupDirs_IgnoredDirs)
{
    qv::selftest::notBuiltYet();
}

BOOST_AUTO_TEST_CASE(detectBackupDirs_IgnoredDirs_SpaceInPathList)
{
    qv::selftest::notBuiltYet();
}

BOOST_AUTO_TEST_CASE(detectBackupDirs_Synology)
{
    qv::selftest::notBuiltYet();
}

BOOST_AUTO_TEST_CASE(detectBackupDirs_Synology2)
{
    qv::selftest::notBuiltYet();
}

BOOST_AUTO_TEST_CASE(detectBackupDirs_Synology3)
{
    qv::selftest::notBuiltYet();
}

BOOST_AUTO_TEST_CASE(detectBackupDirs_notExistenteConfig)
{
    qv::selftest::notBuiltYet();
}

BOOST_AUTO_TEST_CASE(parseDefaultJobDirsEnabled)
{
    qv::selftest::notBuiltYet();
}

BOOST_AUTO_TEST_CASE(parseDefaultJobDirsDisabled)
{
    qv::selftest::notBuiltYet();
}

BOOST_AUTO_TEST_SUITE_END()

BOOST_AUTO_TEST_CASE(windowsStub)
{
    qv::selftest::notBuiltYet();
}
