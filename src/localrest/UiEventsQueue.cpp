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
    if (timeout.count() == 0 || m_events.size() < unpolledLimit)
        return true;
    return std::chrono::system_clock::now() - m_lastPoll.load() < timeout;
}

bool UiEventsQueue::accumulates() const
{
    std::lock_guard lock(m_mutex);
    return accumulatesLocked();
}

void UiEventsQueue::push(std::uint64_t id, const nlohmann::json& event)
{
    std::lock_guard lock(m_mutex);
    if (!accumulatesLocked())
        return;
    if (m_events.size() >= maxEvents) {
        // One warning per overflow: a queue nobody reads would otherwise fill the log.
        if (!m_overflowReported)
            QV_WARNING("UI events queue holds {} events; the oldest are dropped until it is read", m_events.size());
        m_overflowReported = true;
        m_events.erase(m_events.begin());
    }
    m_events.insert_or_assign(id, event);
    m_everStored = true;
}

nlohmann::json UiEventsQueue::poll(bool clear)
{
    std::lock_guard lock(m_mutex);
    m_lastPoll = std::chrono::system_clock::now();
    nlohmann::json result = m_everStored ? nlohmann::json::object() : nlohmann::json();
    for (const auto& [id, event] : m_events)
        result[std::to_string(id)] = event;
    if (clear) {
        m_events.clear();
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
        const bool canonical = ec == std::errc() && ptr == text.data() + text.size() && std::to_string(id) == text;
        if (!canonical || m_events.erase(id) == 0)
            missing.push_back(text);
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
    if (timeout.count() == 0)
        return;
    {
        std::lock_guard lock(m_mutex);
        if (!accumulatesLocked())
            m_events.clear();
    }
    svc<Scheduler>()->schedule(ShTask([this] { cleanUp(); }).timeout(timeout));
}

} // namespace qv::http
