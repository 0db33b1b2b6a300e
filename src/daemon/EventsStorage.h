// The pending change events of the file-system monitor: at most one per path, walked oldest
// first. Used from the scheduler's thread; the scans ask it too, so every call holds the store's
// own lock for its few steps. Never waits on anything else.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "core/CoreModule.h"
#include "daemon/FSEvent.h"

namespace qv {

class EventsStorage {
public:
    EventsStorage();
    EventsStorage(const EventsStorage&) = delete;
    EventsStorage& operator=(const EventsStorage&) = delete;
    ~EventsStorage();

    // Inserts the event; for a path that has one already, replace overwrites it (and moves it to
    // its new time), else the stored one stays.
    void store(const FSEvent& event, bool replace);
    // The settled event, if any: of the jobs that may run and are not scanning, the oldest first
    // event of a job when it is a Delete or older than the cut-off (the sync cut-off for the sync
    // job). A job's unsettled event holds that job's later events only. With take it leaves the
    // store.
    std::optional<FSEvent> next(bool take);
    std::optional<FSEvent> next(bool take, TimePoint now, std::chrono::seconds cutoff,
                                std::chrono::seconds syncCutoff);
    bool existNext();
    void removeBackupSet(const BackupSet::Ptr& job);
    // Some change of the job waits here.
    bool holdsJob(const BackupSet::Ptr& job) const;
    // Some change of the job waits here for its first try (not for a retry after a failure).
    bool holdsFirstTry(const BackupSet::Ptr& job) const;
    void reset();
    std::size_t size() const;
    std::optional<FSEvent> find(const boost::filesystem::path& path) const;
    // A rename or move away from the path waits here.
    bool movesAway(const boost::filesystem::path& path) const;

    struct Impl;

private:
    PImpl<Impl> m_impl;
};

} // namespace qv
