#include "utils/PathResolve.h"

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

} // namespace qv::util
