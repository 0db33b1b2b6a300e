#include <string>
#include <vector>

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include "core/CoreSettings.h"
#include "core/DAOService.h"
#include "core/DaemonSettings.h"
#include "core/SettingText.h"
#include "settings/SettingsTestSupport.h"

namespace bdata = boost::unit_test::data;
using qv::test::ServiceFixture;

namespace {

struct IntRow {
    const qv::Setting* setting;
    std::string value;
    std::string text;
    int number;
};

std::ostream& operator<<(std::ostream& out, const IntRow& row)
{
    return out << row.setting->key << "=" << row.value;
}

const std::vector<IntRow> intRows{
    {&qv::confParallelTasks, "0", "10", 10},
    {&qv::confParallelTasks, "abc", "10", 10},
    {&qv::confParallelTasks, "7", "7", 7},
    {&qv::confParallelTasks, "+7", "+7", 7},
    {&qv::confParallelTasks, " 7", "10", 10},
    {&qv::confParallelTasks, "99999999999", "10", 10},
    {&qv::confMultipartPartSize, "4", "10", 10},
    {&qv::confMultipartSinceSize, "0", "0", 0},
    {&qv::confLzmaLevel, "10", "0", 0},
    {&qv::confFSCutoffInterval, "601", "30", 30},
    {&qv::confFSCutoffInterval, "600", "600", 600},
    {&qv::confSocketTimeout, "-5", "30", 30},
    {&qv::confAwsSdkConnectionTimeout, "2000000000", "2000000000", 2000000000},
};

struct ListRow {
    const qv::Setting* setting;
    std::string value;
    std::vector<std::string> items;
};

std::ostream& operator<<(std::ostream& out, const ListRow& row)
{
    return out << row.setting->key << "=" << row.value;
}

const std::vector<std::string> ignoredAliases{"usbcopy", "usbhdd", "eSATAHDD", "snapshot", "nsync"};

std::vector<std::string> withAliases(std::vector<std::string> items)
{
    items.insert(items.end(), ignoredAliases.begin(), ignoredAliases.end());
    return items;
}

const std::vector<ListRow> listRows{
    {&qv::confSmbIngoredAliases, "a;b", withAliases({"a", "b"})},
    {&qv::confSmbIngoredAliases, "a;;b;", withAliases({"a", "b"})},
    {&qv::confSmbIngoredAliases, "", ignoredAliases},
    {&qv::confDefaultJobDirs, "", {}},
    {&qv::confDefaultJobDirs, "a;", {"a", ""}},
    {&qv::confDefaultJobDirs, ";a", {"", "a"}},
    {&qv::confDefaultJobDirs, " /x y;/z ", {"/x y", "/z"}},
};

struct HelpRow {
    const qv::Setting* setting;
    std::string line;
};

std::ostream& operator<<(std::ostream& out, const HelpRow& row)
{
    return out << row.setting->key;
}

const std::vector<HelpRow> helpRows{
    {&qv::confSocketTimeout,
     "  SocketTimeout            Socket connect, send and receive timeout in seconds. '30' by "
     "default. Value interval: [1 - 300]"},
    {&qv::confLogLevel, "  LogLevel                 Logging level. 'INFO' by default. Allowed values: [ERROR "
                        "| WARNING | INFO | TRACE]"},
    {&qv::confAwsSdkConnectionTimeout,
     "  AwsSdkConnectionTimeout  AWS SDK connection timeout ms. '5000' by default. Value interval: [1 - ]"},
    {&qv::confSmbIgnoredDirs, "  SmbIgnoredDirs           List of ignored samba share paths. '/etc/dfsroot' "
                              "by default. Values separator: ';'"},
    {&qv::confParentPid, "  ParentPid                Check alive of parent process"},
    {&qv::confFSRescanInterval,
     "  FSRescanInterval         Continuous file system re-scan interval in seconds. '5' "
     "by default. Value interval: [1 - 600]"},
    {&qv::confAutoRestart,
     "  AutoRestart              Automatic graceful restart application every 24 hours\n"
     "                           No - no auto restarting\n"
     "                           Hard - restart not depend of current activity\n"
     "                           Soft - restart when no current upload activity\n"
     "                           Adaptive - restart when no upload activity in that interval\n"
     "                           Use it only for hard troubles\n"
     "                           with application stuck. 'no' by default. Allowed values: [NO | HARD | SOFT "
     "| "
     "ADAPTIVE]"},
    {&qv::confStopSupervizorOnStopBackuper,
     "  StopSupervizorOnStopBackuperStop supervizor process on stop backuper process. 'No' by default"},
};

} // namespace

BOOST_FIXTURE_TEST_SUITE(typed_settings, ServiceFixture)

BOOST_DATA_TEST_CASE_F(ServiceFixture, integer_readings_fall_back_to_the_default, bdata::make(intRows), row)
{
    start({row.setting->key + "=" + row.value});
    BOOST_TEST(row.setting->get() == row.text);
    BOOST_TEST(row.setting->getInt() == row.number);
}

BOOST_DATA_TEST_CASE_F(ServiceFixture, a_number_that_gives_way_to_the_default_is_warned_once, bdata::make(intRows), row)
{
    // Each row's value under a key of its own test run: the warning is once per key and value.
    start({row.setting->key + "=" + row.value});
    qv::test::LogCapture log;
    row.setting->getInt();
    row.setting->getInt();
    row.setting->get();
    int warnings = 0;
    for (const auto& line : log.lines())
        warnings += line.starts_with("300 Setting " + row.setting->key + " value '");
    const bool fellBack = row.text != row.value;
    BOOST_TEST(warnings == (fellBack ? 1 : 0), row.setting->key << "=" << row.value << "\n" << log.all());
}

BOOST_DATA_TEST_CASE_F(ServiceFixture, list_readings_append_the_default, bdata::make(listRows), row)
{
    start({row.setting->key + "=" + row.value});
    BOOST_TEST(row.setting->getList() == row.items, boost::test_tools::per_element());
}

BOOST_DATA_TEST_CASE(help_line_is_byte_exact, bdata::make(helpRows), row)
{
    BOOST_TEST(row.setting->helpLine() == row.line);
}

BOOST_AUTO_TEST_CASE(integer_setting_without_default_throws_when_unset)
{
    start();
    BOOST_TEST(qv::confParentPid.get() == "");
    BOOST_CHECK_THROW(qv::confParentPid.getInt(), std::runtime_error);
    manager.setRunArg("ParentPid", "1234");
    BOOST_TEST(qv::confParentPid.getInt() == 1234);
}

BOOST_AUTO_TEST_CASE(booleans_are_case_blind_and_unknown_words_read_as_the_default)
{
    start();
    for (const std::string value : {"YES", "TRUE", "On", "1", "enable"}) {
        manager.setRunArg("Dumpable", value);
        BOOST_TEST(qv::confDumpable.getBool(), value);
    }
    for (const std::string value : {"maybe", " yes", "No", "0", ""}) {
        manager.setRunArg("Dumpable", value);
        BOOST_TEST(!qv::confDumpable.getBool(), value);
    }
}

BOOST_AUTO_TEST_CASE(three_valued_readings)
{
    start({"SoftShutdown=maybe"});
    BOOST_TEST(!qv::confSoftShutdown.isTrue());
    BOOST_TEST(!qv::confSoftShutdown.isFalse());
    BOOST_TEST(!qv::confStopSupervizorOnStopBackuper.isTrue());
    BOOST_TEST(qv::confStopSupervizorOnStopBackuper.isFalse());
    BOOST_TEST(qv::confSetSid.isTrue());
}

BOOST_AUTO_TEST_CASE(cached_boolean_survives_a_put_in_another_case_until_reload)
{
    start();
    manager.put("Dumpable", "yes");
    BOOST_TEST(qv::confDumpable.getBool());
    manager.put("dumpable", "no");
    BOOST_TEST(qv::confDumpable.get() == "no");
    BOOST_TEST(qv::confDumpable.getBool());
    manager.reload();
    BOOST_TEST(!qv::confDumpable.getBool());
    manager.put("Dumpable", "yes");
    BOOST_TEST(qv::confDumpable.getBool());
}

BOOST_AUTO_TEST_CASE(choice_values_are_not_checked)
{
    start({"LogLevel=LOUD"});
    BOOST_TEST(qv::confLogLevel.get() == "LOUD");
    BOOST_TEST(qv::confLogSqlite.get() == "no");
}

BOOST_AUTO_TEST_CASE(database_settings_read_unset_keys_as_their_defaults)
{
    start({"UserName=user@example.com", "VarDir=" + (dir.path / "var").string(),
           "TmpDir=" + (dir.path / "tmp").string()});
    const auto unset = qv::db::DAOService::settingsFromService();
    BOOST_TEST(unset.logSqlite == "no");
    BOOST_TEST(unset.journalMode == "WAL");
    BOOST_TEST(unset.serviceBackend == "LIVE");
    manager.setRunArg("LogSqlite", "All");
    manager.setRunArg("SqliteJournalMode", "DELETE");
    const auto set = qv::db::DAOService::settingsFromService();
    BOOST_TEST(set.logSqlite == "All");
    BOOST_TEST(set.journalMode == "DELETE");
}

BOOST_AUTO_TEST_SUITE_END()

// Both catalogues together; adding a setting to either changes it.
constexpr std::size_t catalogueSize = 99;

BOOST_AUTO_TEST_CASE(registry_holds_both_catalogues_in_case_blind_key_order)
{
    const auto all = qv::Setting::all();
    BOOST_TEST(all.size() == catalogueSize);
    for (std::size_t i = 1; i < all.size(); ++i)
        BOOST_TEST(qv::settings::iless(all[i - 1]->key, all[i]->key), all[i]->key);
    BOOST_TEST(qv::Setting::findExact("uiVersion") == &qv::confUiVersion);
    BOOST_TEST(qv::Setting::findExact("UIVERSION") == nullptr);
}

BOOST_AUTO_TEST_CASE(a_second_setting_of_a_known_key_is_not_registered)
{
    qv::Setting duplicate("socketTIMEOUT", "1", "duplicate");
    BOOST_TEST(qv::Setting::findExact("SocketTimeout") == &qv::confSocketTimeout);
    BOOST_TEST(qv::Setting::findExact("socketTIMEOUT") == nullptr);
    BOOST_TEST(qv::Setting::all().size() == catalogueSize);
}

BOOST_AUTO_TEST_CASE(lazy_default_is_evaluated_at_every_read)
{
    int calls = 0;
    const qv::eval<std::string const&> lazy(
        std::function<std::string()>([&calls] { return std::to_string(++calls); }));
    BOOST_TEST(*lazy == "1");
    BOOST_TEST(*lazy == "2");
    const qv::eval<std::string const&> empty{std::function<std::string()>()};
    BOOST_TEST(*empty == "");
    const qv::eval<std::string const&> literal("x");
    BOOST_TEST(*literal == "x");
}
