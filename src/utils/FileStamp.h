// One state of a file as the kernel tells it: which file it is (device, inode) and its size and
// times to the nanosecond. A write, a rename over it, a copy that keeps an older time or a time put
// back each give another stamp, so two equal stamps are one unchanged file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include <boost/filesystem/path.hpp>

namespace qv::util {

struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;

    bool operator==(const FileStamp&) const = default;
};

// The regular file at `path` (links followed) as the calling thread's file identity sees it; none
// when it is not there, is no regular file or cannot be looked at.
std::optional<FileStamp> fileStamp(const boost::filesystem::path& path);

} // namespace qv::util
