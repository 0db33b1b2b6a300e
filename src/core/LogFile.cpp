/*
 * Keeps a log file's descriptor together with its size, device and inode. open() fills them,
 * append() advances the size, and sync() checks that the path still names the same file. append()
 * needs a file that is already open.
 */
#include "core/LogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

namespace qv::logs {

void LogFile::setPath(std::string path)
{
    if (path == m_path)
        return;
    close();
    m_path = std::move(path);
}

std::int64_t LogFile::size() const
{
    // While open, the tracked size saves a system call; otherwise a missing or non-regular file
    // counts as 0.
    if (isOpen())
        return m_size;
    struct stat st {};
    return ::stat(m_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? std::int64_t(st.st_size) : 0;
}

void LogFile::sync()
{
    if (!isOpen())
        return;
    struct stat st {};
    // A file renamed or removed by someone else would go on receiving the lines through the old
    // descriptor. Closing it lets the next open() make a new file at the path.
    if (::stat(m_path.c_str(), &st) != 0 || st.st_dev != m_device || st.st_ino != m_inode) {
        close();
        return;
    }
    m_size = std::int64_t(st.st_size);
}

bool LogFile::open(bool truncate, bool* created)
{
    close();
    struct stat st {};
    const bool regular = ::stat(m_path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    bool fresh = truncate || !regular;
    const int createFlags = O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC;
    if (!fresh) {
        m_fd = ::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (m_fd < 0) {
            const std::string reason = std::error_code(errno, std::system_category()).message();
            std::fprintf(stderr, "Can't append log file %s : %s. Truncating...\n", m_path.c_str(), reason.c_str());
            fresh = true;
        }
    }
    if (fresh)
        m_fd = ::open(m_path.c_str(), createFlags, m_mode);
    if (m_fd < 0 || ::fstat(m_fd, &st) != 0) {
        // close() may overwrite errno, and the caller needs the reason of the first failure.
        const int error = errno;
        close();
        errno = error;
        return false;
    }
    // A file made by an older run may be readable by others; the log holds private paths.
    if ((st.st_mode & 0777) != m_mode && st.st_uid == ::geteuid())
        ::fchmod(m_fd, m_mode);
    m_size = std::int64_t(st.st_size);
    m_device = st.st_dev;
    m_inode = st.st_ino;
    if (created)
        *created = fresh;
    return true;
}

bool LogFile::truncate()
{
    if (!isOpen() && !open(true))
        return false;
    // The file was opened with O_APPEND, so the next write lands at the new end, 0, without a
    // seek.
    if (::ftruncate(m_fd, 0) != 0)
        return false;
    m_size = 0;
    return true;
}

bool LogFile::append(std::string_view data)
{
    while (!data.empty()) {
        // A write may take only a part: of 100 bytes with 60 written, the next round sends the
        // remaining 40.
        const ssize_t n = ::write(m_fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            close();
            errno = error;
            return false;
        }
        data.remove_prefix(std::size_t(n));
        m_size += n;
    }
    return true;
}

void LogFile::close()
{
    // The member becomes -1 before the descriptor is closed, so a repeated call does nothing.
    if (m_fd >= 0)
        ::close(std::exchange(m_fd, -1));
}

} // namespace qv::logs
