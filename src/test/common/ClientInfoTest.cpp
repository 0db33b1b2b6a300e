// Which folders of a network storage device backup jobs may cover: the shares of a Samba
// configuration (trimmed lines, comments and keys outside sections skipped, built-in and configured
// ignored aliases, ignored paths, browsable-only), then the default job folders of the settings.
// The samples are our own texts in the layouts the detection meets: one full of spacing, case and
// comment variants, one of a NAS family, and two of Synology devices. Every sample is written to a
// new file (O_EXCL|O_NOFOLLOW) in the work folder.
#include <unistd.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include "core/BackupDirs.h"
#include "core/ClientInfo.h"
#include "core/SettingsManager.h"
#include "test/common/SelfTestSupport.h"

namespace qv::selftest::backup_dirs {

// The "path = /pub" before the first header belongs to no section and must give no share, and both
// spellings of the global section must be dropped. " [ spaced ] " with " path   =   /spaced   "
// must come out as alias "spaced" and path "/spaced", so blanks go inside the brackets and around
// the "=" too, and "PATH" counts as "path".
inline const std::string BASE_SAMPLE = "\n"
                                       "; comment\n"
                                       "# comment\n"
                                       "path = /pub \n"
                                       "unused key = vghfgh \n"
                                       "\n"
                                       "[global]\n"
                                       "path = /global \n"
                                       " [ GLOBAL ] \n"
                                       "PATH = /GLOBAL\n"
                                       "[nonspaced]\n"
                                       "path=/nonspaced\n"
                                       "some key=value\n"
                                       " [ spaced ] \n"
                                       " path   =   /spaced   \n"
                                       "[UPPERCASE] \n"
                                       "PATH   =   /UPPERCASE\n"
                                       "[NONBROWSABLE] \n"
                                       "PATH   =   /NONBROWSABLE\n"
                                       "browsable = no\n";

// Alias and path in the order of the sections in BASE_SAMPLE; the base case compares by index, so
// a section added there needs its row at the same place here. NONBROWSABLE is among them because
// "browsable = no" alone does not drop a share.
inline const std::array<std::array<const char*, 2>, 4> smbConfParsed = {{
    {"nonspaced", "/nonspaced"},
    {"spaced", "/spaced"},
    {"UPPERCASE", "/UPPERCASE"},
    {"NONBROWSABLE", "/NONBROWSABLE"},
}};

// The keys are indented by eight blanks and a blank line ends the section, so the reader has to
// trim each line before it looks for the key.
inline std::string nasSection(const std::string& name, const std::vector<std::string>& keys)
{
    std::string text = "[" + name + "]\n";
    for (const auto& key : keys)
        text += "        " + key + "\n";
    return text + "\n";
}

// Four sections of which only admin and Public are expected back. "printers" has a path as well,
// and its "browsable = no" is not what removes it: NONBROWSABLE has the same line and is listed
// under the same settings. "global" stands between the two shares, so skipping it must not end the
// reading.
inline std::string nasSample()
{
    const std::vector<std::string> shareKeys = {"vfs object = netatalk", "delete veto files = yes", "browseable = yes",
                                                "create mode = 0777", "directory mask = 0777"};
    std::vector<std::string> admin = {"path = /shares/admin"};
    admin.insert(admin.end(), shareKeys.begin(), shareKeys.end());
    admin.insert(admin.end(), {"valid users = \"admin\"", "write list = \"admin\""});
    std::vector<std::string> publicShare = {"path = /shares/Public"};
    publicShare.insert(publicShare.end(), shareKeys.begin(), shareKeys.end());
    publicShare.insert(publicShare.end(), {"guest ok = yes", "writeable = yes"});
    return "\n" + nasSection("admin", admin) +
           nasSection("global",
                      {"os level = 0", "use sendfile = yes", "min receivefile size = 2048", "load printers = yes",
                       "veto files = /lost+found/Network Trash Folder/TheVolumeSettingsFolder/Temporary Items/",
                       "guest account = nobody", "printing = cups", "preferred master = no", "printcap name = cups",
                       "passdb backend = smbpasswd", "workgroup = Workgroup", "strict allocate = yes",
                       "map to guest = bad user", "local master = no", "unix extensions = no", "max log size = 50",
                       "log file = /var/log/samba/log.%%m", "log level = 0", "dns proxy = no", "server string = %h",
                       "disable spoolss = no", "null passwords = yes", "security = user", "domain master = no",
                       "dfree cache time = 6"}) +
           nasSection("Public", publicShare) +
           nasSection("printers", {"browsable = no", "printable = yes", "use client driver = yes",
                                   "cups options = raw", "guest ok = yes", "path = /lacie/var/spool/samba"});
}

// Puts each share below /volume1 under its own name, in the order given. Unlike nasSample() it
// indents with tabs, writes the share keys without blanks around "=", and leaves no blank line
// between shares, so only the next header ends a section.
inline std::string synologySample(const std::vector<std::string>& shares)
{
    std::string text = "\n\n[global]\n";
    for (const char* key : {"printcap name = cups", "winbind enum groups = yes", "security = user",
                            "local master = no", "realm = *", "passdb backend = smbpasswd", "printing = cups",
                            "winbind enum users = yes", "load printers = yes", "workgroup = WORKGROUP"})
        text += std::string("\t") + key + "\n";
    for (const auto& share : shares) {
        text += "[" + share + "]\n";
        const std::string comment = share == "web" ? "\"System default shared folder\"" : "\"\"";
        // The braced list must have one element type for the loop to deduce; as the comment and
        // path entries are std::string, the literals are wrapped to match.
        for (const std::string& key :
             {std::string("invalid users=nobody,nobody"), std::string("valid users=nobody,nobody"), "comment=" + comment,
              "path=/volume1/" + share, std::string("guest ok=yes"), std::string("browseable=yes"),
              std::string("fileindex=no"), std::string("mediaindex=no"), std::string("edit synoacl=yes"),
              std::string("win share=yes"), std::string("skip smb perm=yes"), std::string("enable recycle bin=no"),
              std::string("recycle bin admin only=no"), std::string("hide unreadable=no"),
              std::string("ftp disable list=no"), std::string("ftp disable modify=no"),
              std::string("ftp disable download=no"), std::string("read list=nobody,nobody"),
              std::string("write list=nobody,nobody"), std::string("writeable=yes")})
            text += "\t" + key + "\n";
    }
    return text;
}

// Replaces the sample at `path`. The old file has to go first because the new one is created
// exclusively, and several cases write over the sample of the fixture. A failed removal is not
// reported here, since having no old file is the normal start.
inline void writeSample(const std::string& path, const std::string& text)
{
    boost::system::error_code ignored;
    boost::filesystem::remove(path, ignored);
    const int fd = qv::selftest::createPrivateFile(path);
    // A short write counts as a failure too, as a truncated sample would make a case fail for the
    // wrong reason. The result is kept until the descriptor is closed, so the throw does not leak
    // it.
    const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    if (!written)
        throw std::runtime_error("cannot write " + path);
}

// Built anew for each case of the suite, which derives from it and so can use `path` directly.
// Clearing the settings keeps what one case puts there from reaching the next, as the services are
// shared by all of them.
struct SmbFixture {
    SmbFixture() : path((boost::filesystem::current_path() / "smb.conf").string())
    {
        writeSample(path, BASE_SAMPLE);
        static const char* const words[] = {"/binname", nullptr};
        auto settings = qv::svc<qv::SettingsManager>();
        settings->clear();
        settings->fillRunArgs(1, words);
        settings->put("SmbConfFile", path);
        // Comes after the file and its setting are in place. A case that later rewrites the sample
        // or changes SmbConfFile calls reset() again before it asks for the folders.
        qv::svc<qv::ClientInfo>()->reset();
    }
    ~SmbFixture()
    {
        // The overload with an error code does not throw; an exception leaving the destructor
        // would end the whole test program.
        boost::system::error_code ignored;
        boost::filesystem::remove(path, ignored);
    }
    std::string path;
};

// Counts the folders found in BASE_SAMPLE with one more setting. It does no reset(), so call it
// before anything else in the case has asked for the folders. Without the setting the count is 4,
// so 3 means that one share fell out, though not which one.
inline std::size_t detectedWith(const char* key, const char* value)
{
    qv::svc<qv::SettingsManager>()->put(key, value);
    return qv::svc<qv::ClientInfo>()->getBackupDirs()->dirs.size();
}

// Compares position by position, so the order of the folders is part of what is expected.
inline void checkDetected(const std::vector<qv::BackupDir>& shouldBe, const std::vector<qv::BackupDir>& shares)
{
    BOOST_CHECK_EQUAL(shouldBe.size(), shares.size());
    // The check above only records a mismatch and goes on; without this return the loop could
    // index past the end of `shouldBe`.
    if (shouldBe.size() != shares.size())
        return;
    for (std::size_t i = 0; i < shares.size(); ++i) {
        const auto& sh = shares[i];
        BOOST_CHECK_EQUAL(shouldBe[i].alias, sh.alias);
        BOOST_CHECK_EQUAL(shouldBe[i].path, sh.path);
        BOOST_CHECK_EQUAL(shouldBe[i].enabled, sh.enabled);
    }
}

// The sample already yields /volume1/web, and the default list names it again after /shares/1. The
// result must hold it once, in its detected first place, followed by /shares/1 with its last path
// component "1" as alias. Both carry `enabled`, the detected share included.
inline void checkDefaultJobDirs(const SmbFixture& fixture, bool enabled)
{
    writeSample(fixture.path, synologySample({"web"}));
    auto settings = qv::svc<qv::SettingsManager>();
    settings->setRunArg("DefaultJobDirs", " /shares/1; /volume1/web ");
    settings->setRunArg("DefaultJobDirsEnabled", enabled ? "yes" : "no");
    qv::svc<qv::ClientInfo>()->reset();
    const auto pshares = qv::svc<qv::ClientInfo>()->getBackupDirs();
    checkDetected({{"/volume1/web", "web", enabled}, {"/shares/1", "1", enabled}}, pshares->dirs);
}

} // namespace qv::selftest::backup_dirs

BOOST_FIXTURE_TEST_SUITE(detectBackupDirsTest, qv::selftest::backup_dirs::SmbFixture)

BOOST_AUTO_TEST_CASE(detectBackupDirs_Base)
{
    using namespace qv::selftest::backup_dirs;
    const auto shares = qv::svc<qv::ClientInfo>()->getBackupDirs();
    BOOST_CHECK_EQUAL(shares->dirs.size(), 4u);
    // Keeps the loop inside the four rows of smbConfParsed.
    if (shares->dirs.size() != 4)
        return;
    for (std::size_t i = 0; i < shares->dirs.size(); ++i) {
        const auto& sh = shares->dirs[i];
        BOOST_CHECK_EQUAL(sh.alias, smbConfParsed[i][0]);
        BOOST_CHECK_EQUAL(sh.path.string(), smbConfParsed[i][1]);
        BOOST_CHECK_EQUAL(sh.enabled, false);
    }
}

BOOST_AUTO_TEST_CASE(detectBackupDirs_IgnoredAlias)
{
    BOOST_CHECK_EQUAL(qv::selftest::backup_dirs::detectedWith("SmbIngoredAliases", "NONBROWSABLE"), 3u);
}

// Only NONBROWSABLE says "browsable = no"; the other three lack the key and must count as
// browsable.
BOOST_AUTO_TEST_CASE(detectBackupDirs_BrowsableOnly)
{
    BOOST_CHECK_EQUAL(qv::selftest::backup_dirs::detectedWith("SmbBrowsableOnly", "yes"), 3u);
}

BOOST_AUTO_TEST_CASE(detectBackupDirs_IgnoredDirs)
{
    BOOST_CHECK_EQUAL(qv::selftest::backup_dirs::detectedWith("SmbIgnoredDirs", "/NONBROWSABLE"), 3u);
}

// The matching entry stands in the middle with a blank before it, so the list has to be split at
// ";" and each part trimmed; "/one" and "/two" match no share.
BOOST_AUTO_TEST_CASE(detectBackupDirs_IgnoredDirs_SpaceInPathList)
{
    BOOST_CHECK_EQUAL(qv::selftest::backup_dirs::detectedWith("SmbIgnoredDirs", "/one; /NONBROWSABLE; /two"), 3u);
}

BOOST_AUTO_TEST_CASE(detectBackupDirs_Synology)
{
    using namespace qv::selftest::backup_dirs;
    writeSample(path, nasSample());
    qv::svc<qv::ClientInfo>()->reset();
    // Copies the vector, because the pointer returned by getBackupDirs() is a temporary that ends
    // with this statement.
    const std::vector<qv::BackupDir> shares = qv::svc<qv::ClientInfo>()->getBackupDirs()->dirs;
    checkDetected({{"/shares/admin", "admin", false}, {"/shares/Public", "Public", false}}, shares);
}

BOOST_AUTO_TEST_CASE(detectBackupDirs_Synology2)
{
    using namespace qv::selftest::backup_dirs;
    writeSample(path, synologySample({"quill-test", "quill2", "test", "web"}));
    qv::svc<qv::ClientInfo>()->reset();
    const std::vector<qv::BackupDir> shares = qv::svc<qv::ClientInfo>()->getBackupDirs()->dirs;
    checkDetected({{"/volume1/quill-test", "quill-test", false},
                   {"/volume1/quill2", "quill2", false},
                   {"/volume1/test", "test", false},
                   {"/volume1/web", "web", false}},
                  shares);
}

// The counterpart of checkDefaultJobDirs(): the same sample without default folders leaves "web"
// not enabled.
BOOST_AUTO_TEST_CASE(detectBackupDirs_Synology3)
{
    using namespace qv::selftest::backup_dirs;
    writeSample(path, synologySample({"web"}));
    qv::svc<qv::ClientInfo>()->reset();
    const auto pshares = qv::svc<qv::ClientInfo>()->getBackupDirs();
    checkDetected({{"/volume1/web", "web", false}}, pshares->dirs);
}

BOOST_AUTO_TEST_CASE(detectBackupDirs_notExistenteConfig)
{
    qv::svc<qv::SettingsManager>()->put("SmbConfFile", "");
    qv::svc<qv::ClientInfo>()->reset();
    const std::vector<qv::BackupDir> shares = qv::svc<qv::ClientInfo>()->getBackupDirs()->dirs;
    BOOST_CHECK_EQUAL(0u, shares.size());
}

BOOST_AUTO_TEST_CASE(parseDefaultJobDirsEnabled)
{
    qv::selftest::backup_dirs::checkDefaultJobDirs(*this, true);
}

// "no" changes only the flag: both folders are still expected in the list.
BOOST_AUTO_TEST_CASE(parseDefaultJobDirsDisabled)
{
    qv::selftest::backup_dirs::checkDefaultJobDirs(*this, false);
}

BOOST_AUTO_TEST_SUITE_END()

BOOST_AUTO_TEST_CASE(windowsStub)
{
    // This case stands outside the suite and has no fixture, so it clears the settings itself;
    // they could still name a sample that a fixture has removed.
    static const char* const words[] = {"/quovane", nullptr};
    auto settings = qv::svc<qv::SettingsManager>();
    settings->clear();
    settings->fillRunArgs(1, words);
    BOOST_CHECK_NO_THROW(qv::svc<qv::ClientInfo>()->reset());
}
