/*
 * Keeps a table of open connections and decides whether a new one gets a place. take evicts
 * connections that are waiting for a request when a cap is reached, and refuses the newcomer when
 * none is waiting. The Slot it returns reports waiting or busy through setWaiting and frees the
 * place when destroyed. One mutex guards the table, and the end callbacks run after it is
 * released.
 */
#include "localrest/ConnectionLimits.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <vector>

namespace qv::http::server3 {

namespace {

// These bound only the caps derived from the descriptor limit; caps given to create are used as
// they are.
constexpr std::size_t limitsMaxTotal = 512;
constexpr std::size_t limitsMinTotal = 16;

using limitsClock = std::chrono::steady_clock;

// A new entry starts as waiting, so a connection that never completes a request can be evicted
// too.
struct limitsEntry {
    std::string peer;
    std::function<void()> end;
    bool waiting = true;
    limitsClock::time_point waitingSince = limitsClock::now();
};

std::uint64_t limitsDescriptorLimit()
{
    rlimit limit{};
    // Without a usable limit, four times the maximum is returned, which capsFor divides by 4 to
    // give exactly the maximum of 512.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return limitsMaxTotal * 4;
    return limit.rlim_cur;
}

} // namespace

struct ConnectionLimits::Impl {
    explicit Impl(std::optional<Caps> caps) : fixed(caps) {}

    std::optional<Caps> fixed;
    mutable std::mutex mutex;
    // Ids are not reused, so the Slot of an evicted connection finds no entry and cannot touch a
    // newer one.
    std::uint64_t nextId = 0;
    std::map<std::uint64_t, limitsEntry> entries;
    // Holds the number of entries per peer and no zero counts; it must change together with
    // entries.
    std::map<std::string, std::size_t> perPeer;

    // Read anew on each take, so a changed descriptor limit applies to later connections.
    Caps caps() const { return fixed ? *fixed : capsFor(limitsDescriptorLimit()); }
    void remove(std::map<std::uint64_t, limitsEntry>::iterator it);
    // The entry of `peer` (any peer when empty) that has waited longest for a request.
    std::map<std::uint64_t, limitsEntry>::iterator longestWaiting(const std::string& peer);
    std::string busiestPeer() const;
};

void ConnectionLimits::Impl::remove(std::map<std::uint64_t, limitsEntry>::iterator it)
{
    // The count goes first, because the peer name is read from the entry erased below.
    if (const auto count = perPeer.find(it->second.peer); count != perPeer.end() && --count->second == 0)
        perPeer.erase(count);
    entries.erase(it);
}

std::map<std::uint64_t, limitsEntry>::iterator ConnectionLimits::Impl::longestWaiting(const std::string& peer)
{
    auto best = entries.end();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (!it->second.waiting || (!peer.empty() && it->second.peer != peer))
            continue;
        if (best == entries.end() || it->second.waitingSince < best->second.waitingSince)
            best = it;
    }
    return best;
}

std::string ConnectionLimits::Impl::busiestPeer() const
{
    const auto most = std::max_element(perPeer.begin(), perPeer.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    return most == perPeer.end() ? std::string() : most->first;
}

ConnectionLimits::Caps ConnectionLimits::capsFor(std::uint64_t descriptors)
{
    // A quarter of the descriptors, half of that per peer: 1024 gives 256 and 128, while 40 gives
    // 10, raised to 16, and 8.
    const auto total = std::clamp<std::uint64_t>(descriptors / 4, limitsMinTotal, limitsMaxTotal);
    return {static_cast<std::size_t>(total), static_cast<std::size_t>(total / 2)};
}

std::shared_ptr<ConnectionLimits> ConnectionLimits::create(std::optional<Caps> caps)
{
    return std::shared_ptr<ConnectionLimits>(new ConnectionLimits(caps));
}

ConnectionLimits::ConnectionLimits(std::optional<Caps> caps) : m_impl(caps) {}

ConnectionLimits::~ConnectionLimits() = default;

// Returns null when there is no room. With caps of 16 in total and 8 per peer, a peer holding 8
// loses its longest waiting connection to the new one, but is refused if all 8 are busy.
std::unique_ptr<ConnectionLimits::Slot> ConnectionLimits::take(const std::string& peer, std::function<void()> end)
{
    std::vector<std::function<void()>> ended;
    std::unique_ptr<Slot> slot;
    {
        auto& impl = *m_impl;
        std::lock_guard lock(impl.mutex);
        const auto caps = impl.caps();
        const auto held = [&](const std::string& who) {
            const auto it = impl.perPeer.find(who);
            return it == impl.perPeer.end() ? std::size_t(0) : it->second;
        };
        const auto makeRoom = [&](const std::string& from) {
            const auto victim = impl.longestWaiting(from);
            if (victim == impl.entries.end())
                return false;
            // Moved out before remove destroys the entry, to be called once the lock is gone.
            ended.push_back(std::move(victim->second.end));
            impl.remove(victim);
            return true;
        };
        bool room = true;
        if (held(peer) >= caps.perPeer)
            room = makeRoom(peer);
        // The busiest peer gives way first; if none of its connections is waiting, the longest
        // waiting one of any peer does.
        if (room && impl.entries.size() >= caps.total)
            room = makeRoom(impl.busiestPeer()) || makeRoom({});
        if (room) {
            const auto id = ++impl.nextId;
            impl.entries.emplace(id, limitsEntry{peer, std::move(end)});
            ++impl.perPeer[peer];
            slot.reset(new Slot(shared_from_this(), id));
        }
    }
    // Called without the lock, since ending a connection may destroy its Slot, whose destructor
    // locks the same non-recursive mutex.
    for (const auto& endOne : ended)
        endOne();
    return slot;
}

std::size_t ConnectionLimits::size() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->entries.size();
}

ConnectionLimits::Slot::Slot(std::shared_ptr<ConnectionLimits> owner, std::uint64_t id)
    : m_owner(std::move(owner)), m_id(id)
{
}

ConnectionLimits::Slot::~Slot()
{
    // Declared before the lock so that it is destroyed after the unlock.
    std::function<void()> end;
    auto& impl = *m_owner->m_impl;
    std::lock_guard lock(impl.mutex);
    if (const auto it = impl.entries.find(m_id); it != impl.entries.end()) {
        // Released outside the lock: it may hold the last reference to its connection.
        end = std::move(it->second.end);
        impl.remove(it);
    }
}

void ConnectionLimits::Slot::setWaiting(bool waiting)
{
    auto& impl = *m_owner->m_impl;
    std::lock_guard lock(impl.mutex);
    const auto it = impl.entries.find(m_id);
    // An evicted connection has no entry left. Repeating the current state changes nothing, so a
    // waiting connection keeps its age in the eviction order.
    if (it == impl.entries.end() || it->second.waiting == waiting)
        return;
    it->second.waiting = waiting;
    it->second.waitingSince = limitsClock::now();
}

} // namespace qv::http::server3
