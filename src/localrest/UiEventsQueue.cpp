/*
 * Holds pending UI events as serialized text in a map ordered by id and hands them out as one JSON
 * object. A push serializes, then under the mutex refuses the event, or trims from the lowest id
 * and stores it. m_bytes follows each insertion and removal, so checking the size limit needs no
 * walk over the map. The time of the last poll decides both whether pushes are still taken and
 * whether the self-rescheduling clean-up discards what is held.
 */
#include "localrest/UiEventsQueue.h"

#include <charconv>
#include <chrono>

#include "core/Log.h"
#include "core/Scheduler.h"
#include "localrest/LocalServerSettings.h"

namespace qv::http {

namespace {

std::chrono::seconds eventsKeepTimeout()
{
    return std::chrono::seconds(confWebUIKeepEventsTimeout.getInt());
}

std::size_t eventsHeld(const std::string& text)
{
    // Additions and removals must both use this sum, or m_bytes drifts: a text of 1000 bytes
    // counts as 1064 each time.
    return text.size() + UiEventsQueue::entryBytes;
}

} // namespace

UiEventsQueue::UiEventsQueue() : m_lastPoll(std::chrono::system_clock::now()) {}

UiEventsQueue& UiEventsQueue::instance()
{
    // Never destroyed: listeners on detached threads may push while statics are torn down.
    static UiEventsQueue& queue = *new UiEventsQueue;
    return queue;
}

std::uint64_t UiEventsQueue::nextId()
{
    return ++m_lastEvent;
}

std::uint64_t UiEventsQueue::lastId() const
{
    return m_lastEvent.load();
}

bool UiEventsQueue::accumulatesLocked() const
{
    const auto timeout = eventsKeepTimeout();
    // With a timeout of 60 s, the 100th event is still stored because only 99 are held; the 101st
    // needs a poll less than 60 s ago.
    if (timeout.count() == 0 || m_events.size() < unpolledLimit)
        return true;
    return std::chrono::system_clock::now() - m_lastPoll.load() < timeout;
}

bool UiEventsQueue::accumulates() const
{
    std::lock_guard lock(m_mutex);
    return accumulatesLocked();
}

void UiEventsQueue::dropOldest()
{
    m_bytes -= eventsHeld(m_events.begin()->second);
    m_events.erase(m_events.begin());
}

void UiEventsQueue::push(std::uint64_t id, const nlohmann::json& event)
{
    // Invalid UTF-8 is replaced instead of throwing, and serializing before the lock keeps a large
    // event from holding up other threads.
    auto text = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const auto bytes = eventsHeld(text);
    std::lock_guard lock(m_mutex);
    if (!accumulatesLocked())
        return;
    // One warning each until the queue is next read: a queue nobody reads would otherwise fill the log.
    if (text.size() > maxEventBytes) {
        if (!m_oversizeReported)
            QV_WARNING("UI event {} of {} bytes dropped: events are limited to {} bytes", id, text.size(),
                       maxEventBytes);
        m_oversizeReported = true;
        return;
    }
    if (m_events.size() >= maxEvents || m_bytes + bytes > maxQueueBytes) {
        if (!m_overflowReported)
            QV_WARNING("UI events queue holds {} events of {} bytes; the oldest are dropped until it is read",
                       m_events.size(), m_bytes);
        m_overflowReported = true;
    }
    // Ends at the latest with an empty map: an accepted event counts at most 65536 + 64 bytes, far
    // below the 16 MiB limit.
    while (!m_events.empty() && (m_events.size() >= maxEvents || m_bytes + bytes > maxQueueBytes))
        dropOldest();
    if (const auto old = m_events.find(id); old != m_events.end())
        m_bytes -= eventsHeld(old->second);
    m_events.insert_or_assign(id, std::move(text));
    m_bytes += bytes;
    m_everStored = true;
}

std::string UiEventsQueue::poll(bool clear)
{
    std::lock_guard lock(m_mutex);
    m_lastPoll = std::chrono::system_clock::now();
    if (!m_everStored)
        return "null";
    std::string result;
    result.reserve(m_bytes + 2);
    result += '{';
    for (const auto& [id, text] : m_events) {
        if (result.size() > 1)
            result += ',';
        result += '"';
        result += std::to_string(id);
        result += "\":";
        result += text;
    }
    result += '}';
    m_oversizeReported = false;
    // The overflow flag outlives a read that does not clear, because the queue is then still full.
    if (clear) {
        m_events.clear();
        m_bytes = 0;
        m_overflowReported = false;
    }
    return result;
}

std::vector<std::string> UiEventsQueue::erase(const std::vector<std::string>& ids)
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> missing;
    for (const auto& text : ids) {
        std::uint64_t id = 0;
        const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
        // Only the exact decimal form matches: "007" parses to 7 but is returned as missing, as is
        // the second of two equal ids.
        const bool canonical = ec == std::errc() && ptr == text.data() + text.size() && std::to_string(id) == text;
        const auto it = canonical ? m_events.find(id) : m_events.end();
        if (it == m_events.end()) {
            missing.push_back(text);
            continue;
        }
        m_bytes -= eventsHeld(it->second);
        m_events.erase(it);
    }
    return missing;
}

std::size_t UiEventsQueue::size() const
{
    std::lock_guard lock(m_mutex);
    return m_events.size();
}

void UiEventsQueue::startCleanUp()
{
    std::call_once(m_cleanUpStarted, [this] { cleanUp(); });
}

void UiEventsQueue::cleanUp()
{
    const auto timeout = eventsKeepTimeout();
    // A zero timeout ends the chain: nothing more is scheduled, and call_once keeps a later
    // startCleanUp from beginning it again.
    if (timeout.count() == 0)
        return;
    {
        std::lock_guard lock(m_mutex);
        if (!accumulatesLocked()) {
            m_events.clear();
            m_bytes = 0;
        }
    }
    svc<Scheduler>()->schedule(ShTask([this] { cleanUp(); }).timeout(timeout));
}

} // namespace qv::http
