// The settings service: run arguments, keys found without regard to case, values with edge blanks
// kept through the "<quote>" marks, booleans, what a reload takes from the settings file and what
// a save writes. The suite's cases each own a service and a settings file in the work folder.
#include <string>

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include "core/Processes.h"
#include "core/SettingsManager.h"
#include "utils/Constants.h"
#include "utils/FileUtil.h"

using std::string;
namespace util = qv::util;

namespace SettingsManagerTest {

const std::string KEY_SMB_IGNORED_DIRS = "SmbIgnoredDirs";
const std::string KEY_DEFAULT_JOB_DIRS = "DefaultJobDirs";

const char* const fixtureWords[] = {"/SettingsManagerTest", nullptr};

// Built anew for each case of the suite and destroyed after it, so neither settings nor files pass
// from one case to the next.
struct SettingsManagerFixture {
    SettingsManagerFixture()
        : executableName(qv::platform::getCurrentProcessExecutableName().filename()),
          configFN(boost::filesystem::current_path() / boost::filesystem::path(executableName).replace_extension("config")),
          tempDir(boost::filesystem::current_path() / "newtmp")
    {
        // The process-wide service is filled as well as the fixture's own object; both get the
        // program name and no key=value words.
        auto global = qv::svc<qv::SettingsManager>();
        global->clear();
        global->fillRunArgs(1, fixtureWords);
        settings.clear();
        settings.fillRunArgs(1, fixtureWords);
        // Points the settings object at the folder of configFN, the file that the cases write and
        // read back.
        settings.put(qv::KEY_CONFIG_DIR, configFN.parent_path().string());
        // The text mixes in what a reload has to cope with: an empty line, indented comments of
        // both kinds, two blanks between key and value, and blanks at the line ends.
        fixtureSettings = "\n    ; comment\n    # comment\n" + KEY_SMB_IGNORED_DIRS + " /pub \n" + qv::KEY_TMP_DIR + " " +
                          tempDir.string() + " \n" + KEY_DEFAULT_JOB_DIRS + "  /home/work  \n";
    }

    ~SettingsManagerFixture()
    {
        // The error_code overloads keep the destructor from throwing; several cases create neither
        // the file nor the folder.
        boost::system::error_code ignored;
        boost::filesystem::remove(configFN, ignored);
        boost::filesystem::remove_all(tempDir, ignored);
    }

    std::string fixtureSettings;
    qv::SettingsManager settings;
    // Must stay declared before configFN: members are initialised in declaration order, and
    // configFN is built from this name.
    boost::filesystem::path executableName;
    boost::filesystem::path configFN;
    boost::filesystem::path tempDir;
};

} // namespace SettingsManagerTest

BOOST_AUTO_TEST_CASE(SettingsManagerTestRunArgsString)
{
    const char* const words[] = {"/al/ma/binname", "key=value", nullptr};
    auto global = qv::svc<qv::SettingsManager>();
    global->clear();
    global->fillRunArgs(1, words);
    qv::SettingsManager settings;
    // Filling the global service does not help this separate object: get throws until its own
    // fillRunArgs has run.
    BOOST_CHECK_THROW(settings.get("key"), std::runtime_error);
    // The count decides what is read: 2 takes in key=value, while the global service above got 1
    // and so the program name alone.
    settings.fillRunArgs(2, words);
    BOOST_CHECK_EQUAL(settings.get("key"), "value");
    BOOST_CHECK_EQUAL(settings.getApplicationName(),
                      qv::platform::getCurrentProcessExecutableName().filename().replace_extension());
}

BOOST_FIXTURE_TEST_SUITE(SettingsManagerTest, SettingsManagerTest::SettingsManagerFixture)

BOOST_AUTO_TEST_CASE(SettingsManagerTest_String_CI)
{
    // Once the run arguments are filled, an unknown key gives an empty text instead of the
    // exception.
    BOOST_CHECK_EQUAL(settings.get("key"), "");
    settings.put("KEY", "value");
    BOOST_CHECK_EQUAL(settings.get("key"), "value");
    settings.put("KEY", "value1");
    BOOST_CHECK_EQUAL(settings.get("key"), "value1");
}

namespace {

// Each value put, and what `get` gives back with and without a settings file.
struct QuotingRow {
    std::string put;
    std::string withFile;
    std::string withoutFile;
};

// The two expectations differ in the last row alone: with a file, three marks are read as an outer
// pair around one mark and come back as a single mark. One or two marks have nothing between a
// pair and stay as they are.
const QuotingRow quotingRows[] = {
    {" value ", " value ", " value "},
    {" value", " value", " value"},
    {"value ", "value ", "value "},
    {"value    ", "value    ", "value    "},
    {"<quote>", "<quote>", "<quote>"},
    {"<quote><quote>", "<quote><quote>", "<quote><quote>"},
    {"<quote><quote><quote>", "<quote>", "<quote><quote><quote>"},
};

} // namespace

BOOST_AUTO_TEST_CASE(SettingsManagerTest_Quoting)
{
    // An empty file is enough to select the withFile column; it has to exist before the first put.
    util::stringTofile("", configFN);
    for (const auto& row : quotingRows) {
        settings.put("KEY", row.put);
        BOOST_CHECK_EQUAL(settings.get("key"), row.withFile);
    }
}

BOOST_AUTO_TEST_CASE(SettingsManagerTest_Quoting_No_Config_File)
{
    // No file is written here, and the fixture of an earlier case removed its own, so the
    // withoutFile column applies.
    for (const auto& row : quotingRows) {
        settings.put("KEY", row.put);
        BOOST_CHECK_EQUAL(settings.get("key"), row.withoutFile);
    }
}

BOOST_AUTO_TEST_CASE(SettingsManagerTest_Bool)
{
    const std::string key = "VerboseMode";
    // This key has a default: it reads "no" without having been put, unlike the unknown key above,
    // which reads as empty.
    BOOST_CHECK_EQUAL(settings.get(key), "no");
    BOOST_CHECK_EQUAL(settings.getBool(key), false);
    settings.put(key, "yes");
    BOOST_CHECK_EQUAL(settings.get(key), "yes");
    BOOST_CHECK_EQUAL(settings.getBool(key), true);
}

BOOST_AUTO_TEST_CASE(SettingsManagerTest_Reload)
{
    const std::string newList = "/pub";
    util::stringTofile(fixtureSettings, configFN);
    settings.reload();
    BOOST_CHECK_EQUAL(settings.get(SettingsManagerTest::KEY_SMB_IGNORED_DIRS), newList);
    BOOST_CHECK_EQUAL(settings.getTmpDir(), tempDir.string());
    // The file's line has two blanks before and after the path; neither pair is part of the value.
    BOOST_CHECK_EQUAL(settings.get(SettingsManagerTest::KEY_DEFAULT_JOB_DIRS), "/home/work");
}

BOOST_AUTO_TEST_CASE(SettingsManagerTest_Save)
{
    util::stringTofile(fixtureSettings, configFN);
    settings.put("key", "value");
    settings.save(false);
    // The comparison is exact: the saved text replaces the whole file, so its former comments and
    // three settings are gone. The config folder put by the fixture is not written either.
    BOOST_CHECK_EQUAL(*util::fileToString(configFN), string("key value\n"));
}

BOOST_AUTO_TEST_SUITE_END()
