/*
 * Runs named listeners in turn on the thread that calls run(), pausing between rounds until
 * shutdown() sets the stop flag. The name of the running listener is published as a tag under a
 * mutex, so other threads can ask where the loop is. The listener list itself has no lock, so it
 * has to be filled before run() starts.
 */
#include "core/Heartbeat.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/exception/exception.hpp>

#include "core/Log.h"
#include "core/WatchDog.h"

namespace qv {

struct Heartbeat::Impl {
    explicit Impl(std::chrono::milliseconds step) : pauseStep(step) {}

    void setTag(const std::string* name)
    {
        std::lock_guard lock(tagMutex);
        tag = name;
    }

    bool pause()
    {
        // Sleeps in five steps to notice a stop early: with a 200 ms step the pause lasts about a
        // second, but a stop is seen after about 200 ms.
        for (int i = 0; i < 5; ++i) {
            if (stop)
                return false;
            std::this_thread::sleep_for(pauseStep);
        }
        return true;
    }

    // A failing listener must not stop the others: the loop carries the jobs, the device actions
    // and the watchdog's heartbeat. Only a stop request (not a std::exception) leaves the loop.
    void callListener(const std::string& name, const Listener& listener)
    {
        setTag(&name);
        svc<WatchDog>()->updateHeartbeat(name);
        try {
            listener();
        } catch (const std::exception& e) {
            if (stop)
                throw;
            QV_ERROR("Heartbeat listener {} failed: {}", name, e.what());
        } catch (boost::exception& e) {
            // Reached by boost exceptions that are not std::exceptions; the listener's name is
            // attached before they leave run().
            e << heartbeat_handler(name);
            throw;
        }
    }

    const std::chrono::milliseconds pauseStep;
    std::atomic<bool> stop{false};
    std::list<std::pair<std::string, Listener>> listeners;
    // Points at a name inside the list, whose nodes stay put when others are inserted; null
    // between rounds.
    const std::string* tag = nullptr;
    mutable std::mutex tagMutex;
};

Heartbeat::Heartbeat(std::chrono::milliseconds pauseStep) : m_impl(pauseStep) {}

Heartbeat::~Heartbeat() = default;

void Heartbeat::addHeartbeatListener(const std::string& name, Listener listener, const std::string& before)
{
    auto& listeners = m_impl->listeners;
    // An empty or unknown `before` leaves the position at the end, so the listener is appended.
    auto position = listeners.end();
    if (!before.empty())
        position = std::find_if(listeners.begin(), listeners.end(),
                                [&](const auto& entry) { return entry.first == before; });
    listeners.emplace(position, name, std::move(listener));
}

void Heartbeat::run()
{
    while (!m_impl->stop) {
        for (const auto& [name, listener] : m_impl->listeners)
            m_impl->callListener(name, listener);
        m_impl->setTag(nullptr);
        svc<WatchDog>()->updateHeartbeat("none");
        if (!m_impl->pause())
            return;
    }
}

void Heartbeat::shutdown()
{
    // Only raises the flag and does not wait; a round in progress still calls its remaining
    // listeners.
    m_impl->stop = true;
}

std::string Heartbeat::getLastTag() const
{
    std::lock_guard lock(m_impl->tagMutex);
    return m_impl->tag ? *m_impl->tag : "none";
}

} // namespace qv
