// The process-wide pool of HTTP connections: entries keyed by host and port, handed to one client
// at a time, swept every 10 seconds on the scheduler, which also raises the "connection" lifecycle
// events. Any thread may look up or release entries; the sweep runs on the scheduler thread.
#pragma once

#include "http/BlockingTcpClient.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace qv::http {

// One pooled connection. The holding client replaces `connection` and the cached remote endpoint
// only under `mutex`, which the sweep takes to look at them: the two never race.
struct TcpClientEntry {
    explicit TcpClientEntry(std::string key) : key(std::move(key)) {}

    std::int64_t getLastUseTime() const { return lastUse.load(); }
    void setLastUseTime(std::int64_t time)
    {
        lastUse = time;
        ++useCount;
    }
    // Whether the sweep counts this entry as a live connection.
    bool healthy() const;
    void replaceConnection(std::shared_ptr<BlockingTcpClient> fresh, std::int64_t now);
    void rememberEndpoint();
    std::shared_ptr<BlockingTcpClient> current() const;

    mutable std::mutex mutex;
    std::shared_ptr<BlockingTcpClient> connection;
    std::string remoteEndpoint;
    std::atomic<std::int64_t> openedAt{0};
    std::atomic<std::int64_t> lastUse{0};
    std::atomic<std::uint64_t> useCount{0};
    std::int64_t holders = 0;
    const std::string key;
    std::atomic<bool> broken{false};
};

// A client's hold on an entry; holding counts in `holders` under the pool mutex.
class EntryHandle {
public:
    EntryHandle() = default;
    explicit EntryHandle(std::shared_ptr<TcpClientEntry> entry);
    EntryHandle(const EntryHandle& other);
    EntryHandle& operator=(EntryHandle other);
    ~EntryHandle();

    TcpClientEntry* operator->() const { return m_entry.get(); }
    TcpClientEntry& operator*() const { return *m_entry; }
    explicit operator bool() const { return bool(m_entry); }
    TcpClientEntry* get() const { return m_entry.get(); }

private:
    std::shared_ptr<TcpClientEntry> m_entry;
};

namespace pool {

inline constexpr std::int64_t idleSeconds = 60;

std::recursive_mutex& mutex();
EntryHandle lookup(const std::string& host, const std::string& port);
// One pass of the sweep without rescheduling it.
void sweep();
std::size_t size();
bool networkUp();
// Seconds of the pool's clock; replaceable so that idle times can be tested without waiting.
std::int64_t now();
void setClock(std::function<std::int64_t()> clock);
// Whether the scheduled sweep does its work (tests run the sweep themselves).
void setPeriodicSweep(bool on);
// The pause between two scheduled sweeps, 10 seconds; tests shorten it.
void setSweepInterval(std::chrono::microseconds interval);
// Drops every entry nobody holds (tests start from an empty pool).
void clearIdle();

} // namespace pool

} // namespace qv::http
