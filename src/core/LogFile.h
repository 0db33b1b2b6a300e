// One log file as the logger's writer thread keeps it: open for appending between writes, its size
// tracked in memory. `sync` compares the path with the open file once per batch of writes, so that
// a file moved away or deleted by another program is created anew at the next write and a size
// changed from outside is taken over. Used by the writer thread only; every call may block on the
// disk.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::logs {

class LogFile {
public:
    LogFile(std::string path, mode_t mode) : m_path(std::move(path)), m_mode(mode) {}
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    ~LogFile() { close(); }

    const std::string& path() const { return m_path; }
    // Closes the current file when the path changes.
    void setPath(std::string path);
    bool isOpen() const { return m_fd >= 0; }

    // The open file's size, or the size on disk (0 when missing) while closed.
    std::int64_t size() const;
    // After another function emptied the file through its path.
    void emptied() { m_size = 0; }

    // Closes the file when the path no longer names it; takes over its size otherwise.
    void sync();
    // Opens for appending; creates the file (empty) when it is missing, not a regular file, or
    // `truncate` is set. Sets `created` when it made a new empty file. False with errno set.
    bool open(bool truncate, bool* created = nullptr);
    bool truncate();
    // Writes all of `data` at the end; false with errno set (the file is closed then).
    bool append(std::string_view data);
    void close();

private:
    std::string m_path;
    mode_t m_mode;
    int m_fd = -1;
    std::int64_t m_size = 0;
    dev_t m_device = 0;
    ino_t m_inode = 0;
};

} // namespace qv::logs
