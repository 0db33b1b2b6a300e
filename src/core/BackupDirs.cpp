/*
 * Builds the list of folders offered for backup from two sources: the shares of the Samba
 * configuration and the default job folders of the settings. detectBackupDirs runs them in that
 * order over one shared list, and a failure in one does not stop the other. Samba shares enter
 * disabled; the default folders carry the configured flag and, through isContain, also set it on
 * entries that are already listed.
 */
#include "core/BackupDirs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/logic/tribool.hpp>

#include "core/AccountInfo.h"
#include "core/CoreSettings.h"
#include "core/Log.h"
#include "utils/FileUtil.h"
#include "utils/PathUtil.h"
#include "utils/TextUtil.h"

namespace qv::backupdirs {

namespace {

namespace fs = boost::filesystem;

// The items of a list setting, each trimmed, empty ones left out.
std::vector<std::string> trimmedItems(const Setting& setting)
{
    std::vector<std::string> items;
    for (auto item : setting.getList()) {
        util::trim_all(item);
        if (!item.empty())
            items.push_back(std::move(item));
    }
    return items;
}

bool containsText(const std::vector<std::string>& items, const std::string& text)
{
    return std::find(items.begin(), items.end(), text) != items.end();
}

// Share names that are never offered, in lower case: the setting's and Samba's own sections.
std::vector<std::string> ignoredAliases()
{
    auto aliases = trimmedItems(confSmbIngoredAliases);
    aliases.insert(aliases.end(), {"global", "printers", "print$"});
    // openSection compares the lowered share name with this list, so the configured names must be
    // lowered too.
    for (auto& alias : aliases)
        boost::algorithm::to_lower(alias);
    return aliases;
}

// The share being read from the Samba file; empty (no alias) while lines are to be skipped.
struct SmbSection {
    std::string alias;
    fs::path path;

    bool complete() const { return !alias.empty() && !path.empty(); }
};

// Reads the file line by line and holds one share at a time in m_current. A share is added when
// the next header arrives or, for the last one, in finish, which must follow the last line.
// Clearing m_current drops the share and skips its remaining lines.
class SmbConfReader {
public:
    SmbConfReader(std::vector<BackupDir>& dirs, AccountInfo& account)
        : m_dirs(dirs), m_account(account), m_ignoredDirs(trimmedItems(confSmbIgnoredDirs)),
          m_ignoredAliases(ignoredAliases()), m_browsableOnly(confSmbBrowsableOnly.getBool())
    {
    }

    void line(std::string text)
    {
        util::trim_all(text);
        if (text.empty() || text.front() == '#' || text.front() == ';')
            return;
        if (text.front() == '[')
            return openSection(text);
        // Lines before the first header and those of a dropped share end here.
        if (m_current.alias.empty())
            return;
        const auto [key, value] = util::parseKeyValue(text, true);
        if (boost::algorithm::iequals(key, "path"))
            setPath(value);
        else if (boost::algorithm::iequals(key, "browsable") && m_browsableOnly &&
                 !util::settingAsBool(value))
            m_current = {};
    }

    void finish()
    {
        // No header follows the last share, so it is added here unless the last entry already
        // carries its alias.
        if (m_current.complete() && (m_dirs.empty() || m_dirs.back().alias != m_current.alias))
            append();
    }

private:
    void openSection(const std::string& text)
    {
        if (m_current.complete())
            append();
        m_current = {};
        if (text.size() < 2)
            return;
        // Cuts the brackets off and trims the rest: "[ Photos ]" gives "Photos".
        m_current.alias = util::trim_all_copy(text.substr(1, text.size() - 2));
        if (containsText(m_ignoredAliases, boost::algorithm::to_lower_copy(m_current.alias)))
            m_current = {};
    }

    void setPath(const std::string& value)
    {
        // Samba replaces "%" variables such as %U for each connection, so such a path names no
        // fixed folder. Like an ignored folder or one outside the account's root, it drops the
        // whole share.
        if (containsText(m_ignoredDirs, value) || value.find('%') != std::string::npos ||
            !m_account.isInFsRoot(value)) {
            m_current = {};
            return;
        }
        m_current.path = m_account.toRelativePath(value);
    }

    void append() { m_dirs.push_back({m_current.path, m_current.alias, false}); }

    std::vector<BackupDir>& m_dirs;
    AccountInfo& m_account;
    const std::vector<std::string> m_ignoredDirs;
    const std::vector<std::string> m_ignoredAliases;
    const bool m_browsableOnly;
    SmbSection m_current;
};

// The last component of a job path, trailing separators ignored.
std::string lastComponent(const std::string& text)
{
    return fs::path(util::normalizedPathText(text)).filename().string();
}

// Every direct sub-directory of the parent folder that `DefaultJobDirsParent` names.
void addParentSubdirectories(std::vector<BackupDir>& dirs, AccountInfo& account, bool enabled)
{
    const std::string parent = confDefaultJobDirsParent.get();
    if (parent.empty())
        return;
    const fs::path real = account.toRealPath(parent);
    const auto ignored = trimmedItems(confDefaultJobIgnoredDirs);
    boost::system::error_code error;
    // The error_code overloads do not throw: a missing or unreadable parent, or an error midway,
    // ends the loop and keeps what was found so far.
    for (fs::directory_iterator it(real, error), end; !error && it != end; it.increment(error)) {
        boost::system::error_code statusError;
        if (!fs::is_directory(it->path(), statusError))
            continue;
        const fs::path jobPath = account.toRelativePath(it->path());
        // Comes before the name filter, so a listed path takes the new flag even when its name is
        // hidden or ignored.
        if (isContain(dirs, jobPath, enabled))
            continue;
        const std::string name = it->path().filename().string();
        if (name.empty() || name.front() == '.' || containsText(ignored, name))
            continue;
        dirs.push_back({jobPath, name, enabled});
    }
}

// A source that cannot be read adds nothing; detection goes on with the next one.
template <typename F> void absorbing(const char* source, F&& detect)
{
    try {
        // Entries added before an exception stay in the list.
        detect();
    } catch (const std::exception& e) {
        QV_TRACE("Backup folder detection from {} failed: {}", source, e.what());
    }
}

} // namespace

std::optional<TimePoint> smbConfWriteTime()
{
    try {
        const fs::path file = util::canonical(confSmbConfFile.get());
        if (file.empty())
            return std::nullopt;
        const TimePoint time = util::lastWriteTime(file);
        // A default time point means that no time could be read, and is passed on as no value.
        return time == TimePoint{} ? std::nullopt : std::optional<TimePoint>(time);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Changes the list as well as answering: the entry with this path takes the given flag. A Samba
// share added as disabled thus becomes enabled when a default folder names the same path and the
// setting enables them.
bool isContain(std::vector<BackupDir>& dirs, const fs::path& path, bool enabled)
{
    for (auto& dir : dirs) {
        if (util::pathEquals(dir.path, path)) {
            dir.enabled = enabled;
            return true;
        }
    }
    return false;
}

void parseSmbConf(std::vector<BackupDir>& dirs, AccountInfo& account)
{
    const std::string file = confSmbConfFile.get();
    if (file.empty() || !util::existsRegularFile(file))
        return;
    SmbConfReader reader(dirs, account);
    std::ifstream in(file);
    if (!in) {
        QV_INFO("Can't open \"{}\": {}", file, std::strerror(errno));
        return;
    }
    for (std::string line; std::getline(in, line);)
        reader.line(std::move(line));
    reader.finish();
}

void parseDefaultJobDirs(std::vector<BackupDir>& dirs, AccountInfo& account)
{
    const auto folders = confDefaultJobDirs.getList();
    const auto names = trimmedItems(confDefaultJobNames);
    const bool enabled = confDefaultJobDirsEnabled.getBool();
    std::size_t nextName = 0;
    for (const auto& item : folders) {
        const std::string folder = util::trim_all_copy(item);
        if (folder.empty())
            continue;
        // Names go to folders in order, and a blank folder uses none up: folders "/a", "", "/b"
        // with names "A", "B" give /b the name "B". Once the names run out, the folder's last
        // component serves. A name is used up even if its folder is already listed, which keeps
        // the later pairs aligned.
        const std::string alias = nextName < names.size() ? names[nextName++] : lastComponent(folder);
        if (!isContain(dirs, folder, enabled))
            dirs.push_back({folder, alias, enabled});
    }
    addParentSubdirectories(dirs, account, enabled);
}

BackupDirs detectBackupDirs(AccountInfo& account)
{
    BackupDirs found;
    // Samba goes first, so that the default folders find its shares and can set their flag instead
    // of adding them twice.
    absorbing("the Samba configuration", [&] { parseSmbConf(found.dirs, account); });
    absorbing("the default job folders", [&] { parseDefaultJobDirs(found.dirs, account); });
    return found;
}

} // namespace qv::backupdirs
