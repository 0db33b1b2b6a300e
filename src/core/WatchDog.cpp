/*
 * Watches registered threads for silence, logging warnings and finally signalling a thread that
 * stays quiet too long. Threads post their changes to one io_context, whose single thread owns the
 * table and the timers of each entry, so these need no lock. A thread must call startThread before
 * its updates count; each posted update restarts its warning timer, and an expired warning starts
 * the error timer. The same loop checks the parent process, times heartbeat handlers and notices
 * system sleep. In batch mode the loop never runs and nothing is posted.
 */
#include "core/WatchDog.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/Lifecycle.h"
#include "core/Log.h"
#include "core/Processes.h"
#include "core/RuntimeSettings.h"

namespace qv {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Guards defaultPeriods, which can be set on one thread while another makes a watchdog.
std::mutex defaultPeriodsMutex;
WatchDog::Periods defaultPeriods;

WatchDog::Periods takeDefaultPeriods()
{
    std::lock_guard lock(defaultPeriodsMutex);
    return defaultPeriods;
}

std::string localTimeText(std::time_t seconds)
{
    // localtime_r fills a local structure, so threads formatting times together do not share a
    // buffer.
    std::tm parts{};
    ::localtime_r(&seconds, &parts);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &parts);
    return text;
}

// The last message of one thread, written by the thread itself between its posted updates.
struct MessageSlot {
    std::mutex mutex;
    std::string text;
};

// What a thread last posted to which watchdog (by generation, since a later watchdog may take a
// freed one's address).
struct ThreadReport {
    std::uint64_t generation = 0;
    Clock::time_point posted{};
    std::shared_ptr<MessageSlot> slot;
};

// The first watchdog gets 1, which leaves 0 free to mean that a thread has no current report.
std::atomic<std::uint64_t> generations{0};
thread_local ThreadReport thisThreadReport;

// The state of one watched thread. Timer callbacks hold it weakly, so erasing it from the table
// ends its watching.
struct ThreadHealthEntry {
    explicit ThreadHealthEntry(asio::io_context& loop) : warning(loop), error(loop) {}

    std::string description() const
    {
        return fmt::format(
            "Thread ID {}. Thread started in '{}'. Last call message: '{}'. Last update time {}", thread,
            name, message(), localTimeText(lastUpdate));
    }

    std::string message() const
    {
        // Until the first posted update there is no slot and the text given at start is shown.
        // Afterwards the watched thread may be writing the slot at this moment, hence the lock.
        if (!slot)
            return lastMessage;
        std::lock_guard lock(slot->mutex);
        return slot->text;
    }

    std::string name;
    std::string lastMessage;
    std::shared_ptr<MessageSlot> slot;
    asio::steady_timer warning;
    asio::steady_timer error;
    ThreadIdHex thread;
    std::time_t lastUpdate = 0;
};

} // namespace

struct WatchDog::Impl {
    using EntryPtr = std::shared_ptr<ThreadHealthEntry>;

    explicit Impl(const Periods& periods)
        : periods(periods), enabled(!runtime::batchMode()), heartbeatTimer(loop), parentTimer(loop),
          suspendTimer(loop)
    {
        // The timers are armed before the loop's thread exists, so the constructor cannot race
        // with their handlers.
        if (auto parent = runtime::parentPid(); parent && *parent != 0) {
            parentPid = *parent;
            checkParentOnStart();
            QV_INFO("Parent alive watcher established. Parent Id: {}", *parent);
        }
        armSuspendTick();
        if (!enabled)
            return;
        // Keeps run() from returning while no timer or posted work is pending.
        guard.emplace(loop.get_executor());
        thread = std::thread([this] {
            platform::setThisThreadName("watchdog");
            loop.run();
        });
    }

    // Whether this update must reach the watchdog's thread: an update soon after a posted one only
    // leaves its message, since re-arming the timers (a post, a wake-up of the watchdog thread and
    // two timer changes) for every one cost more than the work it watched.
    bool mustPost(const std::string& message)
    {
        const auto now = Clock::now();
        // The generation must match because a thread's report outlives the watchdog it was made
        // for. The window is a sixteenth of the warning period, at most one second: a period of 32
        // s gives 2 s, cut to 1 s.
        if (thisThreadReport.generation == generation && thisThreadReport.slot && now - thisThreadReport.posted < coalescing) {
            std::lock_guard lock(thisThreadReport.slot->mutex);
            thisThreadReport.slot->text = message;
            // The posted time stays as it was, so a thread that updates constantly still posts
            // once per window and its timers keep being restarted.
            return false;
        }
        // A new slot after a restart or for another watchdog keeps fresh messages out of a slot
        // that an older entry may still show.
        if (thisThreadReport.generation != generation || !thisThreadReport.slot)
            thisThreadReport.slot = std::make_shared<MessageSlot>();
        thisThreadReport.generation = generation;
        thisThreadReport.posted = now;
        std::lock_guard lock(thisThreadReport.slot->mutex);
        thisThreadReport.slot->text = message;
        return true;
    }

    // The next update of this thread is posted whatever its time.
    void forgetReport()
    {
        // A report made to another watchdog is left untouched.
        if (thisThreadReport.generation == generation)
            thisThreadReport.generation = 0;
    }

    template <typename Fn> void post(Fn fn)
    {
        // Without a running loop, posted work would only pile up.
        if (enabled)
            asio::post(loop, std::move(fn));
    }

    // True when the last tick is too old by the wall clock: a tick at 12:00:00 with a gap of 30 s
    // counts as sleep at 12:00:40. Before the first tick lastTick is the epoch, so warnings are
    // held back then too.
    bool slept() const { return lastTick + periods.suspendGap <= std::chrono::system_clock::now(); }

    EntryPtr find(std::thread::id id)
    {
        auto found = table.find(id);
        return found == table.end() ? nullptr : found->second;
    }

    void update(const EntryPtr& entry)
    {
        armWarning(entry);
        // Resetting the expiry (not only cancelling) lets the next silence arm the error timer anew.
        entry->error.expires_at(Clock::time_point::min());
        entry->lastUpdate = std::time(nullptr);
    }

    void armWarning(const EntryPtr& entry)
    {
        // Setting a new expiry cancels the pending wait, so one warning wait remains for the
        // thread.
        entry->warning.expires_after(periods.warning);
        entry->warning.async_wait([this, weak = std::weak_ptr(entry)](boost::system::error_code ec) {
            auto entry = weak.lock();
            // A handler already queued when the timer was moved arrives without an error code; the
            // expiry, now in the future, tells it that it is stale.
            if (ec || !entry || entry->warning.expiry() > Clock::now())
                return;
            onWarning(entry);
        });
    }

    void onWarning(const EntryPtr& entry)
    {
        // Arms the error timer once per silence. With a warning of 60 s and an error of 150 s, the
        // warning at 60 sets the error for 210; those at 120 and 180 find it still ahead and leave
        // it. The thread is thus signalled after both periods together, 210 s.
        if (entry->error.expiry() < entry->warning.expiry())
            armError(entry);
        if (!slept())
            QV_WARNING("Long thread idle. {}", entry->description());
        // Armed again so that a continued silence is logged once per warning period.
        armWarning(entry);
    }

    void armError(const EntryPtr& entry)
    {
        entry->error.expires_after(periods.error);
        entry->error.async_wait([weak = std::weak_ptr(entry)](boost::system::error_code ec) {
            auto entry = weak.lock();
            if (ec || !entry || entry->error.expiry() > Clock::now())
                return;
            auto text = fmt::format("Too long thread idle. {}", entry->description());
            QV_FATAL("{}", text);
            // The signal goes to the silent thread itself. If it cannot be sent, the exception
            // leaves loop.run() and the thread function uncaught, which ends the process.
            if (::pthread_kill(pthread_t(std::uint64_t(entry->thread)), SIGUSR1) != 0)
                throw std::runtime_error(text);
        });
    }

    // A new call cancels the previous wait, so the error is logged only when no heartbeat comes
    // within the period, and then repeats until one does.
    void armHeartbeat(const std::string& name)
    {
        heartbeatTimer.expires_after(periods.heartbeatHandler);
        heartbeatTimer.async_wait([this, name](boost::system::error_code ec) {
            if (ec)
                return;
            if (!slept())
                QV_ERROR("Long heartbeat handler invocation. {}", name);
            armHeartbeat(name);
        });
    }

    // Paced by the monotonic clock: a step of the adjustable one (clock correction, test time
    // shift) must not silence the line, or the supervisor takes a healthy daemon for hung.
    void printHeartbeatLine()
    {
        const auto now = Clock::now();
        // Lines are printed only when there is a parent to read them. The count goes down only in
        // the heartbeat test, where the output stops after three lines; otherwise it never runs
        // out.
        if (heartbeatLinesLeft == 0 || !runtime::parentPid() ||
            (nextHeartbeatLine && now < *nextHeartbeatLine))
            return;
        std::fputs("heartbeat\n", stdout);
        // Output to a pipe is buffered in blocks, so without a flush the parent would see the line
        // late.
        std::fflush(stdout);
        nextHeartbeatLine = now + periods.heartbeatLine;
        if (runtime::heartbeatTest())
            --heartbeatLinesLeft;
    }

    void checkParent()
    {
        // When the parent is gone the check is not armed again, since the process is on its way
        // out.
        if (!platform::isProcessPresent(parentPid))
            return parentGone();
        parentTimer.expires_after(periods.parentCheck);
        parentTimer.async_wait([this](boost::system::error_code ec) {
            if (!ec)
                checkParent();
        });
    }

    // Ending the process from the constructor would run the shutdown slots while the service is
    // still being made, and a slot that reaches for the watchdog would make another one.
    void checkParentOnStart()
    {
        if (platform::isProcessPresent(parentPid))
            return checkParent();
        std::thread(parentGone).detach();
    }

    static void parentGone()
    {
        QV_INFO("Parent process die. Shutting down ...");
        util::exit(util::normalExit);
    }

    void armSuspendTick()
    {
        suspendTimer.expires_after(periods.suspendTick);
        suspendTimer.async_wait([this](boost::system::error_code ec) {
            if (ec)
                return;
            // The tick is paced by the steady clock but records wall time, which moves on during
            // sleep; that difference is what slept() detects.
            lastTick = std::chrono::system_clock::now();
            armSuspendTick();
        });
    }

    // May be called again, as the destructor does after an explicit shutdown: the guard is then
    // empty and the thread no longer joinable. Work still queued when the loop stops is not run.
    void shutdown()
    {
        guard.reset();
        loop.stop();
        // A slot of the shutdown signal may run on the watchdog thread itself (parent gone).
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id())
            thread.join();
        else if (thread.joinable())
            thread.detach();
    }

    const Periods periods;
    const bool enabled;
    const std::uint64_t generation = ++generations;
    // A small share of the warning period: the warning comes at most this much early.
    const Clock::duration coalescing =
        std::min<Clock::duration>(std::chrono::seconds(1), periods.warning / 16);
    // Declared before the table and the timers, which are bound to it: it must be built first and
    // destroyed last.
    asio::io_context loop;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::map<std::thread::id, EntryPtr> table;
    asio::steady_timer heartbeatTimer;
    asio::steady_timer parentTimer;
    asio::steady_timer suspendTimer;
    std::chrono::system_clock::time_point lastTick{};
    long parentPid = 0;
    int heartbeatLinesLeft = 3;
    std::optional<Clock::time_point> nextHeartbeatLine;
    std::thread thread;
};

// Applies to watchdogs made afterwards; an existing one keeps its own constant copy.
void WatchDog::setDefaultPeriods(const Periods& periods)
{
    std::lock_guard lock(defaultPeriodsMutex);
    defaultPeriods = periods;
}

WatchDog::WatchDog() : WatchDog(takeDefaultPeriods()) {}

WatchDog::WatchDog(const Periods& periods) : m_impl(periods) {}

WatchDog::~WatchDog()
{
    m_impl->shutdown();
}

void WatchDog::startThread(const std::string& name)
{
    m_impl->forgetReport();
    // The id and handle are taken here, on the calling thread, because the body runs on the
    // watchdog's.
    m_impl->post(
        [impl = &*m_impl, id = std::this_thread::get_id(), handle = platform::getThreadIdHex(), name] {
            auto entry = impl->find(id);
            // Starting a known thread again renames it and drops its old message but does not
            // restart its timers; the next update does, as its report was just forgotten.
            if (!entry) {
                entry = std::make_shared<ThreadHealthEntry>(impl->loop);
                impl->table.emplace(id, entry);
                impl->update(entry);
            }
            entry->name = name;
            entry->lastMessage = name;
            entry->slot.reset();
            entry->thread = handle;
        });
}

void WatchDog::updateThread(const std::string& message)
{
    if (!m_impl->enabled || !m_impl->mustPost(message))
        return;
    // The slot is captured on the calling thread, since the variable is thread-local. An update
    // from a thread that was never started finds no entry and has no effect.
    m_impl->post([impl = &*m_impl, id = std::this_thread::get_id(), slot = thisThreadReport.slot] {
        if (auto entry = impl->find(id)) {
            entry->slot = slot;
            impl->update(entry);
        }
    });
}

// Stops both timers but keeps the entry. The next updateThread is posted whatever its time and
// resumes the watching.
void WatchDog::suspendThread()
{
    m_impl->forgetReport();
    m_impl->post([impl = &*m_impl, id = std::this_thread::get_id()] {
        if (auto entry = impl->find(id)) {
            entry->warning.cancel();
            entry->error.expires_at(Clock::time_point::min());
        }
    });
}

void WatchDog::removeThread()
{
    m_impl->forgetReport();
    m_impl->post([impl = &*m_impl, id = std::this_thread::get_id()] { impl->table.erase(id); });
}

void WatchDog::updateHeartbeat(const std::string& name)
{
    // A heartbeat also counts as a sign of life for the calling thread, as far as that thread was
    // started.
    updateThread("void qv::WatchDog::updateHeartbeat(std::__1::string)");
    if (!m_impl->enabled)
        return;
    m_impl->post([impl = &*m_impl, name] { impl->armHeartbeat(name); });
    // Printed on the calling thread, not through the loop, so the line shows that the heartbeat's
    // own thread is running.
    m_impl->printHeartbeatLine();
}

void WatchDog::shutdown()
{
    m_impl->shutdown();
}

// Registers the current thread for the lifetime of the object. It must be destroyed on the thread
// that made it, because removal goes by the calling thread's id, and the watchdog must outlive it.
WatchDogHelper::WatchDogHelper(WatchDog& watchDog, const std::string& name) : m_watchDog(watchDog)
{
    m_watchDog.startThread(name);
}

WatchDogHelper::~WatchDogHelper()
{
    m_watchDog.removeThread();
}

} // namespace qv
