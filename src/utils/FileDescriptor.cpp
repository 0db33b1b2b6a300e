/*
 * Pushes a whole byte string through write(2), dropping what the kernel accepted: after 4 of 10
 * bytes, the next pass offers 6.
 */
#include "utils/FileDescriptor.h"

#include <cerrno>
#include <system_error>

namespace qv::util {

void writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const auto n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw std::system_error(errno, std::generic_category(), "write");
        bytes.remove_prefix(std::size_t(n));
    }
}

} // namespace qv::util
