/*
 * Checks how backup folders are found in the Samba file, in the default job folders and below a
 * parent folder, and how a change among them is noticed. The first suite runs the detection
 * directly with an account of its own, so each test can choose the file-system root. The second
 * asks the process-wide client information, which compares a new detection with the list it last
 * handed out. Settings are process-wide as well, so tests set them through a scope object that
 * clears them again, and the second suite resets the client information around each test.
 */
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

#include "CloudTestSupport.h"
#include "core/AccountInfo.h"
#include "core/BackupDirs.h"
#include "core/ClientInfo.h"

using namespace qv;
using namespace qv::test;
namespace fs = boost::filesystem;
namespace bdata = boost::unit_test::data;

namespace {

// The Samba file of a network storage device: comments, Samba's own sections in several
// spellings, blanks around keys and values, keys in capitals and a share hidden from browsing.
const std::string SMB_FIXTURE = R"(# Samba configuration
path = /before/any/section
[global]
   workgroup = WORKGROUP
 [ GLOBAL ]
   path = /global
[nonspaced]
path=/nonspaced
 [ spaced ]
   path   =   /spaced
; a comment
[UPPERCASE]
PATH = /UPPERCASE
[NONBROWSABLE]
path = /NONBROWSABLE
browsable = no
)";

// Run arguments that hold for one test; an empty value gives the setting its default again.
class ScopedSettings {
public:
    ScopedSettings(std::initializer_list<std::pair<std::string, std::string>> values)
    {
        for (const auto& [key, value] : values)
            set(key, value);
    }
    // A copy would clear the settings when it goes, while the original still needs them.
    ScopedSettings(const ScopedSettings&) = delete;
    ScopedSettings& operator=(const ScopedSettings&) = delete;
    // The keys go back to their defaults, not to the values they had before, so an inner scope
    // with the same key would also end the outer one's setting.
    ~ScopedSettings()
    {
        for (const auto& key : m_keys)
            setSetting(key, "");
    }

    // Also usable after construction, for settings that come from a table row; the key is noted so
    // that the destructor clears it. A key set twice is merely cleared twice.
    void set(const std::string& key, const std::string& value)
    {
        setSetting(key, value);
        m_keys.push_back(key);
    }

private:
    std::vector<std::string> m_keys;
};

// A Samba file under a random name in the scratch folder, removed with the object. The path is
// initialised before the constructor body runs, so write can already use it there.
struct SambaFile {
    fs::path path = scratchDir() / fs::unique_path("smb-%%%%-%%%%.conf");

    explicit SambaFile(const std::string& content) { write(content); }
    ~SambaFile() { fs::remove(path); }

    void write(const std::string& content) const { std::ofstream(path.string(), std::ios::trunc) << content; }
    // The detection notices changes by the file's time, which counts whole seconds.
    void touchLater(int seconds) const { fs::last_write_time(path, fs::last_write_time(path) + seconds); }
};

// Keeps the order of the detection, so comparisons with it also check the order.
std::vector<std::string> aliasesOf(const std::vector<BackupDir>& dirs)
{
    std::vector<std::string> aliases;
    for (const auto& dir : dirs)
        aliases.push_back(dir.alias);
    return aliases;
}

using Aliases = std::vector<std::string>;

// A detection with its own account, so that the backup file-system root can differ per test.
BackupDirs detectWith(const std::string& fsRoot)
{
    // The root is set before the account is made and holds until the detection has returned; the
    // result is a value and does not need the setting any more. The caller's own settings stay in
    // force meanwhile.
    const ScopedSettings root{{"FsRoot", fsRoot}};
    AccountInfo account;
    return backupdirs::detectBackupDirs(account);
}

struct SambaRow {
    std::string name;
    std::vector<std::pair<std::string, std::string>> settings;
    Aliases expected;
};

std::ostream& operator<<(std::ostream& out, const SambaRow& row)
{
    return out << row.name;
}

// In the order of the file. The global section is left out in both spellings, and so is the path
// line that stands before any section.
const Aliases ALL_SHARES{"nonspaced", "spaced", "UPPERCASE", "NONBROWSABLE"};
const Aliases BROWSABLE_SHARES{"nonspaced", "spaced", "UPPERCASE"};

// List settings are separated by semicolons, with blanks around the entries ignored: "/one;
// /NONBROWSABLE; /two" holds three paths, of which only the middle one matches a share.
const std::vector<SambaRow> sambaRows{
    {"every share", {}, ALL_SHARES},
    {"browsable only", {{"SmbBrowsableOnly", "yes"}}, BROWSABLE_SHARES},
    {"ignored alias", {{"SmbIngoredAliases", "NONBROWSABLE"}}, BROWSABLE_SHARES},
    {"ignored path", {{"SmbIgnoredDirs", "/NONBROWSABLE"}}, BROWSABLE_SHARES},
    {"ignored path in a list", {{"SmbIgnoredDirs", "/one; /NONBROWSABLE; /two"}}, BROWSABLE_SHARES},
};

} // namespace

BOOST_AUTO_TEST_SUITE(backup_folder_detection)

BOOST_DATA_TEST_CASE(samba_shares_follow_the_settings, bdata::make(sambaRows), row)
{
    const SambaFile samba(SMB_FIXTURE);
    ScopedSettings settings{{"SmbConfFile", samba.path.string()}};
    // Added to the same scope, so a row's settings end with the test and do not reach the next
    // row.
    for (const auto& [key, value] : row.settings)
        settings.set(key, value);
    const BackupDirs found = detectWith("/");
    BOOST_TEST(aliasesOf(found.dirs) == row.expected, boost::test_tools::per_element());
    for (const auto& dir : found.dirs) {
        // In the fixture each share's path is a slash and its name, which allows one check for all
        // rows.
        BOOST_TEST(dir.path.string() == "/" + dir.alias);
        // Shares are offered, but not switched on for backup.
        BOOST_TEST(!dir.enabled);
    }
}

BOOST_AUTO_TEST_CASE(shares_that_cannot_be_backed_up_are_not_offered)
{
    // With /srv as the root only home remains: %U is a Samba variable and no real folder, /mnt/usb
    // lies outside the root, /srv/../etc begins with the root but leads out of it, and the last
    // section has no path.
    const SambaFile samba("[home]\npath = /srv/home\n"
                          "[variable]\npath = /srv/%U\n"
                          "[outside]\npath = /mnt/usb\n"
                          "[climbing]\npath = /srv/../etc\n"
                          "[nopath]\ncomment = no path line\n");
    const ScopedSettings settings{{"SmbConfFile", samba.path.string()}};
    const BackupDirs found = detectWith("/srv");
    BOOST_REQUIRE_EQUAL(found.dirs.size(), 1u);
    BOOST_TEST(found.dirs[0].alias == "home");
    // Paths are reported relative to the root, so /srv/home becomes /home.
    BOOST_TEST(found.dirs[0].path.string() == "/home");
}

BOOST_AUTO_TEST_CASE(missing_samba_file_gives_nothing_and_no_record)
{
    // The capture has to exist before the detection runs, or a record written by it would be
    // missed.
    const LogCapture log;
    const ScopedSettings settings{{"SmbConfFile", (scratchDir() / "no-such.conf").string()}};
    BOOST_TEST(detectWith("/").dirs.empty());
    BOOST_TEST(log.count(logs::INFO, "Can't open") == 0);
}

BOOST_AUTO_TEST_CASE(default_job_folders_take_names_by_position_and_the_flag)
{
    for (const std::string flag : {"yes", "no"}) {
        // Two folders but one name: the first takes Documents, and the second falls back to its
        // last path component, web, which is found despite the closing slash. Blanks around the
        // entries are trimmed, but that slash stays in the path.
        const ScopedSettings settings{{"DefaultJobDirs", " /shares/1; /volume1/web/ "},
                                      {"DefaultJobNames", "Documents"},
                                      {"DefaultJobDirsEnabled", flag}};
        const BackupDirs found = detectWith("/");
        BOOST_REQUIRE_EQUAL(found.dirs.size(), 2u);
        BOOST_TEST(found.dirs[0].path.string() == "/shares/1");
        BOOST_TEST(found.dirs[0].alias == "Documents");
        BOOST_TEST(found.dirs[1].path.string() == "/volume1/web/");
        BOOST_TEST(found.dirs[1].alias == "web");
        for (const auto& dir : found.dirs)
            BOOST_TEST(dir.enabled == (flag == "yes"));
    }
}

BOOST_AUTO_TEST_CASE(default_job_folder_that_is_a_share_is_listed_once)
{
    // The same folder comes from both sources. One entry remains, and it is enabled because the
    // default job setting says so, although a share alone would not be.
    const SambaFile samba("[web]\npath = /volume1/web\n");
    const ScopedSettings settings{{"SmbConfFile", samba.path.string()},
                                  {"DefaultJobDirs", "/volume1/web"},
                                  {"DefaultJobDirsEnabled", "yes"}};
    const BackupDirs found = detectWith("/");
    BOOST_REQUIRE_EQUAL(found.dirs.size(), 1u);
    BOOST_TEST(found.dirs[0].alias == "web");
    BOOST_TEST(found.dirs[0].enabled);
}

BOOST_AUTO_TEST_CASE(parent_folder_offers_its_visible_subdirectories)
{
    const fs::path root = scratchDir() / fs::unique_path("nas-%%%%");
    for (const char* name : {"volume/Music", "volume/Photos", "volume/.hidden", "volume/Recycle"})
        fs::create_directories(root / name);
    std::ofstream((root / "volume" / "notes.txt").string()) << "a file, not a folder";
    // The parent is looked up below the chosen root, so /volume means the volume folder in the
    // scratch directory, and the results do not show the scratch path.
    const ScopedSettings settings{{"DefaultJobDirsParent", "/volume"}, {"DefaultJobIgnoredDirs", "Recycle"}};
    BackupDirs found = detectWith(root.string());
    // Directory listings come in no fixed order, so the result is sorted before it is compared.
    std::sort(found.dirs.begin(), found.dirs.end(),
              [](const auto& a, const auto& b) { return a.alias < b.alias; });
    // The name with a leading dot, the ignored Recycle and the plain file are all left out.
    BOOST_TEST(aliasesOf(found.dirs) == (Aliases{"Music", "Photos"}), boost::test_tools::per_element());
    BOOST_TEST(found.dirs[0].path.string() == "/volume/Music");
}

BOOST_AUTO_TEST_SUITE_END()

BOOST_AUTO_TEST_SUITE(backup_folder_changes)

// The process-wide client information, with the root "/" and a fresh accepted list.
struct ClientInfoFixture {
    // The service outlives each test, so it is reset on both sides: before, to drop what others
    // accepted, and after, to leave nothing of this test behind.
    ClientInfoFixture() { svc<ClientInfo>()->reset(); }
    ~ClientInfoFixture() { svc<ClientInfo>()->reset(); }
    ClientInfo& info = *svc<ClientInfo>();
};

BOOST_FIXTURE_TEST_CASE(an_added_share_is_noticed_until_accepted, ClientInfoFixture)
{
    const SambaFile samba("[one]\npath = /one\n");
    const ScopedSettings settings{{"SmbConfFile", samba.path.string()}};
    // Nothing has been accepted yet, which counts as a change. Fetching the list is what accepts
    // it.
    BOOST_TEST(info.isBackupDirsChanged());
    const auto first = info.getBackupDirs();
    BOOST_TEST(aliasesOf(first->dirs) == Aliases{"one"}, boost::test_tools::per_element());
    BOOST_TEST(first->smbConfTime.has_value());
    BOOST_TEST(!info.isBackupDirsChanged());

    samba.write("[one]\npath = /one\n[two]\npath = /two\n");
    // The rewrite may fall into the same second as the first one, so the time is moved on by 5
    // seconds to make the change visible.
    samba.touchLater(5);
    BOOST_TEST(info.isBackupDirsChanged());
    // Asking does not accept the new list, so the answer stays true until getBackupDirs is called.
    BOOST_TEST(info.isBackupDirsChanged());
    const auto second = info.getBackupDirs();
    BOOST_TEST(aliasesOf(second->dirs) == (Aliases{"one", "two"}), boost::test_tools::per_element());
    // The earlier result is a snapshot that a later detection must not alter.
    BOOST_TEST(aliasesOf(first->dirs) == Aliases{"one"}, boost::test_tools::per_element());
    BOOST_TEST(!info.isBackupDirsChanged());
}

BOOST_FIXTURE_TEST_CASE(a_touched_but_equal_file_changes_nothing_but_the_time, ClientInfoFixture)
{
    const SambaFile samba("[one]\npath = /one\n");
    const ScopedSettings settings{{"SmbConfFile", samba.path.string()}};
    const auto first = info.getBackupDirs();
    // A newer file time leads to another look at the file, but only a different list counts as a
    // change.
    samba.touchLater(5);
    BOOST_TEST(!info.isBackupDirsChanged());
    const auto second = info.getBackupDirs();
    BOOST_TEST(second->dirs == first->dirs);
    // The extra parentheses make BOOST_TEST see a single bool, so it does not have to print the
    // optional times.
    BOOST_TEST((second->smbConfTime != first->smbConfTime));
}

BOOST_FIXTURE_TEST_CASE(without_samba_file_the_empty_list_is_accepted_once, ClientInfoFixture)
{
    const ScopedSettings settings{{"SmbConfFile", ""}};
    const auto first = info.getBackupDirs();
    BOOST_REQUIRE(first);
    BOOST_TEST(first->dirs.empty());
    // An accepted empty list differs from no accepted list: only after the reset does the question
    // say changed again.
    BOOST_TEST(!info.isBackupDirsChanged());
    info.reset();
    BOOST_TEST(info.isBackupDirsChanged());
}

BOOST_FIXTURE_TEST_CASE(a_parent_folder_is_listed_at_every_question, ClientInfoFixture)
{
    const fs::path parent = scratchDir() / fs::unique_path("parent-%%%%");
    fs::create_directories(parent / "a");
    const ScopedSettings settings{{"DefaultJobDirsParent", parent.string()}};
    BOOST_TEST(aliasesOf(info.getBackupDirs()->dirs) == Aliases{"a"}, boost::test_tools::per_element());
    BOOST_TEST(!info.isBackupDirsChanged());
    // Unlike the Samba file, the parent is not judged by a file time, so a new subfolder shows at
    // once without any change of time.
    fs::create_directories(parent / "b");
    BOOST_TEST(info.isBackupDirsChanged());
}

BOOST_FIXTURE_TEST_CASE(device_document_lists_the_folders_only_when_there_are_some, ClientInfoFixture)
{
    const fs::path folder = scratchDir() / fs::unique_path("share-%%%%");
    // The folder must really exist, because the document below reports the size and free space of
    // its file system.
    fs::create_directories(folder);
    {
        const ScopedSettings none{{"DefaultJobDirs", ""}};
        const auto document = info.getDeviceInfo();
        // With no folders both members are absent, not present and empty.
        BOOST_TEST(!document.contains("shares"));
        BOOST_TEST(!document.contains("defaultBackups"));
    }
    // Only the Samba file and a parent folder are watched; settings change with a restart.
    info.reset();
    const ScopedSettings settings{{"DefaultJobDirs", folder.string()}, {"DefaultJobNames", "Share"}};
    const auto document = info.getDeviceInfo();
    // The shares member maps each name to its path, while defaultBackups is an array with one
    // object per folder.
    BOOST_TEST(document.at("shares") == (nlohmann::json{{"Share", folder.string()}}));
    const auto& backup = document.at("defaultBackups").at(0);
    BOOST_TEST(backup.at("name") == "Share");
    BOOST_TEST(backup.at("path") == folder.string());
    BOOST_TEST(backup.at("capacity").get<std::uint64_t>() > 0u);
    // Actual sizes depend on the machine, so only their relation is checked.
    BOOST_TEST(backup.at("available").get<std::uint64_t>() <= backup.at("capacity").get<std::uint64_t>());
}

BOOST_AUTO_TEST_SUITE_END()
