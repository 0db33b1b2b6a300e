#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include "core/CoreSettings.h"
#include "core/DaemonSettings.h"
#include "core/Platform.h"
#include "settings/SettingsTestSupport.h"

namespace bdata = boost::unit_test::data;
using qv::test::ServiceFixture;
using qv::test::TempDir;

namespace {

// The process-wide manager started without a ConfigDir, so the computed defaults show.
struct DefaultsFixture {
    DefaultsFixture() { manager.clear(); }
    ~DefaultsFixture()
    {
        manager.clear();
        qv::platform::setDeviceInfoSource(deviceFacts);
        qv::platform::setMountTableFile("/etc/mtab");
    }

    qv::platform::DeviceInfoSource deviceFacts = qv::platform::setDeviceInfoSource({});

    qv::SettingsManager& manager = *qv::svc<qv::SettingsManager>();
};

struct EnvTagRow {
    std::string application;
    std::string envTag;
    std::string alias;
};

std::ostream& operator<<(std::ostream& out, const EnvTagRow& row)
{
    return out << row.application;
}

const std::vector<EnvTagRow> envTagRows{
    {"quovane", "server-quovane-linux-x86_64", "quovane"},
    {"Quovane-Core", "desktop-quovane-linux-x86_64", "quovane"},
    {"my-app", "server-my_app-linux-x86_64", "my_app"},
};

struct AliasRow {
    std::string envTag;
    std::string alias;
};

std::ostream& operator<<(std::ostream& out, const AliasRow& row)
{
    return out << row.envTag;
}

const std::vector<AliasRow> aliasRows{
    {"nodash", "Quovane"}, {"a--b", "b"}, {"qa-x", "x"}, {"-x-y", "x"}, {"a-b-c", "b"},
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : m_name(name)
    {
        if (const char* old = std::getenv(name))
            m_old = old;
        ::setenv(name, value, 1);
    }
    ~ScopedEnv()
    {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

class ScopedCwd {
public:
    explicit ScopedCwd(const boost::filesystem::path& dir) : m_old(boost::filesystem::current_path())
    {
        boost::filesystem::current_path(dir);
    }
    ~ScopedCwd() { boost::filesystem::current_path(m_old); }

private:
    boost::filesystem::path m_old;
};

} // namespace

BOOST_FIXTURE_TEST_SUITE(directory_and_edition_defaults, DefaultsFixture)

BOOST_AUTO_TEST_CASE(ordinary_edition_layout)
{
    ScopedEnv home("HOME", "/root");
    qv::test::fill(manager, {});
    BOOST_TEST(manager.get("VarDir") == "/var/lib/quovane");
    BOOST_TEST(manager.get("TmpDir") == "/tmp/.kessom");
    BOOST_TEST(manager.get("LogDir") == "/var/log");
    BOOST_TEST(manager.getSettingFileName() == "/etc/quovane.config");
    BOOST_TEST(manager.getLibDir() == "/usr/lib/quovane");
    BOOST_TEST(manager.get("CreateHashedPassword") == "yes");
    BOOST_TEST(manager.get("BatchMode") == "no");
    BOOST_TEST(qv::confFollowMountPoints.get() == "yes");
    BOOST_TEST(qv::confCampaignId.getInt() == 304);
    BOOST_TEST(qv::confSmbConfFile.get() == "");
    BOOST_TEST(qv::confStatusFile.get() == "");
    BOOST_TEST(qv::confPersistentCache.getBool());
}

BOOST_AUTO_TEST_CASE(app_root_moves_relative_directories_only)
{
    ScopedEnv home("HOME", "/root");
    qv::test::fill(manager, {"AppRoot=/srv/root-nonexistent"});
    BOOST_TEST(manager.get("VarDir") == "/srv/root-nonexistent/var/lib/quovane");
    BOOST_TEST(manager.get("TmpDir") == "/srv/root-nonexistent/tmp/.kessom");
    BOOST_TEST(manager.get("LogDir") == "/srv/root-nonexistent/var/log");
    BOOST_TEST(manager.get("ConfigDir") == "/etc");
}

BOOST_AUTO_TEST_CASE(app_root_default_can_be_replaced)
{
    TempDir dir;
    qv::confAppRootDirDefault = dir.path;
    qv::test::fill(manager, {});
    qv::confAppRootDirDefault.clear();
    BOOST_TEST(manager.get("VarDir") == (dir.path / "var/lib/quovane").string());
}

BOOST_DATA_TEST_CASE_F(DefaultsFixture, env_tag_and_alias_follow_the_application_name,
                       bdata::make(envTagRows), row)
{
    qv::test::fill(manager, {}, row.application);
    BOOST_TEST(qv::confEnvTag.get() == row.envTag);
    BOOST_TEST(qv::confApiKeyAlias.get() == row.alias);
}

BOOST_DATA_TEST_CASE_F(DefaultsFixture, alias_is_the_second_part_of_a_configured_env_tag,
                       bdata::make(aliasRows), row)
{
    qv::test::fill(manager, {"EnvTag=" + row.envTag});
    BOOST_TEST(qv::confApiKeyAlias.get() == row.alias);
}

BOOST_AUTO_TEST_CASE(partner_edition_takes_the_first_data_volume)
{
    TempDir dir;
    const auto mtab = dir.path / "mtab";
    qv::test::writeFile(mtab, "proc /proc proc rw 0 0\n"
                              "/dev/sda2 /d ext4 rw 0 0\n"
                              "/dev/sda1 /c ext4 rw 0 0\n");
    qv::platform::setMountTableFile(mtab);
    qv::test::fill(manager, {}, "stowboxKessom");
    BOOST_TEST(manager.get("TmpDir") == "/d/.kessom");
    BOOST_TEST(manager.get("CreateHashedPassword") == "no");
    BOOST_TEST(qv::confFollowMountPoints.get() == "no");
    BOOST_TEST(qv::confCampaignId.get() == "252");
    BOOST_TEST(qv::confSmbConfFile.get() == "/etc/fronvel/samba/Shares.conf");
    BOOST_TEST(qv::confStatusFile.get() == "/var/log/fronvel/.stowboxKessom.status");
}

BOOST_AUTO_TEST_CASE(partner_edition_without_a_mount_table_keeps_the_usual_temporary_folder)
{
    qv::platform::setMountTableFile("/nonexistent/mtab");
    qv::test::fill(manager, {}, "stowboxKessom");
    BOOST_TEST(manager.get("TmpDir") == "/tmp/.kessom");
}

BOOST_AUTO_TEST_CASE(other_case_is_the_ordinary_edition)
{
    qv::test::fill(manager, {}, "stowboxkessom");
    BOOST_TEST(manager.get("CreateHashedPassword") == "yes");
    BOOST_TEST(qv::confFollowMountPoints.get() == "yes");
    BOOST_TEST(qv::confCampaignId.get() == "304");
}

BOOST_AUTO_TEST_CASE(cloud_read_only_follows_the_user_id)
{
    qv::test::fill(manager, {});
    BOOST_TEST(qv::confCloudReadOnly.get() == "No");
    manager.setRunArg("UserID", "17");
    BOOST_TEST(qv::confCloudReadOnly.get() == "Yes");
}

BOOST_AUTO_TEST_CASE(batch_mode_turns_the_persistent_cache_off)
{
    qv::test::fill(manager, {"BatchMode=yes"});
    manager.reload();
    BOOST_TEST(!qv::confPersistentCache.getBool());
}

BOOST_AUTO_TEST_CASE(device_facts_set_four_defaults)
{
    std::string tag = "qa-x";
    qv::platform::setDeviceInfoSource([&tag](const qv::platform::KeyValueFunction& report) {
        report("serial", "1234");
        report("environmentTag", tag);
        report("gitPackage", "abc123");
        report("versionFinal", "2.0");
        report("deviceName", "nas");
    });
    qv::test::fill(manager, {});
    BOOST_TEST(qv::confEnvTag.get() == "qa-x");
    BOOST_TEST(qv::confApiKeyAlias.get() == "x");
    BOOST_TEST(qv::confGitPackage.get() == "abc123");
    BOOST_TEST(qv::confVersionFinal.get() == "2.0");
    BOOST_TEST(qv::confForceHostname.get() == "nas");
    BOOST_TEST(manager.get("serial") == "");
    manager.clear();
    tag = "";
    qv::test::fill(manager, {});
    BOOST_TEST(qv::confEnvTag.get() == "server-quovane-linux-x86_64");
}

BOOST_AUTO_TEST_CASE(settings_file_recomputes_defaults_once)
{
    TempDir dir;
    int runs = 0;
    qv::platform::setDeviceInfoSource([&runs](const qv::platform::KeyValueFunction&) { ++runs; });
    qv::test::fill(manager, {"ConfigDir=" + dir.path.string()});
    qv::test::writeFile(manager.getSettingFileName(), "# c\nA 1\nB 2\nC 3\n");
    runs = 0;
    BOOST_TEST(manager.reload() == "");
    BOOST_TEST(runs == 1);
    BOOST_TEST(manager.get("C") == "3");
}

BOOST_AUTO_TEST_CASE(empty_home_takes_a_local_folder_but_not_a_file)
{
    TempDir dir;
    ScopedCwd cwd(dir.path);
    ScopedEnv home("HOME", "");
    qv::test::writeFile(dir.path / ".quovane", "not a folder");
    qv::test::fill(manager, {});
    BOOST_TEST(manager.get("ConfigDir") == "/etc");
    BOOST_TEST(manager.get("LogDir") == "/var/log");
    manager.clear();
    boost::filesystem::remove(dir.path / ".quovane");
    boost::filesystem::create_directory(dir.path / ".quovane");
    qv::test::fill(manager, {});
    BOOST_TEST(manager.get("ConfigDir") == (dir.path / ".quovane").string());
    BOOST_TEST(manager.get("LogDir") == (dir.path / ".quovane").string());
}

BOOST_AUTO_TEST_CASE(home_and_proxy_defaults_come_from_the_environment)
{
    {
        ScopedEnv home("HOME", "");
        BOOST_TEST(qv::platform::homeDirDefault() == "/");
    }
    ScopedEnv home("HOME", "/home/u");
    BOOST_TEST(qv::platform::homeDirDefault() == "/home/u");
    ScopedEnv proxy("http_proxy", "http://p:3128");
    BOOST_TEST(qv::platform::httpProxyDefault() == "http://p:3128");
}

BOOST_AUTO_TEST_SUITE_END()

BOOST_AUTO_TEST_SUITE(temporary_folder)

BOOST_AUTO_TEST_CASE(default_folder_is_created_private)
{
    TempDir dir;
    const auto tmp = dir.path / "tmp" / ".kessom";
    BOOST_TEST(qv::platform::prepareTmpDir(tmp, true));
    struct stat info {};
    BOOST_REQUIRE(::lstat(tmp.c_str(), &info) == 0);
    BOOST_TEST((info.st_mode & 0777) == 0700u);
    BOOST_TEST(qv::platform::prepareTmpDir(tmp, true));
}

BOOST_AUTO_TEST_CASE(unsafe_default_folders_are_refused_with_a_fatal_line)
{
    TempDir dir;
    const auto link = dir.path / "link";
    boost::filesystem::create_directory(dir.path / "target");
    boost::filesystem::create_directory_symlink(dir.path / "target", link);
    const auto open = dir.path / "open";
    boost::filesystem::create_directory(open);
    ::chmod(open.c_str(), 0777);
    std::vector<boost::filesystem::path> refused{link, open};
    if (::geteuid() == 0) {
        const auto foreign = dir.path / "foreign";
        boost::filesystem::create_directory(foreign);
        ::chmod(foreign.c_str(), 0700);
        BOOST_REQUIRE(::chown(foreign.c_str(), 65534, 65534) == 0);
        refused.push_back(foreign);
    }
    for (const auto& folder : refused) {
        qv::test::LogCapture log;
        BOOST_CHECK_THROW(qv::platform::prepareTmpDir(folder, true), std::runtime_error);
        BOOST_TEST(log.all().find("100 Temporary folder " + folder.string() + " refused") !=
                       std::string::npos,
                   log.all());
    }
    BOOST_TEST(qv::platform::prepareTmpDir(open, false));
}

BOOST_FIXTURE_TEST_CASE(configured_folder_is_prepared_without_the_checks, ServiceFixture)
{
    const auto tmp = dir.path / "mine";
    start({"TmpDir=" + tmp.string()});
    BOOST_TEST(manager.getTmpDir(true) == tmp);
    BOOST_TEST(boost::filesystem::is_directory(tmp));
    BOOST_TEST(manager.getVarDir() == "/var/lib/quovane");
}

BOOST_AUTO_TEST_SUITE_END()
