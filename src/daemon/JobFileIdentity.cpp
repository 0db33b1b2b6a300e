/*
 * Decides whose file rights the jobs take, and remembers the answer for a short time per user
 * name. The cache is shared by all threads and locked only while it is read or written, so threads
 * that miss together may each do the look-up, and the last one to finish sets the entry.
 */
#include "daemon/JobFileIdentity.h"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>

#include "core/Log.h"
#include "localrest/LocalServerSettings.h"

namespace qv {

namespace {

constexpr auto JOB_IDENTITY_REFRESH = std::chrono::minutes(1);
// The kernel's overflow ids: an owner nobody is, with no groups.
constexpr uid_t NOBODY_UID = 65534;
constexpr gid_t NOBODY_GID = 65534;

struct JobIdentityCache {
    std::mutex lock;
    std::string user;
    std::optional<util::FsIdentity> identity;
    std::chrono::steady_clock::time_point lookedUp;
    bool valid = false;
};

JobIdentityCache& jobIdentityCache()
{
    static JobIdentityCache cache;
    return cache;
}

} // namespace

std::optional<util::FsIdentity> jobFileIdentity()
{
    if (::geteuid() != 0)
        return std::nullopt;
    const std::string user = confWebUIAllowedUser.get();
    if (user.empty())
        return std::nullopt;
    auto& cache = jobIdentityCache();
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard guard(cache.lock);
        // A changed user setting misses at once, whatever the age of the entry.
        if (cache.valid && cache.user == user && now - cache.lookedUp < JOB_IDENTITY_REFRESH)
            return cache.identity;
    }
    // The user database may be a directory service: looked up without the lock.
    auto identity = util::lookUpFsIdentity(user);
    // An empty result would tell the caller there is no identity to take, as in the early returns,
    // so an unknown user gets the nobody ids instead. This fallback is cached too.
    if (!identity) {
        QV_WARNING("The desktop user {} is unknown: the jobs reach only what every user may", user);
        identity = util::FsIdentity{NOBODY_UID, NOBODY_GID, {}};
    }
    std::lock_guard guard(cache.lock);
    cache.user = user;
    cache.identity = identity;
    // The time from before the look-up, so a slow look-up uses up part of the entry's minute.
    cache.lookedUp = now;
    cache.valid = true;
    return identity;
}

} // namespace qv
