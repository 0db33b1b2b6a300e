// Where a path really leads once its links are resolved, for writers that must stay inside a
// folder (restores). Reads the file system; safe from any thread.
#pragma once

#include <boost/filesystem/path.hpp>

#include "utils/FileDescriptor.h"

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

} // namespace qv::util
