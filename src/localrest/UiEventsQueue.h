// The UI events queue: the daemon's process-wide list of JSON events through which it tells the
// desktop application and the web interface what happened, keyed by a decimal event id. Events are
// held as their JSON text: a parsed document of many small values takes tens of times the memory
// of its text, and a poll would have to write it out again. Pushes
// come from any thread (route handlers, core listeners, deferred work); the desktop application
// reads and empties it about once a second. Every operation takes one recursive mutex briefly;
// nothing blocks for long.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::http {

class UiEventsQueue {
public:
    // Past this many stored events, or bytes of their JSON text and the bookkeeping of each, the
    // oldest make room for the new one; an event larger than maxEventBytes is dropped.
    static constexpr std::size_t maxEvents = 10000;
    static constexpr std::size_t maxQueueBytes = 16 * 1024 * 1024;
    static constexpr std::size_t maxEventBytes = 64 * 1024;
    // What holding one event costs besides its text: its entry in the map and the string.
    static constexpr std::size_t entryBytes = 64;
    // An unpolled queue stops accumulating once it holds this many events and the keep-events
    // timeout has passed since the last poll.
    static constexpr std::size_t unpolledLimit = 100;

    static UiEventsQueue& instance();

    // Ids start at 1 and are never reused while the process runs.
    std::uint64_t nextId();
    std::uint64_t lastId() const;
    // Stores a copy of the event under the id, unless accumulation has stopped.
    void push(std::uint64_t id, const nlohmann::json& event);
    bool accumulates() const;
    // The whole queue as the text of one JSON object ("null" before the first event ever stored);
    // records the poll time and empties the queue when asked.
    std::string poll(bool clear);
    // Removes the events with these ids and returns the ids that were not queued.
    std::vector<std::string> erase(const std::vector<std::string>& ids);
    std::size_t size() const;
    // Starts the periodic clean-up of an unpolled queue (once per process; none while the
    // keep-events timeout is 0).
    void startCleanUp();

    // Guards the queue and the application status texts; recursive because status computation
    // and pushes nest.
    std::recursive_mutex& mutex() const { return m_mutex; }

private:
    UiEventsQueue();
    void cleanUp();
    bool accumulatesLocked() const;

    mutable std::recursive_mutex m_mutex;
    void dropOldest();

    std::map<std::uint64_t, std::string> m_events;
    std::size_t m_bytes = 0;
    bool m_everStored = false;
    bool m_overflowReported = false;
    bool m_oversizeReported = false;
    std::atomic<std::uint64_t> m_lastEvent{0};
    std::atomic<std::chrono::system_clock::time_point> m_lastPoll;
    std::once_flag m_cleanUpStarted;
};

} // namespace qv::http
