#include "http/ConnectionPool.h"

#include "core/Log.h"
#include "http/HttpConfig.h"

#include <list>

namespace qv::http {

namespace {

constexpr auto sweepInterval = std::chrono::microseconds(10'000'000);

std::list<std::shared_ptr<TcpClientEntry>>& entries()
{
    static std::list<std::shared_ptr<TcpClientEntry>> list;
    return list;
}

std::atomic<bool>& networkFlag()
{
    static std::atomic<bool> flag{true};
    return flag;
}

std::function<std::int64_t()>& clock()
{
    static std::function<std::int64_t()> function = [] { return config::nowSeconds(); };
    return function;
}

std::atomic<bool>& periodicSweep()
{
    static std::atomic<bool> on{true};
    return on;
}

void gcOldSockets()
{
    if (periodicSweep())
        pool::sweep();
    config::scheduleAfter(sweepInterval, gcOldSockets);
}

void raiseNetworkEvents(bool anyHealthy)
{
    if (anyHealthy) {
        if (!networkFlag().exchange(true)) {
            QV_TRACE("Re-established network connection");
            config::lifecycleSuccess("connection", "");
        }
        return;
    }
    if (networkFlag().exchange(false)) {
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
    static std::recursive_mutex poolMutex;
    return poolMutex;
}

EntryHandle lookup(const std::string& host, const std::string& port)
{
    static std::once_flag firstLookup;
    std::call_once(firstLookup, [] { gcOldSockets(); });
    std::lock_guard lock(mutex());
    const auto key = host + ":" + port;
    auto& list = entries();
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        if ((*it)->holders == 0 && (*it)->key == key)
            return EntryHandle(*it);
    list.push_front(std::make_shared<TcpClientEntry>(key));
    return EntryHandle(list.front());
}

void sweep()
{
    std::lock_guard lock(mutex());
    const auto current = now();
    auto& list = entries();
    list.remove_if([current](const std::shared_ptr<TcpClientEntry>& entry) {
        return entry->holders == 0 && entry->getLastUseTime() < current - idleSeconds;
    });
    if (list.empty())
        return;
    const bool anyHealthy = std::any_of(list.begin(), list.end(), [](const auto& e) { return e->healthy(); });
    raiseNetworkEvents(anyHealthy);
}

std::size_t size()
{
    std::lock_guard lock(mutex());
    return entries().size();
}

bool networkUp()
{
    return networkFlag();
}

std::int64_t now()
{
    std::lock_guard lock(mutex());
    return clock()();
}

void setClock(std::function<std::int64_t()> function)
{
    std::lock_guard lock(mutex());
    clock() = std::move(function);
}

void setPeriodicSweep(bool on)
{
    periodicSweep() = on;
}

void clearIdle()
{
    std::lock_guard lock(mutex());
    entries().remove_if([](const auto& entry) { return entry->holders == 0; });
}

} // namespace pool

} // namespace qv::http
