// MultiThreadExecutor: the daemon's heavy work on named queues, each with its own event loop and
// worker threads that start when the queue gets work and leave when it has none. schedule() may
// be called from any thread, workers included, and never waits for a task; shutdown() blocks
// until every queue's threads have left and must not be called from a worker thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/CoreModule.h"

namespace qv {

// The priority the job services give file transfers; carried with a task, not used for order.
inline constexpr std::uint64_t FILE_TRANSFER_PRIORITY_OFFSET = 1010000;

class MtTask {
public:
    using Function = std::function<void()>;
    using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

    MtTask() = default;
    MtTask(Function task) : m_task(std::move(task)) {}

    MtTask& task(Function value);
    MtTask& priority(std::optional<std::uint64_t> value);
    MtTask& queueId(std::string value);
    MtTask& timeout(std::optional<std::chrono::microseconds> value);
    MtTask& startAt(std::optional<TimePoint> value);

    const Function& task() const { return m_task; }
    const std::optional<std::uint64_t>& priority() const { return m_priority; }
    const std::string& queueId() const { return m_queueId; }
    const std::optional<std::chrono::microseconds>& timeout() const { return m_timeout; }
    const std::optional<TimePoint>& startAt() const { return m_startAt; }

private:
    Function m_task;
    std::optional<std::uint64_t> m_priority;
    std::string m_queueId;
    std::optional<std::chrono::microseconds> m_timeout;
    std::optional<TimePoint> m_startAt;
};

namespace mtexecutor::details {

using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

// Worker threads running in all queues, and the queue id of the calling worker thread (null on
// every other thread).
extern std::atomic<std::uint64_t> totalTreadsNumber;
extern thread_local const std::string* thisWorker;

class Worker {
public:
    std::shared_ptr<WorkGuard> init(std::uint64_t count, const std::string& id);
    std::shared_ptr<WorkGuard> guard() const { return m_guard.lock(); }
    boost::asio::io_context& loop() { return m_loop; }
    std::uint64_t running() const { return m_running; }
    void stop() { m_loop.stop(); }

private:
    void runLoop();

    std::string m_id;
    boost::asio::io_context m_loop;
    std::weak_ptr<WorkGuard> m_guard;
    std::atomic<std::uint64_t> m_running{0};
};

} // namespace mtexecutor::details

// Keeps the task's queue and its threads up while held; empty when the task was refused.
struct MtSchedule {
    std::shared_ptr<mtexecutor::details::WorkGuard> guard;
};

class MultiThreadExecutor {
public:
    explicit MultiThreadExecutor(unsigned long threads);
    virtual ~MultiThreadExecutor();

    MtSchedule schedule(MtTask task);
    void schedule(std::function<void()> task);
    void shutdown();

    // Threads running in one queue now; 0 for an unknown queue.
    std::uint64_t runningThreads(const std::string& queueId) const;

private:
    struct Impl;
    PImpl<Impl> m_impl;
};

template <> struct ServiceFactory<MultiThreadExecutor> {
    static InjectPtr<MultiThreadExecutor> make();
};

} // namespace qv
