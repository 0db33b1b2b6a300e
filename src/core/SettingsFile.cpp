#include "core/SettingsFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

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

void writeAll(int fd, const std::string& text)
{
    std::size_t written = 0;
    while (written < text.size()) {
        const auto n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throwErrno();
        written += std::size_t(n);
    }
}

void syncFolder(const fs::path& folder)
{
    util::FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0)
        ::fsync(dir.get());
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
        std::ifstream in(file.string(), std::ios::binary);
        if (!in)
            QV_THROW(std::runtime_error(std::string("failed opening file: ") + std::strerror(errno)));
        bool markSeen = false;
        std::string line;
        while (std::getline(in, line)) {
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
        text += key + " " + value + "\n";
    }

    const auto target = writeTarget(file);
    const auto folder = target.parent_path();
    auto pattern = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    util::FileDescriptor temporary(::mkostemp(pattern.data(), O_CLOEXEC));
    if (temporary.get() < 0)
        throwErrno();
    try {
        if (::fchmod(temporary.get(), S_IRUSR | S_IWUSR) != 0)
            throwErrno();
        writeAll(temporary.get(), text);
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
}

} // namespace qv::settings
