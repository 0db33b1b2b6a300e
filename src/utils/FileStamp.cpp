/*
 * Condenses one stat call into a comparable stamp, folding each time into a single nanosecond
 * count: 2 s and 5 ns become 2000000005. A failed stat gives none.
 */
#include "utils/FileStamp.h"

#include <sys/stat.h>

namespace qv::util {

namespace {

std::int64_t nanos(const timespec& time)
{
    return std::int64_t(time.tv_sec) * 1000000000 + std::int64_t(time.tv_nsec);
}

} // namespace

std::optional<FileStamp> fileStamp(const boost::filesystem::path& path)
{
    struct stat facts {};
    if (::stat(path.c_str(), &facts) != 0 || !S_ISREG(facts.st_mode))
        return std::nullopt;
    return FileStamp{facts.st_dev, facts.st_ino, std::uint64_t(facts.st_size), nanos(facts.st_mtim),
                     nanos(facts.st_ctim)};
}

} // namespace qv::util
