// An owned file descriptor, closed when it goes. Used by one thread at a time; closing may block
// as close(2) does.
#pragma once

#include <unistd.h>

#include <string_view>
#include <utility>

namespace qv::util {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
        if (this != &other) {
            if (m_fd >= 0)
                ::close(m_fd);
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    // Closes at once so that the caller learns the outcome (false sets errno); the descriptor is
    // released either way.
    bool close() { return ::close(std::exchange(m_fd, -1)) == 0; }

private:
    int m_fd;
};

// Writes every byte, going on after short writes and interruptions; throws std::system_error
// (generic category) on a failed write.
void writeAll(int fd, std::string_view bytes);

} // namespace qv::util
