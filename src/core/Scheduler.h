// Scheduler: the single-thread runner of short jobs that must not run on the caller's thread, now
// or after a delay. schedule() may be called from any thread and never blocks; every task runs on
// the scheduler's one thread, so a long task delays all others. The process-wide instance
// (svc<Scheduler>()) runs on a detached thread for the life of the process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <vector>

#include "core/CoreModule.h"

namespace qv {

// A larger value runs earlier among tasks that are ready together.
namespace Priority {
inline constexpr std::uint64_t HIGEST = 0;
inline constexpr std::uint64_t HIGH = 10000;
inline constexpr std::uint64_t NORMAL = 20000;
inline constexpr std::uint64_t LOW = 30000;
inline constexpr std::uint64_t LOWEST = 50000;
} // namespace Priority

class ShTask {
public:
    using Function = std::function<void()>;
    using Timeout = std::optional<std::chrono::microseconds>;

    ShTask(Function task = {});

    ShTask& priority(std::uint64_t value);
    ShTask& timeout(Timeout value);
    ShTask& stacktrace(std::shared_ptr<std::string> value);

    const Function& task() const { return m_task; }
    std::uint64_t priority() const { return m_priority; }
    const Timeout& timeout() const { return m_timeout; }
    const std::shared_ptr<std::string>& stacktrace() const { return m_stacktrace; }

private:
    Function m_task;
    std::uint64_t m_priority = Priority::NORMAL;
    Timeout m_timeout;
    std::shared_ptr<std::string> m_stacktrace;
};

bool operator<(const ShTask& left, const ShTask& right);

// The heap of ready tasks (greatest on top) and the sequence that makes later calls win ties.
class PriorityQueue : public std::priority_queue<ShTask> {
public:
    std::uint64_t nextSequence() { return m_sequence.fetch_add(1); }

private:
    std::atomic<std::uint64_t> m_sequence{0};
};

// Cancels a delayed task that has not become ready yet; empty for a task that was ready at once.
using TaskCanceller = std::function<void()>;

class Scheduler {
public:
    Scheduler();
    virtual ~Scheduler();

    Scheduler& enablePriority();
    Scheduler& enableWork();

    TaskCanceller schedule(ShTask task);
    TaskCanceller schedule(std::function<void()> task);

    // The scheduler thread's body: runs the loop, logging what a job lets out, until stop().
    void run();
    void stop();

private:
    struct Impl;
    PImpl<Impl> m_impl;
};

template <> struct ServiceFactory<Scheduler> {
    static InjectPtr<Scheduler> make();
};

} // namespace qv
