/*
 * Gives the tests a private temporary root and settings that point below it. A global fixture
 * loads these settings before the first test and deletes the root after the last one. Tests that
 * change the shared SettingsManager call restoreEntrySettings afterwards, because its values
 * outlive a test case.
 */
#include "daemon_entry/EntryFixture.h"

#include <fstream>
#include <sstream>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include "core/SettingsManager.h"

namespace qv::test {

namespace {

namespace fs = boost::filesystem;

fs::path makeRoot()
{
    const auto root = fs::temp_directory_path() / fs::unique_path("qv-entry-%%%%-%%%%");
    fs::create_directories(root);
    return root;
}

struct EntrySettings {
    EntrySettings() { restoreEntrySettings(); }
    ~EntrySettings()
    {
        // The error code overload keeps a failed removal from throwing out of a destructor.
        boost::system::error_code ignored;
        fs::remove_all(testRoot(), ignored);
    }
};

BOOST_TEST_GLOBAL_FIXTURE(EntrySettings);

} // namespace

void restoreEntrySettings()
{
    // Clearing comes first, so that no value set by a test survives beside the words below.
    svc<SettingsManager>()->clear();
    const auto& root = testRoot();
    const std::vector<std::string> words{
        "test_daemon_entry", "ConfigDir=none", "VarDir=" + (root / "var").string(),
        "LogDir=" + (root / "log").string(), "TmpDir=" + (root / "tmp").string()};
    // Points into the strings of words, which must stay unchanged until fillRunArgs returns.
    std::vector<const char*> argv;
    for (const auto& word : words)
        argv.push_back(word.c_str());
    svc<SettingsManager>()->fillRunArgs(int(argv.size()), argv.data());
}

const fs::path& testRoot()
{
    // Created on first use and then kept: the name is random, so a second makeRoot call would
    // yield another folder.
    static const fs::path root = makeRoot();
    return root;
}

fs::path freshFolder(const std::string& name)
{
    const auto folder = testRoot() / name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

std::string readFile(const fs::path& file)
{
    std::ifstream in(file.string(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const fs::path& file, const std::string& text)
{
    std::ofstream(file.string(), std::ios::binary) << text;
}

} // namespace qv::test
