#include "daemon/EventsStorage.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <tuple>

#include <boost/multi_index/composite_key.hpp>
#include <boost/multi_index/global_fun.hpp>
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
struct EventsByFolder {};

struct EventsPathHash {
    std::size_t operator()(const boost::filesystem::path& path) const { return boost::filesystem::hash_value(path); }
};

boost::filesystem::path eventFolder(const FSEvent& event)
{
    return event.path.parent_path();
}

using EventsContainer = bmi::multi_index_container<
    FSEvent,
    bmi::indexed_by<
        bmi::hashed_unique<bmi::tag<EventsByPath>, bmi::member<FSEvent, boost::filesystem::path, &FSEvent::path>,
                           EventsPathHash>,
        bmi::ordered_unique<bmi::tag<EventsByTime>,
                            bmi::composite_key<FSEvent, bmi::member<FSEvent, TimePoint, &FSEvent::time>,
                                               bmi::member<FSEvent, std::uint64_t, &FSEvent::sequence>,
                                               bmi::member<FSEvent, boost::filesystem::path, &FSEvent::path>>>,
        bmi::hashed_non_unique<bmi::tag<EventsByOldName>,
                               bmi::member<FSEvent, boost::filesystem::path, &FSEvent::oldName>, EventsPathHash>,
        bmi::ordered_unique<bmi::tag<EventsByJob>,
                            bmi::composite_key<FSEvent, bmi::member<FSEvent, BackupSet::Ptr, &FSEvent::job>,
                                               bmi::member<FSEvent, TimePoint, &FSEvent::time>,
                                               bmi::member<FSEvent, std::uint64_t, &FSEvent::sequence>,
                                               bmi::member<FSEvent, boost::filesystem::path, &FSEvent::path>>>,
        bmi::hashed_non_unique<bmi::tag<EventsByFolder>,
                               bmi::global_fun<const FSEvent&, boost::filesystem::path, &eventFolder>,
                               EventsPathHash>>>;

bool comesFirst(const FSEvent& one, const FSEvent& other)
{
    return std::tie(one.time, one.sequence) < std::tie(other.time, other.sequence);
}

} // namespace

struct EventsStorage::Impl {
    // The waiting rename or move the event has to follow: of those of its job taken in before it
    // whose old or new place is its path or a folder above it, the earliest; end() when none.
    EventsContainer::iterator heldBy(const FSEvent& event);

    // Held briefly by every call; recursive, since calls make calls of their own.
    mutable std::recursive_mutex lock;
    EventsContainer events;
    std::atomic<std::uint64_t> sequence{0};
};

EventsContainer::iterator EventsStorage::Impl::heldBy(const FSEvent& event)
{
    auto held = events.end();
    const auto consider = [&](EventsContainer::iterator move) {
        if (move->job == event.job && move->sequence < event.sequence &&
            (held == events.end() || move->sequence < held->sequence))
            held = move;
    };
    const auto& byPath = events.get<EventsByPath>();
    const auto& byOldName = events.get<EventsByOldName>();
    for (auto place = event.path; !place.empty(); place = place.parent_path()) {
        if (const auto to = byPath.find(place); to != byPath.end() && !to->oldName.empty())
            consider(events.project<0>(to));
        const auto [from, end] = byOldName.equal_range(place);
        for (auto at = from; at != end; ++at)
            consider(events.project<0>(at));
        if (place == place.root_path())
            break;
    }
    return held;
}

EventsStorage::EventsStorage() = default;
EventsStorage::~EventsStorage() = default;

std::uint64_t EventsStorage::nextSequence()
{
    return ++m_impl->sequence;
}

void EventsStorage::store(const FSEvent& given, bool replace)
{
    std::lock_guard guard(m_impl->lock);
    FSEvent event = given;
    if (event.sequence == 0)
        event.sequence = nextSequence();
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
    // The watcher's changes may be taken in out of their order: the one that happened later stands.
    const bool later = event.sequence > found->sequence;
    const auto& earlier = later ? *found : event;
    const auto& stands = later ? event : *found;
    // A later change at the path an item was just renamed or moved to takes the rename's place:
    // the item's going from its old place must still be seen, or its object stays active there
    // beside the one the change sends up (or outlives its file). The change goes up as new.
    // The going happened with the rename: it keeps the rename's number.
    const bool movedBefore = !earlier.oldName.empty() && stands.oldName.empty();
    FSEvent gone{earlier.oldName, FileAction::Delete, stands.time, 0, event.job, {}};
    gone.sequence = earlier.sequence;
    if (later)
        byPath.replace(found, event);
    if (movedBefore)
        store(gone, false);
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
    auto& events = m_impl->events;
    auto chosen = events.end();
    for (auto at = byJob.begin(); at != byJob.end(); at = byJob.upper_bound(boost::make_tuple(at->job))) {
        if (at->job->isInScan() || !at->job->getAllowed())
            continue;
        // Each step goes to a move taken in earlier: the chain ends.
        auto first = events.project<0>(at);
        for (auto move = m_impl->heldBy(*first); move != events.end(); move = m_impl->heldBy(*first))
            first = move;
        const bool settled = first->action == FileAction::Delete || first->time < now - cutoff ||
                             (first->job->isSync() && first->time < now - syncCutoff);
        if (settled && (chosen == events.end() || comesFirst(*first, *chosen)))
            chosen = first;
    }
    if (chosen == events.end())
        return std::nullopt;
    FSEvent event = *chosen;
    if (take)
        events.erase(chosen);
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

bool EventsStorage::waitsIn(const boost::filesystem::path& folder, const BackupSet::Ptr& job, TimePoint now) const
{
    std::lock_guard guard(m_impl->lock);
    const auto [from, end] = m_impl->events.get<EventsByFolder>().equal_range(folder);
    return std::any_of(from, end, [&](const FSEvent& event) { return event.job == job && event.time <= now; });
}

bool EventsStorage::leftByMove(const boost::filesystem::path& path) const
{
    std::lock_guard guard(m_impl->lock);
    for (auto place = path; !place.empty(); place = place.parent_path()) {
        if (movesAway(place))
            return true;
        if (place == place.root_path())
            break;
    }
    return false;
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
