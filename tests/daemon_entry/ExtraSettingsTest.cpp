// Extra settings files in backup folders: who may write them and which keys they may set.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include "core/CoreSettings.h"
#include "core/SettingsManager.h"
#include "daemon/ExtraSettings.h"
#include "daemon/HarmlessSettings.h"
#include "daemon_entry/EntryFixture.h"

namespace qv::test {

namespace {

namespace fs = boost::filesystem;

// The name depends on the application name, so it is taken from the settings rather than written
// out here.
fs::path extraFile(const fs::path& folder)
{
    return folder / (svc<SettingsManager>()->getApplicationName() + "_additional.config");
}

} // namespace

BOOST_AUTO_TEST_SUITE(extra_settings)

BOOST_AUTO_TEST_CASE(harmless_keys_override_and_the_rest_is_ignored)
{
    const auto folder = freshFolder("backup-a");
    // One file mixes two harmless keys with one that would redirect the daemon, which shows that a
    // refused key doesn't discard the lines around it.
    writeFile(extraFile(folder),
              "LogLevel TRACE\nServiceRestUrl https://elsewhere.example\nFSRescanInterval 9\n");
    ::chmod(extraFile(folder).c_str(), 0600);
    // The second folder holds no extra file, so a missing one must not disturb the loading.
    loadExtraSettingsFiles({folder, freshFolder("backup-empty")});
    auto& settings = *svc<SettingsManager>();
    BOOST_TEST(settings.get("LogLevel") == "TRACE");
    BOOST_TEST(settings.get("FSRescanInterval") == "9");
    BOOST_TEST(settings.get("ServiceRestUrl").empty());
    // Loaded values stay in the shared SettingsManager and would otherwise reach later tests.
    // BOOST_TEST continues after a failure, so this line still runs then.
    restoreEntrySettings();
}

BOOST_AUTO_TEST_CASE(files_writable_by_others_or_links_are_not_read)
{
    const auto open = freshFolder("backup-open");
    // The two refused files carry different levels, ERROR here and WARNING behind the link, so a
    // failing check shows which one was read.
    writeFile(extraFile(open), "LogLevel ERROR\n");
    ::chmod(extraFile(open).c_str(), 0666);
    const auto linked = freshFolder("backup-link");
    const auto target = testRoot() / "linked.config";
    // The target gets mode 0600, so its permissions give no reason to refuse it; only the symbolic
    // link does.
    writeFile(target, "LogLevel WARNING\n");
    ::chmod(target.c_str(), 0600);
    fs::create_symlink(target, extraFile(linked));
    loadExtraSettingsFiles({open, linked});
    BOOST_TEST(confLogLevel.get() == "INFO");
    restoreEntrySettings();
}

BOOST_AUTO_TEST_CASE(harmless_list_leaves_out_what_redirects_the_daemon)
{
    // The lower-case spelling checks that key names are compared without regard to case.
    for (const char* key : {"LogLevel", "loglevel", "NetLog", "FSLogEvents", "ParallelTasks"})
        BOOST_TEST(isHarmlessSetting(key), key);
    for (const char* key :
         {"ServiceRestUrl", "UserName", "Password", "HttpProxy", "SslCaFile", "VarDir", "Autoupgrade",
          "SslServerAuthentication", "ApiKeyAlias", "WebUIAddress", "StatusFile"})
        BOOST_TEST(!isHarmlessSetting(key), key);
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
