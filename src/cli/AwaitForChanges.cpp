/*
 * Builds a one-shot latch from a flag, a mutex and a condition variable. The waiter and its
 * listeners share the state through a shared_ptr, so a late call still finds it. Nothing here
 * clears the flag, so waits after the first change return at once.
 */
#include "cli/AwaitForChanges.h"

#include <condition_variable>
#include <mutex>

namespace qv {

struct AwaitForChanges::State {
    std::mutex mutex;
    std::condition_variable condition;
    bool changed = false;

    void change()
    {
        {
            // Holding the mutex here keeps the change from falling between a waiter's check and
            // its sleep, where the wake-up would be lost.
            std::lock_guard lock(mutex);
            changed = true;
        }
        condition.notify_all();
    }
};

void AwaitForChanges::Listener::notify() const
{
    m_state->change();
}

AwaitForChanges::AwaitForChanges() : m_state(std::make_shared<State>()) {}

AwaitForChanges::~AwaitForChanges() = default;

AwaitForChanges::Listener AwaitForChanges::createListener() const
{
    return Listener(m_state);
}

void AwaitForChanges::onChange()
{
    m_state->change();
}

void AwaitForChanges::wait()
{
    std::unique_lock lock(m_state->mutex);
    m_state->condition.wait(lock, [this] { return m_state->changed; });
}

bool AwaitForChanges::waitFor(std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_state->mutex);
    return m_state->condition.wait_for(lock, limit, [this] { return m_state->changed; });
}

} // namespace qv
