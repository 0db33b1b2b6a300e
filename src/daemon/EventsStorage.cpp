#include "daemon/EventsStorage.h"

#include <algorithm>
#include <mutex>
#include <tuple>

#include <boost/multi_index/composite_key.hpp>
#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>
#include <boost/tuple/tuple.hpp>

#include "core/DaemonSettings.h"
#include "core/Log.h"

namespace qv {

namespace {

namespace bmi = boost::multi_index;

struct EventsByPath {};
struct EventsByTime {};
struct EventsByOldName {};
struct EventsByJob {};

struct EventsPathHash {
    std::size_t operator()(const boost::filesystem::path& path) const { return boost::filesystem::hash_value(path); }
};

using EventsContainer = bmi::multi_index_container<
    FSEvent,
    bmi::indexed_by<
        bmi::hashed_unique<bmi::tag<EventsByPath>, bmi::member<FSEvent, boost::filesystem::path, &FSEvent::path>,
                           EventsPathHash>,
        bmi::ordered_unique<bmi::tag<EventsByTime>,
                            bmi::composite_key<FSEvent, bmi::member<FSEvent, TimePoint, &FSEvent::time>,
                                               bmi::member<FSEvent, boost::filesystem::path, &FSEvent::path>>>,
        bmi::hashed_non_unique<bmi::tag<EventsByOldName>,
                               bmi::member<FSEvent, boost::filesystem::path, &FSEvent::oldName>, EventsPathHash>,
        bmi::ordered_unique<bmi::tag<EventsByJob>,
                            bmi::composite_key<FSEvent, bmi::member<FSEvent, BackupSet::Ptr, &FSEvent::job>,
                                               bmi::member<FSEvent, TimePoint, &FSEvent::time>,
                                               bmi::member<FSEvent, boost::filesystem::path, &FSEvent::path>>>>>;

} // namespace

struct EventsStorage::Impl {
    // Held briefly by every call; recursive, since calls make calls of their own.
    mutable std::recursive_mutex lock;
    EventsContainer events;
};

EventsStorage::EventsStorage() = default;
EventsStorage::~EventsStorage() = default;

void EventsStorage::store(const FSEvent& event, bool replace)
{
    std::lock_guard guard(m_impl->lock);
    if (confFSLogEvents.getBool())
        QV_TRACE("Adding {}", event.text());
    auto& byPath = m_impl->events.get<EventsByPath>();
    const auto found = byPath.find(event.path);
    if (found == byPath.end()) {
        byPath.insert(event);
        return;
    }
    if (!replace)
        return;
    const auto oldName = found->oldName;
    byPath.replace(found, event);
    // A later change at the path an item was just renamed or moved to takes the rename's place:
    // the item's going from its old place must still be seen, or its object stays active there
    // beside the one the change sends up (or outlives its file). The change goes up as new.
    if (!oldName.empty() && event.oldName.empty())
        store({oldName, FileAction::Delete, event.time, 0, event.job, {}}, false);
}

std::optional<FSEvent> EventsStorage::next(bool take)
{
    return next(take, util::now(), std::chrono::seconds(confFSCutoffInterval.getInt()),
                std::chrono::seconds(confFSSyncCutoffInterval.getInt()));
}

std::optional<FSEvent> EventsStorage::next(bool take, TimePoint now, std::chrono::seconds cutoff,
                                           std::chrono::seconds syncCutoff)
{
    std::lock_guard guard(m_impl->lock);
    // A job's events go in their order, each job on its own: the sync folder's short settle never
    // waits behind a backup job's long one. Of the jobs whose first event has settled, the oldest
    // such event goes first.
    auto& byJob = m_impl->events.get<EventsByJob>();
    auto chosen = byJob.end();
    for (auto at = byJob.begin(); at != byJob.end(); at = byJob.upper_bound(boost::make_tuple(at->job))) {
        if (at->job->isInScan() || !at->job->getAllowed())
            continue;
        const bool settled = at->action == FileAction::Delete || at->time < now - cutoff ||
                             (at->job->isSync() && at->time < now - syncCutoff);
        if (settled && (chosen == byJob.end() || std::tie(at->time, at->path) < std::tie(chosen->time, chosen->path)))
            chosen = at;
    }
    if (chosen == byJob.end())
        return std::nullopt;
    FSEvent event = *chosen;
    if (take)
        byJob.erase(chosen);
    return event;
}

bool EventsStorage::existNext()
{
    return next(false).has_value();
}

void EventsStorage::removeBackupSet(const BackupSet::Ptr& job)
{
    std::lock_guard guard(m_impl->lock);
    auto& byTime = m_impl->events.get<EventsByTime>();
    for (auto at = byTime.begin(); at != byTime.end();)
        at = at->job == job ? byTime.erase(at) : std::next(at);
}

bool EventsStorage::holdsJob(const BackupSet::Ptr& job) const
{
    std::lock_guard guard(m_impl->lock);
    const auto& events = m_impl->events;
    return std::any_of(events.begin(), events.end(), [&job](const FSEvent& event) { return event.job == job; });
}

bool EventsStorage::holdsFirstTry(const BackupSet::Ptr& job) const
{
    std::lock_guard guard(m_impl->lock);
    const auto& events = m_impl->events;
    return std::any_of(events.begin(), events.end(),
                       [&job](const FSEvent& event) { return event.job == job && event.rounds == 0; });
}

void EventsStorage::reset()
{
    std::lock_guard guard(m_impl->lock);
    m_impl->events.clear();
}

std::size_t EventsStorage::size() const
{
    std::lock_guard guard(m_impl->lock);
    return m_impl->events.size();
}

bool EventsStorage::movesAway(const boost::filesystem::path& path) const
{
    std::lock_guard guard(m_impl->lock);
    return !path.empty() && m_impl->events.get<EventsByOldName>().count(path) > 0;
}

std::optional<FSEvent> EventsStorage::find(const boost::filesystem::path& path) const
{
    std::lock_guard guard(m_impl->lock);
    const auto& byPath = m_impl->events.get<EventsByPath>();
    const auto found = byPath.find(path);
    if (found == byPath.end())
        return std::nullopt;
    return *found;
}

} // namespace qv
