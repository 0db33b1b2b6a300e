/*
 * Lists a folder through one open handle and turns stat results into the FileFacts used by the
 * cached queries too. The constructor opens the folder or records the error, next() walks the
 * entries until the end or a failure, and facts() looks an entry up relative to the same handle.
 * Since next() returns nullptr in both cases, callers tell a complete listing from a broken one by
 * error() afterwards.
 */
#include "utils/FolderReader.h"

#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::util {

namespace fs = boost::filesystem;

FileFacts fileFactsOf(const struct stat& facts)
{
    const auto perms = static_cast<fs::perms>(facts.st_mode & fs::perms_mask);
    fs::file_type type = fs::type_unknown;
    if (S_ISREG(facts.st_mode))
        type = fs::regular_file;
    else if (S_ISDIR(facts.st_mode))
        type = fs::directory_file;
    else if (S_ISBLK(facts.st_mode))
        type = fs::block_file;
    else if (S_ISCHR(facts.st_mode))
        type = fs::character_file;
    else if (S_ISFIFO(facts.st_mode))
        type = fs::fifo_file;
    else if (S_ISSOCK(facts.st_mode))
        type = fs::socket_file;
    // Only regular files report a size, as in fileSize; a directory's own st_size is dropped.
    const std::uintmax_t size = type == fs::regular_file ? static_cast<std::uintmax_t>(facts.st_size) : 0;
    return {fs::file_status(type, perms), size, toTimePoint(toRealUTC(facts.st_mtime))};
}

FileFacts fileFactsOfError(int error)
{
    // ENOTDIR means a parent in the path is a file, so the entry cannot exist.
    const bool missing = error == ENOENT || error == ENOTDIR;
    return {fs::file_status(missing ? fs::file_not_found : fs::status_error), 0, TimePoint{}};
}

struct FolderReader::Impl {
    DIR* folder = nullptr;
    boost::system::error_code error;

    void fail(int code) { error.assign(code, boost::system::system_category()); }
};

FolderReader::FolderReader(const Path& folder)
{
    const int handle = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (handle < 0) {
        m_impl->fail(errno);
        return;
    }
    // On success the stream owns the handle and closedir releases it. On failure the handle is
    // still ours, and errno is saved before close can change it.
    m_impl->folder = ::fdopendir(handle);
    if (!m_impl->folder) {
        m_impl->fail(errno);
        ::close(handle);
    }
}

FolderReader::~FolderReader()
{
    if (m_impl->folder)
        ::closedir(m_impl->folder);
}

const boost::system::error_code& FolderReader::error() const
{
    return m_impl->error;
}

const char* FolderReader::next()
{
    if (!m_impl->folder || m_impl->error)
        return nullptr;
    for (;;) {
        // readdir returns null both at the end and on failure and leaves errno alone at the end,
        // so only a cleared errno tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(m_impl->folder);
        if (!entry) {
            if (errno != 0)
                m_impl->fail(errno);
            return nullptr;
        }
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
            continue;
        return name;
    }
}

FileFacts FolderReader::facts(const char* name, const Path& path) const
{
    if (fileMetadataCacheExpirationTimeSeconds > 0 || !m_impl->folder)
        return fileFacts(path);
    struct stat facts {};
    // Flags of 0 follow links, matching the stat in fileFacts.
    if (::fstatat(::dirfd(m_impl->folder), name, &facts, 0) != 0)
        return fileFactsOfError(errno);
    return fileFactsOf(facts);
}

} // namespace qv::util
