#include "http/ConnectionPool.h"

#include "core/Log.h"
#include "http/HttpConfig.h"

#include <algorithm>
#include <cstdlib>
#include <list>
#include <mutex>

namespace qv::http {

namespace {

// Everything the pool keeps. It is never destroyed: client threads and the scheduler's thread
// may still reach the pool while static objects are torn down at a normal process end.
struct PoolState {
    std::recursive_mutex mutex;
    std::list<std::shared_ptr<TcpClientEntry>> entries;
    std::function<std::int64_t()> clock = [] { return config::nowSeconds(); };
    std::atomic<bool> network{true};
    std::atomic<bool> periodicSweep{true};
    std::atomic<std::chrono::microseconds::rep> sweepInterval{10'000'000};
    // Held by a scheduled sweep for its whole pass; the process end takes it to stop the sweep
    // before it tears down what a pass uses (the logger, the lifecycle signals).
    std::recursive_mutex sweepMutex;
    bool sweepStopped = false;
};

PoolState& state()
{
    static PoolState& pool = *new PoolState;
    return pool;
}

void gcOldSockets()
{
    auto& pool = state();
    std::lock_guard pass(pool.sweepMutex);
    if (pool.sweepStopped)
        return;
    if (pool.periodicSweep)
        pool::sweep();
    config::scheduleAfter(std::chrono::microseconds(pool.sweepInterval.load()), gcOldSockets);
}

void stopSweepAtExit()
{
    auto& pool = state();
    std::lock_guard pass(pool.sweepMutex);
    pool.sweepStopped = true;
}

void raiseNetworkEvents(bool anyHealthy)
{
    if (anyHealthy) {
        if (!state().network.exchange(true)) {
            QV_TRACE("Re-established network connection");
            config::lifecycleSuccess("connection", "");
        }
        return;
    }
    if (state().network.exchange(false)) {
        QV_INFO("Lost network connection");
        config::lifecycleError("connection", "Lost network connection", "ERROR_CONNECTION");
    }
}

} // namespace

bool TcpClientEntry::healthy() const
{
    std::lock_guard lock(mutex);
    return !broken && connection && !remoteEndpoint.empty();
}

void TcpClientEntry::replaceConnection(std::shared_ptr<BlockingTcpClient> fresh, std::int64_t now)
{
    std::lock_guard lock(mutex);
    connection = std::move(fresh);
    remoteEndpoint.clear();
    openedAt = now;
    useCount = 0;
    broken = false;
}

void TcpClientEntry::rememberEndpoint()
{
    std::lock_guard lock(mutex);
    remoteEndpoint = connection ? connection->getEndpoint() : std::string();
}

std::shared_ptr<BlockingTcpClient> TcpClientEntry::current() const
{
    std::lock_guard lock(mutex);
    return connection;
}

EntryHandle::EntryHandle(std::shared_ptr<TcpClientEntry> entry) : m_entry(std::move(entry))
{
    if (!m_entry)
        return;
    std::lock_guard lock(pool::mutex());
    ++m_entry->holders;
}

EntryHandle::EntryHandle(const EntryHandle& other) : EntryHandle(other.m_entry) {}

EntryHandle& EntryHandle::operator=(EntryHandle other)
{
    std::swap(m_entry, other.m_entry);
    return *this;
}

EntryHandle::~EntryHandle()
{
    if (!m_entry)
        return;
    std::lock_guard lock(pool::mutex());
    --m_entry->holders;
}

namespace pool {

std::recursive_mutex& mutex()
{
    return state().mutex;
}

EntryHandle lookup(const std::string& host, const std::string& port)
{
    static std::once_flag firstLookup;
    std::call_once(firstLookup, [] {
        // Registered after the statics that exist now, so it runs before they are torn down.
        std::atexit(stopSweepAtExit);
        gcOldSockets();
    });
    std::lock_guard lock(mutex());
    const auto key = host + ":" + port;
    auto& list = state().entries;
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        if ((*it)->holders == 0 && (*it)->key == key)
            return EntryHandle(*it);
    list.push_front(std::make_shared<TcpClientEntry>(key));
    return EntryHandle(list.front());
}

void sweep()
{
    bool anyHealthy = false;
    {
        std::lock_guard lock(mutex());
        const auto current = now();
        auto& list = state().entries;
        list.remove_if([current](const std::shared_ptr<TcpClientEntry>& entry) {
            return entry->holders == 0 && entry->getLastUseTime() < current - idleSeconds;
        });
        if (list.empty())
            return;
        anyHealthy = std::any_of(list.begin(), list.end(), [](const auto& e) { return e->healthy(); });
    }
    // The events reach other services' slots: not under the pool mutex.
    raiseNetworkEvents(anyHealthy);
}

std::size_t size()
{
    std::lock_guard lock(mutex());
    return state().entries.size();
}

bool networkUp()
{
    return state().network;
}

std::int64_t now()
{
    std::lock_guard lock(mutex());
    return state().clock();
}

void setClock(std::function<std::int64_t()> function)
{
    std::lock_guard lock(mutex());
    state().clock = std::move(function);
}

void setPeriodicSweep(bool on)
{
    state().periodicSweep = on;
}

void setSweepInterval(std::chrono::microseconds interval)
{
    state().sweepInterval = interval.count();
}

void clearIdle()
{
    std::lock_guard lock(mutex());
    state().entries.remove_if([](const auto& entry) { return entry->holders == 0; });
}

} // namespace pool

} // namespace qv::http
