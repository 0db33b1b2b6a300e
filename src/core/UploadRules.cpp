/*
 * Compares local files with what the mirror recorded, sorts out paths by name, location and type,
 * and builds numbered version names. Settings pass through one process-wide provider behind a
 * mutex; the short overloads read them for each call and forward to the static ones that take them
 * as an argument. Times are compared in whole seconds, so differences below a second do not count
 * as a change. An ignore reason travels as a std::error_code whose empty value lets the path
 * through.
 */
#include "core/UploadRules.h"

#include <mutex>
#include <optional>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/filesystem/operations.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <utf8.h>

#include "core/Log.h"
#include "core/QFSDAO.h"
#include "utils/FileUtil.h"
#include "utils/Glob.h"

namespace qv {

namespace fs = boost::filesystem;

namespace {

using TimePoint = QFSObject::TimePoint;

// Patterns within a group are separated by "/", which cannot occur in a file name; buildVetoList
// joins the groups with the same separator, and the vetoFiles setting is read in this format too.
constexpr const char* builtInVetoGroups[] = {
    ".#*",
    ".AppleDB/.AppleDouble/._AppleDouble/.AppleDesktop/Network Trash Folder/Temporary Items",
    "Thumbs.db/Desktop.ini/desktop.ini/.com.apple.*",
    "TheVolumeSettingsFolder",
    "*.DS_Store",
    "Trash/Trashes",
    ".TemporaryItems/._Temporary Items/Temporary Items",
    ".apdisk/.APDisk",
    ":2e*",
    ".Spotlight*/.DocumentRevisions*",
    "$RECYCLE.BIN",
    "~$*",
};

// The trailing slash limits a match to what lies below the folder: "/tmp/x" matches, while "/tmp"
// itself and "/tmpfiles/x" do not.
constexpr const char* osSpecialPrefixes[] = {"/sys/", "/dev/", "/proc/", "/tmp/", "/selinux/"};

class IgnoreFileCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "ignore_file"; }
    std::string message(int value) const override
    {
        // The numbers must stay in step with the values of IgnoreReason; a value outside them
        // yields an empty message.
        switch (value) {
        case 1: return "automatically ignored";
        case 2: return "having unacceptable control symbols";
        case 3: return "having unacceptable utf8 codepoints";
        case 4: return "located in OS special path";
        case 5: return "is special file type";
        default: return {};
        }
    }
};

std::mutex& settingsMutex()
{
    // A function-local static is created on first use, so code running during static
    // initialization can already lock it.
    static std::mutex mutex;
    return mutex;
}

UploadRules::SettingsProvider& settingsProvider()
{
    static UploadRules::SettingsProvider provider;
    return provider;
}

PathRegex buildVetoList()
{
    std::string text = "/";
    for (const char* group : builtInVetoGroups)
        text += std::string(group) + "/";
    text += UploadRules::currentSettings().vetoFiles;
    std::vector<std::string> patterns;
    // Compression merges neighbouring slashes, but the leading and trailing ones still yield empty
    // tokens: "/a//b/" splits into "", "a", "b" and "". The next step drops the empty ones.
    boost::algorithm::split(patterns, text, [](char c) { return c == '/'; }, boost::token_compress_on);
    std::erase_if(patterns, [](const std::string& p) { return p.empty(); });
    return PathRegex(std::move(patterns));
}

bool isVetoed(const std::string& name)
{
    // Built from the settings in force at the first call and then kept, so a provider installed
    // later does not change the patterns, nor does the vetoFiles value passed to shouldIgnoreFile.
    static const PathRegex vetoList = buildVetoList();
    return vetoList.match(name);
}

TimePoint lastWriteTime(const fs::path& path)
{
    return util::lastWriteTime(path);
}

std::uint64_t fileSize(const fs::path& path)
{
    return util::fileSize(path);
}

std::int64_t secondsOf(TimePoint time)
{
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

fs::path fileVersionName(const fs::path& path, int n)
{
    std::string extension = path.extension().string();
    fs::path base = path.parent_path() / path.stem();
    const std::string innerExtension = base.extension().string();
    // Keeps a double extension together: "a.tar.gz" with 2 becomes "a(2).tar.gz", whereas
    // "a.v1.gz" becomes "a.v1(2).gz". The test ignores case, and the original spelling is kept.
    if (boost::iequals(innerExtension, ".tar")) {
        extension = innerExtension + extension;
        base = base.parent_path() / base.stem();
    }
    return fmt::format("{}({}){}", base.string(), n, extension);
}

fs::path folderVersionName(const fs::path& path, int n)
{
    // A dot in a folder name starts no extension, so the number goes at the very end: "v1.2"
    // becomes "v1.2(1)".
    return fmt::format("{}({})", path.string(), n);
}

void logDifferentiation(const fs::path& path, const UploadRules::KnownFile* known, TimePoint localTime,
                        std::uint64_t localSize)
{
    const std::string text =
        fmt::format("Differentiation file {} modify time {} size {}", path.string(), secondsOf(localTime), localSize);
    if (!known) {
        QV_TRACE("{}. QFSObject not found", text);
        return;
    }
    // The mirror's rows that the decision reads are files.
    QV_TRACE("{}. QFSObject modify time: {} size {} isFile {}", text, secondsOf(known->lastModified), known->size,
             true);
}

} // namespace

const std::error_category& ignoreFileCategory()
{
    static const IgnoreFileCategory category;
    return category;
}

std::error_code make_error_code(IgnoreReason reason)
{
    // Together with the is_error_code_enum specialization in the header, this lets
    // shouldIgnoreFile return an IgnoreReason directly as an error_code.
    return {static_cast<int>(reason), ignoreFileCategory()};
}

UploadRules::UploadRules(std::shared_ptr<db::QFSDAO> mirror) : m_mirror(std::move(mirror)) {}

void UploadRules::setSettingsProvider(SettingsProvider settings)
{
    std::lock_guard lock(settingsMutex());
    settingsProvider() = std::move(settings);
}

UploadRuleSettings UploadRules::currentSettings()
{
    // The lock is held while the provider runs, and the mutex is not recursive: a provider that
    // calls currentSettings or setSettingsProvider would deadlock.
    std::lock_guard lock(settingsMutex());
    return settingsProvider() ? settingsProvider()() : settingsFromService();
}

bool UploadRules::shouldUploadFile(const Path& localPath)
{
    const auto settings = currentSettings();
    const auto cached = m_mirror->getByLocalPath(localPath, SelectionTypes::FILE_ONLY, true);
    std::optional<KnownFile> known;
    if (cached)
        known = KnownFile{cached->getLastModified(), cached->getSize()};
    return shouldUploadFile(localPath, known ? &*known : nullptr, lastWriteTime(localPath), fileSize(localPath),
                            settings);
}

bool UploadRules::shouldUploadFile(const Path& localPath, const KnownFile* known, TimePoint localTime,
                                   std::uint64_t localSize, const UploadRuleSettings& settings)
{
    // A file the mirror does not know keeps this value and is uploaded.
    bool upload = true;
    if (known) {
        const auto localSeconds = secondsOf(localTime);
        const auto cachedSeconds = secondsOf(known->lastModified);
        // The same time with another size is still a change: skipping it would lose the backup.
        const bool sizeChangedOnly = localSeconds == cachedSeconds && localSize != known->size;
        // Tested before the revert setting, so that a changed size counts there too: 10 bytes
        // cached and 12 local at the same second means upload.
        if (sizeChangedOnly) {
            upload = true;
        } else if (settings.revertLastModifyTime) {
            upload = false;
            if (localSeconds != cachedSeconds) {
                // This decision writes to disk: the local file takes over the cached time, so the
                // next comparison finds both times equal.
                util::lastWriteTime(localPath, known->lastModified);
                QV_INFO("File last modify time was updated to {} same as of the cloud object while "
                        "differentiation. Old value {}",
                        cachedSeconds, localSeconds);
            }
        } else {
            // Equal seconds imply equal sizes here, as the first branch took the other case. Two
            // empty files also count as unchanged: with sizes 0 and 0 a newer time alone causes no
            // upload.
            upload = !(localSeconds == cachedSeconds || localSize + known->size == 0);
        }
    }
    if (upload && settings.logObjectDifferentiation)
        logDifferentiation(localPath, known, localTime, localSize);
    return upload;
}

bool UploadRules::matchesLocalFile(const QFSObject& object)
{
    const Path& localPath = object.getLocalPath();
    // Existence is tested first, so size and time are not read for a missing file.
    return util::existsRegularFile(localPath) && fileSize(localPath) == object.getSize() &&
           secondsOf(lastWriteTime(localPath)) == secondsOf(object.getLastModified());
}

std::error_code UploadRules::shouldIgnoreFile(const Path& path, fs::file_status status)
{
    return shouldIgnoreFile(path, status, currentSettings());
}

std::error_code UploadRules::shouldIgnoreFile(const Path& path, fs::file_status status,
                                              const UploadRuleSettings& settings)
{
    const std::string name = path.filename().string();
    // The order of the checks decides which reason is reported when several apply. The veto looks
    // at the last path component alone, so a file inside a vetoed folder is not caught by the
    // folder's name.
    if (isVetoed(name))
        return IgnoreReason::vetoed;
    for (const char c : name)
        if (static_cast<unsigned char>(c) < 32)
            return IgnoreReason::controlSymbols;
    if (!settings.allowInvalidUtf8Names && !utf8::is_valid(name.begin(), name.end()))
        return IgnoreReason::invalidUtf8;
    const std::string text = path.string();
    for (const char* prefix : osSpecialPrefixes)
        if (boost::starts_with(text, prefix))
            return IgnoreReason::osSpecialPath;
    // A path that is missing or whose status could not be read passes, leaving that failure to the
    // caller. Sockets, pipes and devices are refused, and so is a link when the status comes from
    // symlink_status.
    switch (status.type()) {
    case fs::status_error:
    case fs::file_not_found:
    case fs::regular_file:
    case fs::directory_file: return {};
    default: return IgnoreReason::specialFileType;
    }
}

UploadRules::Path UploadRules::createLocalVersionFileName(const QFSObject& object)
{
    const Path& path = object.getLocalPath();
    Path candidate = path;
    // The first candidate is the path itself, returned unchanged when free. Numbers are added to
    // the original name, not to the previous candidate: with "a.txt" and "a(1).txt" present the
    // result is "a(2).txt".
    for (int n = 1; util::existsPath(candidate); ++n)
        candidate = object.isFile() ? fileVersionName(path, n) : folderVersionName(path, n);
    return candidate;
}

UploadRules::Path UploadRules::findLastLocalVersionFileName(const Path& localPath)
{
    Path last = localPath;
    if (!util::existsPath(localPath))
        return last;
    // Stops at the first gap: with "a.txt", "a(1).txt" and "a(3).txt" present, "a(1).txt" is
    // returned.
    for (int n = 1;; ++n) {
        Path candidate = fileVersionName(localPath, n);
        if (!util::existsPath(candidate))
            return last;
        last = candidate;
    }
}

} // namespace qv
