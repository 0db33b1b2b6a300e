#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

#include "core/SettingsFile.h"
#include "core/SettingsManager.h"
#include "core/Signals.h"
#include "settings/SettingsTestSupport.h"

namespace bdata = boost::unit_test::data;
using qv::test::readFile;
using qv::test::TempDir;
using qv::test::writeFile;
using namespace std::chrono_literals;

namespace {

// Entries as "key=value" texts.
using Entries = std::vector<std::string>;

struct ParseRow {
    std::string text;
    Entries entries;
};

std::ostream& operator<<(std::ostream& out, const ParseRow& row)
{
    return out << "'" << row.text << "'";
}

const std::vector<ParseRow> parseRows{
    {"Auth\n", {}},
    {"\tAuth HMAC\n", {"Auth=HMAC"}},
    {"Auth\tHMAC\n", {}},
    {"defaultjobs none\n", {}},
    {"DEFAULTJOBS /a\n", {"DefaultJobDirs=/a"}},
    {"UserPassword x\n", {"Password=x"}},
    {"folderpath /srv\nLOGFOLDER /l\n", {"AppRoot=/srv", "LogDir=/l"}},
    {"TmpDir  /tmp/x  \r\n", {"TmpDir=/tmp/x"}},
    {"Key a value with  blanks\n", {"Key=a value with  blanks"}},
    {"Key <quote> v <quote>\n", {"Key=<quote> v <quote>"}},
    {"\xEF\xBB\xBFUserName me\n", {"UserName=me"}},
    {"\xEF\xBB\xBF# comment\nA 1\n\xEF\xBB\xBF"
     "B 2\n",
     {"A=1", "\xEF\xBB\xBF"
             "B=2"}},
    {"  ; comment\n   # comment\n\n", {}},
    {"Last no-line-feed", {"Last=no-line-feed"}},
};

Entries parse(qv::SettingsManager& manager, const boost::filesystem::path& file, std::string* error = nullptr)
{
    Entries entries;
    const auto text = manager.parseConfig(file, [&entries](const std::string& key, const std::string& value) {
        entries.push_back(key + "=" + value);
    });
    if (error)
        *error = text;
    return entries;
}

// A manager whose ConfigDir is a fresh temporary folder holding an (empty) settings file.
struct FileFixture {
    FileFixture()
    {
        qv::test::fill(manager, {"ConfigDir=" + dir.path.string()});
        file = manager.getSettingFileName();
        writeFile(file, "");
    }

    TempDir dir;
    qv::SettingsManager manager;
    boost::filesystem::path file;
};

unsigned modeOf(const boost::filesystem::path& file)
{
    struct stat info {};
    ::stat(file.c_str(), &info);
    return info.st_mode & 07777;
}

// How long a test waits for an event it expects: the settings file is polled once a second, by a
// scheduler a busy machine may hold up for seconds; the bound only ends a wait for what never comes.
constexpr auto eventLimit = 30s;

template <typename Predicate> bool waitFor(Predicate predicate)
{
    const auto end = std::chrono::steady_clock::now() + eventLimit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Settings pushed by the service whose text, written as a "key value" line, would read back as
// other entries.
struct HostileOverride {
    std::string key;
    std::string value;
};

std::ostream& operator<<(std::ostream& out, const HostileOverride& row)
{
    return out << nlohmann::json(row.key).dump() << " " << nlohmann::json(row.value).dump();
}

const std::vector<HostileOverride> hostileOverrides{
    {"LogLevel", "TRACE\nSslServerAuthentication no"},
    {"LogLevel", "TRACE\rSslServerAuthentication no"},
    {"LogLevel", std::string("TRACE\0SslServerAuthentication no", 31)},
    {"SslServerAuthentication no\nLogLevel", "TRACE"},
    {"SslServerAuthentication x", "no"},
    {"SslServerAuthentication\t", "no"},
    {" SslServerAuthentication", "no"},
};

} // namespace

BOOST_DATA_TEST_CASE(overrides_that_would_write_other_entries_are_refused, bdata::make(hostileOverrides), row)
{
    FileFixture fixture;
    writeFile(fixture.file, "Keep 1\n");
    BOOST_TEST(fixture.manager.reload() == "");
    const auto verification = fixture.manager.get("SslServerAuthentication");
    qv::test::LogCapture log;
    fixture.manager.overrideSettings(
        nlohmann::json::array({{{"key", row.key}, {"value", row.value}, {"saveCfg", true}}}));
    fixture.manager.overrideSettings(
        nlohmann::json::array({{{"key", row.key}, {"value", row.value}, {"saveCfg", false}}}));
    BOOST_TEST(readFile(fixture.file) == "Keep 1\n");
    BOOST_TEST(fixture.manager.get("SslServerAuthentication") == verification);
    BOOST_TEST(fixture.manager.get(row.key) != row.value);
    BOOST_TEST(log.all().find("300 Skipped updating") != std::string::npos);
}

BOOST_FIXTURE_TEST_CASE(save_refuses_entries_that_would_read_back_as_others, FileFixture)
{
    writeFile(file, "Keep 1\n");
    BOOST_TEST(manager.reload() == "");
    manager.put("Comment", "x\nSslServerAuthentication no");
    BOOST_CHECK_THROW(manager.save(false), std::invalid_argument);
    BOOST_TEST(readFile(file) == "Keep 1\n");
}

BOOST_DATA_TEST_CASE(file_lines_give_entries, bdata::make(parseRows), row)
{
    FileFixture fixture;
    writeFile(fixture.file, row.text);
    std::string error;
    const auto entries = parse(fixture.manager, fixture.file, &error);
    BOOST_TEST(error == "");
    BOOST_TEST(entries == row.entries, boost::test_tools::per_element());
}

BOOST_FIXTURE_TEST_CASE(reload_reads_comments_trailing_blanks_and_a_byte_order_mark, FileFixture)
{
    writeFile(file, "\xEF\xBB\xBF  ; comment\n"
                    "   # comment\n"
                    "SmbIgnoredDirs /pub \n"
                    "TmpDir /x/newtmp \n"
                    "DefaultJobDirs  /home/work  \n");
    BOOST_TEST(manager.reload() == "");
    BOOST_TEST(manager.get("SmbIgnoredDirs") == "/pub");
    BOOST_TEST(manager.get("TmpDir") == "/x/newtmp");
    BOOST_TEST(manager.get("DefaultJobDirs") == "/home/work");
}

BOOST_FIXTURE_TEST_CASE(missing_file_gives_an_error_text_and_leaves_other_layers, FileFixture)
{
    boost::filesystem::remove(file);
    const auto error = manager.reload();
    BOOST_TEST(error.rfind("failed opening file", 0) == 0u, error);
    BOOST_TEST(manager.get("ConfigDir") == dir.path.string());
}

BOOST_FIXTURE_TEST_CASE(save_replaces_the_file_with_the_file_layer_only, FileFixture)
{
    writeFile(file, "# old comment\nOld entry\n");
    ::chmod(file.c_str(), 0644);
    manager.clear();
    qv::test::fill(manager, {"ConfigDir=" + dir.path.string(), "RunOnly=1"});
    manager.put("Key", "value");
    manager.save(false);
    BOOST_TEST(readFile(file) == "Key value\n");
    BOOST_TEST(modeOf(file) == 0600u);
    std::vector<std::string> leftovers;
    for (const auto& entry : boost::filesystem::directory_iterator(dir.path))
        leftovers.push_back(entry.path().filename().string());
    BOOST_TEST(leftovers == std::vector<std::string>{"quovane.config"}, boost::test_tools::per_element());
}

BOOST_FIXTURE_TEST_CASE(save_writes_quoted_values_that_read_back, FileFixture)
{
    manager.put("Spaced", " a b ");
    manager.put("Plain", "x");
    manager.save(false);
    BOOST_TEST(readFile(file) == "Plain x\nSpaced <quote> a b <quote>\n");
    manager.triggerReload();
    BOOST_TEST(manager.reload() == "");
    BOOST_TEST(manager.get("Spaced") == " a b ");
}

BOOST_FIXTURE_TEST_CASE(save_through_a_link_keeps_the_link, FileFixture)
{
    const auto target = dir.path / "real.config";
    writeFile(target, "A 1\n");
    boost::filesystem::remove(file);
    boost::filesystem::create_symlink(target, file);
    BOOST_TEST(manager.reload() == "");
    manager.put("B", "2");
    manager.save(false);
    BOOST_TEST(boost::filesystem::is_symlink(file));
    BOOST_TEST(readFile(target) == "A 1\nB 2\n");
    BOOST_TEST(modeOf(target) == 0600u);
}

BOOST_FIXTURE_TEST_CASE(save_killed_half_way_leaves_a_whole_file, FileFixture)
{
    // A file near the reader's bound takes long enough to write that the kills land during the write.
    const std::string big(60000, 'x');
    std::string written;
    for (int i = 10; i < 26; ++i)
        written += "Big" + std::to_string(i) + " " + big + "\n";
    writeFile(file, "Old value\n");
    ::chmod(file.c_str(), 0644);
    manager.reload();
    for (const auto delay : {0ms, 1ms, 5ms, 20ms, 60ms}) {
        const auto before = readFile(file);
        const pid_t child = ::fork();
        BOOST_REQUIRE(child >= 0);
        if (child == 0) {
            for (int i = 10; i < 26; ++i)
                manager.put("Big" + std::to_string(i), big);
            manager.save(false);
            ::_exit(0);
        }
        std::this_thread::sleep_for(delay);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        const auto after = readFile(file);
        BOOST_TEST((after == before || after == written + "Old value\n"), "delay " << delay.count());
        if (after != before)
            BOOST_TEST(modeOf(file) == 0600u);
    }
}

BOOST_FIXTURE_TEST_CASE(save_requesting_a_reload_wakes_a_waiting_reload, FileFixture)
{
    BOOST_TEST(manager.reload() == "");
    auto waiting = std::async(std::launch::async, [this] { return manager.reload(); });
    BOOST_TEST((waiting.wait_for(200ms) == std::future_status::timeout));
    manager.put("Key", "v");
    manager.save(true);
    BOOST_REQUIRE((waiting.wait_for(eventLimit) == std::future_status::ready));
    BOOST_TEST(waiting.get() == "");
    BOOST_TEST(manager.get("Key") == "v");
}

BOOST_FIXTURE_TEST_CASE(trigger_and_clear_wake_a_waiting_reload, FileFixture)
{
    BOOST_TEST(manager.reload() == "");
    auto waiting = std::async(std::launch::async, [this] { return manager.reload(); });
    BOOST_TEST((waiting.wait_for(200ms) == std::future_status::timeout));
    manager.triggerReload();
    BOOST_REQUIRE((waiting.wait_for(eventLimit) == std::future_status::ready));
    waiting.get();
}

BOOST_FIXTURE_TEST_CASE(outside_edit_fires_settings_reload, FileFixture)
{
    std::atomic<int> fired{0};
    manager.settingsReload.connect([&fired] { ++fired; });
    manager.reload();
    manager.subscribeConfigChanges();
    std::this_thread::sleep_for(50ms);
    writeFile(file, "Edited yes\n");
    BOOST_TEST(waitFor([&] { return fired > 0; }));
    auto waiting = std::async(std::launch::async, [this] { return manager.reload(); });
    BOOST_REQUIRE((waiting.wait_for(eventLimit) == std::future_status::ready));
    BOOST_TEST(manager.get("Edited") == "yes");
    manager.unSubscribeConfigChanges();
}

BOOST_DATA_TEST_CASE(only_a_save_asking_for_a_reload_fires_settings_reload, bdata::make({false, true}), requestReload)
{
    FileFixture fixture;
    auto& manager = fixture.manager;
    const auto& file = fixture.file;
    std::atomic<int> fired{0};
    manager.settingsReload.connect([&fired] { ++fired; });
    manager.reload();
    manager.subscribeConfigChanges();
    manager.put("Key", "v");
    manager.save(requestReload);
    if (requestReload)
        BOOST_TEST(waitFor([&] { return fired > 0; }));
    else
        std::this_thread::sleep_for(1500ms);
    BOOST_TEST(fired == (requestReload ? 1 : 0));
    BOOST_TEST(readFile(file) == "Key v\n");
    manager.unSubscribeConfigChanges();
}

BOOST_FIXTURE_TEST_CASE(overrides_refuse_protected_keys_and_log_masked_values, FileFixture)
{
    qv::test::LogCapture log;
    manager.overrideSettings(nlohmann::json::parse(R"([
        {"key": "Auth", "value": "HMAC"},
        {"key": "auth", "value": "HMAC"},
        {"key": "TmpDir", "value": "/evil"},
        {"key": "SslUseOsCaCerts", "value": "yes"},
        {"key": "HttpProxy", "value": "http://evil:8080"},
        {"key": "ServiceRestUrl", "value": "https://evil.example/api"},
        {"key": "userpassword", "value": "p", "saveCfg": true},
        {"key": "ProxyPassword", "value": "hunter2"},
        {"value": "no key"},
        {"key": "SocketTimeout", "value": "44"}
    ])"));
    BOOST_TEST(manager.get("Auth") == "");
    BOOST_TEST(manager.get("TmpDir") == "/tmp/.kessom");
    BOOST_TEST(manager.get("SslUseOsCaCerts") == "");
    BOOST_TEST(manager.get("HttpProxy") == "");
    BOOST_TEST(manager.get("ServiceRestUrl") == "");
    BOOST_TEST(manager.get("SocketTimeout") == "44");
    BOOST_TEST(manager.get("ProxyPassword") == "hunter2");
    const auto text = log.all();
    BOOST_TEST(text.find("300 Skipped updating Auth setting key") != std::string::npos);
    BOOST_TEST(text.find("300 Skipped updating auth setting key") != std::string::npos);
    BOOST_TEST(text.find("300 Skipped updating TmpDir setting key") != std::string::npos);
    BOOST_TEST(text.find("400 Setting 'SocketTimeout' has been changed '' -> '44'") != std::string::npos);
    BOOST_TEST(text.find("400 Setting 'ProxyPassword' has been changed '' -> '***'") != std::string::npos);
    BOOST_TEST(text.find("hunter2") == std::string::npos);
    BOOST_TEST(readFile(file) == "");
}

BOOST_FIXTURE_TEST_CASE(overrides_saved_to_the_file_add_and_remove_entries, FileFixture)
{
    writeFile(file, "Keep 1\nDrop 2\n");
    manager.reload();
    qv::test::LogCapture log;
    manager.overrideSettings(nlohmann::json::parse(R"([
        {"key": "Drop", "value": "", "saveCfg": true},
        {"key": "Added", "value": " spaced", "saveCfg": true},
        {"key": "Memory", "value": "m", "saveCfg": false}
    ])"));
    BOOST_TEST(readFile(file) == "Added  spaced\nKeep 1\n");
    BOOST_TEST(manager.get("Memory") == "m");
    BOOST_TEST(log.all().find("400 Configuration file has been saved") != std::string::npos);
}

BOOST_FIXTURE_TEST_CASE(override_of_a_malformed_element_throws_after_applying_earlier_ones, FileFixture)
{
    BOOST_CHECK_THROW(manager.overrideSettings(nlohmann::json::parse(R"([{"key":"A","value":"1"}, 5])")),
                      nlohmann::json::type_error);
    BOOST_TEST(manager.get("A") == "1");
    BOOST_CHECK_THROW(manager.overrideSettings(nlohmann::json::parse(R"([{"key":"B","value":7}])")),
                      nlohmann::json::type_error);
}

namespace {

struct RefusedFileRow {
    std::string name;
    std::function<void(const boost::filesystem::path&)> make;
    std::string error;
    Entries entries;
};

std::ostream& operator<<(std::ostream& out, const RefusedFileRow& row)
{
    return out << row.name;
}

const std::vector<RefusedFileRow> refusedFileRows{
    {"a folder",
     [](const auto& file) { boost::filesystem::create_directory(file); },
     "is not a regular file",
     {}},
    {"a FIFO", [](const auto& file) { ::mkfifo(file.c_str(), 0600); }, "is not a regular file", {}},
    {"a file beyond the size bound",
     [](const auto& file) {
         writeFile(file, "A 1\n" + std::string(qv::settings::MAX_SETTINGS_FILE_SIZE, '#') + "\n");
     },
     "is larger than 1048576 bytes",
     {}},
    {"a line beyond the length bound",
     [](const auto& file) {
         writeFile(file, "A 1\nB " + std::string(qv::settings::MAX_SETTINGS_LINE_LENGTH, 'x') + "\nC 3\n");
     },
     "Line 2 of the settings file",
     {"A=1"}},
};

// Runs `work` in a child process as an unprivileged user (nobody) when this process is root, as
// ourselves otherwise; true when it ended normally with code 0.
bool runUnprivileged(const std::function<void()>& work, uid_t user, gid_t group)
{
    const pid_t child = ::fork();
    if (child == 0) {
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(user) != 0))
            ::_exit(2);
        try {
            work();
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct stat statOf(const boost::filesystem::path& file)
{
    struct stat info {};
    ::stat(file.c_str(), &info);
    return info;
}

constexpr uid_t nobody = 65534;

} // namespace

BOOST_DATA_TEST_CASE(files_that_are_not_settings_files_are_refused, bdata::make(refusedFileRows), row)
{
    FileFixture fixture;
    boost::filesystem::remove(fixture.file);
    row.make(fixture.file);
    std::string error;
    const auto entries = parse(fixture.manager, fixture.file, &error);
    BOOST_TEST(error.find(row.error) != std::string::npos, error);
    BOOST_TEST(entries == row.entries, boost::test_tools::per_element());
}

BOOST_FIXTURE_TEST_CASE(save_refuses_an_entry_the_reader_would_refuse, FileFixture)
{
    writeFile(file, "Keep 1\n");
    manager.reload();
    manager.put("Huge", std::string(qv::settings::MAX_SETTINGS_LINE_LENGTH, 'x'));
    BOOST_CHECK_THROW(manager.save(false), boost::system::system_error);
    BOOST_TEST(readFile(file) == "Keep 1\n");
}

BOOST_FIXTURE_TEST_CASE(lines_that_could_not_be_written_back_are_skipped_and_saves_go_on, FileFixture)
{
    using namespace std::string_literals;
    writeFile(file, "Keep 1\nTab\tKey 2\nOld 1\rNext 2\nNul a\0b\nFeed\fKey 3\n"s);
    BOOST_TEST(parse(manager, file) == Entries{"Keep=1"}, boost::test_tools::per_element());
    BOOST_TEST(manager.reload() == "");
    manager.put("Added", "4");
    BOOST_CHECK_NO_THROW(manager.save(false));
    BOOST_TEST(readFile(file) == "Added 4\nKeep 1\n");
}

BOOST_FIXTURE_TEST_CASE(a_key_opening_with_a_byte_order_mark_survives_a_rewrite, FileFixture)
{
    // The first line's mark is the file's; the second one belongs to the key.
    const std::string mark = "\xEF\xBB\xBF";
    writeFile(file, mark + "UserName me\n" + mark + "LogDir /l\n");
    BOOST_TEST(parse(manager, file) == (Entries{"UserName=me", mark + "LogDir=/l"}), boost::test_tools::per_element());
    // Written first (it sorts first) or after another line, the key keeps its first bytes.
    for (const std::string other : {"UserName", "\xFF"}) {
        qv::settings::writeSettingsFile(file, {{other, "me"}, {mark + "LogDir", "/l"}});
        Entries read = parse(manager, file);
        Entries expected{other + "=me", mark + "LogDir=/l"};
        std::sort(read.begin(), read.end());
        std::sort(expected.begin(), expected.end());
        BOOST_TEST(read == expected, boost::test_tools::per_element());
    }
}

BOOST_FIXTURE_TEST_CASE(save_rewrites_in_place_when_the_folder_takes_no_new_file, FileFixture)
{
    writeFile(file, "Old 1\n");
    manager.reload();
    const bool root = ::geteuid() == 0;
    ::chmod(file.c_str(), 0644);
    if (root)
        BOOST_REQUIRE(::chown(file.c_str(), nobody, nobody) == 0);
    // Root may write anywhere: the folder is closed to the unprivileged user the save runs as.
    ::chmod(dir.path.c_str(), root ? 0755 : 0555);
    manager.put("New", "2");
    const bool saved = runUnprivileged([this] { manager.save(false); }, nobody, nobody);
    ::chmod(dir.path.c_str(), 0700);
    BOOST_TEST(saved);
    BOOST_TEST(readFile(file) == "New 2\nOld 1\n");
    BOOST_TEST(modeOf(file) == 0600u);
    BOOST_TEST(statOf(file).st_uid == (root ? nobody : ::geteuid()));
}

namespace {

// Giving a file to another user needs root.
struct RunsAsRoot {
    boost::test_tools::assertion_result operator()(boost::unit_test::test_unit_id) const
    {
        return ::geteuid() == 0;
    }
};

} // namespace

BOOST_FIXTURE_TEST_CASE(save_by_root_keeps_the_owner_of_a_users_file, FileFixture,
                        *boost::unit_test::precondition(RunsAsRoot()))
{
    writeFile(file, "Old 1\n");
    manager.reload();
    ::chmod(file.c_str(), 0644);
    BOOST_REQUIRE(::chown(file.c_str(), nobody, nobody) == 0);
    const auto before = statOf(file);
    manager.put("New", "2");
    manager.save(false);
    const auto after = statOf(file);
    BOOST_TEST(readFile(file) == "New 2\nOld 1\n");
    BOOST_TEST(after.st_ino != before.st_ino);
    BOOST_TEST(after.st_uid == nobody);
    BOOST_TEST(after.st_gid == nobody);
    BOOST_TEST(modeOf(file) == 0600u);
}

BOOST_FIXTURE_TEST_CASE(a_file_not_read_whole_is_never_rewritten, FileFixture)
{
    const std::string text = "A 1\nB " + std::string(qv::settings::MAX_SETTINGS_LINE_LENGTH, 'x') + "\nC 3\n";
    writeFile(file, text);
    const auto error = manager.reload();
    BOOST_TEST(error.find("Line 2 of the settings file " + file.string()) != std::string::npos, error);
    manager.put("HashedPassword", "abc");
    BOOST_CHECK_THROW(manager.save(false), std::runtime_error);
    BOOST_TEST(readFile(file) == text);
    // Once the file reads whole again, saves go on.
    writeFile(file, "A 1\nC 3\n");
    manager.triggerReload();
    BOOST_TEST(manager.reload() == "");
    manager.put("D", "4");
    BOOST_CHECK_NO_THROW(manager.save(false));
    BOOST_TEST(readFile(file) == "A 1\nC 3\nD 4\n");
}

BOOST_DATA_TEST_CASE(a_pushed_value_beyond_the_line_bound_is_refused_before_it_is_stored,
                     bdata::make({false, true}), saveCfg)
{
    FileFixture fixture;
    writeFile(fixture.file, "Keep 1\n");
    BOOST_TEST(fixture.manager.reload() == "");
    qv::test::LogCapture log;
    const std::string huge(qv::settings::MAX_SETTINGS_LINE_LENGTH, 'x');
    fixture.manager.overrideSettings(nlohmann::json::array(
        {{{"key", "LogLevel"}, {"value", huge}, {"saveCfg", saveCfg}},
         {{"key", "NetLog"}, {"value", "yes"}, {"saveCfg", saveCfg}}}));
    BOOST_TEST(fixture.manager.get("LogLevel") != huge);
    BOOST_TEST(fixture.manager.get("NetLog") == "yes");
    BOOST_TEST(log.all().find("Skipped updating LogLevel setting: its value is longer than") != std::string::npos);
    BOOST_CHECK_NO_THROW(fixture.manager.save(false));
    BOOST_TEST(readFile(fixture.file) == (saveCfg ? "Keep 1\nNetLog yes\n" : "Keep 1\n"));
}
