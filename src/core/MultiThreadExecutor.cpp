/*
 * Runs tasks on named queues, each an event loop whose threads stay only while a work guard for it
 * is held. Scheduling picks the queue, starts its threads when no guard is alive, and puts a job
 * on the loop at once or behind a timer. The job and the returned MtSchedule both hold the guard;
 * when the last copy goes, the loop runs dry and its threads leave. Shutdown makes scheduling
 * refuse work, stops the loops and waits for the thread counts to reach zero.
 */
#include "core/MultiThreadExecutor.h"

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_timer.hpp>

#include "core/AtomicCounterLock.h"
#include "core/Lifecycle.h"
#include "core/Log.h"
#include "core/RuntimeSettings.h"
#include "core/WatchDog.h"
#include "utils/Error.h"

namespace qv {

namespace asio = boost::asio;

MtTask& MtTask::task(Function value)
{
    m_task = std::move(value);
    return *this;
}

MtTask& MtTask::priority(std::optional<std::uint64_t> value)
{
    m_priority = value;
    return *this;
}

MtTask& MtTask::queueId(std::string value)
{
    m_queueId = std::move(value);
    return *this;
}

MtTask& MtTask::timeout(std::optional<std::chrono::microseconds> value)
{
    m_timeout = value;
    return *this;
}

MtTask& MtTask::startAt(std::optional<TimePoint> value)
{
    m_startAt = value;
    return *this;
}

namespace mtexecutor::details {

std::atomic<std::uint64_t> totalTreadsNumber{0};
thread_local const std::string* thisWorker = nullptr;

void Worker::runLoop()
{
    // An exception from a task leaves run(), which may simply be entered again, so a failing task
    // does not cost the queue a thread. A normal return means the loop was stopped or has no work
    // left.
    for (;;) {
        try {
            m_loop.run();
            return;
        } catch (...) {
            QV_ERROR("Unhandled exception in queue '{}': {}", m_id, currentExceptionWhat());
        }
    }
}

std::shared_ptr<WorkGuard> Worker::init(std::uint64_t count, const std::string& id)
{
    // Threads of the previous set may still be on their way out of a loop that ran dry; the loop
    // must not be restarted under them.
    while (m_running > 0)
        std::this_thread::yield();
    m_id = id;
    // A loop that was stopped or ran dry stays in that state, and run() would return at once
    // without this.
    m_loop.restart();
    auto guard = std::make_shared<WorkGuard>(m_loop.get_executor());
    // Only a weak reference is kept: a strong one would hold the loop up for good and its threads
    // would not leave.
    m_guard = guard;
    // With a count of 8, a named queue starting while no worker runs gets 8 threads; another one
    // starting beside it finds 8 already running and gets 3. Queue "0" gets 3 in either case.
    auto threads = (id == "0" || totalTreadsNumber >= count) ? 3 : count;
    for (std::uint64_t i = 0; i < threads; ++i) {
        // Counted before the thread exists, so that shutdown cannot miss a thread still starting.
        ++totalTreadsNumber;
        ++m_running;
        std::thread([this] {
            platform::setThisThreadName("mt_executor");
            thisWorker = &m_id;
            runLoop();
            thisWorker = nullptr;
            // The thread must not touch the worker after this: shutdown waits for this count only,
            // and the worker may be destroyed once it is zero. The total below is a global, so it
            // can follow.
            --m_running;
            --totalTreadsNumber;
        }).detach();
    }
    return guard;
}

} // namespace mtexecutor::details

using mtexecutor::details::Worker;

struct MultiThreadExecutor::Impl {
    explicit Impl(unsigned long threads) : threadsCount(threads == 0 ? 1 : threads) {}

    Worker& worker(const std::string& id)
    {
        auto& slot = queues[id];
        if (!slot)
            slot = std::make_unique<Worker>();
        return *slot;
    }

    const std::uint64_t threadsCount;
    mutable std::mutex mutex;
    std::map<std::string, std::unique_ptr<Worker>> queues;
    std::atomic<int> shutdowns{0};
};

MultiThreadExecutor::MultiThreadExecutor(unsigned long threads) : m_impl(threads) {}

MultiThreadExecutor::~MultiThreadExecutor()
{
    // The threads are detached and use the workers, so they have to be gone before the queues are
    // destroyed.
    shutdown();
}

MtSchedule MultiThreadExecutor::schedule(MtTask task)
{
    if (m_impl->shutdowns > 0)
        return {};
    std::lock_guard lock(m_impl->mutex);
    // A shutdown may have begun while this thread waited for the lock.
    if (m_impl->shutdowns > 0)
        return {};
    auto id = task.queueId();
    // A task without a queue id that is scheduled from a worker thread stays on that worker's
    // queue; from other threads it goes to queue "0".
    if (id.empty() && mtexecutor::details::thisWorker)
        id = *mtexecutor::details::thisWorker;
    if (id.empty())
        id = "0";
    auto& worker = m_impl->worker(id);
    // Held until the job has its own copy, so that the loop cannot run dry between this check and
    // the post.
    auto guard = worker.guard();
    if (!guard)
        guard = worker.init(m_impl->threadsCount, id);

    auto job = [guard, fn = task.task()]() mutable {
        svc<WatchDog>()->updateThread("auto qv::MultiThreadExecutor::schedule(qv::MtTask)::(anonymous "
                                      "class)::operator()()::(anonymous class)::operator()() const");
        if (fn)
            fn();
        // Lets go of the queue as soon as the task is done. If the task throws, the guard goes
        // when the job is destroyed.
        guard.reset();
    };
    // A timeout takes precedence when a start time is set as well. It runs on the steady clock, so
    // changes of the system time do not move it.
    if (task.timeout()) {
        auto timer = std::make_shared<asio::steady_timer>(worker.loop(), *task.timeout());
        // The handler owns the timer: destroying the timer at the end of this call would cancel
        // the wait.
        timer->async_wait([timer, job, &worker](boost::system::error_code ec) mutable {
            if (!ec)
                asio::post(worker.loop(), std::move(job));
        });
    } else if (task.startAt()) {
        auto timer = std::make_shared<asio::system_timer>(worker.loop(), *task.startAt());
        timer->async_wait([timer, job, &worker](boost::system::error_code ec) mutable {
            if (!ec)
                asio::post(worker.loop(), std::move(job));
        });
    } else {
        asio::post(worker.loop(), std::move(job));
    }
    return {guard};
}

void MultiThreadExecutor::schedule(std::function<void()> task)
{
    schedule(MtTask(std::move(task)));
}

void MultiThreadExecutor::shutdown()
{
    AtomicCounterLock inProgress(m_impl->shutdowns);
    // The wait for the workers runs without the lock: a worker may be inside `schedule`, about to
    // take it. Queue entries are never removed, so the pointers stay valid.
    std::vector<Worker*> stopped;
    {
        std::lock_guard lock(m_impl->mutex);
        for (auto& [id, worker] : m_impl->queues) {
            worker->stop();
            stopped.push_back(worker.get());
        }
    }
    for (auto* worker : stopped) {
        while (worker->running() > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        svc<WatchDog>()->updateThread("void qv::MultiThreadExecutor::Impl::destroy()");
    }
}

std::uint64_t MultiThreadExecutor::runningThreads(const std::string& queueId) const
{
    std::lock_guard lock(m_impl->mutex);
    auto found = m_impl->queues.find(queueId);
    return found == m_impl->queues.end() ? 0 : found->second->running();
}

InjectPtr<MultiThreadExecutor> ServiceFactory<MultiThreadExecutor>::make()
{
    return InjectPtr<MultiThreadExecutor>(static_cast<unsigned long>(runtime::parallelTasks()));
}

} // namespace qv
