#include "core/SettingsFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "core/SettingText.h"
#include "utils/Error.h"
#include "utils/FileDescriptor.h"
#include "utils/TextUtil.h"

namespace qv::settings {

namespace {

namespace fs = boost::filesystem;

constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

// Legacy spellings of keys; an empty current key drops the entry when the value is "none".
struct LegacyKey {
    const char* legacy;
    const char* current;
};
constexpr LegacyKey legacyKeys[] = {
    {"userpassword", "Password"},
    {"folderpath", "AppRoot"},
    {"logfolder", "LogDir"},
    {"defaultjobs", "DefaultJobDirs"},
};

[[noreturn]] void throwErrno()
{
    throw boost::system::system_error(errno, boost::system::generic_category());
}

void syncFolder(const fs::path& folder)
{
    util::FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0)
        ::fsync(dir.get());
}

// The whole file, refused when it is not a regular file or larger than the cap; a read error ends
// the content quietly where it happened.
std::string readWhole(const fs::path& file)
{
    // Not blocking: a FIFO named as the settings file must be refused, not waited on.
    util::FileDescriptor in(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!in)
        QV_THROW(std::runtime_error(std::string("failed opening file: ") + std::strerror(errno)));
    struct stat info {};
    if (::fstat(in.get(), &info) != 0)
        QV_THROW(std::runtime_error(std::string("failed opening file: ") + std::strerror(errno)));
    if (!S_ISREG(info.st_mode))
        QV_THROW(std::runtime_error("failed opening file: " + file.string() + " is not a regular file"));
    const auto tooLarge = [&file] {
        return std::runtime_error(fmt::format("The settings file {} is larger than {} bytes", file.string(),
                                              MAX_SETTINGS_FILE_SIZE));
    };
    if (std::uintmax_t(info.st_size) > MAX_SETTINGS_FILE_SIZE)
        QV_THROW(tooLarge());
    std::string content;
    char buffer[16384];
    while (content.size() <= MAX_SETTINGS_FILE_SIZE) {
        const auto n = ::read(in.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        content.append(buffer, std::size_t(n));
    }
    if (content.size() > MAX_SETTINGS_FILE_SIZE)
        QV_THROW(tooLarge());
    return content;
}

// The atomic way: a new file of mode 0600 and the old file's owner, flushed, renamed over the old
// one. False, with nothing changed, when the folder takes no new file or the new file cannot get
// the old one's owner.
bool replaceByRename(const fs::path& target, const std::string& text, const struct stat* old)
{
    const auto folder = target.parent_path();
    auto pattern = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    util::FileDescriptor temporary(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!temporary && (errno == EACCES || errno == EPERM))
        return false;
    if (!temporary)
        throwErrno();
    try {
        const bool foreign = old && (old->st_uid != ::geteuid() || old->st_gid != ::getegid());
        if (foreign && ::fchown(temporary.get(), old->st_uid, old->st_gid) != 0) {
            ::unlink(pattern.c_str());
            return false;
        }
        if (::fchmod(temporary.get(), S_IRUSR | S_IWUSR) != 0)
            throwErrno();
        util::writeAll(temporary.get(), text);
        if (::fsync(temporary.get()) != 0)
            throwErrno();
        if (!temporary.close())
            throwErrno();
        if (::rename(pattern.c_str(), target.c_str()) != 0)
            throwErrno();
    } catch (...) {
        ::unlink(pattern.c_str());
        throw;
    }
    syncFolder(folder);
    return true;
}

// The fallback for a folder that takes no new file: the file itself is overwritten and cut to
// the new length. Its owner stays; an end half-way can leave it mixed, which the rename avoids.
void rewriteInPlace(const fs::path& target, const std::string& text)
{
    util::FileDescriptor out(::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!out)
        throwErrno();
    // Only the owner (or root) may change the mode; another writer leaves it as it is.
    if (::fchmod(out.get(), S_IRUSR | S_IWUSR) != 0 && errno != EPERM)
        throwErrno();
    util::writeAll(out.get(), text);
    if (::ftruncate(out.get(), off_t(text.size())) != 0 || ::fsync(out.get()) != 0 || !out.close())
        throwErrno();
}

fs::path writeTarget(const fs::path& file)
{
    boost::system::error_code error;
    auto target = fs::canonical(file, error);
    return error ? fs::absolute(file) : target;
}

} // namespace

bool isPlainKey(const std::string& key)
{
    return !key.empty() && key.find_first_of(std::string_view(" \t\n\v\f\r\0", 7)) == std::string::npos;
}

bool isSingleLineValue(const std::string& value)
{
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

std::string readSettingsFile(const fs::path& file, const EntryFunction& store, bool& entryLineSeen)
{
    entryLineSeen = false;
    try {
        const auto content = readWhole(file);
        bool markSeen = false;
        std::size_t number = 0;
        for (std::size_t start = 0; start < content.size(); ++number) {
            const auto end = std::min(content.find('\n', start), content.size());
            if (end - start > MAX_SETTINGS_LINE_LENGTH)
                QV_THROW(
                    std::runtime_error(fmt::format("Line {} of the settings file {} is longer than {} bytes",
                                                   number + 1, file.string(), MAX_SETTINGS_LINE_LENGTH)));
            std::string line = content.substr(start, end - start);
            start = end + 1;
            if (!markSeen && line.starts_with(byteOrderMark)) {
                line.erase(0, byteOrderMark.size());
                markSeen = true;
            }
            util::trim_all(line);
            if (line.empty() || line.front() == '#' || line.front() == ';')
                continue;
            entryLineSeen = true;
            const auto blank = line.find(' ');
            if (blank == std::string::npos)
                continue;
            auto key = util::trim_all_copy(line.substr(0, blank));
            const auto value = util::trim_all_copy(line.substr(blank + 1));
            const auto legacy = std::find_if(std::begin(legacyKeys), std::end(legacyKeys),
                                             [&](const LegacyKey& k) { return iequals(key, k.legacy); });
            if (legacy != std::end(legacyKeys)) {
                if (iequals(legacy->legacy, "defaultjobs") && value == "none")
                    continue;
                key = legacy->current;
            }
            // Such a line names no setting, and keeping it would make every later save fail.
            if (!isPlainKey(key) || !isSingleLineValue(value))
                continue;
            store(key, value);
        }
        return {};
    } catch (...) {
        return currentExceptionWhat();
    }
}

void writeSettingsFile(const fs::path& file, std::vector<std::pair<std::string, std::string>> entries)
{
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return iless(a.first, b.first); });
    std::string text;
    for (const auto& [key, value] : entries) {
        // Such an entry would read back as other entries (a setting the service may not change).
        if (!isPlainKey(key) || !isSingleLineValue(value))
            QV_THROW(std::invalid_argument("A settings entry holds white space or NUL in its key, or a line "
                                           "break or NUL in its value"));
        // What the reader would refuse is never written: the next reload would lose every entry.
        if (key.size() + 1 + value.size() > MAX_SETTINGS_LINE_LENGTH)
            throw boost::system::system_error(EFBIG, boost::system::generic_category(),
                                              "settings entry " + key);
        text += key + " " + value + "\n";
    }
    // The reader takes the first line opening with a byte-order mark for the file's mark: one
    // written first keeps a key opening with those bytes whole.
    const bool markedKey = std::any_of(entries.begin(), entries.end(),
                                       [](const auto& entry) { return entry.first.starts_with(byteOrderMark); });
    if (markedKey)
        text.insert(0, byteOrderMark);
    if (text.size() > MAX_SETTINGS_FILE_SIZE)
        throw boost::system::system_error(EFBIG, boost::system::generic_category(), "settings file");

    const auto target = writeTarget(file);
    struct stat old {};
    const bool exists = ::stat(target.c_str(), &old) == 0;
    if (!replaceByRename(target, text, exists ? &old : nullptr))
        rewriteInPlace(target, text);
}

} // namespace qv::settings
