/*
 * Limits the load that uploads put on the network and the processor. Uploads enter through
 * postUpload and pass a gate that starts them in order while no pause holds and a slot under the
 * parallel limit is free. Running uploads report their bytes to doThrottleByNetworkSpeed, which
 * blocks them once the current tick's cap is used up. A thread ends each tick, updates the
 * measured speeds, clears the byte count and wakes the senders. Time windows are evaluated only in
 * check, so checkThrottling has to be called repeatedly for them to open and close.
 */
#include "daemon/Throttle.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <fmt/format.h>

#include "core/CoreSettings.h"
#include "core/Log.h"
#include "core/MultiThreadExecutor.h"
#include "core/Processes.h"
#include "daemon/BackupConfiguration.h"
#include "http/Client.h"
#include "utils/Error.h"
#include "utils/TextUtil.h"
#include "utils/Time.h"

namespace qv {

namespace {

constexpr std::uint64_t DEFAULT_BYTE_CAP = 0x50000;
// 1024 bits divided by 8. The resulting cap applies to one tick, so it is a rate per second only
// with a tick of one second.
constexpr std::uint64_t BYTES_PER_KILOBIT = 128;
constexpr std::uint64_t MEASURE_AFTER_BYTES = 1048576;
constexpr std::uint64_t HTTP_BUFFER_DEFAULT = 65536;
constexpr std::int32_t SECONDS_PER_DAY = 86400;

// Each sender waits with a lock of its own, so that waiters never block one another.
thread_local std::recursive_mutex inBandwidthDelayMutex;

} // namespace

// What the upload tasks share with the throttle: they may outlive it at shut-down. An upload over
// the parallel limit waits in `waiting` and is started by the end of a running one, or by a
// pause's end or a higher limit, never by polling.
struct ThrottleGate {
    // Result of the daily pause window, written by check. It is independent of pauseUntil, and
    // either one holds uploads back.
    std::atomic<bool> pausedNow{false};
    // Local seconds since the epoch; 0 when no explicit pause is set.
    std::atomic<std::int64_t> pauseUntil{0};
    std::atomic<std::uint64_t> parallelLimit{1};
    // How long an upload posted during a pause waits before it tries the gate again.
    std::chrono::milliseconds pausedRepost{std::chrono::seconds(30)};

    std::mutex mutex;
    // Slots in use, counted from the moment an upload leaves the queue, so it includes tasks the
    // executor has accepted but not begun.
    std::uint64_t running = 0;
    std::deque<Throttle::Function> waiting;
    // Never goes back to false: once set, nothing is queued or started any more.
    bool closed = false;

    bool isPause() const { return pausedNow || pauseUntil != 0; }
};

namespace {

void throttlePost(const std::shared_ptr<ThrottleGate>& gate, Throttle::Function function,
                  std::optional<std::chrono::microseconds> delay);

// Takes the waiting uploads that fit under the limit now; the caller holds the gate's lock.
std::vector<Throttle::Function> takeStartable(ThrottleGate& gate)
{
    std::vector<Throttle::Function> ready;
    if (gate.closed || gate.isPause())
        return ready;
    // The slot is counted here, under the lock, so two threads cannot give out the same one. With
    // a limit of 3, one running and four waiting, two are taken and running becomes 3.
    while (!gate.waiting.empty() && gate.running < gate.parallelLimit) {
        ready.push_back(std::move(gate.waiting.front()));
        gate.waiting.pop_front();
        ++gate.running;
    }
    return ready;
}

void startAll(const std::shared_ptr<ThrottleGate>& gate, std::vector<Throttle::Function> ready);

void release(const std::shared_ptr<ThrottleGate>& gate)
{
    // Collected under the lock and started after it, because startAll may lock the same
    // non-recursive mutex.
    std::vector<Throttle::Function> ready;
    {
        std::lock_guard lock(gate->mutex);
        --gate->running;
        ready = takeStartable(*gate);
    }
    startAll(gate, std::move(ready));
}

// Runs each function in a slot already counted for it; the slot is given back however it ends.
void startAll(const std::shared_ptr<ThrottleGate>& gate, std::vector<Throttle::Function> ready)
{
    auto& executor = *svc<MultiThreadExecutor>();
    for (auto& function : ready) {
        const MtSchedule scheduled = executor.schedule(MtTask([gate, function = std::move(function)] {
            // The destructor gives the slot back even when the function throws. Its release also
            // starts the next waiting upload, which is how the queue drains.
            struct Slot {
                const std::shared_ptr<ThrottleGate>& gate;
                ~Slot() { release(gate); }
            } slot{gate};
            function();
        }));
        if (scheduled.guard)
            continue;
        // The executor is shutting down: nothing more will start.
        std::deque<Throttle::Function> dropped;
        {
            std::lock_guard lock(gate->mutex);
            gate->closed = true;
            // Swapped out so that the functions, with whatever they captured, are destroyed after
            // the lock is released.
            dropped.swap(gate->waiting);
        }
        return;
    }
}

void throttlePost(const std::shared_ptr<ThrottleGate>& gate, Throttle::Function function,
                  std::optional<std::chrono::microseconds> delay)
{
    auto& executor = *svc<MultiThreadExecutor>();
    // The delay runs in the executor's timer without taking a slot. Afterwards the upload is
    // posted afresh and meets the pause and the limit as they are then.
    if (delay) {
        executor.schedule(MtTask([gate, function] { throttlePost(gate, function, std::nullopt); }).timeout(*delay));
        return;
    }
    // An upload posted during a pause does not enter the queue, so the pause's end does not start
    // it. Its own timer does, and it comes back here as often as the pause still holds.
    if (gate->isPause()) {
        executor.schedule(MtTask([gate, function] { throttlePost(gate, function, std::nullopt); })
                              .timeout(std::chrono::duration_cast<std::chrono::microseconds>(gate->pausedRepost)));
        return;
    }
    std::vector<Throttle::Function> ready;
    {
        std::lock_guard lock(gate->mutex);
        if (gate->closed)
            return;
        // Goes through the queue even when a slot is free, so a new upload cannot overtake older
        // ones.
        gate->waiting.push_back(std::move(function));
        ready = takeStartable(*gate);
    }
    startAll(gate, std::move(ready));
}

// Starts the waiting uploads a pause's end or a higher limit lets through.
void startWaiting(const std::shared_ptr<ThrottleGate>& gate)
{
    std::vector<Throttle::Function> ready;
    {
        std::lock_guard lock(gate->mutex);
        ready = takeStartable(*gate);
    }
    startAll(gate, std::move(ready));
}

} // namespace

struct Throttle::Impl {
    explicit Impl(std::chrono::milliseconds interval) : tick(interval) {}

    bool isThrottle() const { return (networkThrottle && inNetworkWindow) || (cpuThrottle && inCpuWindow); }
    // A rate of 0 means the speed is still being measured, and no cap applies until then.
    bool capEnforced() const { return networkThrottle && networkRate != 0 && inNetworkWindow; }
    void check(bool was);
    void onTick();
    void run();

    std::atomic<std::uint64_t> byteCap{DEFAULT_BYTE_CAP};
    std::atomic<bool> networkThrottle{false};
    std::int32_t networkPercentage = 100;
    bool cpuThrottle = false;
    std::atomic<bool> inNetworkWindow{false};
    bool inCpuWindow = false;
    bool pauseEnabled = false;
    std::int32_t pauseStart = 0;
    std::int32_t pauseEnd = 0;
    std::uint64_t cpuPercentage = 100;
    std::int32_t networkStart = 0;
    std::int32_t networkEnd = 0;
    std::int32_t cpuStart = 0;
    std::int32_t cpuEnd = 0;
    std::atomic<std::uint64_t> networkRate{0};
    // True at first, so the first check logs the state and sets the buffer size and the process
    // priority.
    bool changed = true;

    // The "any" variant is needed because senders wait with a recursive_mutex, which
    // std::condition_variable does not accept.
    std::condition_variable_any wakeUp;
    std::atomic<std::uint64_t> tickBytes{0};
    // Highest byte count of a tick without an enforced cap; percentage limits are computed from
    // it.
    std::atomic<std::uint64_t> maxTickBytes{0};
    std::atomic<std::uint64_t> averageTickBytes{0};
    std::atomic<std::uint64_t> ticks{0};
    std::atomic<std::uint64_t> totalBytes{0};

    std::chrono::milliseconds tick;
    std::mutex stopMutex;
    std::condition_variable stopped;
    bool stop = false;
    std::thread thread;

    std::shared_ptr<ThrottleGate> gate = std::make_shared<ThrottleGate>();
};

// Times are seconds since midnight. Equal ends, or both at 0 or below, mean the whole day. A start
// after the end spans midnight: from 79200 to 21600, the second 3600 is inside and 43200 is
// outside.
bool Throttle::isTimeFor(std::int32_t start, std::int32_t end, std::int32_t now)
{
    if (start == end || (start <= 0 && end <= 0))
        return true;
    if (start < end)
        return start < now && now < end;
    return now >= start || now <= end;
}

std::uint64_t Throttle::parallelLimitFor(std::uint64_t parallelTasks, std::uint64_t cpuPercentage)
{
    // Below 10 % the formula would wrap around to "unlimited": one upload at a time instead.
    const std::uint64_t scaled = parallelTasks * (cpuPercentage / 10);
    if (scaled == 0)
        return 1;
    // Rounds up to whole uploads: 4 tasks at 50 % give 20, then 19 / 10 + 1 = 2, and at 100 % they
    // give 40, then 39 / 10 + 1 = 4.
    return std::max<std::uint64_t>(1, (scaled - 1) / 10 + 1);
}

Throttle::Throttle(std::chrono::milliseconds tick, std::chrono::milliseconds pausedRepost) : m_impl(tick)
{
    // The gate is filled in before the thread starts. The thread gets a plain pointer to the Impl,
    // so shutdown has to join it before the Impl goes.
    m_impl->gate->pausedRepost = pausedRepost;
    m_impl->gate->parallelLimit = parallelLimitFor(std::uint64_t(confParallelTasks.getInt()), 100);
    m_impl->thread = std::thread([impl = &*m_impl] { impl->run(); });
}

Throttle::~Throttle()
{
    shutdown();
}

void Throttle::Impl::run()
{
    pthread_setname_np(pthread_self(), "throttle");
    std::unique_lock lock(stopMutex);
    while (!stop) {
        stopped.wait_for(lock, tick);
        if (stop)
            break;
        // Released during the tick so that shutdown and waiting senders can take the mutex. A stop
        // set meanwhile is seen by the loop's test, even though its notification found nobody
        // waiting.
        lock.unlock();
        onTick();
        lock.lock();
    }
}

void Throttle::Impl::onTick()
{
    const std::uint64_t current = tickBytes.load();
    // Capped ticks are left out, since they would show the cap and not what the line can carry.
    if (!capEnforced() && current > maxTickBytes)
        maxTickBytes = current;
    const std::uint64_t count = ticks.load();
    // Running mean over all ticks, idle ones included: an average of 100 after 3 ticks and a tick
    // of 200 give (300 + 200) / 4 = 125.
    averageTickBytes = count == 0 ? current : (averageTickBytes * count + current) / (count + 1);
    ++ticks;
    // Cleared before the wake-up; otherwise the senders would find the cap still used up and wait
    // for another tick.
    tickBytes = 0;
    wakeUp.notify_all();
}

void Throttle::shutdown()
{
    {
        // Set under the mutex so that the thread cannot miss it between its test and its wait. A
        // repeated call, such as the destructor's, finds no joinable thread and an empty queue.
        std::lock_guard lock(m_impl->stopMutex);
        m_impl->stop = true;
    }
    m_impl->stopped.notify_all();
    m_impl->wakeUp.notify_all();
    if (m_impl->thread.joinable())
        m_impl->thread.join();
    // The waiting uploads end here, not when a slot would have freed.
    std::deque<Function> dropped;
    {
        std::lock_guard lock(m_impl->gate->mutex);
        m_impl->gate->closed = true;
        dropped.swap(m_impl->gate->waiting);
    }
}

void Throttle::configureThrottling(const ThrottleConfiguration* configuration)
{
    auto& impl = *m_impl;
    // Taken before the settings are reset, so that check can tell whether throttling went on or
    // off.
    const bool was = impl.isThrottle();
    impl.networkThrottle = false;
    impl.cpuThrottle = false;
    impl.networkStart = impl.networkEnd = impl.cpuStart = impl.cpuEnd = 0;
    impl.cpuPercentage = 100;
    impl.byteCap = DEFAULT_BYTE_CAP;
    impl.networkPercentage = 100;
    if (configuration) {
        const auto& config = *configuration;
        if (config.networkBandwidth > 0) {
            impl.networkRate = std::uint64_t(config.networkBandwidth);
            const std::uint64_t cap = std::uint64_t(config.networkBandwidth) * BYTES_PER_KILOBIT;
            // A bandwidth of 2560 gives 2560 * 128 = 327680, which is the default cap already set
            // above.
            if (cap != DEFAULT_BYTE_CAP) {
                impl.changed = true;
                impl.byteCap = cap;
            }
            impl.networkThrottle = true;
        } else if (config.networkPercentage <= 99) {
            // A percentage counts only without a fixed bandwidth. The rate of 0 set below makes
            // check derive the real one from the measured speed.
            impl.networkPercentage = std::max(config.networkPercentage, 0);
            impl.changed = true;
            impl.networkThrottle = true;
            impl.networkRate = 0;
        }
        // A negative time leaves both ends at 0, which isTimeFor takes as the whole day.
        if (config.networkStart >= 0 && config.networkEnd >= 0) {
            impl.networkStart = config.networkStart;
            impl.networkEnd = config.networkEnd;
            impl.changed = impl.changed || config.networkStart != 0 || config.networkEnd != 0;
        }
        if (config.cpuStart >= 0 && config.cpuEnd >= 0) {
            impl.cpuStart = config.cpuStart;
            impl.cpuEnd = config.cpuEnd;
            impl.changed = impl.changed || config.cpuStart != 0 || config.cpuEnd != 0;
        }
        if (config.cpuPercentage > 0 && config.cpuPercentage != 100) {
            impl.cpuPercentage = std::uint64_t(config.cpuPercentage);
            impl.changed = true;
        }
        impl.cpuThrottle = impl.cpuPercentage >= 1 && impl.cpuPercentage <= 99;
        impl.pauseEnabled = config.pauseEnabled;
        // Compared with the window in use, so an unchanged pause does not count as a change.
        if (config.pauseEnabled && (config.pauseStart != impl.pauseStart || config.pauseEnd != impl.pauseEnd)) {
            impl.changed = true;
            impl.pauseStart = config.pauseStart;
            impl.pauseEnd = config.pauseEnd;
        }
    }
    impl.check(was);
}

void Throttle::checkThrottling()
{
    m_impl->check(m_impl->isThrottle());
}

void Throttle::Impl::check(bool was)
{
    const std::time_t now = util::nowLocalTime();
    const std::int64_t until = gate->pauseUntil;
    // An explicit pause ends here, at the first check after its time, not at the exact moment.
    if (until != 0 && until < std::int64_t(now))
        gate->pauseUntil = 0;
    // Second of the local day, for example 90000 gives 3600. The second modulo keeps it
    // non-negative for times before the epoch.
    const auto seconds = std::int32_t(((now % SECONDS_PER_DAY) + SECONDS_PER_DAY) % SECONDS_PER_DAY);
    inNetworkWindow = isTimeFor(networkStart, networkEnd, seconds);
    inCpuWindow = isTimeFor(cpuStart, cpuEnd, seconds);
    // Inside the network window uploads run one at a time, whatever the number of parallel tasks.
    gate->parallelLimit = networkThrottle && inNetworkWindow
                              ? 1
                              : parallelLimitFor(std::uint64_t(confParallelTasks.getInt()), cpuPercentage);
    const bool paused = pauseEnabled && isTimeFor(pauseStart, pauseEnd, seconds);
    if (paused != gate->pausedNow || changed)
        QV_INFO("{}", paused ? "Uploading paused" : "Uploading unpaused");
    gate->pausedNow = paused;
    // Must follow the stores of the limit and the pause flag, as it reads both to decide what may
    // start.
    startWaiting(gate);
    const bool throttling = isThrottle();
    // Runs until a rate is known. With a 1000 ms tick, a best tick of 250000 bytes is 1953
    // kilobits per second; at 50 % the rate becomes 976 and the cap 976 * 128 = 124928 bytes. A
    // product below 100 leaves the rate at 0, so the next check tries again.
    if (networkRate == 0) {
        const std::uint64_t maxSpeed = totalBytes < MEASURE_AFTER_BYTES
                                           ? 0
                                           : maxTickBytes * 8 * 1000 / (std::uint64_t(tick.count()) * 1024);
        const std::uint64_t product = std::uint64_t(std::max(networkPercentage, 0)) * maxSpeed;
        networkRate = product / 100;
        if (product >= 100 && (product / 100) * BYTES_PER_KILOBIT != byteCap) {
            changed = true;
            byteCap = (product / 100) * BYTES_PER_KILOBIT;
        }
    }
    // Logging, buffer size and priority follow only when something changed, so regular checks stay
    // quiet.
    if (throttling == was && !changed)
        return;
    if (throttling) {
        std::string network;
        if (networkThrottle)
            network = networkRate != 0
                          ? fmt::format(". Network speed cap {}", util::humanReadableSpeed(double(networkRate * 1024)))
                          : std::string(". Measuring network speed...");
        const std::string cpu = cpuThrottle ? fmt::format(". CPU utilization cap {}%", cpuPercentage) : std::string();
        QV_INFO("Throttling enabled{}{}", network, cpu);
    } else {
        QV_INFO("Throttling disabled");
    }
    changed = false;
    // While the network window is open, a buffer is not larger than one tick's allowance: a cap of
    // 12800 bytes also gives a buffer of 12800.
    http::Client::setTransferBufferSize(networkThrottle && inNetworkWindow ? std::min(HTTP_BUFFER_DEFAULT, byteCap.load())
                                                                           : HTTP_BUFFER_DEFAULT);
    try {
        platform::setProcessPriority(unsigned(cpuPercentage));
    } catch (const std::exception& e) {
        QV_WARNING("Unable to set the process priority: {}", e.what());
    }
}

bool Throttle::isPause() const
{
    return m_impl->gate->isPause();
}

void Throttle::setPause(const boost::posix_time::ptime& until)
{
    // A special value such as not_a_date_time lifts the pause, and the next line then starts what
    // was waiting. With a real time the gate stays paused and that call takes nothing.
    m_impl->gate->pauseUntil = until.is_special() ? 0 : std::int64_t(util::to_time_t(until));
    startWaiting(m_impl->gate);
}

void Throttle::postUpload(Function function, std::optional<std::chrono::microseconds> delay)
{
    throttlePost(m_impl->gate, std::move(function), delay);
}

void Throttle::doThrottleByNetworkSpeed(std::uint64_t bytes)
{
    auto& impl = *m_impl;
    // Counted even without a cap, because the speed measurement needs it. The bytes that reach the
    // cap are already counted when their sender begins to wait.
    impl.tickBytes += bytes;
    impl.totalBytes += bytes;
    if (!impl.capEnforced())
        return;
    std::unique_lock lock(inBandwidthDelayMutex);
    // Tested again after each wake-up, so a sender also goes on when the cap is raised or its
    // window closes.
    while (impl.tickBytes >= impl.byteCap && impl.capEnforced()) {
        {
            std::lock_guard stopLock(impl.stopMutex);
            if (impl.stop)
                return;
        }
        // Bounded, since the tick's wake-up may come between the test and the wait.
        impl.wakeUp.wait_for(lock, impl.tick);
    }
}

std::uint64_t Throttle::getMaxUploadSpeed() const
{
    // In kilobits per second, and 0 until 1 MiB has been sent in total.
    const auto& impl = *m_impl;
    if (impl.totalBytes < MEASURE_AFTER_BYTES)
        return 0;
    return impl.maxTickBytes * 8 * 1000 / (std::uint64_t(impl.tick.count()) * 1024);
}

std::uint64_t Throttle::getAvgUploadSpeed() const
{
    const auto& impl = *m_impl;
    if (impl.totalBytes < MEASURE_AFTER_BYTES || impl.tick.count() <= 0)
        return 0;
    // In bits per second, unlike the maximum above: 125000 bytes in a 1000 ms tick give 1000000.
    return impl.averageTickBytes * 8 * 1000 / std::uint64_t(impl.tick.count());
}

std::uint64_t Throttle::getParallelLimit() const
{
    return m_impl->gate->parallelLimit;
}

std::uint64_t Throttle::getWaitingUploads() const
{
    // Counts only the gate's queue; uploads sitting out a delay or a pause in the executor's timer
    // are not included.
    std::lock_guard lock(m_impl->gate->mutex);
    return m_impl->gate->waiting.size();
}

std::uint64_t Throttle::getByteCap() const
{
    // Bytes per tick. The value is there even while no cap is enforced.
    return m_impl->byteCap;
}

} // namespace qv
