/*
 * Checks how qv::SettingsManager resolves a key from run arguments, a settings file, values put at
 * run time and built-in defaults. Each case fills a manager with run arguments, since reading
 * before that is an error, then changes one source and reads the key back. Cases that write a
 * settings file first point ConfigDir at a temporary folder, because getSettingFileName() follows
 * that setting. Most cases own a local manager, while the ServiceFixture ones share the
 * process-wide manager, which is cleared before and after each of them. Two row tables drive the
 * data tests, and errorOf turns exceptions into text that can be compared.
 */
#include <string>
#include <vector>

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

#include "core/CoreSettings.h"
#include "settings/SettingsTestSupport.h"
#include "utils/Error.h"

namespace bdata = boost::unit_test::data;
using qv::test::ServiceFixture;
using qv::test::TempDir;

namespace {

// Gives the text of whatever the call throws, of any type, or an empty string if it returns
// normally. Comparing the result with a non-empty message therefore also fails when nothing was
// thrown.
std::string errorOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (...) {
        return qv::currentExceptionWhat();
    }
    return {};
}

// One value handed to put(), with what get() must return when a settings file exists and when it
// does not.
struct QuoteRow {
    std::string put;
    std::string withFile;
    std::string withoutFile;
};

// Boost.Test prints the row of a data test through this operator. The quotes make leading and
// trailing blanks visible.
std::ostream& operator<<(std::ostream& out, const QuoteRow& row)
{
    return out << "'" << row.put << "'";
}

// Only two rows differ between the columns. With a file, three <quote> marks in a row come back as
// one and a leading tab is lost, while one or two marks and plain spaces survive.
const std::vector<QuoteRow> quoteRows{
    {" value ", " value ", " value "},
    {" value", " value", " value"},
    {"value ", "value ", "value "},
    {"value    ", "value    ", "value    "},
    {"<quote>", "<quote>", "<quote>"},
    {"<quote><quote>", "<quote><quote>", "<quote><quote>"},
    {"<quote><quote><quote>", "<quote>", "<quote><quote><quote>"},
    {"\tvalue", "value", "\tvalue"},
    {"", "", ""},
};

} // namespace

BOOST_AUTO_TEST_CASE(get_before_run_arguments_fails)
{
    qv::SettingsManager manager;
    BOOST_TEST(errorOf([&] { manager.get("key"); }) == "Call fillRunArgs() before first get() call");
    BOOST_TEST(errorOf([&] { manager.reload(); }) == "Call fillRunArgs() before first get() call");
    qv::test::fill(manager, {"key=value"});
    BOOST_TEST(manager.get("key") == "value");
    // An empty key is refused even once the arguments are filled, and with a different error type
    // from the one for calling too early.
    BOOST_CHECK_THROW(manager.get(""), qv::AssertError);
}

BOOST_AUTO_TEST_CASE(run_arguments_stop_at_cli)
{
    qv::SettingsManager manager;
    // Each argument covers one parsing rule. Leading dashes are dropped, and the first equals sign
    // splits, so X=1=2 gives X the value 1=2. Blanks are trimmed around the key but kept in the
    // value, so " Z =v " yields "v ". The word cli ends the parsing, so Y=3 is not taken.
    qv::test::fill(manager, {"--Key=a", "X=1=2", "novalue", " Z =v ", "cli", "Y=3"});
    BOOST_TEST(manager.get("Key") == "a");
    BOOST_TEST(manager.get("X") == "1=2");
    BOOST_TEST(manager.get("Z") == "v ");
    BOOST_TEST(manager.get("novalue") == "");
    BOOST_TEST(manager.get("Y") == "");
    // Even an empty argument list counts as a second fill. After clear() a new fill is accepted,
    // and nothing of the first one remains.
    BOOST_TEST(errorOf([&] { qv::test::fill(manager, {}); }) ==
               "fillRunArgs() can be called only once or after clear()");
    manager.clear();
    qv::test::fill(manager, {"Y=4"});
    BOOST_TEST(manager.get("Y") == "4");
    BOOST_TEST(manager.get("Key") == "");
}

BOOST_AUTO_TEST_CASE(keys_ignore_case)
{
    qv::SettingsManager manager;
    // The folder is not meant to exist, so put() here works without a settings file.
    qv::test::fill(manager, {"ConfigDir=/nonexistent-qv"});
    manager.put("KEY", "v1");
    BOOST_TEST(manager.get("key") == "v1");
    BOOST_TEST(manager.get("Key") == "v1");
    manager.setRunArg("OTHER", "v2");
    BOOST_TEST(manager.get("other") == "v2");
}

BOOST_AUTO_TEST_CASE(integer_and_boolean_readers_name_key_and_value_on_failure)
{
    qv::SettingsManager manager;
    qv::test::fill(manager, {"n=12", "b=On", "bad=x"});
    BOOST_TEST(manager.getInt("n") == 12);
    BOOST_TEST(manager.getBool("b"));
    BOOST_TEST(errorOf([&] { manager.getInt("bad"); }) == "Invalid setting key:'bad', value:'x'");
    BOOST_TEST(errorOf([&] { manager.getBool("bad"); }) == "Invalid setting key:'bad', value:'x'");
    BOOST_TEST(errorOf([&] { manager.getInt("missing"); }) == "Invalid setting key:'missing', value:''");
    // A default replaces the exception for both unreadable and missing values. Both defaults are
    // tried so that a fixed answer cannot pass, and a readable value such as On wins over a
    // default of false.
    BOOST_TEST(manager.getBool("bad", true));
    BOOST_TEST(!manager.getBool("bad", false));
    BOOST_TEST(!manager.getBool("missing", false));
    BOOST_TEST(manager.getBool("missing", true));
    BOOST_TEST(manager.getBool("b", false));
}

BOOST_DATA_TEST_CASE(put_keeps_spaces_with_and_without_a_settings_file, bdata::make(quoteRows), row)
{
    TempDir dir;
    qv::SettingsManager manager;
    qv::test::fill(manager, {"ConfigDir=" + dir.path.string()});
    manager.put("Value", row.put);
    BOOST_TEST(manager.get("Value") == row.withoutFile);
    // The first put() ran in a fresh folder without a file. Creating an empty one makes the second
    // put() of the same value take the file-backed way, where the expected result may differ.
    qv::test::writeFile(manager.getSettingFileName(), "");
    manager.put("Value", row.put);
    BOOST_TEST(manager.get("Value") == row.withFile);
}

BOOST_AUTO_TEST_CASE(verbose_mode_stays_in_memory)
{
    TempDir dir;
    qv::SettingsManager manager;
    qv::test::fill(manager, {"ConfigDir=" + dir.path.string()});
    qv::test::writeFile(manager.getSettingFileName(), "");
    BOOST_TEST(manager.get("VerboseMode") == "no");
    BOOST_TEST(!manager.getBool("VerboseMode"));
    manager.put("VerboseMode", "yes");
    BOOST_TEST(manager.get("VerboseMode") == "yes");
    BOOST_TEST(manager.getBool("VerboseMode"));
    // The file was empty before, so finding it still empty proves that neither put() nor save()
    // wrote VerboseMode to it.
    manager.save(false);
    BOOST_TEST(qv::test::readFile(manager.getSettingFileName()) == "");
}

BOOST_AUTO_TEST_CASE(relative_directories_are_taken_below_app_root)
{
    qv::SettingsManager manager;
    // TmpDir is joined to AppRoot, giving /opt/x-nonexistent/tmp/a, and so is the default of
    // VarDir. ConfigDir is the exception and stays as given. An absolute TmpDir, set later, is not
    // joined either.
    qv::test::fill(manager, {"AppRoot=/opt/x-nonexistent", "TmpDir=tmp/a", "ConfigDir=etc-nonexistent"});
    BOOST_TEST(manager.get("TmpDir") == "/opt/x-nonexistent/tmp/a");
    BOOST_TEST(manager.get("ConfigDir") == "etc-nonexistent");
    BOOST_TEST(manager.get("VarDir") == "/opt/x-nonexistent/var/lib/quovane");
    manager.setRunArg("TmpDir", "/var/a");
    BOOST_TEST(manager.get("TmpDir") == "/var/a");
}

BOOST_AUTO_TEST_CASE(empty_directory_settings_fall_back_to_their_defaults)
{
    TempDir dir;
    qv::SettingsManager manager;
    qv::test::fill(manager, {"ConfigDir=" + dir.path.string(), "AppRoot=", "TmpDir=", "LogDir="});
    BOOST_TEST(manager.get("AppRoot") == "/");
    BOOST_TEST(manager.get("TmpDir") == "/tmp/.kessom");
    BOOST_TEST(manager.get("LogDir") == "/var/log");
    // ConfigDir is emptied last, so that the reads above use the private folder and not a settings
    // file in /etc.
    manager.setRunArg("ConfigDir", "");
    BOOST_TEST(manager.get("ConfigDir") == "/etc");
}

BOOST_AUTO_TEST_CASE(directory_run_arguments_are_made_canonical)
{
    TempDir dir;
    boost::filesystem::create_directories(dir.path / "a" / "b");
    qv::SettingsManager manager;
    // The folders must exist for this path to resolve: a/b/../. becomes a. Other is not a
    // directory setting, so its value keeps the /a/.. as typed.
    qv::test::fill(manager, {"VarDir=" + (dir.path / "a" / "b" / ".." / ".").string(),
                             "Other=" + dir.path.string() + "/a/.."});
    BOOST_TEST(manager.get("VarDir") == (dir.path / "a").string());
    BOOST_TEST(manager.get("Other") == dir.path.string() + "/a/..");
}

BOOST_AUTO_TEST_CASE(settings_file_wins_over_run_arguments)
{
    TempDir dir;
    qv::SettingsManager manager;
    qv::test::fill(manager, {"ConfigDir=" + dir.path.string(), "SocketTimeout=5", "Only=run"});
    qv::test::writeFile(manager.getSettingFileName(), "SocketTimeout 9\n");
    BOOST_TEST(manager.reload() == "");
    BOOST_TEST(manager.get("SocketTimeout") == "9");
    BOOST_TEST(manager.get("Only") == "run");
    manager.overrideSettings(nlohmann::json::parse(R"([{"key":"SocketTimeout","value":"12"}])"));
    BOOST_TEST(manager.get("SocketTimeout") == "12");
    // Clearing drops what is held in memory. The refill offers 5, so reading 12 afterwards shows
    // that overrideSettings() stored its value in the file, and that the file still wins.
    manager.clear();
    qv::test::fill(manager, {"ConfigDir=" + dir.path.string(), "SocketTimeout=5"});
    BOOST_TEST(manager.get("SocketTimeout") == "12");
}

BOOST_AUTO_TEST_CASE(erase_of_password_removes_the_legacy_key_too)
{
    TempDir dir;
    qv::SettingsManager manager;
    // The password is present as a run argument and in the file, in different letter case, and the
    // older key as a run argument and through put(). Erasing must cover all of them, or a
    // lower-ranking source would show through.
    qv::test::fill(manager, {"ConfigDir=" + dir.path.string(), "userpassword=old", "PASSWORD=run"});
    qv::test::writeFile(manager.getSettingFileName(), "Password secret\n");
    manager.reload();
    manager.put("userpassword", "legacy");
    manager.erase("password");
    BOOST_TEST(manager.get("Password") == "");
    BOOST_TEST(manager.get("userpassword") == "");
}

BOOST_AUTO_TEST_CASE(hooks_are_found_in_var_dir_then_lib_dir)
{
    TempDir dir;
    qv::SettingsManager manager;
    qv::test::fill(manager, {"AppRoot=" + dir.path.string(), "ConfigDir=" + dir.path.string()});
    BOOST_TEST(!manager.getHook("deviceinfo"));
    const auto libHook = manager.getLibDir() / "hooks" / "deviceinfo";
    boost::filesystem::create_directories(libHook.parent_path());
    qv::test::writeFile(libHook, "#!/bin/sh\n");
    BOOST_TEST(manager.getHook("deviceinfo").value() == libHook);
    // The lib hook is left in place, so this second file proves precedence: with both present, the
    // one in the var folder is returned.
    const auto varHook = manager.getVarDir() / "hooks" / "deviceinfo";
    boost::filesystem::create_directories(varHook.parent_path());
    qv::test::writeFile(varHook, "#!/bin/sh\n");
    BOOST_TEST(manager.getHook("deviceinfo").value() == varHook);
    BOOST_TEST(varHook == dir.path / "var" / "lib" / "quovane" / "hooks" / "deviceinfo");
}

BOOST_FIXTURE_TEST_CASE(listing_starts_with_built_in_keys_then_every_setting, ServiceFixture)
{
    start({"UserName=me@example.com"});
    std::vector<std::pair<std::string, std::string>> visited;
    manager.forEachSettings(
        [&](const std::string& key, const std::string& value) { visited.emplace_back(key, value); });
    // Stops the case on a wrong size, before the fixed indexes below could run past the end. Seven
    // built-in entries come first, so index 7 is the first registered setting. Password, which the
    // help text lists after UserName, is not among them.
    BOOST_REQUIRE(visited.size() == 7u + qv::Setting::all().size());
    BOOST_TEST(visited[0].first == "UserName");
    BOOST_TEST(visited[0].second == "me@example.com");
    BOOST_TEST(visited[1].first == "CreateHashedPassword");
    BOOST_TEST(visited[1].second == "yes");
    BOOST_TEST(visited[6].first == "ConfigDir");
    BOOST_TEST(visited[7].first == qv::Setting::all().front()->key);
}

BOOST_FIXTURE_TEST_CASE(help_text_opens_with_the_built_in_keys, ServiceFixture)
{
    start();
    const auto text = manager.getHelpText();
    const std::string head =
        "allowed <key>:\n"
        "  UserName                 user name (e-mail) for login\n"
        "  Password                 user password\n"
        "  CreateHashedPassword     replace password to password hash in config.\n"
        "                           yes by default\n"
        "  AppRoot                  application root directory. / by default\n"
        "  TmpDir                   temporary data directory. tmp/.kessom by default\n"
        "  VarDir                   variable data directory. var/lib/quovane by default\n"
        "  LogDir                   log file directory. var/log by default\n"
        "  ConfigDir                configuration file directory. /etc by default\n";
    BOOST_TEST(text.substr(0, head.size()) == head);
    // The newlines on both sides make this match a whole line, not a part of a longer one.
    BOOST_TEST(text.find("\n" + qv::confSocketTimeout.helpLine() + "\n") != std::string::npos);
    const std::string tail = "Same keys can be set in the config file\n";
    BOOST_TEST(text.substr(text.size() - tail.size()) == tail);
}

namespace {

using FolderGetter = qv::SettingsManager::Path (qv::SettingsManager::*)(bool) const;

// A folder setting, an optional subfolder to add below the file it names, and the getter that
// reads that setting.
struct FolderRow {
    std::string key;
    std::string below;
    FolderGetter getter;
};

std::ostream& operator<<(std::ostream& out, const FolderRow& row)
{
    return out << row.key << " " << row.below;
}

// The last row names a folder beneath a regular file, so the obstacle is a parent of the path and
// not the path itself.
const std::vector<FolderRow> folderRows{
    {"TmpDir", "", &qv::SettingsManager::getTmpDir},
    {"LogDir", "", &qv::SettingsManager::getLogDir},
    {"VarDir", "", &qv::SettingsManager::getVarDir},
    {"VarDir", "sub", &qv::SettingsManager::getVarDir},
};

} // namespace

BOOST_DATA_TEST_CASE_F(ServiceFixture, folder_setting_naming_a_file_is_refused_and_the_file_kept,
                       bdata::make(folderRows), row)
{
    const auto file = dir.path / "notes.txt";
    qv::test::writeFile(file, "keep me");
    const auto folder = row.below.empty() ? file : file / row.below;
    start({row.key + "=" + folder.string()});
    // The parentheses are required, because a call binds tighter than the member pointer operator.
    const auto error = errorOf([&] { (manager.*row.getter)(true); });
    // Position 0 means the message must start with this text; what follows is left open. The full
    // error is printed on failure.
    BOOST_TEST(error.find("Setting " + row.key + " names the folder " + folder.string()) == 0u, error);
    // The refusal must not clear the way by deleting or replacing the file, so both its type and
    // its content are checked.
    BOOST_TEST(boost::filesystem::is_regular_file(file));
    BOOST_TEST(qv::test::readFile(file) == "keep me");
}
