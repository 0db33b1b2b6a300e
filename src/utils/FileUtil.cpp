/*
 * Wraps Boost.Filesystem and C file calls so that most failures come back as a plain value instead
 * of an exception. Type, size and time queries go through the cache template, which calls the
 * given lambda directly while the lifetime is 0. fileFacts joins the three, taking the cached
 * answers when the cache is on and one stat otherwise. Operations that change files do not touch
 * the cache, so a cached answer can lag behind them until it expires.
 */
#include "utils/FileUtil.h"

#include <cerrno>
#include <fstream>
#include <memory>
#include <shared_mutex>

#include <sys/stat.h>

#include <boost/filesystem/exception.hpp>

#include "utils/FolderReader.h"

namespace qv::util {

namespace fs = boost::filesystem;

namespace {

constexpr const char* WRITE_TEST_NAME = "_test_write_permission";

// Hands out one mutex per path spelling, created on first use and kept from then on. The registry
// mutex covers only the lookup, so writers of different paths do not wait for each other during
// their I/O.
std::shared_ptr<std::shared_mutex> writeLockOf(const Path& path)
{
    static std::mutex registryMutex;
    static auto& registry = *new std::map<Path, std::shared_ptr<std::shared_mutex>>;
    std::lock_guard lock(registryMutex);
    auto& entry = registry[path];
    if (!entry)
        entry = std::make_shared<std::shared_mutex>();
    return entry;
}

} // namespace

fs::file_status fileStatus(const Path& path)
{
    return cache<fs::file_status>(
        path,
        [&] {
            boost::system::error_code ec;
            const auto status = fs::status(path, ec);
            // A missing path also sets ec, so it is let through as file_not_found; any other error
            // becomes status_error.
            return ec && status.type() != fs::file_not_found ? fs::file_status(fs::status_error) : status;
        },
        [](const fs::file_status& status) {
            // Absence and errors are not stored, so a file created a moment later is seen at once
            // even with the cache on.
            return status.type() != fs::status_error && status.type() != fs::file_not_found;
        });
}

bool existsDirectory(const Path& path)
{
    return fileStatus(path).type() == fs::directory_file;
}

bool existsRegularFile(const Path& path)
{
    return fileStatus(path).type() == fs::regular_file;
}

bool existsPath(const Path& path)
{
    const auto type = fileStatus(path).type();
    return type == fs::regular_file || type == fs::directory_file;
}

bool isEmpty(const Path& path)
{
    boost::system::error_code ec;
    const bool empty = fs::is_empty(path, ec);
    // A path that cannot be examined, a missing one included, counts as empty.
    return ec ? true : empty;
}

std::uintmax_t fileSize(const Path& path)
{
    // The store is chosen by value type and keyed by path alone. Another query returning
    // std::uintmax_t through cache would share these entries and could be answered with a file
    // size.
    return cache<std::uintmax_t>(path, [&]() -> std::uintmax_t {
        boost::system::error_code ec;
        if (!fs::is_regular_file(path, ec) || ec)
            return 0;
        const auto size = fs::file_size(path, ec);
        return ec ? 0 : size;
    });
}

TimePoint lastWriteTime(const Path& path)
{
    return cache<TimePoint>(path, [&] {
        boost::system::error_code ec;
        const auto time = fs::last_write_time(path, ec);
        return ec ? TimePoint{} : toTimePoint(toRealUTC(time));
    });
}

bool isSystemKeptFolder(const Path& folder)
{
    if (folder.filename() != "lost+found")
        return false;
    struct stat own {};
    // lstat keeps a symbolic link of that name from qualifying. The mask wants no group or other
    // bits: 0700 & 077 is 0 and passes, 0750 & 077 is 050 and does not.
    if (::lstat(folder.c_str(), &own) != 0 || !S_ISDIR(own.st_mode) || own.st_uid != 0 || (own.st_mode & 077) != 0)
        return false;
    // Its parent is the top of its file system: the parent's parent lies on another one, or is the
    // parent itself (the root of everything).
    struct stat top {};
    struct stat above {};
    const auto parent = folder.parent_path();
    if (::stat(parent.c_str(), &top) != 0 || ::stat((parent / "..").c_str(), &above) != 0)
        return false;
    // For /mnt/disk/lost+found on its own disk, /mnt lies on another device, so the first
    // alternative holds. For /lost+found, "/.." is "/" itself and the inodes match. Under an
    // ordinary subfolder neither holds.
    return top.st_dev == own.st_dev && (above.st_dev != top.st_dev || above.st_ino == top.st_ino);
}

FileFacts fileFacts(const Path& path)
{
    // The cached path keeps these facts in line with what the single queries answer during the
    // same lifetime.
    if (fileMetadataCacheExpirationTimeSeconds > 0)
        return {fileStatus(path), fileSize(path), lastWriteTime(path)};
    struct stat facts {};
    if (::stat(path.c_str(), &facts) != 0)
        return fileFactsOfError(errno);
    return fileFactsOf(facts);
}

fs::space_info space(const Path& path)
{
    boost::system::error_code ec;
    const auto info = fs::space(path, ec);
    return ec ? fs::space_info{0, 0, 0} : info;
}

std::string toString(const fs::file_status& status)
{
    switch (status.type()) {
    case fs::status_error:
        return "status_error";
    case fs::file_not_found:
        return "file_not_found";
    case fs::regular_file:
        return "regular_file";
    case fs::directory_file:
        return "directory_file";
    case fs::symlink_file:
        return "symlink_file";
    case fs::block_file:
        return "block_file";
    case fs::character_file:
        return "character_file";
    case fs::fifo_file:
        return "fifo_file";
    case fs::socket_file:
        return "socket_file";
    case fs::type_unknown:
        return "type_unknown";
    default:
        return "not a valid enumeration constant";
    }
}

bool prepareDir(const Path& path)
{
    boost::system::error_code ec;
    // This check follows links, so a link to a directory is accepted as it is.
    if (fs::is_directory(fs::status(path, ec)))
        return true;
    // Whatever else stands there may be a user's file: it is never removed.
    const auto type = fs::symlink_status(path, ec).type();
    // The link itself is examined here, so a dangling link counts as something standing there and
    // gives false.
    if (type != fs::file_not_found && type != fs::status_error)
        return false;
    fs::create_directories(path, ec);
    return !ec && fs::is_directory(path, ec);
}

void create_directory(const Path& path, boost::system::error_code& ec)
{
    fs::create_directory(path, ec);
}

bool create_directories(const Path& path)
{
    boost::system::error_code ec;
    // Boost reports whether a directory was created, so an already existing path gives false;
    // prepareDir is the one that answers true for it.
    return fs::create_directories(path, ec) && !ec;
}

void permissions(const Path& path, fs::perms perms)
{
    boost::system::error_code ec;
    fs::permissions(path, perms, ec);
}

bool lastWriteTime(const Path& path, TimePoint time)
{
    boost::system::error_code ec;
    fs::last_write_time(path, toClientUTC(toTimeT(time)), ec);
    return !ec;
}

bool remove(const Path& path)
{
    boost::system::error_code ec;
    // False also when there was nothing to remove.
    return fs::remove(path, ec) && !ec;
}

void removeThrowError(const Path& path)
{
    fs::remove(path);
}

std::uintmax_t remove_all(const Path& path)
{
    boost::system::error_code ec;
    const auto count = fs::remove_all(path, ec);
    return ec ? 0 : count;
}

void fileMove(const Path& from, const Path& to)
{
    boost::system::error_code ec;
    // Rename fails across file systems, among other cases; the rest of the function is the
    // fallback for that.
    fs::rename(from, to, ec);
    if (!ec)
        return;
    // Looks at the target without following links, so a link is not removed here.
    const auto type = fs::symlink_status(to, ec).type();
    if (type == fs::regular_file || type == fs::directory_file)
        fs::remove_all(to);
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    // The copy is complete by now; a source that cannot be removed stays behind without an error.
    fs::remove(from, ec);
}

bool isWriteAllowed(const Path& directory)
{
    const auto probe = directory / WRITE_TEST_NAME;
    // Actually creating a file tests what permission bits alone do not show, such as a read-only
    // mount.
    FILE* file = fopen(probe, "wb");
    if (!file)
        return false;
    std::fclose(file);
    boost::system::error_code ec;
    fs::remove(probe, ec);
    return true;
}

std::optional<std::string> fileToString(const Path& path)
{
    std::ifstream in(path.native(), std::ios::binary);
    if (!in)
        return std::nullopt;
    in.seekg(0, std::ios::end);
    const auto size = in.tellg();
    if (size < 0)
        return std::nullopt;
    std::string content(static_cast<std::size_t>(size), '\0');
    in.seekg(0, std::ios::beg);
    in.read(content.data(), size);
    // A file that shrank after its size was taken comes up short and gives nullopt, not partial
    // content. An empty file gives an empty string.
    if (in.gcount() != size)
        return std::nullopt;
    return content;
}

bool stringTofile(const std::string& text, const Path& path)
{
    try {
        const auto lock = writeLockOf(path);
        // Held from preparing the folder to closing the file, so two threads writing the same path
        // cannot interleave their truncation and data.
        std::unique_lock guard(*lock);
        if (path.has_parent_path() && !prepareDir(path.parent_path()))
            return false;
        std::ofstream out(path.native(), std::ios::binary | std::ios::trunc);
        if (!out)
            return false;
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Buffered bytes may reach the kernel only here, so the stream is checked after closing; a
        // full disk can first show at this point.
        out.close();
        return !out.fail();
    } catch (const std::exception&) {
        return false;
    }
}

Path canonical(const Path& path)
{
    return fs::canonical(path);
}

Path canonicalizeCase(const Path& path)
{
    return path;
}

FILE* fopen(const Path& path, const char* mode)
{
    // native() is a std::string, which selects the overload below rather than this one again.
    return fopen(path.native(), mode);
}

FILE* fopen(const std::string& path, const char* mode)
{
    return ::fopen64(path.c_str(), mode);
}

Path getDirItPath(const fs::directory_iterator& it)
{
    return it->path();
}

Path getDirItPath(const fs::recursive_directory_iterator& it)
{
    return it->path();
}

} // namespace qv::util
