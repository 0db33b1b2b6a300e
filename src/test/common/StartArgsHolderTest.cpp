// An eight-word command line with daemon options, a run argument, a stray option and a `cli` tail
// is split into the daemon's flags and the `cli` command.
#include <boost/test/unit_test.hpp>

#include "cli/StartArgsHolder.h"
#include "core/SettingsManager.h"

BOOST_AUTO_TEST_CASE(StartArgsHolderTest)
{
    qv::svc<qv::SettingsManager>()->clear();
    const char* const words[] = {"app", "-bv", "some=a", "-t", "cli", "ls", "-v", "русский", nullptr};
    qv::StartArgsHolder sah(8, words);
    BOOST_TEST(sah.backupConfig == true);
    BOOST_TEST(sah.verboseMode == true);
    BOOST_TEST(sah.daemonMode == false);
    BOOST_TEST(sah.cliArgs.command == "ls");
    BOOST_TEST(sah.cliArgs.includeArchives == false);
    BOOST_TEST(sah.cliArgs.includeVersions == true);
    BOOST_TEST(sah.cliArgs.sourcePath == "русский");
}
