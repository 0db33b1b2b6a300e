/*
 * Writes the text to a sibling ".tmp" file, flushes it and renames it over the target, so a reader
 * opening the target meets the old content or the new, not a partial one.
 */
#include "localrest/PrivateFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "utils/Error.h"

namespace qv::http::server3 {

void writePrivateFile(const boost::filesystem::path& file, const std::string& text)
{
    const std::string temporary = file.string() + ".tmp";
    ::unlink(temporary.c_str());
    // O_EXCL insists on creating the file here: an existing one would keep its own mode instead of
    // getting 0600.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        QV_THROW(std::system_error(errno, std::system_category(), "open " + temporary));
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Saved first, because close and unlink may overwrite errno.
            const int error = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            QV_THROW(std::system_error(error, std::system_category(), "write " + temporary));
        }
        written += static_cast<std::size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
    if (::rename(temporary.c_str(), file.c_str()) != 0)
        QV_THROW(std::system_error(errno, std::system_category(), "rename " + file.string()));
}

} // namespace qv::http::server3
