/*
 * Feeds run arguments to the settings manager, then checks that SocketTimeout reads back as the 45
 * passed, that ParallelTasks, named by no argument, reads 10, and that the help text mentions
 * SocketTimeout.
 */
#include <boost/test/unit_test.hpp>

#include "core/CoreSettings.h"
#include "core/SettingsManager.h"

BOOST_AUTO_TEST_CASE(settings_answer_after_run_arguments)
{
    auto& manager = *qv::svc<qv::SettingsManager>();
    const char* argv[] = {"prog", "SocketTimeout=45", "ConfigDir=/nonexistent-qv"};
    manager.fillRunArgs(3, argv, boost::filesystem::path("/usr/bin/quovane"));
    BOOST_TEST(qv::confSocketTimeout.getInt() == 45);
    BOOST_TEST(qv::confParallelTasks.getInt() == 10);
    BOOST_TEST(manager.getHelpText().find("SocketTimeout") != std::string::npos);
    manager.clear();
}
