/*
 * Counts the commits under way in one process-wide state, so that the end of the process can wait
 * for them. Each accepted hold raises the count and its destructor lowers it; awaitCommits closes
 * the state for good, then sleeps until the count reaches zero or the limit passes.
 */
#include "core/CommitHold.h"

#include <condition_variable>
#include <mutex>

#include "core/Log.h"

namespace qv {

namespace {

struct Commits {
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t underWay = 0;
    bool closed = false;
};

Commits& commits()
{
    static Commits state;
    return state;
}

} // namespace

CommitHold::CommitHold()
{
    auto& state = commits();
    std::lock_guard lock(state.mutex);
    // A refused hold leaves m_held false, so its destructor does not lower a count it never
    // raised.
    if (state.closed)
        return;
    ++state.underWay;
    m_held = true;
}

CommitHold::~CommitHold()
{
    if (!m_held)
        return;
    auto& state = commits();
    std::lock_guard lock(state.mutex);
    --state.underWay;
    state.ended.notify_all();
}

std::size_t CommitHold::awaitCommits(std::chrono::milliseconds limit)
{
    auto& state = commits();
    std::unique_lock lock(state.mutex);
    state.closed = true;
    if (state.underWay == 0)
        return 0;
    const std::size_t waiting = state.underWay;
    // Logging runs without the mutex so that holds can end meanwhile; closed is already set, so
    // the count can only fall.
    lock.unlock();
    QV_INFO("The process ends once the commits under way are recorded ({} of them; at most {} s)", waiting,
            std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    lock.lock();
    state.ended.wait_for(lock, limit, [&] { return state.underWay == 0; });
    const std::size_t left = state.underWay;
    lock.unlock();
    if (left != 0)
        QV_WARNING("The process ends with {} commits still under way", left);
    return left;
}

} // namespace qv
