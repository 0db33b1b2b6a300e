#include "utils/PathResolve.h"

#include <fcntl.h>
#include <sys/stat.h>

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
    FileDescriptor folder(::openat(root, ".", flags));
    for (const auto& element : relative) {
        if (!folder)
            break;
        const std::string name = element.string();
        if (name.empty() || name == ".")
            continue;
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
            folder.close();
            errno = error;
            return FileDescriptor(-1);
        }
        folder = std::move(next);
    }
    return folder;
}

} // namespace qv::util
