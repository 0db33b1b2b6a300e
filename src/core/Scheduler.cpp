/*
 * Runs tasks one at a time on the thread inside run(), ordered by priority when a queue is
 * enabled. schedule gives a task its final priority and passes it to makeReady, at once or when a
 * timer fires. makeReady posts the push to the loop and the push posts runTop, so the heap is
 * touched by the loop's thread alone and needs no lock. Enable the queue and the work guard before
 * run() starts, since other threads read those pointers without one.
 */
#include "core/Scheduler.h"

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/assert.hpp>

#include "core/Lifecycle.h"
#include "core/Log.h"
#include "core/RuntimeSettings.h"
#include "core/WatchDog.h"
#include "utils/Error.h"

namespace qv {

namespace asio = boost::asio;

ShTask::ShTask(Function task) : m_task(std::move(task)) {}

ShTask& ShTask::priority(std::uint64_t value)
{
    m_priority = value;
    return *this;
}

ShTask& ShTask::timeout(Timeout value)
{
    m_timeout = value;
    return *this;
}

ShTask& ShTask::stacktrace(std::shared_ptr<std::string> value)
{
    m_stacktrace = std::move(value);
    return *this;
}

bool operator<(const ShTask& left, const ShTask& right)
{
    return left.priority() < right.priority();
}

struct Scheduler::Impl {
    void makeReady(ShTask task)
    {
        if (!queue) {
            asio::post(loop, task.task());
            return;
        }
        // The second post lets pushes already waiting in the loop go first. If A, B and C are
        // scheduled together, the runTop posted for A comes after the pushes of B and C and picks
        // the greatest of the three. Each push brings one runTop, so none finds the queue empty.
        asio::post(loop, [this, task = std::move(task)]() mutable {
            queue->push(std::move(task));
            asio::post(loop, [this] { runTop(); });
        });
    }

    void runTop()
    {
        WatchDogHelper watch(*svc<WatchDog>(), "auto qv::Scheduler::schedule(qv::ShTask)::(anonymous "
                                               "class)::operator()()::(anonymous class)::operator()()::("
                                               "anonymous class)::operator()() const");
        BOOST_ASSERT(!queue->empty());
        // The reference stays good while the task runs: post never runs a handler inline, so a
        // task that schedules more cannot change the heap before the pop. Everything is caught so
        // that the pop is reached; a task left on top would run again.
        const auto& top = queue->top();
        try {
            top.task()();
        } catch (...) {
            auto what = currentExceptionWhat();
            if (top.stacktrace())
                QV_ERROR("{}. stacktrace: {}", what, *top.stacktrace());
            else
                QV_ERROR("{}", what);
        }
        if (!queue->empty())
            queue->pop();
    }

    asio::io_context loop;
    std::unique_ptr<PriorityQueue> queue;
    // Refers to the loop, so it is declared after it and destroyed before it.
    std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::atomic<std::uint64_t> sequenceWithoutQueue{0};
};

Scheduler::Scheduler() = default;

Scheduler::~Scheduler() = default;

Scheduler& Scheduler::enablePriority()
{
    if (!m_impl->queue)
        m_impl->queue = std::make_unique<PriorityQueue>();
    return *this;
}

Scheduler& Scheduler::enableWork()
{
    // Without the guard, run() returns as soon as the loop has no handler or timer left.
    if (!m_impl->work)
        m_impl->work = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
            m_impl->loop.get_executor());
    return *this;
}

TaskCanceller Scheduler::schedule(ShTask task)
{
    // Taken here because the scheduler thread's own stack does not show who scheduled the task.
    if (runtime::dumpable() && !task.stacktrace())
        task.stacktrace(std::make_shared<std::string>(qv::stacktrace()));
    auto sequence = m_impl->queue ? m_impl->queue->nextSequence() : m_impl->sequenceWithoutQueue.fetch_add(1);
    // Two tasks at 20000 that draw 7 and 8 become 20007 and 20008, so the later call runs first
    // when both are ready. The number is drawn at scheduling, not when a delay ends.
    task.priority(task.priority() + sequence);
    BOOST_ASSERT(task.task());
    if (!task.timeout()) {
        m_impl->makeReady(std::move(task));
        return {};
    }
    auto timer = std::make_shared<asio::steady_timer>(m_impl->loop, *task.timeout());
    // The handler owns the timer and keeps it alive until it fires or is cancelled. A cancel
    // arrives as an error code, and the task is dropped.
    timer->async_wait([impl = &*m_impl, timer, task](boost::system::error_code ec) {
        if (!ec)
            impl->makeReady(task);
    });
    // A weak pointer, so that calling this once the handler is gone does nothing.
    return [weak = std::weak_ptr(timer)] {
        // Timers are not safe across threads: the cancel itself runs on the scheduler thread.
        if (auto timer = weak.lock())
            asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    };
}

TaskCanceller Scheduler::schedule(std::function<void()> task)
{
    return schedule(ShTask(std::move(task)));
}

void Scheduler::run()
{
    // An exception leaves loop.run() without stopping the loop, so it can be entered again at
    // once. Tasks from the queue are caught in runTop; those posted without a queue end up here.
    for (;;) {
        try {
            m_impl->loop.run();
            return;
        } catch (...) {
            auto what = currentExceptionWhat();
            logs::emitDefaultLog(
                LogEntry()
                    .logLevel(logs::ERROR)
                    .message(what)
                    .sourceLocation(source_location().file_name(__FILE__).line(__LINE__).function_name(
                        "auto qv::svc()::(anonymous "
                        "class)::operator()()::(anonymous "
                        "class)::operator()() const")));
        }
    }
}

void Scheduler::stop()
{
    m_impl->loop.stop();
}

InjectPtr<Scheduler> ServiceFactory<Scheduler>::make()
{
    return InjectPtr<Scheduler>([] {
        auto scheduler = std::make_shared<Scheduler>();
        scheduler->enablePriority().enableWork();
        // The thread holds its own reference, so the scheduler stays alive as long as run() is
        // active.
        std::thread([scheduler] {
            platform::setThisThreadName("scheduler");
            scheduler->run();
        }).detach();
        return scheduler;
    });
}

} // namespace qv
