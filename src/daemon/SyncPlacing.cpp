/*
 * One mutex guards a process-wide collection of paths, which each Placing joins for its lifetime
 * and isBeingPlaced searches.
 */
#include "daemon/SyncPlacing.h"

#include <mutex>
#include <set>

namespace qv::sync {

namespace {

using Path = boost::filesystem::path;

std::mutex& placingLock()
{
    static std::mutex lock;
    return lock;
}

std::multiset<Path>& placingPaths()
{
    static std::multiset<Path> paths;
    return paths;
}

} // namespace

bool isBeingPlaced(const Path& path)
{
    std::lock_guard guard(placingLock());
    return placingPaths().count(path) != 0;
}

Placing::Placing(Path path) : m_path(std::move(path))
{
    std::lock_guard guard(placingLock());
    placingPaths().insert(m_path);
}

Placing::~Placing()
{
    std::lock_guard guard(placingLock());
    // Erasing by iterator drops a single entry; erasing by value would also unmark the path for
    // another Placing still alive on it.
    placingPaths().erase(placingPaths().find(m_path));
}

} // namespace qv::sync
