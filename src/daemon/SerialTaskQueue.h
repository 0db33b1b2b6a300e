// A queue of functions run one after another on a thread of its own, which starts when work is
// posted to an idle queue and leaves when the queue is empty. The backup and restore tasks run
// their scans on such queues. Posting and the thread's leaving share one lock, so work posted while
// the thread is about to leave is never lost. post may be called from any thread, the queue's own
// included; it never blocks beyond that lock.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace qv {

class SerialTaskQueue {
public:
    using Work = std::function<void()>;
    // Runs one piece of work on the queue's thread; it handles the work's errors.
    using Runner = std::function<void(const Work& work)>;

    SerialTaskQueue(std::string name, Runner runner);
    SerialTaskQueue(const SerialTaskQueue&) = delete;
    SerialTaskQueue& operator=(const SerialTaskQueue&) = delete;

    // `holder` is kept by the started thread until it leaves: the owner of the queue, so that the
    // queue outlives its thread.
    void post(Work work, const std::shared_ptr<void>& holder);
    // Work still queued is dropped; a running piece ends as it will.
    void clear();
    bool isRunning() const;

    // The runner of the job tasks: a job's stop ends the work quietly, other errors are logged
    // (unless the process is ending).
    static void runLogged(const Work& work);

private:
    void drain();

    std::string m_name;
    Runner m_runner;
    mutable std::mutex m_lock;
    std::deque<Work> m_work;
    bool m_running = false;
};

} // namespace qv
