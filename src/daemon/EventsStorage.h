// The pending change events of the file-system monitor: at most one per path, walked oldest
// first, and of one second in the order they happened. Used from the scheduler's thread; the scans
// ask it too and the watcher's thread numbers its changes, so every call holds the store's own
// lock for its few steps. Never waits on anything else.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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

    // The number of a change taken in now: higher than any given before. Any thread.
    std::uint64_t nextSequence();
    // Inserts the event, numbered when it has no number yet; for a path that has one already,
    // replace lets the change that happened later stand (and a new one moves to its new time),
    // else the stored one stays.
    void store(const FSEvent& event, bool replace);
    // The settled event, if any: of the jobs that may run and are not scanning, the oldest first
    // event of a job (by time, then by number) when it is a Delete or older than the cut-off (the
    // sync cut-off for the sync job). A change at or below the old or the new place of a rename or
    // move taken in before it goes after that move, whatever their times: until then the mirror
    // holds there what moves, not what stands there now. A job's unsettled event holds that job's
    // later events only. With take it leaves the store.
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
    // A rename or move away from the path or from a folder above it waits here.
    bool leftByMove(const boost::filesystem::path& path) const;
    // A change of the job directly in the folder waits here, settling or settled by `now` (not one
    // put off to a later time: a retry, a file that could not be opened).
    bool waitsIn(const boost::filesystem::path& folder, const BackupSet::Ptr& job, TimePoint now) const;

    struct Impl;

private:
    PImpl<Impl> m_impl;
};

} // namespace qv
