// The purge of old versions: applies the backup jobs' retention rules (versions beyond a count per
// file, versions and archived copies of deleted files older than an age) to the local mirror of the
// cloud tree and purges in the cloud what the rules no longer allow. Owned by the backup service.
// run() is the heartbeat listener (main thread) and returns at once: a due pass runs on a thread of
// its own, one at a time, about once a day (setting PurgeInterval). reset() may be called from any
// thread. The destructor stops a running pass between two objects and waits for it.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <vector>

#include "core/CoreModule.h"
#include "core/QFSObject.h"
#include "daemon/BackupSet.h"

namespace qv {

namespace purge {

// The last change before which a version or an archive is purged by an age rule of `days` (0:
// all of them, however recent); `now` in seconds. A rule too old to reach back from now gives
// the earliest time, which nothing precedes.
QFSObject::TimePoint cutoffTime(std::int64_t days, std::time_t now);
// The versions kept per file by a count rule, within what the mirror's walk takes.
std::uint32_t versionsKept(std::int64_t count);

} // namespace purge

class OldObjectsByAgeHandler {
public:
    // The backup jobs of the configuration, read at the start of each pass and of each run().
    using JobSource = std::function<std::vector<BackupSet::Ptr>()>;

    explicit OldObjectsByAgeHandler(JobSource jobs);
    OldObjectsByAgeHandler(const OldObjectsByAgeHandler&) = delete;
    OldObjectsByAgeHandler& operator=(const OldObjectsByAgeHandler&) = delete;
    virtual ~OldObjectsByAgeHandler();

    void run();
    // The next pass starts no sooner than PurgeDelay seconds from now.
    void reset();

    struct Impl;

private:
    PImpl<Impl> m_impl;
};

} // namespace qv
