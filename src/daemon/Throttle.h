// The upload throttle: pauses uploads inside a daily pause window or until a given time, caps the
// upload byte rate inside a daily network window, bounds the uploads running at once (1 inside the
// network window, else by the CPU share), and sets the process priority and the HTTP transfer
// buffer to match. One thread of its own ("throttle") measures the rate every second.
// Owned by the backup service. configureThrottling and checkThrottling come from the heartbeat
// thread, setPause from the local server, postUpload and doThrottleByNetworkSpeed from the upload
// workers; doThrottleByNetworkSpeed blocks a sender until the next tick while the cap is reached,
// nothing else blocks: an upload over the limit waits in a queue, not on a thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include <boost/date_time/posix_time/ptime.hpp>

#include "core/CoreModule.h"

namespace qv {

struct ThrottleConfiguration;

class Throttle {
public:
    using Function = std::function<void()>;

    // `tick` is the measuring interval, `pausedRepost` how often a paused upload looks again;
    // tests shorten them.
    explicit Throttle(std::chrono::milliseconds tick = std::chrono::seconds(1),
                      std::chrono::milliseconds pausedRepost = std::chrono::seconds(30));
    Throttle(const Throttle&) = delete;
    Throttle& operator=(const Throttle&) = delete;
    virtual ~Throttle();

    void configureThrottling(const ThrottleConfiguration* configuration);
    void checkThrottling();
    bool isPause() const;
    // A special value (not a date-time) clears the pause.
    void setPause(const boost::posix_time::ptime& until);
    // Runs the function on the worker queues under the pause and the parallel limit, not before
    // the delay; its running slot is given back however it ends and goes to the longest waiting
    // upload. Uploads still waiting at shut-down are dropped.
    void postUpload(Function function, std::optional<std::chrono::microseconds> delay = std::nullopt);
    void doThrottleByNetworkSpeed(std::uint64_t bytes);
    // Kilobits per second; 0 until 1 MiB has been sent.
    std::uint64_t getMaxUploadSpeed() const;
    // Bits per second; 0 until 1 MiB has been sent.
    std::uint64_t getAvgUploadSpeed() const;
    // Uploads allowed to run at once now; never below 1.
    std::uint64_t getParallelLimit() const;
    // Uploads waiting for a running slot.
    std::uint64_t getWaitingUploads() const;
    // Bytes per second while the network cap applies.
    std::uint64_t getByteCap() const;
    void shutdown();

    // True when `now` (seconds of the day) lies in the window [start, end]; see the source.
    static bool isTimeFor(std::int32_t start, std::int32_t end, std::int32_t now);
    // The parallel limit of a CPU share with `parallelTasks` allowed: at least 1.
    static std::uint64_t parallelLimitFor(std::uint64_t parallelTasks, std::uint64_t cpuPercentage);

    struct Impl;

private:
    PImpl<Impl> m_impl;
};

} // namespace qv
