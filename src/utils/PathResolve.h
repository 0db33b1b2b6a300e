// Where a path really leads once its links are resolved, for writers that must stay inside a
// folder (restores). Reads the file system; safe from any thread.
#pragma once

#include <optional>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "utils/FileDescriptor.h"
#include "utils/Time.h"

namespace qv::util {

// True when the path, its links resolved as far as it exists, lies strictly below the folder,
// which must itself be given resolved (canonical). A write there cannot leave the folder unless a
// link is planted between this check and the write.
bool resolvesInside(const boost::filesystem::path& path, const boost::filesystem::path& resolvedFolder);
// Where a file may be written that replaces whatever stands at its own name (a link there is
// replaced, never followed): its folder, links resolved, is the folder itself or lies below it.
bool fileResolvesInside(const boost::filesystem::path& file, const boost::filesystem::path& resolvedFolder);
// The folder `relative` below the opened folder `root`, reached one name at a time without ever
// following a link, so that a link planted on the way after any check cannot lead elsewhere.
// Every step is opened with `flags` (O_PATH: it only locates) and O_DIRECTORY | O_NOFOLLOW. An
// empty or "." relative path reopens `root`. Fails (an invalid descriptor and errno) with ELOOP
// where a link stands on the way, EINVAL for a ".." or an absolute path.
FileDescriptor openFolderBeneath(int root, const boost::filesystem::path& relative, int flags);
// Makes the folder `path`, which lies below the folder `root`, with every folder missing on the
// way: one name at a time from `root` (taken as it leads), never through a link. Folders made get
// 0755 less the umask; `time` (service time), when given, becomes the modification time of `path`
// if this call made it, set through its descriptor. Fails with ELOOP where a link stands on the
// way and EINVAL for a path not below `root`, leaving the rest unmade.
boost::system::error_code makeFolderBeneath(const boost::filesystem::path& root, const boost::filesystem::path& path,
                                            std::optional<TimePoint> time = std::nullopt);
// Sets the modification time (service time) of the folder `path` below `root`, reached as
// makeFolderBeneath reaches it; false when it cannot be reached or set.
bool folderTimeBeneath(const boost::filesystem::path& root, const boost::filesystem::path& path, TimePoint time);

} // namespace qv::util
