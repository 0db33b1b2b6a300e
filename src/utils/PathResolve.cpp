/*
 * Keeps paths inside a folder in two ways. The two resolve checks compare canonical paths and
 * change nothing, so their answer holds only for that moment. The beneath functions instead hold a
 * descriptor of each folder reached and open the next name from it, which ties every step to the
 * folder really opened. makeFolderBeneath and folderTimeBeneath both make their path relative to
 * the root, open the root and walk on through openFolderBeneath.
 */
#include "utils/PathResolve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <boost/filesystem/operations.hpp>

#include "utils/PathUtil.h"

namespace qv::util {

bool resolvesInside(const boost::filesystem::path& path, const boost::filesystem::path& resolvedFolder)
{
    if (resolvedFolder.empty() || !path.is_absolute())
        return false;
    boost::system::error_code error;
    const auto resolved = boost::filesystem::weakly_canonical(path, error);
    return !error && resolved != resolvedFolder && hasParentOrEquals(resolved, resolvedFolder);
}

bool fileResolvesInside(const boost::filesystem::path& file, const boost::filesystem::path& resolvedFolder)
{
    if (resolvedFolder.empty() || !file.is_absolute() || !file.has_filename())
        return false;
    boost::system::error_code error;
    // Only the parent is resolved. With folder /r, a link /r/a leading to /etc passes here, yet
    // resolvesInside refuses it because there the link itself is followed.
    const auto folder = boost::filesystem::weakly_canonical(file.parent_path(), error);
    return !error && hasParentOrEquals(folder, resolvedFolder);
}

FileDescriptor openFolderBeneath(int root, const boost::filesystem::path& relative, int flags)
{
    if (relative.is_absolute()) {
        errno = EINVAL;
        return FileDescriptor(-1);
    }
    flags |= O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    // Opening "." gives a descriptor of its own, so the walk can replace and close it while the
    // caller's root stays open.
    FileDescriptor folder(::openat(root, ".", flags));
    for (const auto& element : relative) {
        if (!folder)
            break;
        const std::string name = element.string();
        if (name.empty() || name == ".")
            continue;
        // O_NOFOLLOW does not stop "..", which is no link but would climb out of the root.
        if (name == "..") {
            errno = EINVAL;
            return FileDescriptor(-1);
        }
        FileDescriptor next(::openat(folder.get(), name.c_str(), flags));
        if (!next) {
            // O_DIRECTORY answers a link with ENOTDIR, like a file: tell them apart.
            int error = errno;
            struct stat status {};
            if (error == ENOTDIR && ::fstatat(folder.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(status.st_mode))
                error = ELOOP;
            // Closed by hand before errno is restored, since a close in the destructor would run
            // afterwards and could overwrite it.
            folder.close();
            errno = error;
            return FileDescriptor(-1);
        }
        folder = std::move(next);
    }
    return folder;
}

namespace {

boost::system::error_code lastError()
{
    return {errno, boost::system::system_category()};
}

// `path` relative to `root`, for a walk from `root`: empty when it does not lie below it.
boost::filesystem::path beneath(const boost::filesystem::path& root, const boost::filesystem::path& path)
{
    if (!hasParentOrEquals(path, root))
        return {};
    return path.lexically_relative(root);
}

FileDescriptor openRoot(const boost::filesystem::path& root)
{
    // Without O_NOFOLLOW, unlike the walk: a root that is itself a link is followed.
    return FileDescriptor(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

bool setFolderTime(int folder, TimePoint time)
{
    // The first entry is the access time, left as it is; the second is the modification time.
    const timespec times[2] = {{0, UTIME_OMIT}, {toClientUTC(toTimeT(time)), 0}};
    return ::futimens(folder, times) == 0;
}

} // namespace

boost::system::error_code makeFolderBeneath(const boost::filesystem::path& root, const boost::filesystem::path& path,
                                            std::optional<TimePoint> time)
{
    const auto relative = beneath(root, path);
    if (relative.empty())
        return {EINVAL, boost::system::system_category()};
    auto folder = openRoot(root);
    bool made = false;
    for (const auto& element : relative) {
        if (!folder)
            return lastError();
        const std::string name = element.string();
        if (name == ".")
            continue;
        // Overwritten for each element, so after the loop it speaks for the last one alone. EEXIST
        // also covers a file or link of that name, which the open below then refuses.
        made = ::mkdirat(folder.get(), name.c_str(), 0755) == 0;
        if (!made && errno != EEXIST)
            return lastError();
        folder = openFolderBeneath(folder.get(), element, O_PATH);
    }
    // Catches a failed open of the last element, which the check at the top of the loop no longer
    // sees.
    if (!folder)
        return lastError();
    if (!made || !time)
        return {};
    // A descriptor that only locates cannot take a time: the folder itself is opened for that.
    const FileDescriptor opened(::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened || !setFolderTime(opened.get(), *time))
        return lastError();
    return {};
}

bool folderTimeBeneath(const boost::filesystem::path& root, const boost::filesystem::path& path, TimePoint time)
{
    const auto relative = beneath(root, path);
    const auto top = openRoot(root);
    if (relative.empty() || !top)
        return false;
    // Opened for reading because futimens rejects an O_PATH descriptor.
    const auto folder = openFolderBeneath(top.get(), relative, O_RDONLY);
    return folder && setFolderTime(folder.get(), time);
}

} // namespace qv::util
